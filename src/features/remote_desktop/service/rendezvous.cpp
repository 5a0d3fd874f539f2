#include "features/remote_desktop/service/rendezvous.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/rendezvous_hub.hpp"
#include "features/remote_desktop/service/rendezvous_internal.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "json/json.hpp"
#include "platform/serve/connection_server.hpp"
#include "platform/system/digest.hpp"
#include "platform/serve/listening_socket.hpp"
#include "platform/system/secrets.hpp"
#include "platform/serve/send_all.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr const char* kOffline = "对方不在线";
constexpr const char* kTaken = "设备 ID 已被其他主机注册";
constexpr const char* kTooMany = "这个地址注册的设备 ID 过多";
constexpr const char* kServerFull = "ID 服务器等待的注册已满";
constexpr const char* kIdTooLong = "设备 ID 过长";

// The viewer's address as the server's "go" line gives it; empty when it gives none.
std::string relayed_peer(const std::string& line) {
  try {
    json::Json go = json::parse(line);
    if (const json::Json* p = go.is_object() ? json::find_member(go, "peer") : nullptr;
        p && p->is_string())
      return p->get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

// A request line is complete at its line feed, or once it is longer than any line may be
// (then refused with its reason).
platform::FirstMessage judge_id_line(std::string_view bytes) {
  const std::size_t lf = bytes.find('\n');
  const std::string_view line = bytes.substr(0, lf);
  if (lf != std::string_view::npos ||
      line.size() - static_cast<std::size_t>(std::count(line.begin(), line.end(), '\r')) >
          kLineLimit)
    return platform::FirstMessage::Complete;
  return platform::FirstMessage::Incomplete;
}

std::string error_line(std::string_view message) {
  json::Json line = json::Json::object();
  line["op"] = "error";
  line["message"] = std::string(message);
  return json::dump(line);
}

}  // namespace

// ---- the service --------------------------------------------------------------------------

Rendezvous& Rendezvous::of(app::App& app) { return app.state_or_make<Rendezvous>(app); }

Rendezvous::Rendezvous(app::App& app)
    : app_(app), registration_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Rendezvous::~Rendezvous() {
  settings_watch_.reset();
  closing_ = true;
  reconsider();
  workers_.stop();
  hub_.reset();
}

void Rendezvous::reconsider() {
  {
    std::lock_guard lock(wake_mutex_);
    ++changes_;
  }
  woken_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(registration_wake_.get(), &one, sizeof one);
}

std::uint64_t Rendezvous::changes() {
  std::lock_guard lock(wake_mutex_);
  return changes_;
}

void Rendezvous::wait_for_change(std::uint64_t seen,
                                 std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(wake_mutex_);
  const auto changed = [&] { return closing_ || changes_ != seen; };
  if (limit) woken_.wait_for(lock, *limit, changed);
  else woken_.wait(lock, changed);
}

bool Rendezvous::take_registration_wake() {
  std::uint64_t count = 0;
  return ::read(registration_wake_.get(), &count, sizeof count) == sizeof count;
}

std::size_t id_server_descriptors(const RendezvousTimings& timings) {
  if (timings.max_descriptors != 0) return timings.max_descriptors;
  rlimit files{};
  std::size_t limit = 1024;
  // The connection facility raises the soft limit to the hard one: a quarter of that.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
    limit = files.rlim_max == RLIM_INFINITY ? std::size_t{1} << 20
                                            : static_cast<std::size_t>(files.rlim_max);
  return std::clamp<std::size_t>(limit / 4, 64, 8192);
}

namespace {

// The server's descriptors shared out: a sixteenth for request lines being read and as much
// for lines waiting for the hub, three eighths for registrations, half for relayed pairs.
HubLimits hub_limits(const RendezvousTimings& timings) {
  const std::size_t budget = id_server_descriptors(timings);
  HubLimits limits;
  limits.queued = std::max<std::size_t>(4, budget / 16);
  limits.registrations = std::max<std::size_t>(4, budget * 3 / 8);
  limits.per_address = timings.ids_per_address;
  limits.pairs = std::max<std::size_t>(2, budget / 4);
  limits.pairs_per_address = timings.pairs_per_address;
  limits.pair_idle = timings.pair_idle;
  return limits;
}

std::size_t line_readers(const RendezvousTimings& timings) {
  return std::max<std::size_t>(4, id_server_descriptors(timings) / 16);
}

}  // namespace

void Rendezvous::start() {
  if (started_.exchange(true)) return;
  settings_watch_ = SettingsStore::of(app_).watch([this] { reconsider(); });
  hub_ = std::make_unique<RelayHub>(
      hub_limits(timings), [this](int fd, const std::string& peer, const std::string& line) {
        serve_request(fd, peer, line);
      });
  workers_.spawn([this] { server_loop(); });
  workers_.spawn([this] { registration_loop(); });
}

std::size_t Rendezvous::owned_ids() {
  std::lock_guard lock(mutex_);
  return owners().size();
}

std::size_t Rendezvous::waiting_registrations() { return hub_ ? hub_->waiting() : 0; }

std::size_t Rendezvous::relayed_pairs() { return hub_ ? hub_->pairs() : 0; }

IdOwners& Rendezvous::owners() {
  if (!owners_)
    owners_ = std::make_unique<IdOwners>(
        app_.paths().data_dir() / "remote-desktop" / "id-owners.json", timings);
  return *owners_;
}

namespace {

bool run_id_server(app::App& app) {
  // The settings are a cached copy after the first read, so looking often costs little.
  try {
    return SettingsStore::of(app).load().runIdServer;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The server listens while the settings say so: it sleeps until they change (or, after a
// failed bind, until the retry is due).
void Rendezvous::server_loop() {
  while (!closing_) {
    std::uint64_t seen = changes();
    if (!run_id_server(app_)) {
      wait_for_change(seen);
      continue;
    }
    platform::Listening listening = platform::listen_tcp("0.0.0.0", timings.server_port);
    if (!listening.ok()) {
      std::string text = "监听 " + std::to_string(timings.server_port) + " 失败: " +
                         util::os_error_text(listening.error);
      app_.emit("remote-desktop:error", json::Json("ID 服务器: " + text));
      wait_for_change(seen, timings.bind_retry);
      continue;
    }
    // The connection facility accepts and reads each request line (a connection that sends
    // nothing holds no thread, a line must be complete in time); the line goes to the hub.
    platform::ConnectionLimits limits;
    limits.first_message = timings.line_deadline;
    limits.max_waiting = line_readers(timings);
    platform::RawServer server(
        judge_id_line,
        [this](platform::RawConnection c) { hand_to_hub(std::move(c)); },
        platform::run_in_place,  // hand_to_hub only queues: no worker needed
        limits);
    server.adopt(std::move(listening.fd));
    server.start();
    server_port_ = server.port();
    app::log::info("ID 服务器已监听 " + std::to_string(server_port_));
    while (!closing_) {
      seen = changes();
      if (!run_id_server(app_)) break;
      wait_for_change(seen);
    }
    server.stop();
    server_port_ = 0;
  }
}

namespace {

// Only a digest of each host's secret is kept: the file proves ownership without holding
// anything a reader could register with.
std::string secret_digest(const std::string& secret) { return platform::sha256_hex(secret); }

}  // namespace

void Rendezvous::hand_to_hub(platform::RawConnection c) {
  const std::size_t lf = c.bytes.find('\n');
  std::string line;
  for (char ch : std::string_view(c.bytes).substr(0, lf))
    if (ch != '\r') line += ch;
  std::string reason;
  if (lf == std::string::npos || line.size() > kLineLimit)
    reason = "ID 消息过长";
  else if (!util::is_valid_utf8(line))
    reason = "ID 消息不是文本: invalid utf-8 sequence";
  if (!reason.empty()) {
    app::log::info("ID 连接结束: " + reason);
    return;
  }
  hub_->post(std::move(c.fd), std::move(c.peer), std::move(line), c.bytes.substr(lf + 1));
}

void Rendezvous::serve_request(int fd, const std::string& peer, const std::string& line) {
  json::Json request;
  try {
    request = json::parse(line);
  } catch (const std::exception& e) {
    throw util::Error(std::string("ID 消息无法解析: ") + app::failure_text(e));
  }
  std::string op, id, secret;
  if (request.is_object()) {
    op = text_member(request, "op");
    id = text_member(request, "id");
    secret = text_member(request, "secret");
  }
  if (id.empty()) throw util::Error("缺少设备 ID");
  if (id.size() > kMaxIdBytes) {
    send_id_line(fd, error_line(kIdTooLong));
    throw util::Error(kIdTooLong);
  }
  if (op == "register") {
    IdOwners::Verdict verdict;
    {
      std::lock_guard lock(mutex_);
      // A host waiting under its id keeps it whatever registers meanwhile.
      const auto waiting = [this](const std::string& owned) { return hub_->is_waiting(owned); };
      verdict = owners().admit(id, secret.empty() ? std::string() : secret_digest(secret), peer,
                               waiting);
    }
    RelayHub::Parked parked = RelayHub::Parked::yes;
    if (verdict == IdOwners::Verdict::admitted) parked = hub_->park(fd, id);
    if (parked == RelayHub::Parked::address_full) verdict = IdOwners::Verdict::too_many;
    if (parked == RelayHub::Parked::server_full) {
      send_id_line(fd, error_line(kServerFull));
      throw util::Error(kServerFull);
    }
    if (verdict == IdOwners::Verdict::taken) {
      send_id_line(fd, error_line(kTaken));
      throw util::Error(kTaken);
    }
    if (verdict == IdOwners::Verdict::too_many) {
      send_id_line(fd, error_line(kTooMany));
      throw util::Error(kTooMany);
    }
  } else if (op == "relay") {
    const int host = hub_->take(id);
    if (host < 0) {
      send_id_line(fd, error_line(kOffline));
      throw util::Error(kOffline);
    }
    // The host learns where the viewer connects from: its wait after wrong passwords is the
    // viewer's own, not one shared by everyone who comes through this server.
    json::Json go = json::Json::object();
    go["op"] = "go";
    go["peer"] = peer;
    send_id_line(host, json::dump(go));
    send_id_line(fd, R"({"op":"go"})");
    hub_->pipe(host, fd);
  } else {
    throw util::Error("不认识的 ID 操作");
  }
}

// ---- the host's registration ---------------------------------------------------------------

std::string Rendezvous::host_secret() {
  std::lock_guard lock(mutex_);
  if (!secret_) {
    auto folder = app_.paths().data_dir() / "remote-desktop";
    app::create_private_folder(folder);
    auto key = platform::load_or_create_secret_key(folder / "rendezvous.key");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (auto b : key) {
      text += kHex[b >> 4];
      text += kHex[b & 0x0f];
    }
    secret_ = text;
  }
  return *secret_;
}

// The host registers while it is online and a server is set: it sleeps on its registration's
// socket and the service's wake-up, never on a clock; a failed registration is tried again
// after the pause (sooner when the settings or the host change).
void Rendezvous::registration_loop() {
  auto& host = RemoteDesktopService::of(app_);
  while (!closing_) {
    std::string note;
    // Without a server or while the host is offline only a change is worth waking for.
    std::optional<std::chrono::milliseconds> pause;
    bool changed = false;
    take_registration_wake();
    try {
      const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
      const std::string server(util::trim_unicode(settings.idServer));
      if (!server.empty() && host.host_online()) {
        pause = timings.registration_pause;
        int fd = connect_id_server(server);
        workers_.track(fd);
        try {
          platform::set_no_delay(fd);
          json::Json line = json::Json::object();
          line["op"] = "register";
          line["id"] = settings.deviceId;
          line["name"] = settings.deviceName;
          line["secret"] = host_secret();
          send_id_line(fd, json::dump(line));
          while (!closing_ && !changed) {
            pollfd p[2] = {{fd, POLLIN, 0}, {registration_wake_.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[0].revents != 0) break;
            if (p[1].revents == 0 || !take_registration_wake()) continue;
            RemoteDesktopSettings now;
            try {
              now = SettingsStore::of(app_).load();
            } catch (const std::exception&) {
              changed = true;
              break;
            }
            changed = !host.host_online() || now.idServer != settings.idServer ||
                      now.deviceId != settings.deviceId;
          }
          if (!changed && !closing_) {
            std::string answer = read_id_line(fd);
            if (says_go(answer)) {
              try {
                host.accept_desktop_handshake(fd, server, relayed_peer(answer));
              } catch (const std::exception& e) {
                app::log::info(std::string("中继会话结束: ") + app::failure_text(e));
              }
            } else {
              note = answer;
            }
          }
        } catch (const std::exception& e) {
          note = app::failure_text(e);
        }
        workers_.untrack(fd);
        ::close(fd);
      }
    } catch (const std::exception& e) {
      note = app::failure_text(e);
    }
    if (!note.empty()) app::log::info("ID 注册: " + note);
    // A change is acted on at once: the registration it ended is made again as it now says.
    if (changed || closing_) continue;
    pollfd wake{registration_wake_.get(), POLLIN, 0};
    int limit = pause ? static_cast<int>(pause->count()) : -1;
    while (::poll(&wake, 1, limit) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace halcyra::remote_desktop
