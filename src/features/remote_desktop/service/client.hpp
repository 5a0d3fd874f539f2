// The controlling end of a remote-desktop session: finding and dialling the host (an address,
// a device id known on the LAN or in the peer lists, or a relay through the ID server), the
// handshake up to the host's decision, and the session's writer and reader threads. Every
// message from the host is handed to one dispatcher that turns it into events and answers for
// waiting commands; the session ends through the service's one disconnect.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/remote_desktop/protocol/message.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/workers.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // "ip:port", an IPv6 address in brackets.
  std::string text;
};

// Numeric addresses only, 41216 when no port is given. Throws util::Error "请填写地址",
// "地址无效: …".
SocketAddress rd_parse_client_address(std::string_view text);
// Exactly nine ASCII digits.
bool rd_is_device_id(std::string_view text);
// The address of a device id from the LAN peers, then the saved peers, then the recent ones.
std::optional<SocketAddress> rd_resolve_device_id(app::App& app, const std::string& device_id);
// A connected socket. Throws util::Error "连接超时" (after `timeout`), "连接失败: …".
int rd_dial_host(const SocketAddress& address,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Puts a connection at the head of the recent list (at most 20 entries). Throws util::Error.
void rd_remember_recent(app::App& app, const std::string& peer_text);

// A clipboard text from the peer: written to this machine's clipboard while synchronisation
// is on, then "remote-desktop:clipboard"; a failure is "remote-desktop:error".
void rd_apply_received_clipboard(app::App& app, const std::string& text);

struct ClientTimings {
  std::chrono::milliseconds decision{65'000};
  std::chrono::milliseconds dial{5'000};
};

class RemoteDesktopClient {
 public:
  explicit RemoteDesktopClient(app::App& app);
  ~RemoteDesktopClient();
  static RemoteDesktopClient& of(app::App& app);

  ClientTimings timings;

  // Reaches the host named by `address`, says hello and waits for its decision; the session
  // record once admitted. Throws util::Error with the reason.
  SessionInfo connect(const std::string& address, const std::string& password, bool view_only);
  // TLS, the handshake and the session over a connected socket (which it owns from now on).
  // The host's certificate is remembered and checked under `pin_key`.
  SessionInfo start_session(int tcp_fd, const std::string& peer, const std::string& pin_key,
                            const std::string& password, bool view_only);

  // Handles one message from the host; true once the host said goodbye.
  bool dispatch(const DesktopMessage& message);
  // The JPEG bytes of the last picture that decoded; none before the first.
  std::optional<std::string> last_frame();

 private:
  void stop_all();

  app::App& app_;
  std::mutex queues_mutex_;
  // The queues of the sessions this end started; closed when the application goes, so that
  // their writers end.
  std::vector<std::weak_ptr<OutgoingQueue>> queues_;
  std::mutex frame_mutex_;
  std::optional<std::string> last_frame_;
  std::atomic<bool> closing_{false};
  WorkerSet workers_;  // last: its threads end before the fields above go
};

}  // namespace halcyra::remote_desktop
