// The host's side of port forwarding: for each "pfOpen" of the viewer it connects to the named
// target as this machine sees it, and relays that connection's bytes as "pfData" until either
// end sends "pfClose". One table of forwarded connections, keyed by the viewer's id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/remote_desktop/service/workers.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

class OutgoingQueue;

inline constexpr std::size_t kForwardReadBlock = 16 * 1024;

// Byte blocks on their way to one target, written in order by the connection's writer.
class ByteBlockQueue {
 public:
  // False once closed.
  bool push(std::string block);
  // The next block; none once closed and drained.
  std::optional<std::string> pop();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> blocks_;
  bool closed_ = false;
};

class HostForwarding {
 public:
  HostForwarding() = default;
  ~HostForwarding();
  static HostForwarding& of(app::App& app);

  std::chrono::milliseconds connect_timeout{10'000};

  // Connects to host:port in the background and relays it under `id` through `session`. A
  // failure is answered with "error" ("端口转发连接失败: " and the system's text) and "pfClose".
  // An open connection with the same id is replaced. Data that arrives while the connection is
  // still being made waits and is written once it stands.
  void open_target(const std::string& id, const std::string& host, std::uint16_t port,
                   std::shared_ptr<OutgoingQueue> session);
  // The viewer's bytes for a connection; invalid Base64 or an unknown id is dropped.
  void accept(const std::string& id, std::string_view data_base64);
  // The viewer closed `id`: blocks already queued are still written, then the target's side is
  // shut. An unknown id is ignored.
  void close(const std::string& id);
  // Ends every forwarded connection (the session ended).
  void stop_all();
  std::size_t open_count();

 private:
  struct Connection {
    std::shared_ptr<ByteBlockQueue> queue = std::make_shared<ByteBlockQueue>();
    std::atomic<bool> ended{false};  // replaced, closed, or the session ended
    void end() {
      ended = true;
      queue->close();
    }
  };
  void relay(const std::string& id, std::shared_ptr<Connection> connection, int fd,
             std::shared_ptr<OutgoingQueue> session);
  // Takes `id` out of the table when it still names this connection (true then) and ends it.
  bool forget(const std::string& id, const std::shared_ptr<Connection>& connection);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  WorkerSet tasks_;  // last: its threads end before the table goes
};

}  // namespace halcyra::remote_desktop
