// A program that embeds the socks5 library: serves SOCKS5 on a port until
// Ctrl+C (or SIGTERM), or until a number of seconds has passed.
//
//   embedded-server PORT [SECONDS]
//
// Port 0 lets the system pick a free port. Once listening it prints
// "listening on port N" to standard output.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <socks5/log.hpp>
#include <socks5/server.hpp>
#include <socks5/version.hpp>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  const long seconds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;

  // Listen on every address, no authentication, no relay timeout, UDP
  // exchanges end after 60 idle seconds.
  auto server = std::make_unique<socks5::Server>();
  server->Addr = std::string(":") + argv[1];
  server->SupportedCommands = {socks5::CmdConnect, socks5::CmdUDP};
  server->UDPTimeout = 60;

  socks5::Error served;
  std::thread serving([&] { served = server->ListenAndServe(); });
  if (!server->WaitListening(std::chrono::seconds(10))) {
    server->Shutdown();
    serving.join();
    if (served) {
      socks5::Log(served);
    } else {
      std::fputs("the server did not start listening within 10 seconds\n", stderr);
    }
    return 1;
  }
  std::printf("socks5 %s listening on port %u\n", std::string(socks5::Version()).c_str(),
              static_cast<unsigned>(server->TCPPort()));
  std::fflush(stdout);

  // Wait for a signal or the deadline on a context of our own; the server
  // runs its own threads.
  asio::io_context waiting;
  asio::signal_set signals(waiting, SIGINT, SIGTERM);
  asio::steady_timer deadline(waiting);
  signals.async_wait([&](const std::error_code&, int) { deadline.cancel(); });
  if (seconds > 0) {
    deadline.expires_after(std::chrono::seconds(seconds));
    deadline.async_wait([&](const std::error_code&) { signals.cancel(); });
  }
  waiting.run();

  server->Shutdown();
  serving.join();
  if (served) {
    socks5::Log(served);
    return 1;
  }
  std::puts("stopped");
  return 0;
}
