// The remote-desktop state of one application and the host side of a connection: the
// listener, the handshake with its password check and the local user's decision, and the
// session that follows. Every message to the peer goes through the session's one bounded
// outgoing queue, which only the session's writer turns into frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/record.hpp"
#include "platform/serve/connection_server.hpp"
#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/protocol/message.hpp"
#include "features/remote_desktop/service/capture.hpp"
#include "features/remote_desktop/service/forward_relay.hpp"
#include "features/remote_desktop/service/input.hpp"
#include "features/remote_desktop/service/workers.hpp"
#include "util/guess_limit.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

struct IncomingConnection {
  std::string id;
  std::string name;
  std::string address;
  // What the viewer asked for: false means it wants control of this machine.
  bool viewOnly = false;
};

struct SessionInfo {
  std::string role;  // "host" on the controlled machine, "client" on the controlling one
  std::string peerId;
  std::string peerName;
  bool viewOnly = false;
  std::string status;
};

using StopFlag = std::shared_ptr<SessionStop>;

// A queue of messages for one peer. Producers wait while it is full, so a large transfer
// cannot pile up in memory faster than the socket drains it.
class OutgoingQueue {
 public:
  explicit OutgoingQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue is closed.
  bool push(DesktopMessage message);
  // Never waits: false when full or closed.
  bool try_push(DesktopMessage message);
  // Never waits. With `room`: a full queue leaves the message where it is and tells `room`
  // once a message has left (or the queue closed). Without it the message is taken even
  // past the bound (a forward's few control messages).
  Offered offer(DesktopMessage& message, const std::shared_ptr<RoomWaiter>& room);
  bool closed();
  // The next message; none once closed and drained.
  std::optional<DesktopMessage> pop();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DesktopMessage> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::vector<std::shared_ptr<RoomWaiter>> room_waiters_;
};

// A one-shot answer of the local user to a waiting connection.
struct DecisionChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

struct HostTimings {
  std::chrono::milliseconds hello{10'000};
  std::chrono::milliseconds decision{60'000};
  // Failed password attempts from one address before the host makes it wait, the same over
  // all addresses together before every address waits (so many addresses cannot share out
  // the guesses; forgotten after an hour without a failure, and by a right password), and the
  // first wait (doubled with each further failure, at most five minutes).
  int free_attempts = 3;
  int free_attempts_all = 20;
  std::chrono::milliseconds backoff{1'000};
  std::size_t queue_capacity = 64;
  // Connections whose opening (a TLS record or the "hello" frame) is complete but that have
  // not yet passed their "hello", from one address and in all: past a cap the one whose peer
  // has been silent longest while the host waited for it is closed (those short of their TLS
  // session first), so unauthenticated peers cannot pile up threads and buffers, and a viewer
  // in the middle of its handshake is not closed for silent connections from its own address;
  // while none can be (the host is at work on each, or past TLS they are about to say
  // "hello"), a new connection is turned away.
  // Under 1,000 silent connections a second from its own address a viewer's handshake has
  // about a millisecond per connection of the cap between two of its sends (a handshake
  // thread waiting for a silent peer costs no processor time); the time the host takes for
  // its own part does not count.
  int pending_per_address = 64;
  int pending_total = 128;
  // Connections still sending their opening, held by the listener without a thread: past a
  // cap the oldest goes. 0: the listener's own caps (from the descriptor limit).
  std::size_t waiting_per_address = 0;
  std::size_t waiting_total = 0;
  // Screen pictures not yet written to the socket before the capture loop skips a tick: a
  // slow link gets fewer, fresher pictures instead of a growing backlog.
  int frames_in_flight = 2;
};

class RemoteDesktopService {
 public:
  // Feeds the capture from the host's camera and whiteboard, and ends every session when the
  // app shuts down, before the states it reads go.
  explicit RemoteDesktopService(app::App& app);
  ~RemoteDesktopService();
  static RemoteDesktopService& of(app::App& app);

  HostTimings timings;
  // Whether sessions stream the screen; tests of other requests turn the pictures off.
  bool stream_screen = true;
  // The host's pictures (the camera and the whiteboard plug in here) and its input thread.
  ScreenCapture& screen_capture() { return capture_; }
  InputInjector& input() { return input_; }

  // Starts (or, with false, stops) the host listener on the settings' port. Throws util::Error.
  void host_start(bool enable);
  void host_stop();
  bool host_online() const { return host_online_; }
  // The port the listener is bound to; 0 when offline.
  std::uint16_t listening_port() const { return port_; }

  // The local user's answer to the waiting connection. Throws util::Error.
  void decide_pending(bool accept);
  bool host_busy();

  // The state as the front end sees it. Throws util::Error when the settings cannot be read.
  json::Json state_view();
  void emit_state();

  // False when no session is active.
  bool send_to_active_session(DesktopMessage message);
  // The same with the reason: util::Error "没有进行中的会话" without a session queue, "会话已断开"
  // once the session's queue is closed.
  void send_to_active_session_checked(DesktopMessage message);
  // The active session's queue, none without a session; workers that answer the peer long
  // after the request (a terminal's output, a forwarded connection) keep it.
  std::shared_ptr<OutgoingQueue> active_queue();
  // A copy of the session record; none without a session.
  std::optional<SessionInfo> session_snapshot();
  // Makes a session the active one with its queue and stop flag. An earlier session is told to
  // stop, and a connection waiting for the user's decision is refused.
  void install_session(SessionInfo info, std::shared_ptr<OutgoingQueue> queue, StopFlag stop);
  // Replaces the session record alone (a viewer told to wait for the host's user).
  void update_session(SessionInfo info);
  // Sets the running session's view-only flag; nothing without a session.
  void set_session_view_only(bool enabled);
  // Ends the active session (host or client side) and tells the peer "bye".
  void disconnect();
  // Runs the handshake on an accepted (or relayed) connection (TLS when the viewer opens
  // with it) and, when the viewer is
  // admitted, the whole session. peer_ip keys the wait after wrong passwords; empty (a relay
  // that did not say where the viewer is) keys it on the relay and the viewer's device id.
  // after_hello runs once the "hello" has arrived (or not). `already_read` is what the
  // listener took from the socket (the viewer's opening), `since` when the connection came:
  // the TLS handshake and the "hello" must be done `timings.hello` after it. `turn`, when
  // given, is marked whenever the handshake waits for the viewer. Throws util::Error with the
  // reason no session ran.
  void accept_desktop_handshake(int fd, const std::string& address, const std::string& peer_ip,
                                const std::function<void()>& after_hello = {},
                                std::string already_read = {},
                                std::optional<std::chrono::steady_clock::time_point> since = {},
                                platform::PeerTurn* turn = nullptr);
  // Replaces the password after a hosted session when it is a temporary one.
  void rotate_temporary_password();

 private:
  struct Opening;  // how the listener judges a viewer's opening complete
  // A connection whose opening is complete, from the listener's thread: its handshake gets a
  // thread of its own.
  void take_connection(std::unique_ptr<platform::Connection> c);
  void run_session(int fd, FrameReader& reader, const msg::Hello& hello);
  void handle_request(const DesktopMessage& message);
  void capture_loop(const std::shared_ptr<OutgoingQueue>& queue, const StopFlag& stop,
                    const std::shared_ptr<std::atomic<int>>& frames_queued);
  void send_displays(OutgoingQueue& queue);
  // The refusal text of a permission group, or none when the request may go ahead.
  std::optional<std::string> refusal(std::string_view group, bool view_only);
  std::shared_ptr<DecisionChannel> register_pending(IncomingConnection incoming);
  // Counts a connection that has not said "hello" yet; past the caps the one of its address
  // (else of all) whose peer has been silent longest while the host waited for it is shut
  // down. False (the connection is not counted) when past a cap none is: the host is at work
  // on every one of them, and the new one is turned away.
  bool reserve_unauthenticated(const std::string& peer_ip, int fd,
                               std::shared_ptr<const platform::PeerTurn> turn);
  void release_unauthenticated(int fd);
  // Tells the ID server registration that the host went on or off line.
  void online_changed();
  // The password's verdict under the wrong-password counts (HostTimings).
  util::GuessLimit::Verdict judge_password(const std::string& peer_ip, bool matched);

  app::App& app_;
  std::atomic<bool> host_online_{false};
  std::atomic<std::uint16_t> port_{0};
  // Stops the listener and the session and joins every thread; safe to call again.
  void close_all();
  std::atomic<bool> closing_{false};
  // The viewer's picture-size and pace overrides for the running session; 0: none.
  std::atomic<std::uint32_t> quality_max_width_{0};
  std::atomic<std::uint64_t> quality_interval_ms_{0};

  std::mutex mutex_;  // the fields below; never held across a wait or a socket call
  std::optional<IncomingConnection> incoming_;
  std::shared_ptr<DecisionChannel> pending_decision_;
  std::optional<SessionInfo> session_;
  std::shared_ptr<OutgoingQueue> session_sender_;
  StopFlag session_stop_;
  std::unique_ptr<Opening> opening_;
  std::unique_ptr<platform::ConnectionLoop> listener_;
  // Whether the host admitted the running session's viewer only to watch: then its own
  // "viewOnly" message cannot take control; otherwise it may turn view-only on and off.
  bool view_only_granted_ = false;
  struct Unauthenticated {
    std::string peer;
    int fd = -1;
    // Marked by the connection's handshake thread whenever it waits for the viewer: the time
    // the viewer waits for the host's part of the handshake is not its silence.
    std::shared_ptr<const platform::PeerTurn> turn;
  };
  std::list<Unauthenticated> unauthenticated_;  // in the order they came
  // The display the last picture showed, for mapping the viewer's pointer; empty before the
  // session's first picture, when input is answered "屏幕尺寸无效".
  DisplayRect screen_rect_;
  util::GuessLimit passwords_{{}, {}};  // wrong passwords per address and over all

  ScreenCapture capture_;
  InputInjector input_{app_};
  WorkerSet workers_;  // last: its threads stop before the fields above go
};

}  // namespace halcyra::remote_desktop

HALCYRA_RECORD(halcyra::remote_desktop::IncomingConnection, "IncomingConnection",
               field("id", &T::id), field("name", &T::name), field("address", &T::address),
               field("viewOnly", &T::viewOnly));
HALCYRA_RECORD(halcyra::remote_desktop::SessionInfo, "SessionInfo", field("role", &T::role),
               field("peerId", &T::peerId), field("peerName", &T::peerName),
               field("viewOnly", &T::viewOnly), field("status", &T::status));
