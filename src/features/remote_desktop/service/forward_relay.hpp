// The one relay of both ends' port forwards: one thread holds every forwarded socket
// non-blocking on an epoll set, hands what a socket has to the session as "pfData" and writes
// the session's bytes for it from the connection's buffer, waiting for room when the socket is
// full. A connection that sends nothing holds no thread. Sending to the session may wait for
// its queue: that paces every connection, which all go to the same session.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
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
#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {

inline constexpr std::size_t kForwardReadBlock = 16 * 1024;

// Connections through which no byte has gone either way that a relay holds; past this the one
// held longest is closed (with its "pfClose"), so silent peers cannot take every descriptor.
inline constexpr std::size_t kForwardQuiet = 512;

class ForwardRelay {
 public:
  // Sends a message to the connection's session; false once the session is gone.
  using Send = std::function<bool(DesktopMessage)>;

  struct Options {
    // The controlling end: once the host closed an id, what is queued is written, the write
    // side is shut and the local peer is read on until it ends; its end is always announced.
    // Otherwise (the host) the socket is closed once what is queued is written, and its end is
    // announced only while the id is open.
    bool local_peers = false;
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

  // Opens `id` (an open connection with the same id is closed as if the session closed it);
  // bytes delivered to it wait until it has a socket.
  Handle open(const std::string& id, Send send);
  // Relays a connected socket for the open id. `opening` goes to the session first, then
  // `early` (bytes already read); when the opening cannot be sent the id is dropped, the socket
  // closed and `unsent` runs (on the relay thread).
  void attach(const Handle& link, util::UniqueFd fd, std::string early,
              std::optional<DesktopMessage> opening, std::function<void()> unsent);
  // Connects, without waiting, to the first of `addresses` that accepts within `timeout`, and
  // relays it. Failing (or with no address), the session is told "端口转发连接失败: " and the
  // system's text (`error` when no connect was tried), then "pfClose".
  void connect(const Handle& link, std::vector<sockaddr_storage> addresses,
               std::chrono::milliseconds timeout, std::string error = {});
  // The session's bytes for an open id (an unknown id is dropped).
  void deliver(const std::string& id, std::string bytes);
  // The session closed `id`: what is queued is still written. An unknown id is ignored.
  void close(const std::string& id);
  // Closes every connection at once, unannounced.
  void close_all();
  // Ids open now.
  std::size_t open_count();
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
  util::UniqueFd epoll_;
  util::UniqueFd wake_;  // an eventfd: jobs, bytes or closes from the session
  std::atomic<int> wake_fd_{-1};  // wake_'s number once started, for any thread
  std::mutex mutex_;
  std::map<std::string, Handle> open_;  // by id
  std::set<Handle> links_;              // every connection not yet ended
  std::vector<Handle> touched_;         // bytes or a close arrived for these
  std::vector<std::function<void(Loop&)>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the fields above stand
};

}  // namespace halcyra::remote_desktop
