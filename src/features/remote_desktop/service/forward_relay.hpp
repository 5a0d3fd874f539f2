// The one relay of both ends' port forwards: one thread holds every forwarded socket
// non-blocking on an epoll set, hands what a socket has to the session as "pfData" and writes
// the session's bytes for it from the connection's buffer, waiting for room when the socket is
// full. A connection that sends nothing holds no thread. Nothing here waits for the session:
// a block the session's queue cannot take yet waits with its connection, which is not read
// until the queue has room. Bytes from the session wait in a bounded buffer per connection;
// while it is full the session is not read (the call that delivers them waits).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "features/remote_desktop/protocol/message.hpp"
#include "platform/serve/connection_budget.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {

inline constexpr std::size_t kForwardReadBlock = 16 * 1024;

// Bytes from the session that one connection holds for its socket; past it the session waits.
inline constexpr std::size_t kForwardBufferBytes = 256 * 1024;
// How long the session waits for a connection whose buffer is full to take some of it; past
// it the connection ends (with its "pfClose"), so one peer that never reads cannot hold the
// session's other messages for good.
inline constexpr std::chrono::seconds kForwardStall{30};

// Connections through which no byte has gone either way that a relay holds; past this the one
// held longest is closed (with its "pfClose"), so silent peers cannot take every descriptor.
inline constexpr std::size_t kForwardQuiet = 512;

// What became of a message offered to a session's queue.
enum class Offered { taken, full, gone };

// Told once by a session's queue that was full when a message was offered, when it has room
// again (or closes).
struct RoomWaiter {
  std::atomic<bool> asked{false};  // set while a queue holds it
  void tell() {
    std::lock_guard lock(mutex);
    if (wake) wake();
  }
  // Its relay has ended: a queue that still holds it tells no one.
  void forget() {
    std::lock_guard lock(mutex);
    wake = nullptr;
  }
  std::mutex mutex;
  std::function<void()> wake;
};

class ForwardRelay {
 public:
  // Offers a message to the connection's session without waiting. With `room`, a full queue
  // leaves the message with the caller and tells `room` once it has room; without it (the
  // few control messages of a connection) the message is taken past the queue's bound.
  using Send = std::function<Offered(DesktopMessage&, const std::shared_ptr<RoomWaiter>& room)>;
  // Whether the connection's session still stands (a delivery waiting for room gives up).
  using Alive = std::function<bool()>;

  // Both ends alike: each side's end is announced with "pfClose" once; after the session
  // closed an id what is queued is written, the write side is shut and the socket is read on
  // until it ends (a connection through which nothing has gone either way is closed at once
  // instead); after the socket's peer ended, the session's bytes are still written until the
  // session closes the id too. An id opened again closes the earlier connection once what
  // is queued is written, unannounced.
  struct Options {
    std::size_t max_quiet = kForwardQuiet;
  };

  struct Link;
  using Handle = std::shared_ptr<Link>;

  explicit ForwardRelay(Options options);
  ~ForwardRelay();
  ForwardRelay(const ForwardRelay&) = delete;
  ForwardRelay& operator=(const ForwardRelay&) = delete;

  // Starts the relay's thread unless it runs; false (errno telling why) when the process has no
  // descriptor or thread to spare, or the relay was stopped. Nothing is relayed before.
  bool start();

  // Opens `id` (an open connection with the same id is closed, unannounced, once what is
  // queued for it is written); bytes delivered to it wait until it has a socket.
  Handle open(const std::string& id, Send send, Alive alive = {});
  // Relays a connected socket for the open id, which keeps `budget` (the socket's place in the
  // descriptor budget of the server that accepted it) until it closes the socket. `opening`
  // goes to the session first, then
  // `early` (bytes already read), waiting like any block while its queue is full; when there
  // is no session to take them the id is dropped, the socket closed and `unsent` runs (on the
  // relay thread).
  void attach(const Handle& link, util::UniqueFd fd, std::shared_ptr<void> budget,
              std::string early, std::optional<DesktopMessage> opening,
              std::function<void()> unsent);
  // Connects, without waiting, to the first of `addresses` that accepts within `timeout`, and
  // relays it. Failing (or with no address), the session is told "端口转发连接失败: " and the
  // system's text (`error` when no connect was tried), then "pfClose".
  void connect(const Handle& link, std::vector<sockaddr_storage> addresses,
               std::chrono::milliseconds timeout, std::string error = {});
  // The session's bytes for an open id (an unknown id is dropped). While the connection holds
  // kForwardBufferBytes or more this waits, until its socket takes some, it ends, or its
  // session is gone (then the bytes are dropped).
  void deliver(const std::string& id, std::string bytes);
  // The session closed `id`: what is queued is still written. An unknown id is ignored.
  void close(const std::string& id);
  // Closes every connection at once, unannounced.
  void close_all();
  // Ids open now.
  std::size_t open_count();
  // From any thread, for the server whose sockets the relay holds when its share is full: true
  // when a connection will be closed to make room for a new one: one that only awaits its
  // peer's end (all was written after the session closed it), else the one held longest
  // through which nothing has gone either way.
  bool reclaim();
  // Ends the thread (joined) and every connection.
  void stop();
  // The cap of quiet connections (kForwardQuiet unless a test makes it small).
  void set_max_quiet(std::size_t cap);

 private:
  struct Loop;
  void post(std::function<void(Loop&)> job);
  void wake();
  void run();
  // Under mutex_: takes `link` off the table when it still names it; true then.
  bool unlist(const Handle& link);

  Options options_;
  std::atomic<std::size_t> max_quiet_;
  // Quiet or lingering connections not yet asked to go by reclaim().
  std::atomic<std::size_t> spare_{0};
  util::UniqueFd epoll_;
  util::UniqueFd wake_;  // an eventfd: jobs, bytes or closes from the session
  std::atomic<int> wake_fd_{-1};  // wake_'s number once started, for any thread
  std::mutex mutex_;
  std::condition_variable room_;        // a connection's buffer took bytes off, or it ended
  std::map<std::string, Handle> open_;  // by id
  std::set<Handle> links_;              // every connection not yet ended
  std::vector<Handle> touched_;         // bytes or a close arrived for these
  std::vector<std::function<void(Loop&)>> jobs_;
  bool stopping_ = false;
  // The connections it makes (connect()) in the process's descriptor budget, counted as one
  // server's from the first; the relay thread's own.
  platform::DescriptorPlaces places_;
  std::thread thread_;  // last: started once the fields above stand
};

}  // namespace halcyra::remote_desktop
