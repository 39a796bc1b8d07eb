/*
 * Keeps a linked list of session entries for each I/O thread and lets other threads read or close
 * them. An entry links itself in when constructed and out when destroyed. Listing hops from thread
 * to thread by posting, cutting one session posts to the thread its id encodes, and cutting all
 * posts to every thread before waiting for the counts.
 */
#include "session/registry.hpp"

#include <future>

#include <asio/post.hpp>

namespace socks5 {

// The sessions of one I/O thread, newest first; touched on that thread only.
struct SessionRegistry::ThreadList {
  explicit ThreadList(asio::io_context& c) : ctx(c) {}
  asio::io_context& ctx;
  Entry* head = nullptr;
  // Sessions started on this thread so far: an id tells its thread without
  // a count shared between threads.
  std::uint64_t started = 0;
};

SessionRegistry::SessionRegistry(std::function<void()> ended) : ended_(std::move(ended)) {}

SessionRegistry::~SessionRegistry() = default;

void SessionRegistry::AddThread(asio::io_context& ctx) { threads_.push_back(std::make_unique<ThreadList>(ctx)); }

SessionRegistry::Entry::Entry(SessionRegistry& registry, std::size_t thread, asio::ip::tcp::socket& conn,
                              const SessionRecord& record)
    : registry_(registry), conn_(conn), record_(record), thread_(static_cast<std::uint32_t>(thread)) {
  ThreadList& list = *registry.threads_[thread];
  // Ids start at 1 and differ across threads: with 4 threads, the third session on thread 2 gets 2
  // * 4 + 2 + 1 = 11, and Cut finds the thread again as (11 - 1) % 4 = 2. The number of threads
  // must not change once sessions exist.
  id_ = list.started++ * registry.threads_.size() + thread + 1;
  next_ = list.head;
  if (next_) next_->prev_ = this;
  list.head = this;
  // CutAll sets the flag before it posts, so a session that misses it here is already listed when
  // the posted closing runs.
  if (registry.Cutting()) Close();
}

SessionRegistry::Entry::~Entry() {
  ThreadList& list = *registry_.threads_[thread_];
  (prev_ ? prev_->next_ : list.head) = next_;
  if (next_) next_->prev_ = prev_;
  if (registry_.ended_) registry_.ended_();
}

bool SessionRegistry::Entry::Close() {
  if (!conn_.is_open()) return false;
  std::error_code ignored;
  conn_.close(ignored);
  cut_ = true;
  return true;
}

void SessionRegistry::ListFrom(std::size_t thread, std::shared_ptr<std::vector<LiveSession>> out,
                               std::shared_ptr<std::function<void(std::vector<LiveSession>)>> done) {
  if (thread == threads_.size()) {
    (*done)(std::move(*out));
    return;
  }
  ThreadList& list = *threads_[thread];
  // The one result vector moves along with each hop, so no two threads touch it together; the
  // lists are read at different moments, not as one snapshot.
  asio::post(list.ctx, [this, &list, thread, out = std::move(out), done = std::move(done)]() mutable {
    for (Entry* e = list.head; e; e = e->next_) {
      const SessionRecord& r = e->record_;
      out->push_back(LiveSession{e->id_, r.Client, r.User, r.Command, r.Target, r.Dialled, r.BytesFromClient,
                                 r.BytesToClient, r.Start});
    }
    ListFrom(thread + 1, std::move(out), std::move(done));
  });
}

void SessionRegistry::List(std::function<void(std::vector<LiveSession>)> done) {
  ListFrom(0, std::make_shared<std::vector<LiveSession>>(),
           std::make_shared<std::function<void(std::vector<LiveSession>)>>(std::move(done)));
}

void SessionRegistry::Cut(std::uint64_t id, std::function<void(bool)> done) {
  if (id == 0 || threads_.empty()) return done(false);
  ThreadList& list = *threads_[(id - 1) % threads_.size()];
  asio::post(list.ctx, [&list, id, done = std::move(done)] {
    for (Entry* e = list.head; e; e = e->next_) {
      if (e->id_ == id) return done(e->Close());
    }
    done(false);
  });
}

std::vector<LiveSession> SessionRegistry::ListNow() {
  std::promise<std::vector<LiveSession>> listed;
  auto result = listed.get_future();
  List([&listed](std::vector<LiveSession> all) { listed.set_value(std::move(all)); });
  // Blocks until the callback has run, which keeps the promise it holds by reference alive; an I/O
  // thread would wait for itself.
  return result.get();
}

bool SessionRegistry::CutNow(std::uint64_t id) {
  std::promise<bool> cut;
  auto result = cut.get_future();
  Cut(id, [&cut](bool closed) { cut.set_value(closed); });
  return result.get();
}

std::size_t SessionRegistry::CutAll() {
  StartCutting();
  // Each list is closed on its own thread, where its sessions run.
  std::vector<std::future<std::size_t>> cuts;
  for (auto& t : threads_) {
    std::promise<std::size_t> cut;
    cuts.push_back(cut.get_future());
    asio::post(t->ctx, [list = t.get(), cut = std::move(cut)]() mutable {
      std::size_t closed = 0;
      // Closing leaves the entry linked, so next_ stays valid; an already closed connection adds
      // nothing.
      for (Entry* e = list->head; e; e = e->next_) closed += e->Close() ? 1 : 0;
      cut.set_value(closed);
    });
  }
  std::size_t closed = 0;
  for (auto& c : cuts) closed += c.get();
  return closed;
}

}  // namespace socks5
