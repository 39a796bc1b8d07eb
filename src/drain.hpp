// The open control connections of one I/O thread, so that a drain that runs
// out of time can close them. Shared by the server (which makes one
// registry per I/O thread) and the sessions (which list themselves with the
// registry of their thread).
#pragma once

#include <cstddef>

#include <asio/ip/tcp.hpp>

namespace socks5 {

class Server;

// Used on its I/O thread only.
class SessionRegistry {
 public:
  // One open session; lives in the session's frame and leaves the list as it
  // goes. A session that starts after the drain has begun cutting is closed
  // at once.
  class Entry {
   public:
    Entry(Server& server, asio::ip::tcp::socket& conn);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Whether the drain closed this session's connection.
    bool Cut() const { return cut_; }

   private:
    friend class SessionRegistry;

    Server& server_;
    SessionRegistry* registry_ = nullptr;  // null when the thread has none
    asio::ip::tcp::socket& conn_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool cut_ = false;
  };

  // Closes the connection of every session listed whose connection is still
  // open; gives how many. Each session then ends by the failure of what it
  // was waiting on.
  std::size_t CloseAll();

 private:
  // Lets a drain that waits for the sessions look again.
  static void Ended(Server& server);
  // The connection is to be closed as soon as its session starts.
  static bool Cutting(const Server& server);

  Entry* head_ = nullptr;
};

}  // namespace socks5
