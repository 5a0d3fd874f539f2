#include "features/remote_desktop/service/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/remote_desktop/service/client_files.hpp"
#include "features/remote_desktop/service/client_forward.hpp"
#include "features/remote_desktop/service/discovery.hpp"
#include "features/remote_desktop/service/recording.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/secure_channel.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "features/remote_desktop/service/sound.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/serve/send_all.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr const char* kNotOnLan =
    "局域网里没有这台设备。让对方打开接受控制后再试。跨网络时，双方在设置里填写同一台 ID 服务器。";

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    auto port = util::parse_port(port_text, true);
    if (!port) return std::nullopt;
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    out.length = sizeof(sockaddr_in6);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    out.text = "[" + std::string(buf) + "]:" + std::to_string(*port);
    return out;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  host = std::string(text.substr(0, colon));
  auto port = util::parse_port(text.substr(colon + 1), true);
  if (!port) return std::nullopt;
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(*port);
  if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  out.length = sizeof(sockaddr_in);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  out.text = std::string(buf) + ":" + std::to_string(*port);
  return out;
}

// Of a text the host wrote (a refusal, an error) the user is shown this much, whole characters.
constexpr std::size_t kHostTextShown = 512;
std::string host_text(std::string_view text) {
  return std::string(util::utf8_prefix(text, kHostTextShown));
}

// UTF-8 with each broken sequence (its longest valid beginning, or one byte) replaced by one
// U+FFFD, so a character cut off at the end of a block shows as one mark.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t next = i;
    const char32_t c = util::decode_utf8(bytes, next);
    if (c != 0xFFFD || bytes.substr(i, 3) == "\xEF\xBF\xBD") {
      out.append(bytes.substr(i, next - i));
      i = next;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t want = lead >= 0xF0 && lead <= 0xF4  ? 4
                       : lead >= 0xE0                ? 3
                       : lead >= 0xC2 && lead < 0xE0 ? 2
                                                     : 1;
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::size_t taken = 1;
    while (taken < want && i + taken < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + taken]);
      if (b < low || b > high) break;
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    out += "\xEF\xBF\xBD";
    i += taken;
  }
  return out;
}

// The connection and its TLS link, closed once the reader and the writer both let go.
struct SharedSocket {
  int tcp;
  std::unique_ptr<SecureLink> link;
  int fd = -1;  // the link's plain end, where frames are read and written
  explicit SharedSocket(int f) : tcp(f) {}
  ~SharedSocket() {
    link.reset();
    ::close(tcp);
  }
};

}  // namespace

bool rd_is_device_id(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

SocketAddress rd_parse_client_address(std::string_view text) {
  const std::string trimmed(util::trim_unicode(text));
  if (trimmed.empty()) throw util::Error("请填写地址");
  std::string candidate = trimmed;
  if (candidate.find(':') == std::string::npos) candidate += ":41216";
  auto parsed = parse_socket_address(candidate);
  if (!parsed) throw util::Error("地址无效: " + trimmed);
  return *parsed;
}

std::optional<SocketAddress> rd_resolve_device_id(app::App& app, const std::string& device_id) {
  RemoteDesktopSettings settings;
  json::Json lan;
  try {
    settings = SettingsStore::of(app).load();
    lan = LanDiscovery::of(app).visible_peers(settings.deviceId);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
  auto address_of = [](const std::string& host, std::uint16_t port) {
    return parse_socket_address(host + ":" + std::to_string(port));
  };
  if (lan.is_array())
    for (const json::Json& peer : lan) {
      const DiscoveredHost host = json::decode<DiscoveredHost>(peer);
      if (host.id == device_id) return address_of(host.host, host.port);
    }
  for (const SavedPeer& peer : settings.peers)
    if (peer.id == device_id && !peer.host.empty()) return address_of(peer.host, peer.port);
  for (const RecentPeer& peer : settings.recent)
    if (peer.id == device_id && peer.host.find('.') != std::string::npos)
      return address_of(peer.host, peer.port);
  return std::nullopt;
}

int rd_dial_host(const SocketAddress& address, std::chrono::milliseconds timeout) {
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw util::Error("连接失败: " + util::os_error_text(errno));
  auto fail = [&](const std::string& text) {
    ::close(fd);
    throw util::Error(text);
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) fail("连接失败: " + util::os_error_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) fail("连接超时");
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (ready < 0) error = errno;
    if (error != 0) fail("连接失败: " + util::os_error_text(error));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void rd_remember_recent(app::App& app, const std::string& peer_text) {
  std::string host = peer_text;
  std::uint16_t port = kDefaultListenPort;
  if (const auto colon = peer_text.rfind(':'); colon != std::string::npos) {
    std::string_view after = std::string_view(peer_text).substr(colon + 1);
    if (!after.empty() && after.front() == '+') after.remove_prefix(1);
    if (auto p = util::parse_port(after, true)) {
      host = peer_text.substr(0, colon);
      port = *p;
    }
  }
  auto& store = SettingsStore::of(app);
  RemoteDesktopSettings settings = store.load();
  const SavedPeer* saved = nullptr;
  for (const SavedPeer& peer : settings.peers)
    if (peer.id == host || (peer.host == host && peer.port == port)) {
      saved = &peer;
      break;
    }
  RecentPeer recent;
  recent.id = saved ? saved->id : host;
  recent.name = saved && !saved->alias.empty() ? saved->alias : host;
  recent.host = host;
  recent.port = port;
  recent.mac =
      saved && !saved->mac.empty() ? saved->mac : LanDiscovery::of(app).discovered_mac(host);
  recent.at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, util::unix_millis()));
  std::erase_if(settings.recent,
                [&](const RecentPeer& p) { return p.host == host && p.port == port; });
  settings.recent.insert(settings.recent.begin(), std::move(recent));
  if (settings.recent.size() > 20) settings.recent.resize(20);
  store.store(settings);
}

void rd_apply_received_clipboard(app::App& app, const std::string& text) {
  if (!SessionSwitches::of(app).clipboard_sync) return;
  try {
    platform::write_clipboard("UTF8_STRING", text);
  } catch (const util::Error& e) {
    app.emit("remote-desktop:error", json::Json(std::string("写入剪贴板失败: ") + e.what()));
    return;
  }
  app.emit("remote-desktop:clipboard", json::Json(text));
}

// ---- the client -----------------------------------------------------------------------------

RemoteDesktopClient& RemoteDesktopClient::of(app::App& app) {
  return app.state_or_make<RemoteDesktopClient>(app);
}

RemoteDesktopClient::RemoteDesktopClient(app::App& app) : app_(app) {
  app.on_shutdown([this] { stop_all(); });
}

RemoteDesktopClient::~RemoteDesktopClient() { stop_all(); }

void RemoteDesktopClient::stop_all() {
  closing_ = true;
  {
    std::lock_guard lock(queues_mutex_);
    for (auto& weak : queues_)
      if (auto queue = weak.lock()) queue->close();
    queues_.clear();
  }
  workers_.stop();
}

SessionInfo RemoteDesktopClient::connect(const std::string& address, const std::string& password,
                                         bool view_only) {
  auto& service = RemoteDesktopService::of(app_);
  (void)service.state_view();  // its failure (settings unreadable) fails the command
  if (service.session_snapshot()) throw util::Error("已有远程会话");
  const std::string trimmed(util::trim_unicode(address));
  if (rd_is_device_id(trimmed)) {
    auto known = rd_resolve_device_id(app_, trimmed);
    if (!known) {
      try {
        LanDiscovery::of(app_).scan();
      } catch (const std::exception&) {
        // the scan's failure leaves the ID server to try
      }
      known = rd_resolve_device_id(app_, trimmed);
    }
    if (known)
      return start_session(rd_dial_host(*known, timings.dial), known->text, trimmed, password,
                           view_only);
    const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
    const std::string server(util::trim_unicode(settings.idServer));
    if (server.empty()) throw util::Error(kNotOnLan);
    return start_session(rd_id_relay_request(server, trimmed), trimmed, trimmed, password,
                         view_only);
  }
  const SocketAddress parsed = rd_parse_client_address(trimmed);
  return start_session(rd_dial_host(parsed, timings.dial), parsed.text, parsed.text, password,
                       view_only);
}

SessionInfo RemoteDesktopClient::start_session(int tcp_fd, const std::string& peer,
                                               const std::string& pin_key,
                                               const std::string& password, bool view_only) {
  auto socket = std::make_shared<SharedSocket>(tcp_fd);
  platform::set_no_delay(tcp_fd);
  auto& service = RemoteDesktopService::of(app_);
  const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
  // The password leaves only inside TLS, and only to the host whose certificate this end
  // remembers for that name.
  workers_.track(tcp_fd);
  struct Untrack {
    WorkerSet& workers;
    int fd;
    bool armed = true;
    ~Untrack() {
      if (armed) workers.untrack(fd);
    }
  } untrack{workers_, tcp_fd};
  socket->link = SecureTransport::of(app_).connect(tcp_fd, pin_key, timings.dial);
  const int fd = socket->fd = socket->link->fd();
  write_desktop_frame(fd, msg::Hello{settings.deviceId, settings.deviceName, password, view_only});
  auto reader = std::make_shared<FrameReader>(fd);
  const auto deadline = std::chrono::steady_clock::now() + timings.decision;
  // Ends a failed wait: only the pending record this connect left is removed.
  auto give_up = [&](const std::string& text) -> SessionInfo {
    auto current = service.session_snapshot();
    if (current && current->role == "client" && current->status == "pending")
      service.disconnect();
    throw util::Error(text);
  };
  std::optional<bool> granted;
  while (!granted) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || closing_) return give_up("等待对方接受超时");
    std::optional<DesktopMessage> message;
    try {
      message =
          reader->read_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    } catch (const util::Error&) {
      return give_up("连接已关闭");
    }
    if (!message) return give_up("等待对方接受超时");
    if (std::holds_alternative<msg::Pending>(*message)) {
      service.update_session(SessionInfo{"client", peer, peer, view_only, "pending"});
      service.emit_state();
    } else if (auto* accepted = std::get_if<msg::Accepted>(&*message)) {
      granted = accepted->view_only;
    } else if (auto* refused = std::get_if<msg::AuthFail>(&*message)) {
      return give_up(host_text(refused->reason));
    } else if (auto* error = std::get_if<msg::Error>(&*message)) {
      return give_up(host_text(error->message));
    } else if (std::holds_alternative<msg::Rejected>(*message)) {
      return give_up("对方拒绝了连接");
    } else if (std::holds_alternative<msg::Bye>(*message)) {
      return give_up("连接已关闭");
    }
  }

  auto queue = std::make_shared<OutgoingQueue>(service.timings.queue_capacity);
  {
    std::lock_guard lock(queues_mutex_);
    std::erase_if(queues_, [](const std::weak_ptr<OutgoingQueue>& q) { return q.expired(); });
    queues_.push_back(queue);
  }
  auto stop = std::make_shared<SessionStop>();
  SessionInfo record{"client", peer, peer, *granted, "active"};
  service.install_session(record, queue, stop);
  try {
    rd_remember_recent(app_, peer);
  } catch (const std::exception&) {
    // the session runs without its recent entry
  }
  untrack.armed = false;
  workers_.spawn([this, socket, queue] {
    while (auto message = queue->pop()) {
      try {
        write_desktop_frame(socket->fd, *message);
      } catch (const util::Error&) {
        break;
      }
      if (std::holds_alternative<msg::Bye>(*message)) break;
    }
    // What was written still leaves: the link flushes before it closes, once the reader
    // (which the stop wakes) lets go too.
    queue->close();
  });
  workers_.spawn([this, socket, reader, stop] {
    while (!stop->is_set() && !closing_) {
      std::optional<DesktopMessage> message;
      try {
        message = reader->read_or_wake(stop->fd());
      } catch (const util::Error&) {
        break;  // lost, illegal length or undecodable: the session just ends
      }
      if (message && dispatch(*message)) break;
    }
    workers_.untrack(socket->tcp);
    if (closing_) return;
    auto& svc = RemoteDesktopService::of(app_);
    auto current = svc.session_snapshot();
    // Only the session this reader served is ended; a newer one is left alone.
    if (current && current->role == "client" && !stop->is_set())
      svc.disconnect();
    else
      svc.emit_state();
    stop->set();
  });
  service.emit_state();
  return record;
}

std::optional<std::string> RemoteDesktopClient::last_frame() {
  std::lock_guard lock(frame_mutex_);
  return last_frame_;
}

bool RemoteDesktopClient::dispatch(const DesktopMessage& message) {
  return std::visit(
      [&](const auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Frame>) {
          std::optional<std::string> jpeg;
          try {
            jpeg = util::base64_decode(m.jpeg_base64);
          } catch (const util::Error&) {
          }
          if (jpeg) {
            if (app_.has_state<SessionRecording>())
              SessionRecording::of(app_).record_frame(*jpeg, m.width, m.height);
            std::lock_guard lock(frame_mutex_);
            last_frame_ = std::move(*jpeg);
          }
          app_.emit(
              "remote-desktop:frame",
              json::Json{{"jpegBase64", m.jpeg_base64}, {"width", m.width}, {"height", m.height}});
        } else if constexpr (std::is_same_v<M, msg::Displays>) {
          app_.emit("remote-desktop:displays", json::Json{{"items", json::encode(m.items)}});
        } else if constexpr (std::is_same_v<M, msg::Chat>) {
          app_.emit("remote-desktop:chat", json::Json{{"text", m.text}, {"mine", false}});
        } else if constexpr (std::is_same_v<M, msg::TermData>) {
          try {
            const std::string bytes = util::base64_decode(m.data_base64);
            app_.emit("remote-desktop:terminal", json::Json{{"text", lossy_utf8(bytes)}});
          } catch (const util::Error&) {
          }
        } else if constexpr (std::is_same_v<M, msg::Clipboard>) {
          rd_apply_received_clipboard(app_, m.text);
        } else if constexpr (std::is_same_v<M, msg::Error>) {
          app_.emit("remote-desktop:error", json::Json(host_text(m.message)));
        } else if constexpr (std::is_same_v<M, msg::DirList>) {
          FileWaiters::of(app_).deliver_dir_list(m);
        } else if constexpr (std::is_same_v<M, msg::FileChunk>) {
          FileWaiters::of(app_).deliver_file_chunk(m);
        } else if constexpr (std::is_same_v<M, msg::FileAck> ||
                             std::is_same_v<M, msg::FileOpResult>) {
          FileWaiters::of(app_).deliver_file_result(m.request_id, m.error);
        } else if constexpr (std::is_same_v<M, msg::PfData>) {
          ClientForwarding::of(app_).deliver(m.id, m.data_base64);
        } else if constexpr (std::is_same_v<M, msg::PfClose>) {
          ClientForwarding::of(app_).closed_by_host(m.id);
        } else if constexpr (std::is_same_v<M, msg::Audio> || std::is_same_v<M, msg::Voice>) {
          SessionSound::of(app_).play(m.data_base64, m.rate);
        } else if constexpr (std::is_same_v<M, msg::Bye>) {
          return true;
        }
        return false;
      },
      message);
}

}  // namespace halcyra::remote_desktop
