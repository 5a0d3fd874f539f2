// The host's side of port forwarding: for each "pfOpen" of the viewer it connects to the named
// target as this machine sees it, and relays that connection's bytes as "pfData" until either
// end sends "pfClose". One table of forwarded connections, keyed by the viewer's id, on the
// forward relay's one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "features/remote_desktop/service/forward_relay.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

class OutgoingQueue;

class HostForwarding {
 public:
  HostForwarding();
  ~HostForwarding();
  static HostForwarding& of(app::App& app);

  std::chrono::milliseconds connect_timeout{10'000};

  // Connects to host:port in the background and relays it under `id` through `session`. A
  // failure is answered with "error" ("端口转发连接失败: " and the system's text) and "pfClose".
  // An open connection with the same id is replaced. Data that arrives while the connection is
  // still being made waits and is written once it stands.
  void open_target(const std::string& id, const std::string& host, std::uint16_t port,
                   std::shared_ptr<OutgoingQueue> session);
  // The viewer's bytes for a connection; invalid Base64 or an unknown id is dropped. Waits
  // while the connection's buffer is full (the target does not read), so the session is not
  // read meanwhile.
  void accept(const std::string& id, std::string_view data_base64);
  // The viewer closed `id`: blocks already queued are still written (once the connection is
  // made, when it is still being made), then the target's side is shut; the target is read
  // on until it ends. An unknown id is ignored.
  void close(const std::string& id);
  // Ends every forwarded connection (the session ended).
  void stop_all();
  std::size_t open_count();
  // Connections through which nothing has gone that are held (kForwardQuiet; small in tests).
  void set_quiet_cap(std::size_t cap) { relay_.set_max_quiet(cap); }
  // Ends everything and joins the threads (the application's shutdown).
  void shutdown();

 private:
  // A target named by a host name is looked up here, one at a time, so that a slow resolver
  // holds up neither the relay nor the session; an address written out needs no lookup.
  void look_up();

  ForwardRelay relay_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::deque<std::function<void()>> lookups_;
  bool stopping_ = false;
  std::thread resolver_;  // started with the first name to look up
};

}  // namespace halcyra::remote_desktop
