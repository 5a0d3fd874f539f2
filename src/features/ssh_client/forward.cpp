#include "features/ssh_client/forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "platform/serve/connection_server.hpp"
#include "platform/serve/listening_socket.hpp"
#include "platform/serve/send_all.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::ssh_client {

namespace {

using namespace std::chrono_literals;

const char kSuccessReply[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const char kRefusedReply[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
const char kUnsupportedReply[] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
const char kAddressTypeReply[] = {5, 8, 0, 1, 0, 0, 0, 0, 0, 0};

// What a relay holds for a client that reads slower than the far side sends. Past it the relay
// takes no more of its channel: the rest waits in libssh's channel buffer, whose window then
// closes, so the far side stops sending on that channel alone and the run's other relays go on.
constexpr std::size_t kOutbound = 256 * 1024;
// What a relay reads of its client at a time for the channel. What the channel's window does
// not take waits here, and the client is not read again until it has gone: a far side that
// stops reading closes its channel's window and holds up only its own relay.
constexpr std::size_t kInbound = 64 * 1024;
// Reads of one client per turn of the loop, so that one busy client does not keep the others
// waiting.
constexpr int kInboundRounds = 4;

// A connection waiting for its channel.
struct Pending {
  int fd = -1;
  std::string host;
  std::uint16_t port = 0;
  bool socks = false;
  std::string early;  // what the client sent after its request, for the channel
};

// A connection being relayed. The client's socket is non-blocking: what it does not take at
// once waits in `out`, and what does not fit there stays in the channel's buffer (`held`).
// What the client sent and the channel's window has not taken yet waits in `in`.
struct Relay {
  int fd = -1;
  ssh_channel channel = nullptr;
  bool local_eof = false;   // the client has stopped sending
  bool eof_sent = false;    // ... and the channel has been told, after every byte
  bool remote_eof = false;  // the channel has stopped sending
  bool shut = false;        // the client has been told the end (after every byte)
  bool closed = false;      // the channel is closed
  bool failed = false;
  bool quiet = true;  // no byte has gone either way yet
  bool held = false;  // the channel's buffer holds bytes not yet taken into `out`
  std::string out;    // for the client, from out_at on
  std::size_t out_at = 0;
  std::string in;  // for the channel, from in_at on
  std::size_t in_at = 0;
  ssh_channel_callbacks_struct callbacks{};

  std::size_t pending() const { return out.size() - out_at; }
  std::size_t waiting() const { return in.size() - in_at; }
  std::size_t room() const { return kOutbound > pending() ? kOutbound - pending() : 0; }
  void queue(const char* data, std::size_t size) {
    if (out_at == out.size()) out.clear(), out_at = 0;
    else if (out_at >= kOutbound) out.erase(0, out_at), out_at = 0;
    out.append(data, size);
  }
  // Every byte of the far side has reached the client.
  bool drained() const { return pending() == 0 && !held; }
};

}  // namespace

Socks5Step socks5_step(std::string_view in, bool method_chosen) {
  Socks5Step step;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  if (in.size() < 2) return step;
  if (b[0] != 5) return step.status = Socks5Step::Status::fail, step;
  const std::size_t greeting = 2 + std::size_t{b[1]};
  if (in.size() < greeting) return step;
  if (!method_chosen) {
    // Only "no authentication" is offered by this relay; a client without it is told so.
    if (std::memchr(in.data() + 2, 0, b[1]) == nullptr) {
      step.reply.assign("\x05\xFF", 2);
      return step.status = Socks5Step::Status::fail, step;
    }
    step.reply.assign("\x05\x00", 2);
  }
  const std::size_t r = greeting;
  if (in.size() < r + 4) return step;
  if (b[r] != 5 || b[r + 1] != 1) {
    step.reply.append(kUnsupportedReply, sizeof kUnsupportedReply);
    return step.status = Socks5Step::Status::fail, step;
  }
  std::size_t address = 0, at = r + 4;
  switch (b[r + 3]) {
    case 1: address = 4; break;
    case 4: address = 16; break;
    case 3:
      if (in.size() < at + 1) return step;
      address = b[at];
      ++at;
      break;
    default:
      // The request is whole as far as it can be read: the client is told why it fails.
      step.reply.append(kAddressTypeReply, sizeof kAddressTypeReply);
      return step.status = Socks5Step::Status::fail, step;
  }
  if (in.size() < at + address + 2) return step;
  if (b[r + 3] == 1 || b[r + 3] == 4) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(b[r + 3] == 1 ? AF_INET : AF_INET6, b + at, text, sizeof text);
    step.target.host = text;
  } else {
    step.target.host.assign(in.substr(at, address));
    // A NUL would end the name where the server reads it: the text before it is not the
    // target asked for.
    if (step.target.host.find('\0') != std::string::npos ||
        !util::is_valid_utf8(step.target.host))
      return step.status = Socks5Step::Status::fail, step;
  }
  step.target.port = static_cast<std::uint16_t>((b[at + address] << 8) | b[at + address + 1]);
  step.consumed = at + address + 2;
  step.status = Socks5Step::Status::done;
  return step;
}

struct ForwardRegistry::Run {
  ForwardRow rule;
  SshConnection connection;
  util::UniqueFd listener;  // until the connection loop takes it
  util::UniqueFd wake;      // an eventfd: a stop, or a connection handed over
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::deque<Pending> queue;
  std::unique_ptr<platform::ConnectionProtocol> opening;
  std::mutex accepting_mutex;  // the field below
  std::unique_ptr<platform::ConnectionLoop> accepting;
  std::thread owner;
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  // Closes the listening socket and the connections still in their exchange, so the port is
  // free once this returns; whoever stops the run first does it.
  void close_listener() {
    std::lock_guard<std::mutex> lock(accepting_mutex);
    if (!accepting) return;
    accepting->stop();
    accepting.reset();
  }
};

namespace {

// How a forward takes its connections: the connection facility accepts them and, for a
// "dynamic" rule, runs the SOCKS5 exchange on its one thread under a deadline (a client that
// sends nothing holds no thread); a connection whose target is known is queued for the run's
// owner thread, which opens its channel.
struct ForwardOpening final : platform::ConnectionProtocol {
  ForwardRegistry::Run& run;
  explicit ForwardOpening(ForwardRegistry::Run& r) : run(r) {}
  struct Exchange {
    bool method_chosen = false;
    Socks5Step step;
  };

  platform::Verdict advance(platform::Connection& c) override {
    if (run.rule.kind != "dynamic")
      return run.rule.target_host && run.rule.target_port ? platform::Verdict::Complete
                                                          : platform::Verdict::Close;
    if (!c.state) c.state = std::make_shared<Exchange>();
    auto& exchange = *static_cast<Exchange*>(c.state.get());
    exchange.step = socks5_step(c.in, exchange.method_chosen);
    const Socks5Step& step = exchange.step;
    if (step.status == Socks5Step::Status::fail) {
      if (step.reply.empty()) return platform::Verdict::Close;
      c.refusal = step.reply;
      return platform::Verdict::Refuse;
    }
    if (!step.reply.empty()) {
      // Two bytes on a fresh socket: taken at once.
      std::optional<std::size_t> sent = platform::send_now(c.fd.get(), step.reply);
      if (!sent || *sent != step.reply.size()) return platform::Verdict::Close;
      exchange.method_chosen = true;
    }
    return step.status == Socks5Step::Status::done ? platform::Verdict::Complete
                                                   : platform::Verdict::NeedMore;
  }

  void serve(std::unique_ptr<platform::Connection> c) override {
    const int fd = c->fd.get();
    // Non-blocking for good: the run's one thread never waits on one client.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Pending pending;
    if (c->state) {
      const Socks5Step& step = static_cast<Exchange*>(c->state.get())->step;
      pending = {-1, step.target.host, step.target.port, true, c->in.substr(step.consumed)};
    } else {
      pending = {-1, *run.rule.target_host, *run.rule.target_port, false, std::move(c->in)};
    }
    pending.fd = c->fd.release();
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.queue.push_back(std::move(pending));
    }
    run.signal();
  }
};

}  // namespace

ForwardRegistry& ForwardRegistry::of(app::App& app) {
  bool fresh = !app.has_state<ForwardRegistry>();
  ForwardRegistry& registry = app.state_or_make<ForwardRegistry>();
  if (fresh) app.on_shutdown([&registry] { registry.stop_all(); });
  return registry;
}

ForwardRegistry::~ForwardRegistry() { stop_all(); }

void ForwardRegistry::stop_all() {
  std::vector<std::shared_ptr<Run>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(all_);
    runs_.clear();
  }
  for (auto& run : all) {
    run->stop = true;
    run->close_listener();
    run->signal();
    if (run->owner.joinable()) run->owner.join();
  }
}

void ForwardRegistry::stop(const std::string& rule_id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runs_.find(rule_id);
    if (it == runs_.end()) return;
    run = std::move(it->second);
    runs_.erase(it);
  }
  run->stop = true;
  run->close_listener();
  run->signal();
}

bool ForwardRegistry::running(const std::string& rule_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_.count(rule_id) != 0;
}

void ForwardRegistry::remove_if(const std::string& rule_id, const Run* run) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = runs_.find(rule_id);
  if (it != runs_.end() && it->second.get() == run) runs_.erase(it);
}

namespace {

util::UniqueFd bind_listener(const std::string& host, std::uint16_t port) {
  platform::Listening listening = platform::listen_tcp(host, port, {.nonblocking = true});
  if (listening.ok()) return std::move(listening.fd);
  std::string where = "无法监听 " + host + ":" + std::to_string(port) + ": ";
  if (!listening.not_found.empty()) throw util::Error(where + listening.not_found);
  if (listening.error == 0) throw util::Error(where + "could not resolve to any address");
  throw util::Error(where + util::os_error_text(listening.error));
}

// Sends what the client takes now, without waiting (`sent`: how much); false when the client
// is gone.
bool send_now(const Relay& r, const char* data, std::size_t size, std::size_t& sent) {
  const auto taken = platform::send_now(r.fd, std::string_view(data, size));
  sent = taken.value_or(0);
  return taken.has_value();
}

// The channel's data goes to the client as libssh reads it, whichever call read it, so no
// byte waits unseen in a channel buffer while the owner waits on its sockets. libssh hands over
// its whole buffer, the bytes left last time first; what neither the client nor `out` takes
// now stays there.
int channel_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr,
                 void* userdata) {
  auto& r = *static_cast<Relay*>(userdata);
  if (length > 0) r.quiet = false;
  if (is_stderr || r.failed) return static_cast<int>(length);
  const char* bytes = static_cast<const char*>(data);
  std::size_t taken = 0;
  if (r.pending() == 0 && !send_now(r, bytes, length, taken)) {
    r.failed = true;
    return static_cast<int>(length);
  }
  const std::size_t kept = std::min<std::size_t>(length - taken, r.room());
  if (kept > 0) r.queue(bytes + taken, kept);
  taken += kept;
  r.held = taken < length;
  return static_cast<int>(taken);
}

void channel_eof(ssh_session, ssh_channel, void* userdata) {
  static_cast<Relay*>(userdata)->remote_eof = true;  // told to the client once drained
}

void channel_close(ssh_session session, ssh_channel channel, void* userdata) {
  channel_eof(session, channel, userdata);
  static_cast<Relay*>(userdata)->closed = true;
}

// Takes what the channel's buffer holds into `out` while there is room: what the far side
// sent while the channel was being opened (before the callbacks were set), or what did not fit
// before. Reading it lets libssh open the channel's window again. False on a failed channel.
bool take_held(Relay& r) {
  char buffer[65536];
  while (r.held && r.room() > 0) {
    const int n = ssh_channel_read_nonblocking(r.channel, buffer,
                                               static_cast<std::uint32_t>(std::min(
                                                   sizeof buffer, r.room())),
                                               0);
    if (n > 0) {
      r.quiet = false;
      r.queue(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == SSH_ERROR) return false;
    r.held = false;  // nothing left there (SSH_EOF: nor will anything come)
  }
  if (!r.held && ssh_channel_is_eof(r.channel)) r.remote_eof = true;
  return true;
}

// Hands the client what it takes now, refilling `out` from the channel's buffer, and tells it
// the far side's end once every byte is through. False when the client or the channel failed.
bool drain(Relay& r) {
  while (true) {
    std::size_t sent = 0;
    if (!send_now(r, r.out.data() + r.out_at, r.pending(), sent)) return false;
    r.out_at += sent;
    if (r.pending() > 0) return true;  // the client is full: woken by POLLOUT
    // A burst's buffer is not kept for an idle relay.
    if (r.out.capacity() > 65536) std::string().swap(r.out);
    r.out.clear();
    r.out_at = 0;
    if (!r.held) break;
    if (!take_held(r)) return false;
    if (r.pending() == 0) break;
  }
  if (r.remote_eof && r.drained() && !r.shut) {
    r.shut = true;
    ::shutdown(r.fd, SHUT_WR);
  }
  return true;
}

// Closes the client and the channel. libssh keeps a channel closed from this side until the
// server's close arrives, and would call the relay's callbacks then: they go first.
void end_relay(Relay& r) {
  ::close(r.fd);
  ssh_remove_channel_callbacks(r.channel, &r.callbacks);
  ssh_channel_close(r.channel);
  ssh_channel_free(r.channel);
}

// Writes what waits in `in` as far as the channel's window takes it. The session is
// non-blocking, so a write never waits: at a closed window it reads what the session's socket
// holds (a window adjustment opens it again) and takes nothing. False once the channel failed.
bool write_waiting(Relay& r) {
  if (r.waiting() > 0) {
    const int n = ssh_channel_write(r.channel, r.in.data() + r.in_at,
                                    static_cast<std::uint32_t>(r.waiting()));
    if (n < 0) return false;
    r.in_at += static_cast<std::size_t>(n);
  }
  if (r.waiting() > 0) return true;
  std::string().swap(r.in);  // an idle relay keeps no buffer
  r.in_at = 0;
  if (r.local_eof && !r.eof_sent) {
    r.eof_sent = true;
    if (ssh_channel_send_eof(r.channel) == SSH_ERROR) return false;
  }
  return true;
}

// The client's bytes that are ready go to the channel while its window takes them; the client
// is read again only once what it sent before has gone. False once the relay failed.
bool pump_local(Relay& r) {
  char buffer[kInbound];
  for (int round = 0; round < kInboundRounds && !r.local_eof && r.waiting() == 0; ++round) {
    const ssize_t n = ::recv(r.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      r.quiet = false;
      const int written = ssh_channel_write(r.channel, buffer, static_cast<std::uint32_t>(n));
      if (written < 0) return false;
      if (written < n) r.in.assign(buffer + written, static_cast<std::size_t>(n - written));
      continue;
    }
    if (n == 0) {
      r.local_eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    break;
  }
  return write_waiting(r);
}

// Channels a run opens at once, and how many of them may be for clients that have sent
// nothing yet. A local forward cannot tell a silent client from one that waits for the far
// side to speak, so every client gets its channel; but a client that has spoken (or named
// its SOCKS5 target) goes ahead of the silent ones and never waits behind more than
// kSilentOpening of them.
constexpr std::size_t kOpening = 64;
constexpr std::size_t kSilentOpening = 16;
// Connections of a run through which no byte has gone either way, waiting or relayed. Past
// this the one held longest is closed, so silent clients cannot take every descriptor of the
// process; a client whose server speaks first has its greeting and is quiet no more.
constexpr std::size_t kQuiet = 512;

// A client has spoken once a peek finds its bytes or its end.
bool has_spoken(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A channel asked for and not yet confirmed or refused.
struct Opening {
  Pending pending;
  ssh_channel channel = nullptr;
  bool silent = false;
  bool shed = false;  // closed once its open has been settled
};

// The open of a channel has been settled: a relay when it was opened, else the client is told
// (SOCKS5) and closed.
void settle(Opening& o, int rc, ssh_session session, std::list<Relay>& relays) {
  Pending& p = o.pending;
  if (o.shed) {
    if (rc == SSH_OK) ssh_channel_close(o.channel);
    ssh_channel_free(o.channel);
    ::close(p.fd);
    return;
  }
  if (rc != SSH_OK) {
    // The server's refusal is its own text: a sane length of it, whole characters.
    app::log::warn("端口转发打开通道失败: " +
                   std::string(util::utf8_prefix(ssh_get_error(session), 512)));
    ssh_channel_free(o.channel);
    if (p.socks)
      (void)platform::send_now(p.fd, std::string_view(kRefusedReply, sizeof kRefusedReply));
    ::close(p.fd);
    return;
  }
  Relay& r = relays.emplace_back();
  r.fd = p.fd;
  r.channel = o.channel;
  r.quiet = !p.socks && p.early.empty();
  if (p.socks) r.queue(kSuccessReply, sizeof kSuccessReply);  // ahead of the far side's bytes
  r.held = true;  // whatever came while the channel was opened
  r.in = std::move(p.early);  // what the client sent with its request goes first
  r.callbacks.userdata = &r;
  r.callbacks.channel_data_function = channel_data;
  r.callbacks.channel_eof_function = channel_eof;
  r.callbacks.channel_close_function = channel_close;
  ssh_callbacks_init(&r.callbacks);
  ssh_set_channel_callbacks(o.channel, &r.callbacks);
  if (!take_held(r) || !drain(r) || !write_waiting(r)) r.failed = true;
}

// Asks for channels for waiting clients (spoken ones first) and goes on with the opens under
// way, all without waiting: several opens are on the wire at once. True when an open was
// settled while clients still wait for room.
bool advance_opens(ssh_session session, std::deque<Pending>& spoken, std::deque<Pending>& silent,
                   std::list<Opening>& opening, std::list<Relay>& relays) {
  std::size_t silent_opening = static_cast<std::size_t>(
      std::count_if(opening.begin(), opening.end(), [](const Opening& o) { return o.silent; }));
  while (opening.size() < kOpening &&
         (!spoken.empty() || (!silent.empty() && silent_opening < kSilentOpening))) {
    const bool from_silent = spoken.empty();
    std::deque<Pending>& from = from_silent ? silent : spoken;
    Opening o{std::move(from.front()), ssh_channel_new(session), from_silent};
    from.pop_front();
    if (!o.channel) {
      settle(o, SSH_ERROR, session, relays);
      continue;
    }
    silent_opening += from_silent ? 1 : 0;
    opening.push_back(std::move(o));
  }
  if (opening.empty()) return false;
  // The session is non-blocking: an open sends its request or reads what the server answered
  // so far, and returns SSH_AGAIN until settled.
  std::vector<std::pair<Opening, int>> settled;
  for (auto it = opening.begin(); it != opening.end();) {
    const int rc = ssh_channel_open_forward(it->channel, it->pending.host.c_str(),
                                            it->pending.port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) {
      ++it;
      continue;
    }
    settled.emplace_back(std::move(*it), rc);
    it = opening.erase(it);
  }
  for (auto& [o, rc] : settled) settle(o, rc, session, relays);
  return !settled.empty() && (!spoken.empty() || !silent.empty());
}

// Past kQuiet quiet connections, the ones held longest go: relays (the oldest first), then
// those whose channel is being opened (closed once the open is settled), then clients still
// waiting.
void shed_quiet(std::deque<Pending>& silent, std::list<Opening>& opening,
                std::list<Relay>& relays) {
  auto quiet_opening = [](const Opening& o) { return o.silent && !o.shed; };
  auto quiet_relay = [](const Relay& r) { return r.quiet && !r.failed; };
  std::size_t quiet = silent.size();
  quiet += static_cast<std::size_t>(std::count_if(opening.begin(), opening.end(), quiet_opening));
  quiet += static_cast<std::size_t>(std::count_if(relays.begin(), relays.end(), quiet_relay));
  for (auto it = relays.begin(); quiet > kQuiet && it != relays.end(); ++it)
    if (quiet_relay(*it)) {
      it->failed = true;
      --quiet;
    }
  for (auto it = opening.begin(); quiet > kQuiet && it != opening.end(); ++it)
    if (quiet_opening(*it)) {
      it->shed = true;
      --quiet;
    }
  for (; quiet > kQuiet && !silent.empty(); --quiet) {
    ::close(silent.front().fd);
    silent.pop_front();
  }
}

// libssh holds bytes the session's socket has not taken yet.
bool session_sending(ssh_session session) {
  return (ssh_get_status(session) & SSH_WRITE_PENDING) != 0;
}

void close_waiting(std::deque<Pending>& waiting) {
  for (Pending& p : waiting) ::close(p.fd);
  waiting.clear();
}

// The owner thread of a run: takes the connections the accept side hands over, opens their
// channels and relays them, until the run is stopped.
void relay_connections(ForwardRegistry::Run& run) {
  ssh_session session = run.connection.session->handle();
  const int session_fd = ssh_get_fd(session);
  // Nothing on the session waits: opens, writes at a closed window and flushes return at
  // once, and the loop waits on the sockets instead.
  ssh_set_blocking(session, 0);
  // What libssh has taken in from the session's socket. Any call of a turn may take input for
  // others (a write at a closed window reads the session, and so do the opens, polls and
  // refills): a window adjustment, an open's answer, a channel's bytes or end taken after the
  // step that acts on it would no longer show on the socket, so a turn that took input is
  // followed by another before the loop sleeps.
  ssh_counter_struct socket_in{}, packets_in{};
  ssh_set_counters(session, &socket_in, &packets_in);
  auto taken_in = [&] { return socket_in.in_bytes + packets_in.in_packets; };
  std::list<Relay> relays;
  std::deque<Pending> spoken, silent;  // waiting for a channel
  std::list<Opening> opening;
  std::size_t turn = 0;  // which relay writes first
  while (true) {
    if (run.stop) {
      run.close_listener();  // closed already when the run was stopped through the registry
      break;
    }
    const std::uint64_t taken_before = taken_in();
    std::deque<Pending> ready;
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      ready.swap(run.queue);
    }
    for (Pending& p : ready)
      (p.socks || !p.early.empty() || has_spoken(p.fd) ? spoken : silent).push_back(std::move(p));
    const bool more = advance_opens(session, spoken, silent, opening, relays);
    // The clients' bytes go to their channels only while libssh holds none of the session's
    // outgoing bytes, so what it holds stays about one turn's writes; the relays take turns
    // at going first.
    bool sending = session_sending(session);
    if (sending && ssh_blocking_flush(session, 0) == SSH_ERROR)
      for (Relay& r : relays) r.failed = true;
    if (!relays.empty()) {
      // The list stays in the order the relays began (the oldest are shed first).
      auto first = std::next(relays.begin(), static_cast<long>(++turn % relays.size()));
      auto r = first;
      do {
        if (sending = session_sending(session); sending) break;
        if (!r->failed && !pump_local(*r)) r->failed = true;
        if (++r == relays.end()) r = relays.begin();
      } while (r != first);
    }
    shed_quiet(silent, opening, relays);
    // Reading an open channel whose buffer is empty lets libssh take in what the session's
    // socket holds (a channel still holding bytes is answered from its buffer); the callbacks
    // hand each channel's data on.
    auto reads_session = [](const Relay& r) { return !r.failed && !r.remote_eof && !r.held; };
    if (auto reader = std::find_if(relays.begin(), relays.end(), reads_session);
        reader != relays.end() && ssh_channel_poll(reader->channel, 0) == SSH_ERROR)
      reader->failed = true;
    for (Relay& r : relays)
      if (!r.failed && !drain(r)) r.failed = true;
    for (auto it = relays.begin(); it != relays.end();) {
      if (!it->failed && !((it->closed || (it->eof_sent && it->remote_eof)) && it->drained())) {
        ++it;
        continue;
      }
      end_relay(*it);
      it = relays.erase(it);
    }
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      queued = !run.queue.empty();
    }
    if (queued || more || taken_in() != taken_before) continue;
    std::vector<pollfd> fds{{run.wake.get(), POLLIN, 0}};
    // A client whose bytes still wait for its channel is not read meanwhile.
    for (Relay& r : relays) {
      const short events = static_cast<short>((r.local_eof || r.waiting() > 0 ? 0 : POLLIN) |
                                              (r.pending() > 0 ? POLLOUT : 0));
      if (events) fds.push_back({r.fd, events, 0});
    }
    // A silent client that speaks (or hangs up) moves ahead.
    const std::size_t first_silent = fds.size();
    for (const Pending& p : silent) fds.push_back({p.fd, POLLIN, 0});
    // The session's socket is read through an open channel with an empty buffer, by the opens
    // under way, or by the writes of relays whose bytes wait for a window adjustment; once
    // every channel has had its end or holds bytes its client has not taken, and no relay
    // waits for its window, what still comes is read by the refills, so the socket is not
    // watched and cannot wake the loop for ever. It is watched for room while libssh holds
    // outgoing bytes.
    auto waits_window = [](const Relay& r) { return !r.failed && !r.closed && r.waiting() > 0; };
    sending = session_sending(session);
    const bool read_session =
        !opening.empty() || std::any_of(relays.begin(), relays.end(), reads_session) ||
        std::any_of(relays.begin(), relays.end(), waits_window);
    const bool watch_session = session_fd >= 0 && (read_session || sending);
    if (watch_session)
      fds.push_back({session_fd,
                     static_cast<short>((read_session ? POLLIN : 0) | (sending ? POLLOUT : 0)),
                     0});
    // Nothing to wake for but the sockets: an idle relay costs no wake-ups.
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(run.wake.get(), &count, sizeof count);
    }
    std::deque<Pending> still_silent;
    for (std::size_t i = 0; i < silent.size(); ++i)
      (fds[first_silent + i].revents ? spoken : still_silent).push_back(std::move(silent[i]));
    silent.swap(still_silent);
    if (watch_session && (fds.back().revents & (POLLHUP | POLLERR | POLLNVAL)))
      for (Relay& r : relays) r.failed = true;  // the session is gone: so are its channels
  }
  for (Relay& r : relays) end_relay(r);
  ssh_set_counters(session, nullptr, nullptr);
  for (Opening& o : opening) {
    ::close(o.pending.fd);
    ssh_channel_free(o.channel);
  }
  close_waiting(spoken);
  close_waiting(silent);
  std::lock_guard<std::mutex> lock(run.mutex);
  close_waiting(run.queue);
}

}  // namespace

void ForwardRegistry::start(const ForwardRow& rule, SshConnection connection) {
  auto run = std::make_shared<Run>();
  run->rule = rule;
  run->listener = bind_listener(rule.listen_host, rule.listen_port);
  run->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wake.valid()) util::throw_os_error(errno, "无法监听 " + rule.listen_host + ": ");
  run->connection = std::move(connection);
  run->opening = std::make_unique<ForwardOpening>(*run);
  platform::ConnectionLimits limits;
  limits.first_message = std::chrono::seconds(10);
  run->accepting = std::make_unique<platform::ConnectionLoop>(
      *run->opening, platform::run_in_place, limits);  // serve() only queues
  run->accepting->adopt(std::move(run->listener));
  // Accepting before the run is registered: a stop that finds it closes a running listener.
  run->accepting->start();
  std::shared_ptr<Run> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = runs_.find(rule.id); it != runs_.end()) replaced = std::move(it->second);
    runs_[rule.id] = run;
    std::erase_if(all_, [](const std::shared_ptr<Run>& r) {
      if (!r->ended || !r->owner.joinable()) return false;
      r->owner.join();
      return true;
    });
    all_.push_back(run);
  }
  if (replaced) {
    replaced->stop = true;
    replaced->close_listener();
    replaced->signal();
  }
  Run* self = run.get();
  run->owner = std::thread([this, self] {
    relay_connections(*self);
    self->connection.session->disconnect("forward closed");
    // Freed here, on its own thread, so its socket closes with the forward's end rather than
    // when the ended run is next swept (one socket in CLOSE-WAIT per stopped forward).
    self->connection.session.reset();
    remove_if(self->rule.id, self);
    self->ended = true;
  });
}

}  // namespace halcyra::ssh_client
