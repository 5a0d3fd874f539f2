#include "platform/serve/connection_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json/seeded_map.hpp"
#include "platform/serve/connection_budget.hpp"
#include "platform/serve/connection_outgoing.hpp"
#include "platform/serve/listening_socket.hpp"
#include "platform/serve/send_all.hpp"
#include "util/bounded_growth.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::platform {

namespace {

using outgoing::g_kept_bytes;
using outgoing::g_spooled_bytes;
using outgoing::Outgoing;
using outgoing::spool;
using outgoing::total_size;
using outgoing::room_for_one;
using outgoing::write_now;
using outgoing::write_out;
using outgoing::WriteNow;

using Clock = std::chrono::steady_clock;

// How long accepting pauses when the process is short of descriptors and nothing can be shed.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A connection that has sent nothing for this long may be shed to make room for an accept when
// descriptors are short.
constexpr auto kShedAge = std::chrono::milliseconds(100);
// A refused connection is drained (what it sends is thrown away) this long before it closes,
// so the refusal reaches the peer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 64 * 1024;
// Accepts taken in one turn before the loop looks at its other connections.
constexpr int kAcceptBudget = 512;
// A worker whose answer fills the socket waits this long for room, and writes on while room
// comes that soon, for at most kWriteHereTime in all: a peer that reads at once gets a large
// answer at full speed, without a copy, a file or a hand-over; a slower one from the loop.
constexpr int kRoomWaitMilliseconds = 2;
constexpr auto kWriteHereTime = std::chrono::milliseconds(50);
// Bytes the loop writes for one connection in one turn, so that a fast reader of a large
// answer does not hold up the others.
constexpr std::size_t kWriteBudget = 4u << 20;

// What epoll reports on.
struct Item {
  virtual ~Item() = default;
  virtual void on_event(std::uint32_t events) = 0;
};

struct CallbackItem final : Item {
  std::function<void(std::uint32_t)> callback;
  explicit CallbackItem(std::function<void(std::uint32_t)> f) : callback(std::move(f)) {}
  void on_event(std::uint32_t events) override { callback(events); }
};

}  // namespace

struct ConnectionLoop::Impl {
  struct Entry final : Item {
    Impl& loop;
    std::unique_ptr<Connection> c;
    bool draining = false;
    // When its peer last sent a byte (or the wait began): the one silent longest is shed first.
    Clock::time_point last_byte;
    std::list<Entry*>::iterator in_order;
    std::list<Entry*>::iterator in_peer;
    // What the loop writes before the connection goes on (the connection is not read then),
    // and the bytes the socket still held unacknowledged when last looked at.
    std::unique_ptr<Outgoing> out;
    int unacknowledged = 0;
    // Its place among the deadlines, under the deadline it was placed at.
    std::multimap<Clock::time_point, Entry*>::iterator timer;
    Entry(Impl& l, std::unique_ptr<Connection> connection) : loop(l), c(std::move(connection)) {}
    void on_event(std::uint32_t events) override {
      if (out) loop.on_writable(this, events);
      else loop.on_readable(this, events);
    }
  };
  struct ListenItem final : Item {
    Impl& loop;
    explicit ListenItem(Impl& l) : loop(l) {}
    void on_event(std::uint32_t) override { loop.accept_all(); }
  };
  struct WakeItem final : Item {
    Impl& loop;
    explicit WakeItem(Impl& l) : loop(l) {}
    void on_event(std::uint32_t) override { loop.take_inbox(); }
  };

  ConnectionProtocol& protocol;
  RunOnWorker workers;
  ConnectionLimits limits;
  util::UniqueFd listen_fd;
  util::UniqueFd epoll_fd;
  util::UniqueFd wake_fd;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // The loop thread's own.
  ListenItem listen_item{*this};
  WakeItem wake_item{*this};
  // Keyed by what epoll reports, so an event of an item gone earlier in the turn is known
  // without touching it.
  std::unordered_map<Item*, std::unique_ptr<Entry>> entries;
  // Both kept in the order of the last byte each connection's peer sent, the silent longest
  // first (a read moves its connection to the back).
  std::list<Entry*> order;
  json::SeededStringMap<std::list<Entry*>> by_peer;
  // Every held connection by its deadline, the soonest first: the loop sleeps until the first
  // (or an event), never on a clock of its own.
  std::multimap<Clock::time_point, Entry*> timers;
  std::unordered_map<int, std::unique_ptr<CallbackItem>> watched;
  std::unordered_map<Item*, int> watched_items;
  std::vector<std::unique_ptr<CallbackItem>> unwatched;  // freed at the end of the turn
  bool accept_paused = false;
  Clock::time_point accept_resume;
  std::vector<char> scratch = std::vector<char>(kReadChunk);

  // Hand-overs to the loop: a connection for its next message, or with an answer to write.
  struct Returned {
    std::unique_ptr<Connection> c;
    Verdict next = Verdict::NeedMore;
    std::unique_ptr<Outgoing> out;
  };
  std::mutex inbox_mutex;
  std::vector<Returned> returned;
  std::vector<std::function<void()>> jobs;
  bool loop_ended = false;

  // Bytes of answers held in memory for the loop to write (limits.max_all_held_answer_bytes).
  std::atomic<std::size_t> held_answer_bytes{0};

  // This loop's connections in the process's descriptor budget.
  DescriptorPlaces places;

  // serve() calls running.
  std::mutex serving_mutex;
  std::condition_variable serving_done;
  std::size_t serving = 0;

  Impl(ConnectionProtocol& p, RunOnWorker w, ConnectionLimits l)
      : protocol(p), workers(std::move(w)), limits(l) {}

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof one);
  }

  void prepare() {
    std::size_t files = raise_descriptor_limit();
    if (limits.max_waiting == 0)
      limits.max_waiting = files > 256 ? std::min<std::size_t>(files - 128, 60000)
                                       : std::max<std::size_t>(8, files / 2);
    if (limits.max_waiting_per_peer == 0)
      limits.max_waiting_per_peer = std::max<std::size_t>(16, limits.max_waiting / 4);
    epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_fd.valid() || !wake_fd.valid())
      throw std::runtime_error(std::string("cannot start a connection loop: ") +
                               std::strerror(errno));
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      if (address.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
      else if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    int flags = ::fcntl(listen_fd.get(), F_GETFL);
    ::fcntl(listen_fd.get(), F_SETFL, flags | O_NONBLOCK);
  }

  void epoll_add(int fd, Item* item, std::uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = item;
    ::epoll_ctl(epoll_fd.get(), op, fd, &event);
  }

  // ---- the connections the loop holds ----

  // Takes the connection. An allocation that fails on the way (out of memory) leaves the
  // loop's lists as they were and the connection the caller's, with the exception.
  Entry* hold(std::unique_ptr<Connection>& c, std::uint32_t events = EPOLLIN | EPOLLRDHUP,
               bool make_room = true) {
    if (make_room) make_room_for(c->peer);
    auto owned = std::make_unique<Entry>(*this, nullptr);
    Entry* entry = owned.get();
    entry->last_byte = Clock::now();
    // First, so that a failure after it has the entry to undo and nothing before it to undo.
    entries.emplace(entry, std::move(owned));
    entry->c = std::move(c);
    auto of_peer = by_peer.end();
    bool in_order = false;
    try {
      order.push_back(entry);
      entry->in_order = std::prev(order.end());
      in_order = true;
      of_peer = by_peer.try_emplace(entry->c->peer).first;
      of_peer->second.push_back(entry);
      entry->in_peer = std::prev(of_peer->second.end());
      try {
        entry->timer = timers.emplace(entry->c->deadline, entry);
      } catch (...) {
        of_peer->second.erase(entry->in_peer);
        throw;
      }
    } catch (...) {
      if (of_peer != by_peer.end() && of_peer->second.empty()) by_peer.erase(of_peer);
      if (in_order) order.erase(entry->in_order);
      c = std::move(entry->c);
      entries.erase(entry);
      throw;
    }
    epoll_add(entry->c->fd.get(), entry, events);
    return entry;
  }

  // Runs one step of a held connection (reading it, judging its bytes, writing its answer):
  // an allocation for it that fails (std::bad_alloc, or std::length_error from a size past
  // what a buffer takes) fails that connection alone, never the loop.
  template <class Step>
  void guarded(Entry* entry, Step&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      out_of_memory(entry);
    } catch (const std::length_error&) {
      out_of_memory(entry);
    }
  }

  // The connection's memory could not be had: what it holds goes, and the protocol answers it
  // (a refusal drained as any other) or it closes. The step that failed may have let the
  // connection go already (handed on, closed).
  void out_of_memory(Entry* entry) {
    if (!entries.count(entry)) return;
    // Part of an answer went out already: nothing more can follow it on the connection.
    if (entry->out) return close(entry);
    Connection& c = *entry->c;
    std::string().swap(c.in);
    c.in_announced = 0;
    Verdict verdict = Verdict::Close;
    try {
      verdict = protocol.out_of_memory(c);
    } catch (...) {
      verdict = Verdict::Close;  // not even the refusal could be had
    }
    if (verdict != Verdict::Refuse) return close(entry);
    try {
      epoll_add(c.fd.get(), entry, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      start_draining(entry);
    } catch (...) {
      if (entries.count(entry)) close(entry);
    }
  }

  // Moves the entry to its connection's deadline, wherever that was changed (by the loop or by
  // the protocol's advance()).
  void retime(Entry* entry) {
    if (entry->timer->first == entry->c->deadline) return;
    timers.erase(entry->timer);
    entry->timer = timers.emplace(entry->c->deadline, entry);
  }

  // Takes the entry out of the loop; its connection is handed back to the caller.
  std::unique_ptr<Connection> release(Entry* entry) {
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, entry->c->fd.get(), nullptr);
    timers.erase(entry->timer);
    order.erase(entry->in_order);
    auto peer = by_peer.find(entry->c->peer);
    peer->second.erase(entry->in_peer);
    if (peer->second.empty()) by_peer.erase(peer);
    std::unique_ptr<Connection> c = std::move(entry->c);
    entries.erase(entry);
    return c;
  }

  void close(Entry* entry) { release(entry); }

  // The peer sent a byte: its connection goes to the back of the shedding order.
  void note_progress(Entry* entry) {
    entry->last_byte = Clock::now();
    order.splice(order.end(), order, entry->in_order);
    auto& of_peer = by_peer.find(entry->c->peer)->second;
    of_peer.splice(of_peer.end(), of_peer, entry->in_peer);
  }

  // The one of these whose peer has been silent longest, connections still short of their
  // first message before those reading a body; none when the list is empty or (with
  // min_silence) every peer sent a byte more recently. A peer that keeps sending (a viewer in
  // the middle of its handshake) is kept over silent ones of its own address.
  static Entry* idlest(const std::list<Entry*>& list, Clock::duration min_silence = {}) {
    auto now = Clock::now();
    Entry* fallback = nullptr;
    for (Entry* entry : list) {
      if (min_silence.count() > 0 && now - entry->last_byte < min_silence) break;
      if (!entry->c->message_complete || entry->draining) return entry;
      if (!fallback) fallback = entry;
    }
    return fallback;
  }

  void make_room_for(const std::string& peer) {
    auto of_peer = by_peer.find(peer);
    if (of_peer != by_peer.end() && of_peer->second.size() >= limits.max_waiting_per_peer) {
      if (Entry* victim = idlest(of_peer->second)) close(victim);
    }
    if (entries.size() >= limits.max_waiting)
      if (Entry* victim = idlest(order)) close(victim);
  }

  // Whether a connection just accepted (as descriptor `fd`) fits the process's budget. Past its
  // peer's share, a silent connection of that peer makes room for it, else (the peer's others
  // all busy) it still fits while the server's share holds it; past the server's or the
  // process's, a silent connection of this loop makes room, else one it handed on that its
  // holder can close (ConnectionProtocol::reclaim), else it is refused.
  bool admit(int fd, const std::string& peer) {
    DescriptorPlaces::Fit fit = places.fits(fd, peer);
    if (fit.peer_full) {
      auto it = by_peer.find(peer);
      if (Entry* victim = it != by_peer.end() ? idlest(it->second, kShedAge) : nullptr) {
        close(victim);
        return true;
      }
    }
    if (!fit.full) return true;
    Entry* victim = idlest(order, kShedAge);
    if (!victim) return protocol.reclaim();
    close(victim);
    return true;
  }

  // Turns away a connection the budget has no room for: its refusal, what it sent already read
  // away (so that the close does not reset the refusal away), closed.
  void refuse_at_accept(int fd, const std::string& peer) {
    std::string refusal = protocol.refusal_at_accept();
    if (!refusal.empty()) (void)send_now(fd, refusal);
    ::shutdown(fd, SHUT_WR);
    char away[4096];
    for (int i = 0; i < 16 && ::recv(fd, away, sizeof away, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
    places.refused(peer, port);
  }

  void accept_all() {
    for (int taken = 0; taken < kAcceptBudget; ++taken) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = ::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          // Out of descriptors or memory: one silent for a while makes room, else a pause
          // (the pending connections wait in the listen queue; nothing spins).
          if (Entry* victim = idlest(order, kShedAge)) {
            close(victim);
            continue;
          }
        }
        return pause_accepting();
      }
      if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        set_no_delay(fd);
      }
      // Owned at once: a connection whose memory cannot be had is closed, never leaked.
      util::UniqueFd accepted(fd);
      Entry* entry = nullptr;
      try {
        std::string peer = peer_address_text(address);
        if (!admit(fd, peer)) {
          refuse_at_accept(accepted.release(), peer);
          continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = std::move(accepted);
        c->budget = places.take(peer);
        c->peer = std::move(peer);
        c->since = Clock::now();
        c->deadline = c->since + limits.first_message;
        entry = hold(c);
      } catch (const std::bad_alloc&) {
        continue;  // closed: the next one may find memory again
      } catch (const std::length_error&) {
        continue;
      }
      guarded(entry, [&] { act(entry, protocol.advance(*entry->c)); });
    }
  }

  void pause_accepting() {
    if (accept_paused) return;
    accept_paused = true;
    accept_resume = Clock::now() + kAcceptPause;
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd.get(), nullptr);
  }

  void resume_accepting() {
    accept_paused = false;
    epoll_add(listen_fd.get(), &listen_item, EPOLLIN);
  }

  void on_readable(Entry* entry, std::uint32_t) {
    Connection& c = *entry->c;
    if (entry->draining) {
      ssize_t n;
      do n = ::recv(c.fd.get(), scratch.data(), scratch.size(), 0);
      while (n == static_cast<ssize_t>(scratch.size()));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close(entry);
      return;
    }
    // Read through the loop's buffer: a waiting connection holds only what it was sent, and
    // no read clears room that the bytes may never fill.
    ssize_t n;
    do n = ::recv(c.fd.get(), scratch.data(), scratch.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      c.ended = true;
      return act(entry, protocol.at_end(c));
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close(entry);
    // Nothing to read after all (an event of a connection gone earlier in the turn whose
    // place a new one took): a hang-up shows as the end of the stream on a later read.
    if (n < 0) return;
    if (c.in_announced != 0)
      util::reserve_within(c.in, static_cast<std::size_t>(n), c.in_announced);
    c.in.append(scratch.data(), static_cast<std::size_t>(n));
    note_progress(entry);
    act(entry, protocol.advance(c));
  }

  // Writes what the connection's answer still holds as the socket takes it; once it is out, the
  // connection closes or waits for its next message.
  void on_writable(Entry* entry, std::uint32_t events) {
    Connection& c = *entry->c;
    Outgoing& out = *entry->out;
    if (events & EPOLLERR) return close(entry);
    // Waiting for the peer to take what the socket holds: the socket reports room once its
    // unsent bytes are below the mark (TCP_NOTSENT_LOWAT), so this is the moment.
    if (out.done() && out.backlog) return events & EPOLLHUP ? close(entry) : backlog_taken(entry);
    std::optional<bool> written = write_out(c.fd.get(), out, kWriteBudget);
    if (!written) return close(entry);  // the peer is gone (or the file shorter than written)
    if (*written) {
      // The deadline is a time without progress: a slow reader gets the whole answer.
      note_progress(entry);
      c.deadline = entry->last_byte + limits.write_stall;
      entry->unacknowledged = unacknowledged(c.fd.get());
      retime(entry);
    }
    if (!out.done() || (events & EPOLLHUP)) {
      if (events & EPOLLHUP) close(entry);
      return;
    }
    go_on(entry);
  }

  // Waits (EPOLLOUT) until the bytes of the socket not yet sent are down to the entry's backlog:
  // the socket says so itself, marked with TCP_NOTSENT_LOWAT, so nothing looks on a clock. A
  // socket that takes no mark (not TCP) goes on at once.
  void wait_for_backlog(Entry* entry) {
    const int mark = static_cast<int>(
        std::clamp<std::size_t>(*entry->out->backlog, 1, std::numeric_limits<int>::max()));
    if (::setsockopt(entry->c->fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) != 0)
      return go_on(entry);
    epoll_add(entry->c->fd.get(), entry, EPOLLOUT, EPOLL_CTL_MOD);
  }

  // The peer took enough: the mark goes (0: the system's default) and the connection on.
  void backlog_taken(Entry* entry) {
    const int none = 0;
    ::setsockopt(entry->c->fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &none, sizeof none);
    go_on(entry);
  }

  // The answer is out (and taken down to its backlog): the connection closes, or waits for its
  // next message.
  void go_on(Entry* entry) {
    Connection& c = *entry->c;
    bool close_after = entry->out->close_after;
    Verdict next = entry->out->next;
    entry->out.reset();
    if (close_after) {
      // Drained before it closes, as a refusal is: a peer still sending (a body the answer
      // left unread) reads the answer instead of a reset.
      epoll_add(c.fd.get(), entry, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      return start_draining(entry);
    }
    c.since = Clock::now();
    c.deadline = c.since + limits.first_message;
    retime(entry);
    epoll_add(c.fd.get(), entry, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    act(entry, next == Verdict::NeedMore ? protocol.advance(c) : next);
  }

  // On a worker: what the socket did not take is sent by the loop from where it is (when its
  // owner is given, within the bound of kept answers), or copied for the loop, or spooled to a
  // file past the bounds of held answers. False when none can be had (no file to spool to).
  bool hand_over(std::unique_ptr<Connection>& c, std::vector<std::string_view>& parts,
                 bool close_after, std::shared_ptr<const void>& owner) {
    auto out = std::make_unique<Outgoing>();
    out->close_after = close_after;
    std::size_t rest = total_size(parts);
    bool kept = false;
    if (owner) {
      const std::size_t bound = limits.max_all_kept_answer_bytes;
      // One answer is always kept when no other is: its memory is held already, so a lone
      // large answer costs no file; past it, slow readers' answers go to files as before.
      std::size_t before = g_kept_bytes.fetch_add(rest, std::memory_order_relaxed);
      kept = bound == 0 || before == 0 || before + rest <= bound;
      if (!kept) g_kept_bytes.fetch_sub(rest, std::memory_order_relaxed);
    }
    bool in_memory = false;
    if (kept) {
      out->kept_counted = rest;
    } else if (rest <= limits.max_held_answer_bytes) {
      std::size_t before = held_answer_bytes.fetch_add(rest, std::memory_order_relaxed);
      in_memory = before + rest <= limits.max_all_held_answer_bytes;
      if (!in_memory) held_answer_bytes.fetch_sub(rest, std::memory_order_relaxed);
    }
    if (in_memory) {
      try {
        out->held.reserve(rest);
      } catch (...) {
        held_answer_bytes.fetch_sub(rest, std::memory_order_relaxed);
        throw;
      }
      out->counted_in = &held_answer_bytes;
      for (std::string_view part : parts) out->held.append(part);
    } else if (!kept && !spool(parts, *out)) {
      return false;
    }
    std::lock_guard<std::mutex> lock(inbox_mutex);
    if (loop_ended) {
      c.reset();  // the loop stopped: the connection closes here
      return true;
    }
    // The last allocation: a failure leaves the connection, bytes and owner the caller's.
    room_for_one(returned);
    if (kept) {
      out->kept = std::move(parts);
      out->owner = std::move(owner);
    }
    returned.push_back({std::move(c), Verdict::NeedMore, std::move(out)});
    wake();
    return true;
  }

  // A connection the loop cannot hold or take back for want of memory closes, a read message first
  // sent, unallocated, its refusal (Refuse) or the protocol's prepared answer (Complete).
  void answer_unheld(Connection& c, Verdict next) noexcept {
    std::string_view bytes;
    if (next == Verdict::Refuse) bytes = c.refusal;
    else if (next == Verdict::Complete) bytes = protocol.prepared_out_of_memory();
    if (!bytes.empty()) (void)send_now(c.fd.get(), bytes);
  }

  void act(Entry* entry, Verdict verdict) {
    switch (verdict) {
      case Verdict::NeedMore:
        // A peer that ended its sending brings nothing more.
        if (entry->c->ended) return close(entry);
        // advance() may have moved the deadline (a body that keeps arriving).
        return retime(entry);
      case Verdict::Close:
        return close(entry);
      case Verdict::Refuse:
        return start_draining(entry);
      case Verdict::Detach:
        return protocol.detach(release(entry));
      case Verdict::Complete:
        return hand_to_worker(release(entry));
    }
  }

  // Writes the refusal (small: the socket takes it at once), stops writing and throws away
  // whatever the peer still sends until it closes or the drain time is up.
  void start_draining(Entry* entry) {
    Connection& c = *entry->c;
    if (!c.refusal.empty()) {
      std::optional<std::size_t> sent = send_now(c.fd.get(), c.refusal);
      if (!sent) return close(entry);  // the peer is gone
      if (*sent < c.refusal.size()) {
        // The socket is full (answers before it still untaken): the loop writes the rest as
        // the peer takes it, then drains.
        auto out = std::make_unique<Outgoing>();
        out->held = c.refusal.substr(*sent);
        out->close_after = true;
        c.refusal.clear();
        c.in.clear();
        c.deadline = Clock::now() + limits.write_stall;
        retime(entry);
        entry->out = std::move(out);
        entry->unacknowledged = unacknowledged(c.fd.get());
        epoll_add(c.fd.get(), entry, EPOLLOUT, EPOLL_CTL_MOD);
        return;
      }
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    entry->draining = true;
    c.refusal.clear();
    c.in.clear();
    c.in.shrink_to_fit();
    c.state.reset();
    c.deadline = Clock::now() + kDrainTime;
    retime(entry);
  }

  // Ends one serve() when the last copy of its job goes, run or dropped unrun (a pool that
  // is shutting down drops what it is given).
  struct ServingMark {
    Impl& loop;
    explicit ServingMark(Impl& l) : loop(l) {
      std::lock_guard<std::mutex> lock(loop.serving_mutex);
      ++loop.serving;
    }
    ~ServingMark() {
      std::lock_guard<std::mutex> lock(loop.serving_mutex);
      if (--loop.serving == 0) loop.serving_done.notify_all();
    }
  };

  void hand_to_worker(std::unique_ptr<Connection> c) {
    std::shared_ptr<Connection> shared;
    bool taken = false;
    try {
      shared = std::shared_ptr<Connection>(std::move(c));  // c stays the loop's on a failure
      auto mark = std::make_shared<ServingMark>(*this);
      auto job = [this, mark, c = shared]() mutable {
        try {
          protocol.serve(std::make_unique<Connection>(std::move(*c)));
        } catch (...) {
          // A protocol's failure ends its connection only.
        }
      };
      taken = workers(std::move(job));
    } catch (...) {
      // No worker to be had (or no memory for the job): as a full queue.
    }
    if (taken) return;
    // The job was dropped unrun, so the connection is the loop's again: the protocol answers
    // it (busy) rather than the peer losing a request that was read. It takes the place it
    // just left, so nothing is shed for it.
    Entry* entry = nullptr;
    try {
      if (shared) c = std::make_unique<Connection>(std::move(*shared));
      entry = hold(c, EPOLLIN | EPOLLRDHUP, false);
    } catch (const std::bad_alloc&) {
      return answer_unheld(c ? *c : *shared, Verdict::Complete);
    }
    Verdict verdict = protocol.unserved(*entry->c);
    act(entry, verdict == Verdict::Refuse ? Verdict::Refuse : Verdict::Close);
  }

  void take_inbox() {
    std::uint64_t count;
    (void)!::read(wake_fd.get(), &count, sizeof count);
    std::vector<Returned> back;
    std::vector<std::function<void()>> to_run;
    {
      std::lock_guard<std::mutex> lock(inbox_mutex);
      back.swap(returned);
      to_run.swap(jobs);
    }
    for (auto& [c, next, out] : back) {
      c->since = Clock::now();
      c->message_complete = false;
      Entry* entry = nullptr;
      if (out) {
        // Only room for the answer is waited for: what the peer sends meanwhile stays unread.
        c->deadline = c->since + limits.write_stall;
        const bool backlog_only = out->done() && out->backlog;
        try {
          entry = hold(c, backlog_only ? 0u : std::uint32_t{EPOLLOUT});
        } catch (const std::bad_alloc&) {
          // No room to hold it: closed (a request behind its whole answers answered first).
          if (out->done()) answer_unheld(*c, out->next);
          continue;
        }
        entry->out = std::move(out);
        entry->unacknowledged = unacknowledged(entry->c->fd.get());
        if (backlog_only) wait_for_backlog(entry);
        continue;
      }
      c->deadline = c->since + limits.first_message;
      try {
        entry = hold(c);
      } catch (const std::bad_alloc&) {
        answer_unheld(*c, next);  // no room to hold it: closed, a read request answered first
        continue;
      }
      guarded(entry, [&] {
        act(entry, next == Verdict::NeedMore ? protocol.advance(*entry->c) : next);
      });
    }
    for (auto& job : to_run) {
      try {
        job();
      } catch (const std::bad_alloc&) {
        // A protocol's job for its own connections (a stream's flush): they go on without it.
      }
    }
  }

  // The bytes written to the socket that its peer has not acknowledged yet.
  static int unacknowledged(int fd) {
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
  }

  // The bytes written to the socket that have not gone out yet (the peer's window is closed).
  static int unsent_bytes(int fd) {
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQNSD, &bytes) == 0 ? bytes : 0;
  }

  // Closes the connections whose deadline has come; one still taking what the socket held (an
  // answer with no room for more yet) is progressing, and gets a new one.
  void expire(Clock::time_point now) {
    while (!timers.empty() && timers.begin()->first <= now) {
      Entry* entry = timers.begin()->second;
      if (entry->out) {
        int left = unacknowledged(entry->c->fd.get());
        if (left < entry->unacknowledged) {
          entry->unacknowledged = left;
          note_progress(entry);
          entry->c->deadline = now + limits.write_stall;
          retime(entry);
          continue;
        }
      }
      close(entry);
    }
  }

  // How long the loop may sleep: until the first deadline, the end of a pause of accepting or
  // the protocol's next work, whichever is first; -1 (until an event) when nothing is due.
  int sleep_ms() {
    std::optional<Clock::time_point> until = protocol.next_due();
    if (!timers.empty() && (!until || timers.begin()->first < *until))
      until = timers.begin()->first;
    if (accept_paused && (!until || accept_resume < *until)) until = accept_resume;
    if (!until) return -1;
    // Rounded up, so that the loop wakes once the time has come rather than just before it.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 24 * 3600 * 1000));
  }

  void run() {
    epoll_add(listen_fd.get(), &listen_item, EPOLLIN);
    epoll_add(wake_fd.get(), &wake_item, EPOLLIN);
    epoll_event events[256];
    while (!stopping.load()) {
      int n = ::epoll_wait(epoll_fd.get(), events, 256, sleep_ms());
      for (int i = 0; i < n; ++i) {
        auto* item = static_cast<Item*>(events[i].data.ptr);
        // An earlier event of this turn may have closed it.
        if (item != &listen_item && item != &wake_item && !entries.count(item) &&
            !watched_items.count(item))
          continue;
        if (auto found = entries.find(item); found != entries.end()) {
          Entry* entry = found->second.get();
          guarded(entry, [&] { entry->on_event(events[i].events); });
          continue;
        }
        try {
          item->on_event(events[i].events);
        } catch (const std::bad_alloc&) {
          // Accepting, or a watched descriptor's work, found no memory: what it was doing
          // failed (a connection being accepted is closed), and the loop goes on.
        } catch (const std::length_error&) {
        }
      }
      unwatched.clear();
      auto now = Clock::now();
      if (accept_paused && now >= accept_resume) resume_accepting();
      expire(now);
      try {
        if (auto due = protocol.next_due(); due && *due <= now) protocol.due(now);
      } catch (const std::bad_alloc&) {
        // The protocol's own timed work (a stream's keep-alive) is tried again at its next turn.
      }
    }
    {
      std::lock_guard<std::mutex> lock(inbox_mutex);
      loop_ended = true;
      returned.clear();
      jobs.clear();
    }
    while (!entries.empty()) close(entries.begin()->second.get());
  }
};

ConnectionLoop::ConnectionLoop(ConnectionProtocol& protocol, RunOnWorker workers,
                               ConnectionLimits limits)
    : impl_(std::make_unique<Impl>(protocol, std::move(workers), limits)) {}

ConnectionLoop::~ConnectionLoop() {
  stop();
}

void ConnectionLoop::listen(const std::string& host_name, int port) {
  std::string host = host_name == "localhost" ? "127.0.0.1" : host_name;
  Listening listening = listen_tcp(host, static_cast<std::uint16_t>(port),
                                   {.nonblocking = true, .family = AF_INET, .numeric_host = true});
  if (!listening.ok())
    throw std::runtime_error("cannot listen on " + host_name + ":" + std::to_string(port) + ": " +
                             (listening.not_found.empty() ? std::strerror(listening.error)
                                                          : "not an IPv4 address"));
  adopt(std::move(listening.fd));
}

void ConnectionLoop::adopt(util::UniqueFd listening) {
  impl_->listen_fd = std::move(listening);
  impl_->prepare();
}

void ConnectionLoop::start() {
  Impl& impl = *impl_;
  impl.places.started();
  impl.thread = std::thread([&impl] { impl.run(); });
}

void ConnectionLoop::close() {
  if (!running()) return;
  impl_->stopping = true;
  impl_->wake();
  impl_->thread.join();
  impl_->listen_fd.reset();
  impl_->places.stopped();
}

void ConnectionLoop::stop() {
  close();
  std::unique_lock<std::mutex> lock(impl_->serving_mutex);
  impl_->serving_done.wait(lock, [&] { return impl_->serving == 0; });
}

bool ConnectionLoop::wait_for_workers(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->serving_mutex);
  return impl_->serving_done.wait_for(lock, limit, [&] { return impl_->serving == 0; });
}

bool ConnectionLoop::running() const {
  return impl_ && impl_->thread.joinable();
}

int ConnectionLoop::port() const {
  return impl_->port;
}

const ConnectionLimits& ConnectionLoop::limits() const {
  return impl_->limits;
}

void ConnectionLoop::give_back(std::unique_ptr<Connection> c, Verdict next) {
  std::lock_guard<std::mutex> lock(impl_->inbox_mutex);
  if (impl_->loop_ended) return;  // the connection closes here
  try {
    outgoing::room_for_one(impl_->returned);
  } catch (const std::bad_alloc&) {
    return impl_->answer_unheld(*c, next);  // closed here, a read request answered first
  }
  impl_->returned.push_back({std::move(c), next, nullptr});
  impl_->wake();
}

std::size_t ConnectionLoop::unsent(int fd) {
  return static_cast<std::size_t>(Impl::unsent_bytes(fd));
}

bool ConnectionLoop::spool_full() const {
  const std::size_t bound = impl_->limits.max_all_spooled_answer_bytes;
  return bound > 0 && g_spooled_bytes.load(std::memory_order_relaxed) >= bound;
}

void ConnectionLoop::give_back_once_taken(std::unique_ptr<Connection> c, std::size_t backlog,
                                          Verdict next) {
  std::unique_ptr<Outgoing> out;
  std::lock_guard<std::mutex> lock(impl_->inbox_mutex);
  if (impl_->loop_ended) return;
  try {
    out = std::make_unique<Outgoing>();
    outgoing::room_for_one(impl_->returned);
  } catch (const std::bad_alloc&) {
    return impl_->answer_unheld(*c, next);  // closed here, a read request answered first
  }
  out->backlog = backlog;
  out->next = next;
  impl_->returned.push_back({std::move(c), Verdict::NeedMore, std::move(out)});
  impl_->wake();
}

ConnectionLoop::Sent ConnectionLoop::send(std::unique_ptr<Connection>& c,
                                          std::vector<std::string_view> bytes, bool close_after,
                                          std::shared_ptr<const void> owner) {
  const int fd = c->fd.get();
  const auto began = Clock::now();
  while (true) {
    WriteNow result = write_now(fd, bytes);
    if (result == WriteNow::Gone) {
      c.reset();
      return Sent::Failed;
    }
    if (result == WriteNow::Done) return Sent::Here;
    if (Clock::now() - began >= kWriteHereTime) break;
    pollfd wait{fd, POLLOUT, 0};
    int ready = ::poll(&wait, 1, kRoomWaitMilliseconds);
    if (ready == 0 || (ready < 0 && errno != EINTR)) break;
  }
  bool handed = false;
  try {
    handed = impl_->hand_over(c, bytes, close_after, owner);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (handed) return Sent::ToLoop;
  // No file to spool to (a full disk), or no memory to hold the rest or hand it over: written
  // here, as the peer takes it, rather than held.
  if (write_waiting(fd, std::move(bytes), impl_->limits.write_stall)) return Sent::Here;
  c.reset();
  return Sent::Failed;
}

bool run_in_place(std::function<void()> job) {
  job();
  return true;
}

void ConnectionLoop::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(impl_->inbox_mutex);
  if (impl_->loop_ended) return;
  impl_->jobs.push_back(std::move(job));
  impl_->wake();
}

void ConnectionLoop::watch(int fd, std::uint32_t events,
                           std::function<void(std::uint32_t)> on_event) {
  auto item = std::make_unique<CallbackItem>(std::move(on_event));
  impl_->epoll_add(fd, item.get(), events);
  impl_->watched_items[item.get()] = fd;
  impl_->watched[fd] = std::move(item);
}

void ConnectionLoop::rewatch(int fd, std::uint32_t events) {
  auto it = impl_->watched.find(fd);
  if (it != impl_->watched.end()) impl_->epoll_add(fd, it->second.get(), events, EPOLL_CTL_MOD);
}

void ConnectionLoop::unwatch(int fd) {
  ::epoll_ctl(impl_->epoll_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
  // Kept until the end of the turn: its own callback may be the one unwatching.
  auto it = impl_->watched.find(fd);
  if (it == impl_->watched.end()) return;
  impl_->watched_items.erase(it->second.get());
  impl_->unwatched.push_back(std::move(it->second));
  impl_->watched.erase(it);
}

}  // namespace halcyra::platform
