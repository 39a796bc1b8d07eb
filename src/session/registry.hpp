// The live sessions of a server: one list per I/O thread, each used on its
// own thread only, so that a session joins and leaves its list without a
// lock. Whoever wants to look at them or cut one (a drain, an operator) has
// the work posted to the threads that hold them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "socks5/access_log.hpp"

namespace socks5 {

// What a live session's record says now. The bytes are the record's: a
// relay tells them as the session ends.
struct LiveSession {
  std::uint64_t Id = 0;
  asio::ip::tcp::endpoint Client;
  std::string User;
  std::uint8_t Command = 0;
  // The request's address as asked; kept only with an access log.
  std::string Target;
  std::optional<asio::ip::tcp::endpoint> Dialled;
  std::uint64_t BytesFromClient = 0;
  std::uint64_t BytesToClient = 0;
  std::chrono::steady_clock::time_point Start;
};

class SessionRegistry {
 public:
  // `ended` is called, on the session's thread, each time a session leaves.
  explicit SessionRegistry(std::function<void()> ended = {});
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Adds the list of an I/O thread; before that thread runs.
  void AddThread(asio::io_context& ctx);
  std::size_t Threads() const { return threads_.size(); }

  // One live session; lives in the session's frame, on the I/O thread
  // `thread`, and leaves its list as it goes. A session that starts after
  // cutting has begun is closed at once.
  class Entry {
   public:
    Entry(SessionRegistry& registry, std::size_t thread, asio::ip::tcp::socket& conn, const SessionRecord& record);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Whether the session was cut (its connection closed from outside).
    bool Cut() const { return cut_; }
    std::uint64_t Id() const { return id_; }

   private:
    friend class SessionRegistry;
    bool Close();

    SessionRegistry& registry_;
    asio::ip::tcp::socket& conn_;
    const SessionRecord& record_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    std::uint64_t id_;
    std::uint32_t thread_;
    bool cut_ = false;
  };

  // The live sessions, by thread; `done` is called once, on the last I/O
  // thread visited (at once with nothing when there are no threads). Safe
  // from any thread, the I/O threads included, while they run.
  void List(std::function<void(std::vector<LiveSession>)> done);
  // Closes the connection of session `id`; `done` tells whether it was
  // live and open, on the session's thread. Safe from any thread while the
  // I/O threads run. The session then ends by the failure of what it was
  // waiting on, and reports itself as cut.
  void Cut(std::uint64_t id, std::function<void(bool)> done);
  // The same, waiting for the answer: from any thread but the I/O threads.
  std::vector<LiveSession> ListNow();
  bool CutNow(std::uint64_t id);

  // Closes every live session whose connection is still open, and from now
  // on every session as it starts; gives how many it closed. From any
  // thread but the I/O threads.
  std::size_t CutAll();
  void StartCutting() { cutting_.store(true); }
  bool Cutting() const { return cutting_.load(); }

 private:
  struct ThreadList;
  void ListFrom(std::size_t thread, std::shared_ptr<std::vector<LiveSession>> out,
                std::shared_ptr<std::function<void(std::vector<LiveSession>)>> done);

  std::function<void()> ended_;
  std::atomic<bool> cutting_{false};
  std::vector<std::unique_ptr<ThreadList>> threads_;
};

}  // namespace socks5
