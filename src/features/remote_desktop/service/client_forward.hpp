// The controlling end's side of port forwarding: a listener on 127.0.0.1 per forward; each
// connection accepted there is announced to the host ("pfOpen") and its bytes travel both
// ways as "pfData" until either side sends "pfClose", on the forward relay's one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serve/connection_server.hpp"

#include "features/remote_desktop/service/forward_relay.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

class ClientForwarding {
 public:
  explicit ClientForwarding(app::App& app);
  ~ClientForwarding();
  static ClientForwarding& of(app::App& app);

  // Listens on 127.0.0.1:local_port for connections to host:port behind the peer; the bound
  // port. Throws util::Error "转发目标无效", "监听 127.0.0.1:<port> 失败: …".
  std::uint16_t start(std::uint16_t local_port, const std::string& host, std::uint16_t port);
  // Bytes from the host for a connection; an unknown id or bad Base64 is dropped. Waits while
  // the connection's buffer is full (the local program does not read), so the session is not
  // read meanwhile. A connection whose program ended its sending still takes them.
  void deliver(const std::string& id, std::string_view data_base64);
  // The host's side ended: what is queued is still written, then the writing side stops.
  void closed_by_host(const std::string& id);
  // Ends every listener and connection.
  void stop_all();
  std::size_t open_count();

 // Connections through which nothing has gone that are held (kForwardQuiet; small in tests).
  void set_quiet_cap(std::size_t cap) { relay_.set_max_quiet(cap); }

 private:
  // On the connection facility's thread: the connection goes to the relay, which announces it.
  void take(platform::RawConnection c, const std::string& host, std::uint16_t port,
            const std::weak_ptr<platform::RawServer>& listener);
  // No session took a connection: the forward ends and its port is released.
  void end_forward(const std::weak_ptr<platform::RawServer>& listener);

  app::App& app_;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::RawServer>> servers_;  // one per forward
  ForwardRelay relay_;  // last: the listeners that hand it connections stop first
};

}  // namespace halcyra::remote_desktop
