#include "features/remote_desktop/service/host.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "features/remote_desktop/protocol/identity.hpp"
#include "features/remote_desktop/service/actions.hpp"
#include "features/remote_desktop/service/camera.hpp"
#include "features/remote_desktop/service/discovery.hpp"
#include "features/remote_desktop/service/secure_channel.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "features/remote_desktop/service/whiteboard.hpp"
#include "features/remote_desktop/service/input.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "platform/serve/listening_socket.hpp"
#include "platform/serve/send_all.hpp"
#include "util/base64.hpp"
#include "util/compare.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr const char* kBusy = "已有远程会话或待确认连接";
// How long a session's end waits for its writer, and how long one send may stall.
constexpr std::chrono::seconds kWriterWait{1};
constexpr const char* kWrongPassword = "密码不正确";
constexpr const char* kTooManyAttempts = "密码错误次数过多，请稍后再试";

// The stage of a viewer's handshake (platform::PeerTurn) once its TLS session stands.
constexpr int kSecured = 2;
// A viewer sends its "hello" as soon as its TLS session stands: one past it that has been
// silent for less than this is not shed, however busy the host (a silent flood cannot complete
// TLS handshakes for nothing); a new connection is turned away instead.
constexpr std::chrono::seconds kHelloAfterSecured{1};

// A message to the peer during the handshake; a failure ends the connection with its text.
void send_now(int fd, const DesktopMessage& message) { write_desktop_frame(fd, message); }

// Whether the first byte is a TLS handshake record (0x16). A frame starts with the top byte of
// its length, which is 0 for every frame a host takes.
bool opens_with_tls(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  unsigned char first = 0;
  return ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16;
}

}  // namespace

// ---- outgoing queue ---------------------------------------------------------------------

bool OutgoingQueue::push(DesktopMessage message) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(message));
  changed_.notify_all();
  return true;
}

bool OutgoingQueue::try_push(DesktopMessage message) {
  std::lock_guard lock(mutex_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(message));
  changed_.notify_all();
  return true;
}

Offered OutgoingQueue::offer(DesktopMessage& message, const std::shared_ptr<RoomWaiter>& room) {
  std::lock_guard lock(mutex_);
  if (closed_) return Offered::gone;
  if (room && items_.size() >= capacity_) {
    if (!room->asked.exchange(true)) room_waiters_.push_back(room);
    return Offered::full;
  }
  items_.push_back(std::move(message));
  changed_.notify_all();
  return Offered::taken;
}

bool OutgoingQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Each waiter is told once, outside the lock.
static void tell_room(std::vector<std::shared_ptr<RoomWaiter>> waiters) {
  for (const auto& waiter : waiters) {
    waiter->asked = false;
    waiter->tell();
  }
}

std::optional<DesktopMessage> OutgoingQueue::pop() {
  std::vector<std::shared_ptr<RoomWaiter>> room;
  std::optional<DesktopMessage> message;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    message = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    if (items_.size() < capacity_) room.swap(room_waiters_);
  }
  tell_room(std::move(room));
  return message;
}

void OutgoingQueue::close() {
  std::vector<std::shared_ptr<RoomWaiter>> room;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    room.swap(room_waiters_);
  }
  tell_room(std::move(room));
}

// ---- service ----------------------------------------------------------------------------

namespace {

void send_decision(const std::shared_ptr<DecisionChannel>& channel, bool accept, bool* delivered) {
  std::lock_guard lock(channel->mutex);
  if (delivered) *delivered = !channel->receiver_gone;
  if (!channel->receiver_gone) channel->value = accept;
  channel->sender_gone = true;
  channel->changed.notify_all();
}

void drop_sender(const std::shared_ptr<DecisionChannel>& channel) {
  if (!channel) return;
  std::lock_guard lock(channel->mutex);
  channel->sender_gone = true;
  channel->changed.notify_all();
}

}  // namespace

RemoteDesktopService& RemoteDesktopService::of(app::App& app) {
  return app.state_or_make<RemoteDesktopService>(app);
}

RemoteDesktopService::RemoteDesktopService(app::App& app) : app_(app) {
  // While the camera is on its picture is sent in place of the screen; the whiteboard's
  // strokes are drawn into every picture of the screen.
  capture_.camera_frame = [&app]() -> std::optional<std::string> {
    auto& camera = HostCamera::of(app);
    return camera.on() ? camera.latest_frame() : std::nullopt;
  };
  capture_.overlay = [&app](RgbPicture& picture) {
    Whiteboard::of(app).draw(picture.pixels, picture.width, picture.height);
  };
  capture_.overlay_revision = [&app] { return Whiteboard::of(app).revision(); };
  app.on_shutdown([this] { close_all(); });
}

RemoteDesktopService::~RemoteDesktopService() { close_all(); }

void RemoteDesktopService::close_all() {
  closing_ = true;
  std::shared_ptr<DecisionChannel> pending;
  std::unique_ptr<platform::ConnectionLoop> listener;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listener_);
    if (session_stop_) session_stop_->set();
    if (session_sender_) session_sender_->close();
    pending = std::move(pending_decision_);
  }
  if (listener) listener->stop();
  if (pending) send_decision(pending, false, nullptr);
  workers_.stop();
}

void RemoteDesktopService::host_start(bool enable) {
  if (!enable) {
    host_stop();
    return;
  }
  if (host_online_) return;
  const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
  // Every IPv4 address: viewers on the LAN connect here.
  platform::Listening listening;
  for (int attempt = 0; attempt < 8; ++attempt) {
    listening = platform::listen_tcp("0.0.0.0", settings.listenPort);
    if (listening.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (!listening.ok())
    throw util::Error("监听 " + std::to_string(settings.listenPort) + " 失败: " +
                      util::os_error_text(listening.error));
  // The connection facility accepts and reads each viewer's opening on its one thread (a
  // connection that sends nothing holds none), under the hello deadline; the opening whole,
  // the handshake goes on in a thread of its own.
  if (!opening_) opening_ = std::make_unique<Opening>(*this);
  platform::ConnectionLimits limits;
  limits.first_message = timings.hello;
  limits.max_waiting = timings.waiting_total;
  limits.max_waiting_per_peer = timings.waiting_per_address;
  auto listener = std::make_unique<platform::ConnectionLoop>(
      *opening_, platform::run_in_place, limits);  // serve() only spawns
  listener->adopt(std::move(listening.fd));
  listener->start();
  port_ = static_cast<std::uint16_t>(listener->port());
  host_online_ = true;
  {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  online_changed();
}

// The registration with an ID server and the LAN announcements follow the host's state: they
// are told at once.
void RemoteDesktopService::online_changed() {
  if (app_.has_state<Rendezvous>()) Rendezvous::of(app_).reconsider();
  if (app_.has_state<LanDiscovery>()) LanDiscovery::of(app_).reconsider();
}

void RemoteDesktopService::host_stop() {
  host_online_ = false;
  online_changed();
  std::shared_ptr<DecisionChannel> pending;
  std::unique_ptr<platform::ConnectionLoop> listener;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listener_);
    incoming_.reset();
    pending = std::move(pending_decision_);
  }
  if (listener) listener->stop();
  port_ = 0;
  if (pending) send_decision(pending, false, nullptr);
  disconnect();
}

// A viewer's opening: the client's first TLS record (byte 0x16, then the version and a
// 2-byte length), or, from a viewer that speaks plain frames, the "hello" frame. A frame too
// large for a "hello" counts as complete, so that the frame reader refuses it at once.
struct RemoteDesktopService::Opening final : platform::ConnectionProtocol {
  RemoteDesktopService& host;
  explicit Opening(RemoteDesktopService& h) : host(h) {}
  platform::Verdict advance(platform::Connection& c) override {
    const auto* b = reinterpret_cast<const unsigned char*>(c.in.data());
    const std::size_t n = c.in.size();
    if (n == 0) return platform::Verdict::NeedMore;
    std::size_t whole = 0;
    if (b[0] == 0x16) {
      if (n < 5) return platform::Verdict::NeedMore;
      whole = 5 + ((std::size_t{b[3]} << 8) | b[4]);
    } else {
      if (n < 4) return platform::Verdict::NeedMore;
      const std::size_t body = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                               (std::size_t{b[2]} << 8) | b[3];
      if (body > kMaxHelloFrameBody) return platform::Verdict::Complete;
      whole = 4 + body;
    }
    return n >= whole ? platform::Verdict::Complete : platform::Verdict::NeedMore;
  }
  void serve(std::unique_ptr<platform::Connection> c) override {
    host.take_connection(std::move(c));
  }
};

void RemoteDesktopService::take_connection(std::unique_ptr<platform::Connection> c) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  std::string address = c->peer;
  if (::getpeername(c->fd.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    if (peer.ss_family == AF_INET6)
      address = "[" + c->peer +
                "]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port));
    else
      address =
          c->peer + ":" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port));
  }
  const int fd = c->fd.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::string peer_ip = c->peer;
  auto turn = std::make_shared<platform::PeerTurn>();  // the host's: the opening is unanswered
  if (!reserve_unauthenticated(peer_ip, fd, turn)) {
    ::close(fd);
    return;
  }
  workers_.track(fd);
  workers_.spawn([this, fd, address, peer_ip, bytes = std::move(c->in), since = c->since,
                  turn]() mutable {
    bool counted = true;
    auto authenticated = [&] {
      if (counted) release_unauthenticated(fd);
      counted = false;
    };
    try {
      accept_desktop_handshake(fd, address, peer_ip, authenticated, std::move(bytes), since,
                               turn.get());
    } catch (const std::exception& e) {
      app::log::info(std::string("远程连接结束: ") + app::failure_text(e));
    }
    authenticated();
    workers_.untrack(fd);
    ::close(fd);
  });
}

bool RemoteDesktopService::reserve_unauthenticated(
    const std::string& peer_ip, int fd, std::shared_ptr<const platform::PeerTurn> turn) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Of these (of one address, else all), the one whose peer has been silent longest while the
  // host waited for it, those still short of their TLS session before those past it: a viewer
  // sending its handshake, or waiting for the host's part of it, outlives the silent ones
  // opened after it. None when the host is at work on every one (or past TLS they are just
  // about to say "hello").
  auto shed = [&](const std::string* of_address) {
    auto victim = unauthenticated_.end();
    std::pair<bool, platform::PeerTurn::Clock::duration> most{};  // (short of TLS, silence)
    for (auto it = unauthenticated_.begin(); it != unauthenticated_.end(); ++it) {
      if (of_address && it->peer != *of_address) continue;
      const auto silence = it->turn->silence(it->fd, now);
      const bool secured = it->turn->stage() >= kSecured;
      if (!silence || (secured && *silence < kHelloAfterSecured)) continue;
      const std::pair rank{!secured, *silence};
      if (victim == unauthenticated_.end() || rank > most) {
        victim = it;
        most = rank;
      }
    }
    if (victim == unauthenticated_.end()) return false;
    ::shutdown(victim->fd, SHUT_RDWR);  // its thread ends and closes it
    unauthenticated_.erase(victim);
    return true;
  };
  const auto mine = std::count_if(unauthenticated_.begin(), unauthenticated_.end(),
                                  [&](const auto& entry) { return entry.peer == peer_ip; });
  if (mine >= timings.pending_per_address && !shed(&peer_ip)) return false;
  if (static_cast<int>(unauthenticated_.size()) >= timings.pending_total && !shed(nullptr))
    return false;
  unauthenticated_.push_back({peer_ip, fd, std::move(turn)});
  return true;
}

void RemoteDesktopService::release_unauthenticated(int fd) {
  std::lock_guard lock(mutex_);
  std::erase_if(unauthenticated_, [&](const auto& entry) { return entry.fd == fd; });
}

util::GuessLimit::Verdict RemoteDesktopService::judge_password(const std::string& peer_ip,
                                                                bool matched) {
  const util::GuessLimit::Rule wait{0, timings.backoff, std::chrono::minutes(5)};
  util::GuessLimit::Rule per_address = wait;
  per_address.free_attempts = timings.free_attempts;
  util::GuessLimit::Rule all_addresses = wait;
  all_addresses.free_attempts = timings.free_attempts_all;
  passwords_.set_rules(per_address, all_addresses);
  return passwords_.attempt(peer_ip, matched);
}

std::shared_ptr<DecisionChannel> RemoteDesktopService::register_pending(
    IncomingConnection incoming) {
  std::lock_guard lock(mutex_);
  if (session_ || incoming_) throw util::Error(kBusy);
  auto channel = std::make_shared<DecisionChannel>();
  incoming_ = std::move(incoming);
  drop_sender(pending_decision_);
  pending_decision_ = channel;
  return channel;
}

void RemoteDesktopService::decide_pending(bool accept) {
  std::shared_ptr<DecisionChannel> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::move(pending_decision_);
    if (pending) incoming_.reset();
  }
  if (!pending) throw util::Error("没有待确认的连接");
  bool delivered = false;
  send_decision(pending, accept, &delivered);
  if (!delivered) throw util::Error("确认已失效");
}

bool RemoteDesktopService::host_busy() {
  std::lock_guard lock(mutex_);
  return session_.has_value() || incoming_.has_value();
}

void RemoteDesktopService::accept_desktop_handshake(
    int tcp_fd, const std::string& address, const std::string& given_peer_ip,
    const std::function<void()>& after_hello, std::string already_read,
    std::optional<std::chrono::steady_clock::time_point> since, platform::PeerTurn* turn) {
  platform::set_no_delay(tcp_fd);
  // One deadline from the connection's start for the opening, the TLS handshake and the
  // "hello" together.
  const auto until = since.value_or(std::chrono::steady_clock::now()) + timings.hello;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                      until - std::chrono::steady_clock::now()));
  };
  // Viewers of this program open with TLS; the session then runs on the link's plain end.
  std::unique_ptr<SecureLink> link;
  bool tls = false;
  if (already_read.empty()) {
    platform::PeerTurn::Wait wait(turn, tcp_fd);
    tls = opens_with_tls(tcp_fd, left());
  } else {
    tls = static_cast<unsigned char>(already_read[0]) == 0x16;
  }
  if (tls) {
    try {
      link = SecureTransport::of(app_).accept(tcp_fd, left(), std::move(already_read), turn);
    } catch (const util::Error&) {
      if (after_hello) after_hello();
      throw;
    }
    if (turn) turn->reached(kSecured);
    already_read.clear();
  }
  const int fd = link ? link->fd() : tcp_fd;
  FrameReader reader(fd, std::move(already_read));
  // Nobody is let to send more than a "hello" needs before the password is known.
  reader.limit(kMaxHelloFrameBody);
  std::optional<DesktopMessage> first;
  {
    platform::PeerTurn::Wait wait(turn, fd);
    first = reader.read_for(left());
  }
  if (after_hello) after_hello();
  if (!first) throw util::Error("等待握手超时");
  auto* hello = std::get_if<msg::Hello>(&*first);
  if (!hello) throw util::Error("握手消息不正确");
  const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
  // Through a relay that does not say where the viewer is, each viewer still waits alone.
  const std::string peer_ip =
      given_peer_ip.empty() ? "relay " + address + " device " + hello->id : given_peer_ip;

  // Compared in full whatever differs first, so the time taken tells nothing of the password.
  const bool matched = util::constant_time_equal(hello->password, settings.password);
  switch (judge_password(peer_ip, matched)) {
    case util::GuessLimit::Verdict::kWait:
      send_now(fd, msg::AuthFail{kTooManyAttempts});
      throw util::Error(kTooManyAttempts);
    case util::GuessLimit::Verdict::kWrong:
      send_now(fd, msg::AuthFail{kWrongPassword});
      throw util::Error(kWrongPassword);
    case util::GuessLimit::Verdict::kRight:
      break;
  }

  if (settings.unattended) {
    if (host_busy()) {
      send_now(fd, msg::AuthFail{kBusy});
      throw util::Error(kBusy);
    }
    app_.emit("remote-desktop:notice", json::Json("无人值守已接受 " + hello->name));
  } else {
    std::shared_ptr<DecisionChannel> channel;
    try {
      channel = register_pending({hello->id, hello->name, address, hello->view_only});
    } catch (const util::Error& e) {
      send_now(fd, msg::AuthFail{e.what()});
      throw;
    }
    emit_state();
    auto give_up = [&] {
      {
        std::lock_guard lock(channel->mutex);
        channel->receiver_gone = true;
      }
      try {
        decide_pending(false);
      } catch (const util::Error&) {
      }
    };
    try {
      send_now(fd, msg::Pending{});
    } catch (const util::Error&) {
      give_up();
      emit_state();
      throw;
    }
    bool accepted = false;
    {
      std::unique_lock lock(channel->mutex);
      channel->changed.wait_for(lock, timings.decision,
                                [&] { return channel->value || channel->sender_gone; });
      accepted = channel->value.value_or(false);
    }
    if (!accepted) {
      // Only the connection still parked under this channel is cleared.
      {
        std::lock_guard lock(channel->mutex);
        channel->receiver_gone = true;
      }
      {
        std::lock_guard lock(mutex_);
        if (pending_decision_ == channel) {
          pending_decision_.reset();
          incoming_.reset();
        }
      }
      try {
        send_now(fd, msg::Rejected{});
      } catch (const util::Error&) {
      }
      emit_state();
      throw util::Error("对方未接受");
    }
  }
  send_now(fd, msg::Accepted{hello->view_only});
  reader.limit(kMaxFrameBody);
  run_session(fd, reader, *hello);
}

void RemoteDesktopService::run_session(int fd, FrameReader& reader, const msg::Hello& hello) {
  auto queue = std::make_shared<OutgoingQueue>(timings.queue_capacity);
  auto stop = std::make_shared<SessionStop>();
  install_session(SessionInfo{"host", hello.id, hello.name, hello.view_only, "active"}, queue,
                  stop);
  if (stream_screen) send_displays(*queue);

  auto frames_queued = std::make_shared<std::atomic<int>>(0);
  // A viewer that stops reading fails the writer's send within kWriterWait instead of
  // holding it (and the session's end) for as long as the viewer likes.
  const timeval send_limit{std::chrono::duration_cast<std::chrono::seconds>(kWriterWait).count(),
                           0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  std::promise<void> writer_ended;
  std::future<void> writer_end = writer_ended.get_future();
  std::thread writer([fd, queue, stop, frames_queued, ended = std::move(writer_ended)]() mutable {
    struct Ended {
      std::promise<void>& promise;
      ~Ended() { promise.set_value(); }
    } mark{ended};
    while (auto message = queue->pop()) {
      try {
        write_desktop_frame(fd, *message);
      } catch (const util::Error& e) {
        app::log::info(std::string("远程会话发送结束: ") + e.what());
        stop->set();
        queue->close();
        return;
      }
      if (std::holds_alternative<msg::Frame>(*message)) --*frames_queued;
    }
  });
  std::thread capture;
  if (stream_screen)
    capture = std::thread(
        [this, queue, stop, frames_queued] { capture_loop(queue, stop, frames_queued); });

  std::string reason;
  while (!stop->is_set() && !closing_) {
    try {
      auto message = reader.read_or_wake(stop->fd());
      if (!message) continue;
      if (std::holds_alternative<msg::Bye>(*message)) {
        reason = "bye";
        break;
      }
      handle_request(*message);
    } catch (const util::Error& e) {
      reason = e.what();
      break;
    }
  }
  bool still_current = false;
  {
    std::lock_guard lock(mutex_);
    still_current = session_stop_ == stop;
  }
  stop->set();
  if (still_current) disconnect();
  queue->close();
  if (capture.joinable()) capture.join();
  // The writer gets kWriterWait to finish what it is sending; then its socket is shut so the
  // send ends at once and the session is free.
  if (writer_end.wait_for(kWriterWait) != std::future_status::ready) ::shutdown(fd, SHUT_RDWR);
  writer.join();
  if (!reason.empty() && reason != "bye") app::log::info("远程会话结束: " + reason);
}

void RemoteDesktopService::send_displays(OutgoingQueue& queue) {
  try {
    queue.push(msg::Displays{capture_.list_displays()});
  } catch (const util::Error& e) {
    app::log::info(e.what());  // no display list; the session goes on
  }
}

void RemoteDesktopService::capture_loop(const std::shared_ptr<OutgoingQueue>& queue,
                                        const StopFlag& stop,
                                        const std::shared_ptr<std::atomic<int>>& frames_queued) {
  auto& capture = capture_;
  struct Release {
    ScreenCapture& capture;
    ~Release() { capture.release_screen(); }
  } release{capture};
  while (!stop->is_set() && !closing_) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t interval_ms = 70;
    std::uint32_t max_width = 1920;
    try {
      const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
      interval_ms = settings.frameIntervalMs;
      max_width = settings.maxWidth;
    } catch (const std::exception&) {
    }
    if (quality_max_width_ != 0) max_width = quality_max_width_;
    if (quality_interval_ms_ != 0) interval_ms = quality_interval_ms_;
    // While earlier pictures still wait for the socket this tick is skipped.
    if (*frames_queued < timings.frames_in_flight) {
      CaptureOutcome outcome = capture.capture_frame(max_width);
      if (outcome.kind == CaptureOutcome::Kind::frame) {
        {
          std::lock_guard lock(mutex_);
          if (session_stop_ == stop) screen_rect_ = outcome.frame.rect;
        }
        ++*frames_queued;
        if (!queue->push(msg::Frame{util::base64_encode(outcome.frame.jpeg),
                                    outcome.frame.imageWidth, outcome.frame.imageHeight}))
          return;
      } else if (outcome.kind == CaptureOutcome::Kind::error) {
        queue->push(msg::Error{outcome.error});
        app_.emit("remote-desktop:error", json::Json(outcome.error));
        return;
      }
    }
    // Paced from the tick's start; the stop (which the end of the service sets too) wakes it.
    stop->wait_until(start + std::chrono::milliseconds(interval_ms));
  }
}

void RemoteDesktopService::install_session(SessionInfo info, std::shared_ptr<OutgoingQueue> queue,
                                           StopFlag stop) {
  std::shared_ptr<DecisionChannel> dropped;
  {
    std::lock_guard lock(mutex_);
    if (session_stop_) session_stop_->set();
    if (session_sender_) session_sender_->close();
    view_only_granted_ = info.viewOnly;
    session_ = std::move(info);
    session_sender_ = std::move(queue);
    session_stop_ = std::move(stop);
    incoming_.reset();
    dropped = std::move(pending_decision_);
  }
  drop_sender(dropped);
  emit_state();
}

void RemoteDesktopService::update_session(SessionInfo info) {
  std::lock_guard lock(mutex_);
  session_ = std::move(info);
}

void RemoteDesktopService::set_session_view_only(bool enabled) {
  std::lock_guard lock(mutex_);
  if (session_) session_->viewOnly = enabled;
}

std::optional<SessionInfo> RemoteDesktopService::session_snapshot() {
  std::lock_guard lock(mutex_);
  return session_;
}

std::shared_ptr<OutgoingQueue> RemoteDesktopService::active_queue() {
  std::lock_guard lock(mutex_);
  return session_sender_;
}

void RemoteDesktopService::send_to_active_session_checked(DesktopMessage message) {
  auto queue = active_queue();
  if (!queue) throw util::Error("没有进行中的会话");
  if (!queue->push(std::move(message))) throw util::Error("会话已断开");
}

bool RemoteDesktopService::send_to_active_session(DesktopMessage message) {
  std::shared_ptr<OutgoingQueue> queue;
  {
    std::lock_guard lock(mutex_);
    queue = session_sender_;
  }
  return queue && queue->push(std::move(message));
}

void RemoteDesktopService::disconnect() {
  quality_max_width_ = 0;
  quality_interval_ms_ = 0;
  capture_.reset_capture_state();
  try {
    input_.input_reset();  // keys and buttons the viewer held go up
  } catch (const util::Error&) {
  }
  std::shared_ptr<OutgoingQueue> sender;
  bool was_host = false;
  {
    std::lock_guard lock(mutex_);
    sender = std::move(session_sender_);
    // The bye is queued before the stop: the session's own thread closes the queue once it
    // sees the stop, and a bye pushed after that would never reach the viewer.
    if (sender) sender->try_push(msg::Bye{});
    if (session_stop_) session_stop_->set();
    session_stop_.reset();
    was_host = session_ && session_->role == "host";
    session_.reset();
    screen_rect_ = DisplayRect{};
  }
  if (sender) sender->close();
  // After the queue closed, so no worker of the session can wait on it.
  if (!closing_) rd_stop_session_features(app_);
  if (was_host && !closing_) {
    try {
      rotate_temporary_password();
    } catch (const std::exception& e) {
      app::log::warn(std::string("更换临时密码失败: ") + app::failure_text(e));
    }
    bool lock_after = false;
    try {
      lock_after = SettingsStore::of(app_).load().lockAfterSession;
    } catch (const std::exception&) {
    }
    if (lock_after) {
      try {
        rd_run_action(app_, "lock");
      } catch (const util::Error& e) {
        app_.emit("remote-desktop:error", json::Json(e.what()));
      }
    }
  }
  emit_state();
}

void RemoteDesktopService::rotate_temporary_password() {
  auto& store = SettingsStore::of(app_);
  RemoteDesktopSettings settings = store.load();
  if (settings.passwordMode != "temporary") return;
  settings.password = random_code8();
  store.store(settings);
}

json::Json RemoteDesktopService::state_view() {
  const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
  json::Json view = json::Json::object();
  view["settings"] = rd_settings_compact(settings);
  view["hostOnline"] = host_online_.load();
  auto& discovery = LanDiscovery::of(app_);
  view["peers"] = discovery.visible_peers(settings.deviceId);
  auto service_error = discovery.service_error();
  std::lock_guard lock(mutex_);
  view["incoming"] = incoming_ ? json::encode(*incoming_) : json::Json(nullptr);
  view["session"] = session_ ? json::encode(*session_) : json::Json(nullptr);
  view["serviceError"] = service_error ? json::Json(*service_error) : json::Json(nullptr);
  return view;
}

void RemoteDesktopService::emit_state() {
  if (closing_) return;  // the application is going away
  // A snapshot that cannot be made (settings that do not load) is dropped silently: the
  // command that reads the state answers with its text.
  try {
    app_.emit("remote-desktop:state", state_view());
  } catch (const std::exception&) {
  }
}

}  // namespace halcyra::remote_desktop
