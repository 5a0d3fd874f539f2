// The controlling end's side of port forwarding: a listener on 127.0.0.1 per forward; each
// connection accepted there is announced to the host ("pfOpen") and its bytes travel both
// ways as "pfData" until either side sends "pfClose".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connection_server.hpp"

#include "features/remote_desktop/service/forward.hpp"
#include "features/remote_desktop/service/workers.hpp"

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
  // Bytes from the host for a connection; an unknown id or bad Base64 is dropped.
  void deliver(const std::string& id, std::string_view data_base64);
  // The host's side ended: what is queued is still written, then the writing side stops.
  void closed_by_host(const std::string& id);
  // Ends every listener and connection.
  void stop_all();
  std::size_t open_count();

 private:
  struct Connection {
    int fd = -1;
    std::shared_ptr<ByteBlockQueue> queue = std::make_shared<ByteBlockQueue>();
    ~Connection();
  };
  void take(platform::RawConnection c, const std::string& host, std::uint16_t port,
            const std::weak_ptr<platform::RawServer>& listener);
  void serve(const std::string& id, std::shared_ptr<Connection> connection);

  app::App& app_;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::RawServer>> servers_;  // one per forward
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  WorkerSet tasks_;  // last: its threads end before the table goes
};

}  // namespace halcyra::remote_desktop
