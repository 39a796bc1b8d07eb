// The library behind a command line with every setting open, for tests that
// need what the program fixes: timeouts, credentials, trace lines, the UDP
// association check.
//
//   socks5-test-server --port P [--ip IP] [--user U --pass P]
//                      [--tcp-timeout S] [--udp-timeout S] [--debug] [--open-udp]
//                      [--handshake-timeout MS] [--connect-timeout MS]
//                      [--max-connections N]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "socks5/log.hpp"
#include "platform/platform.hpp"
#include "socks5/server.hpp"

int main(int argc, char** argv) {
  std::string port, ip = "0.0.0.0", user, pass;
  long long tcpTimeout = 0, udpTimeout = 60;
  bool openUDP = false;
  long long handshakeMs = -1, connectMs = -1, maxConnections = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") port = value();
    else if (a == "--ip") ip = value();
    else if (a == "--user") user = value();
    else if (a == "--pass") pass = value();
    else if (a == "--tcp-timeout") tcpTimeout = std::stoll(value());
    else if (a == "--udp-timeout") udpTimeout = std::stoll(value());
    else if (a == "--debug") socks5::Debug = true;
    else if (a == "--open-udp") openUDP = true;
    else if (a == "--handshake-timeout") handshakeMs = std::stoll(value());
    else if (a == "--connect-timeout") connectMs = std::stoll(value());
    else if (a == "--max-connections") maxConnections = std::stoll(value());
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  socks5::platform::RaiseFileLimit();
  auto [server, err] = socks5::NewClassicServer(":" + port, ip, user, pass, tcpTimeout, udpTimeout);
  if (err) {
    socks5::Log(err);
    return 1;
  }
  server->LimitUDP = !openUDP;
  if (handshakeMs >= 0) server->HandshakeTimeout = std::chrono::milliseconds(handshakeMs);
  if (connectMs >= 0) server->ConnectTimeout = std::chrono::milliseconds(connectMs);
  if (maxConnections >= 0) server->MaxConnections = static_cast<std::size_t>(maxConnections);
  if (socks5::Error serr = server->ListenAndServe()) {
    socks5::Log(serr);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}
