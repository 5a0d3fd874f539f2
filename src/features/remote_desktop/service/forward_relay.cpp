#include "features/remote_desktop/service/forward_relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <system_error>
#include <utility>

#include "platform/serve/connection_budget.hpp"
#include "platform/serve/send_all.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::remote_desktop {

struct ForwardRelay::Link : std::enable_shared_from_this<Link> {
  std::string id;
  Send send;
  Alive alive;
  // Under the relay's mutex.
  std::string in;        // the session's bytes, not yet taken by the relay thread
  std::size_t held = 0;  // the session's bytes not yet written to the socket
  int waiting = 0;       // deliveries waiting for room
  bool closed = false;   // the session closed the id (or it was replaced): no more bytes come
  bool replaced = false; // opened again: closed once what is queued is written, unannounced
  bool cut = false;      // to be closed at once, unannounced
  bool stalled = false;  // its socket took nothing of a full buffer for kForwardStall: fails
  bool finished = false; // the relay let the connection go
  bool touched = false;
  // The relay thread's own.
  enum class Stage { Waiting, Connecting, Open } stage = Stage::Waiting;
  util::UniqueFd fd;
  std::uint32_t events = 0;  // what the epoll set watches for
  bool parked = false;       // out of the epoll set while its block waits (its peer hung up)
  std::string out;           // for the socket, from out_at on
  std::size_t out_at = 0;
  bool reading = true;       // the socket's peer may still send
  bool announced = false;    // the session was told of the socket's end
  bool session_done = false; // the session closed the id
  bool retired = false;      // replaced: never announced, closed once `out` is written
  bool write_shut = false;
  bool quiet = true;  // no byte has gone either way yet
  bool in_quiet = false;
  std::list<Link*>::iterator quiet_at;
  // All was written after the session closed the id, and only the peer's end is awaited: it
  // may be closed when the server that accepted it needs the room.
  bool lingering = false;
  std::list<Link*>::iterator lingering_at;
  // Its place in the process's descriptor budget (of the server that accepted the socket),
  // given back once the socket is closed.
  std::shared_ptr<void> budget;
  // Its peer ended and nothing has come from the session since (a peer that closed whole
  // looks the same as one waiting for an answer).
  bool in_idle_ended = false;
  std::list<Link*>::iterator idle_ended_at;
  // Messages the session's queue could not take yet (the opening, a block read from the
  // socket): while any wait, the socket is not read.
  std::deque<DesktopMessage> outbox;
  std::list<Link*>::iterator blocked_at;
  bool gone = false;
  // A connect under way: the addresses left and the deadline for all of them.
  std::vector<sockaddr_storage> addresses;
  std::size_t next_address = 0;
  std::chrono::steady_clock::time_point deadline;
  std::string error;

  std::size_t pending() const { return out.size() - out_at; }
};

// The relay thread's own state.
struct ForwardRelay::Loop {
  ForwardRelay& relay;
  std::list<Link*> quiet;    // the oldest first
  std::list<Link*> idle_ended;  // the oldest first
  std::list<Link*> lingering;   // the oldest first
  std::list<Link*> blocked;  // waiting for room in the session's queue, the first first
  std::set<Link*> connecting;
  std::vector<Handle> ended;  // kept until the events of this turn are handled
  std::string buffer = std::string(kForwardReadBlock, '\0');
  std::shared_ptr<RoomWaiter> room = std::make_shared<RoomWaiter>();

  explicit Loop(ForwardRelay& r) : relay(r) {
    room->wake = [&r] { r.wake(); };
  }
  ~Loop() { room->forget(); }

  void watch(Link& link, std::uint32_t events) {
    if (link.parked || events == link.events) return;
    epoll_event e{};
    e.events = events;
    e.data.ptr = &link;
    ::epoll_ctl(relay.epoll_.get(), EPOLL_CTL_MOD, link.fd.get(), &e);
    link.events = events;
  }
  void add(Link& link, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = &link;
    ::epoll_ctl(relay.epoll_.get(), EPOLL_CTL_ADD, link.fd.get(), &e);
    link.events = events;
  }
  void remove(Link& link) {
    link.budget.reset();
    if (!link.fd.valid()) return;
    if (!link.parked) ::epoll_ctl(relay.epoll_.get(), EPOLL_CTL_DEL, link.fd.get(), nullptr);
    link.fd.reset();
    link.events = 0;
    link.parked = false;
  }
  // What an open socket waits for: bytes while its peer may send and the session can take
  // them, room while bytes wait for it.
  std::uint32_t wanted(const Link& link) const {
    const bool read = link.reading && link.outbox.empty() && !link.retired;
    return (read ? EPOLLIN : 0u) | (link.pending() > 0 ? EPOLLOUT : 0u);
  }
  void rewatch(Link& link) { watch(link, wanted(link)); }

  // The quiet and lingering connections are what reclaim() may close: counted as spare until
  // one is asked for.
  void spare_more() { relay.spare_.fetch_add(1); }
  void spare_less() {
    std::size_t spare = relay.spare_.load();
    while (spare > 0 && !relay.spare_.compare_exchange_weak(spare, spare - 1)) {
    }
  }
  void enter_quiet(Link& link) {
    if (link.in_quiet || !link.quiet) return;
    link.quiet_at = quiet.insert(quiet.end(), &link);
    link.in_quiet = true;
    spare_more();
  }
  // `asked`: a reclaim already took it off the spare count.
  void leave_quiet(Link& link, bool asked = false) {
    link.quiet = false;
    if (!link.in_quiet) return;
    quiet.erase(link.quiet_at);
    link.in_quiet = false;
    if (!asked) spare_less();
  }
  void enter_lingering(Link& link) {
    if (link.lingering) return;
    link.lingering_at = lingering.insert(lingering.end(), &link);
    link.lingering = true;
    spare_more();
  }
  // `asked`: a reclaim already took it off the spare count.
  void leave_lingering(Link& link, bool asked = false) {
    if (!link.lingering) return;
    lingering.erase(link.lingering_at);
    link.lingering = false;
    if (!asked) spare_less();
  }
  // Makes room for a new connection: the one lingering longest goes (unannounced: the session
  // closed it), else the one quiet longest (announced); false when there is neither (but
  // `keep`). `asked`: a reclaim took it off the spare count already.
  bool make_room(const Link* keep, bool asked) {
    for (Link* link : lingering)
      if (link != keep) {
        leave_lingering(*link, asked);
        drop(*link);
        return true;
      }
    for (Link* link : quiet)
      if (link != keep) {
        leave_quiet(*link, asked);
        fail(*link);
        return true;
      }
    return false;
  }
  void leave_idle_ended(Link& link) {
    if (!link.in_idle_ended) return;
    idle_ended.erase(link.idle_ended_at);
    link.in_idle_ended = false;
  }

  // The connection is over: its socket is closed and the relay forgets it.
  void drop(Link& link) {
    if (link.gone) return;
    link.gone = true;
    remove(link);
    if (link.in_quiet) quiet.erase(link.quiet_at), link.in_quiet = false, spare_less();
    leave_idle_ended(link);
    leave_lingering(link);
    if (!link.outbox.empty()) blocked.erase(link.blocked_at), link.outbox.clear();
    connecting.erase(&link);
    Handle handle = link.shared_from_this();
    std::lock_guard lock(relay.mutex_);
    relay.unlist(handle);
    relay.links_.erase(handle);
    link.finished = true;
    if (link.waiting > 0) relay.room_.notify_all();
    ended.push_back(std::move(handle));
  }

  // The session is gone: the connection ends unannounced.
  void session_gone(Link& link) { drop(link); }

  // The session hears of the socket's end ("pfClose") once, unless the id was opened again.
  void announce_end(Link& link) {
    if (link.announced || link.retired) return;
    link.announced = true;
    DesktopMessage close = msg::PfClose{link.id};
    (void)link.send(close, nullptr);
  }

  // Takes the id off the table before the session hears of the end, so that an id the peer
  // was told is closed is no longer open here.
  void unlist(Link& link) {
    std::lock_guard lock(relay.mutex_);
    relay.unlist(link.shared_from_this());
  }

  // The socket failed (or was shed): announced, and closed at once.
  void fail(Link& link) {
    unlist(link);
    announce_end(link);
    drop(link);
  }

  // Hands a message to the session; when its queue is full the message waits with the
  // connection (after any that wait already), which is not read meanwhile.
  void offer(Link& link, DesktopMessage message) {
    if (!link.outbox.empty()) return link.outbox.push_back(std::move(message));
    switch (link.send(message, room)) {
      case Offered::taken:
        return;
      case Offered::gone:
        return session_gone(link);
      case Offered::full:
        link.outbox.push_back(std::move(message));
        link.blocked_at = blocked.insert(blocked.end(), &link);
        if (link.stage == Link::Stage::Open) rewatch(link);
        return;
    }
  }

  // Blocks that waited go to the session, the first first, as long as it takes them.
  void retry_blocked() {
    while (!blocked.empty()) {
      Link& link = *blocked.front();
      Offered result = Offered::taken;
      while (!link.outbox.empty() &&
             (result = link.send(link.outbox.front(), room)) == Offered::taken)
        link.outbox.pop_front();
      if (result == Offered::full) return;
      blocked.pop_front();
      link.outbox.clear();
      if (result == Offered::gone) {
        session_gone(link);
        continue;
      }
      if (link.parked) {
        link.parked = false;
        add(link, wanted(link));  // its hang-up is reported again and read to its end
      } else {
        rewatch(link);
      }
    }
  }

  // Bytes the socket took: the session's deliveries may go on.
  void release(Link& link, std::size_t written) {
    std::lock_guard lock(relay.mutex_);
    link.held -= std::min(link.held, written);
    if (link.waiting > 0 && link.held < kForwardBufferBytes) relay.room_.notify_all();
  }

  // Writes what the socket takes now; once all is written after the session closed the id,
  // the write side is shut, and the connection ends when both sides have.
  void flush(Link& link) {
    if (link.gone || link.stage != Link::Stage::Open) return;
    std::size_t written = 0;
    while (link.pending() > 0) {
      auto sent = platform::send_now(link.fd.get(),
                                     std::string_view(link.out).substr(link.out_at));
      if (!sent) {
        release(link, written);
        return fail(link);
      }
      if (*sent == 0) break;  // full: woken by room
      link.out_at += *sent;
      written += *sent;
    }
    if (written > 0) release(link, written);
    if (link.pending() == 0) {
      // A burst's buffer is not kept for an idle connection.
      if (link.out.capacity() > 4 * kForwardReadBlock) std::string().swap(link.out);
      link.out.clear();
      link.out_at = 0;
      if (link.retired) return drop(link);
      if (link.session_done) {
        if (!link.write_shut) {
          ::shutdown(link.fd.get(), SHUT_WR);
          link.write_shut = true;
        }
        if (!link.reading) return drop(link);
        enter_lingering(link);
      }
    }
    rewatch(link);
  }

  // One block of what the socket holds, for the session.
  void read_once(Link& link) {
    ssize_t n;
    do n = ::recv(link.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
      leave_quiet(link);
      return offer(link, msg::PfData{link.id, util::base64_encode(std::string_view(
                                                  buffer.data(), static_cast<std::size_t>(n)))});
    }
    if (n < 0) return fail(link);
    // The peer ended its sending: the session's bytes still go to it.
    link.reading = false;
    announce_end(link);
    if (!link.session_done) {
      link.idle_ended_at = idle_ended.insert(idle_ended.end(), &link);
      link.in_idle_ended = true;
    }
    flush(link);
  }

  void on_events(Link& link, std::uint32_t events) {
    if (link.stage == Link::Stage::Connecting) return connect_ready(link);
    if (events & EPOLLOUT) flush(link);
    if (link.gone) return;
    if (!link.outbox.empty()) {
      // A hang-up is read once the waiting block has gone; until then it is not watched.
      if (events & (EPOLLHUP | EPOLLERR)) {
        ::epoll_ctl(relay.epoll_.get(), EPOLL_CTL_DEL, link.fd.get(), nullptr);
        link.parked = true;
        link.events = 0;
      }
      return;
    }
    if (link.reading && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return read_once(link);
    if (events & (EPOLLHUP | EPOLLERR)) fail(link);
  }

  // What the session sent or decided for the connection since the last turn.
  void apply(Link& link) {
    std::string bytes;
    bool closed = false, cut = false, replaced = false, stalled = false;
    {
      std::lock_guard lock(relay.mutex_);
      bytes.swap(link.in);
      closed = link.closed;
      cut = link.cut;
      stalled = link.stalled;
      replaced = link.replaced;
      link.touched = false;
    }
    if (link.gone) return;
    if (cut) return drop(link);
    if (stalled) return fail(link);
    if (!bytes.empty()) {
      leave_quiet(link);
      leave_idle_ended(link);
      if (link.pending() == 0) link.out.clear(), link.out_at = 0;
      link.out += bytes;
    }
    if (closed) link.session_done = true;
    if (replaced && !link.retired) {
      // Nothing more of the earlier connection goes out under the id the new one holds.
      link.retired = true;
      if (!link.outbox.empty()) blocked.erase(link.blocked_at), link.outbox.clear();
      if (link.parked) return drop(link);
    }
    // Nothing has gone either way and the session's side ended: no answer is awaited, so the
    // connection ends now (announced) rather than wait for its socket's end, which a target
    // short of descriptors might never give.
    if (link.session_done && link.quiet && !link.retired) return fail(link);
    if (link.stage == Link::Stage::Open) return flush(link);
    // One opened again before it stood gives its connect up; one the session closed meanwhile
    // is still made, and gets what the session sent before its close.
    if (link.retired) drop(link);
  }

  void opened(Link& link) {
    link.stage = Link::Stage::Open;
    connecting.erase(&link);
    flush(link);  // bytes that came while it was being made
  }
  // Tries the addresses left until one connects or is under way; the session hears of the
  // failure once none is left.
  void try_next(Link& link) {
    while (link.next_address < link.addresses.size()) {
      if (std::chrono::steady_clock::now() >= link.deadline) {
        link.error = util::os_error_text(ETIMEDOUT);
        break;
      }
      const sockaddr_storage& a = link.addresses[link.next_address++];
      const socklen_t length =
          a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      util::UniqueFd fd(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd.valid()) {
        link.error = util::os_error_text(errno);
        continue;
      }
      // The connections a peer asks for take a share of the process's descriptors, as the
      // connections a server accepts do, so that they cannot take those of its own work.
      relay.places_.started();
      if (relay.places_.fits(fd.get(), "").full && !make_room(&link, false)) {
        link.error = util::os_error_text(EMFILE);
        break;
      }
      link.budget = relay.places_.take("");
      const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), length);
      if (rc != 0 && errno != EINPROGRESS) {
        link.error = util::os_error_text(errno);
        continue;
      }
      link.fd = std::move(fd);
      enter_quiet(link);
      if (rc == 0) {
        add(link, EPOLLIN);
        return opened(link);
      }
      link.stage = Link::Stage::Connecting;
      connecting.insert(&link);
      add(link, EPOLLOUT);
      return;
    }
    connect_failed(link);
  }

  void connect_ready(Link& link) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(link.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) {
      watch(link, EPOLLIN);
      return opened(link);
    }
    link.error = util::os_error_text(error);
    remove(link);
    try_next(link);
  }

  void connect_failed(Link& link) {
    unlist(link);
    if (!link.retired) {
      DesktopMessage error = msg::Error{"端口转发连接失败: " + link.error};
      if (link.send(error, nullptr) == Offered::taken) announce_end(link);
    }
    drop(link);
  }

  // Connects past their deadline fail; the time until the next deadline (-1: none).
  int deadlines() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Link*> late;
    auto next = std::chrono::steady_clock::time_point::max();
    for (Link* link : connecting) {
      if (link->deadline <= now) late.push_back(link);
      else next = std::min(next, link->deadline);
    }
    for (Link* link : late) {
      link->error = util::os_error_text(ETIMEDOUT);
      remove(*link);
      connect_failed(*link);
    }
    if (next == std::chrono::steady_clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 60'000));
  }

  // Past the cap of quiet connections the one held longest goes; so does, past the same cap,
  // the one whose peer ended longest ago with nothing from the session since.
  void shed_quiet() {
    const std::size_t cap = relay.max_quiet_.load();
    while (quiet.size() > cap) fail(*quiet.front());
    while (idle_ended.size() > cap) fail(*idle_ended.front());
  }
};

ForwardRelay::ForwardRelay(Options options)
    : options_(options), max_quiet_(options.max_quiet) {}

bool ForwardRelay::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return true;
  if (stopping_) {
    errno = ECANCELED;
    return false;
  }
  util::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return false;
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return false;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &e) != 0) return false;
  epoll_ = std::move(epoll);
  wake_ = std::move(wake);
  wake_fd_ = wake_.get();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    errno = EAGAIN;
    return false;
  }
  return true;
}

ForwardRelay::~ForwardRelay() { stop(); }

void ForwardRelay::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  wake();
  if (thread_.joinable()) thread_.join();
}

void ForwardRelay::set_max_quiet(std::size_t cap) {
  max_quiet_ = cap;
  wake();
}

void ForwardRelay::wake() {
  const int fd = wake_fd_.load();
  if (fd < 0) return;  // not started: nothing waits
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void ForwardRelay::post(std::function<void(Loop&)> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !thread_.joinable()) return;
    jobs_.push_back(std::move(job));
  }
  wake();
}

bool ForwardRelay::unlist(const Handle& link) {
  auto it = open_.find(link->id);
  if (it == open_.end() || it->second != link) return false;
  open_.erase(it);
  return true;
}

// Under mutex_: the relay thread looks at the connection on its next turn.
static void touch(std::vector<ForwardRelay::Handle>& touched, const ForwardRelay::Handle& link,
                  bool& flag) {
  if (flag) return;
  flag = true;
  touched.push_back(link);
}

ForwardRelay::Handle ForwardRelay::open(const std::string& id, Send send, Alive alive) {
  auto link = std::make_shared<Link>();
  link->id = id;
  link->send = std::move(send);
  link->alive = std::move(alive);
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return link;  // never relayed
    Handle& slot = open_[id];
    if (slot) {
      slot->closed = true;
      slot->replaced = true;
      touch(touched_, slot, slot->touched);
      replaced = true;
    }
    slot = link;
    links_.insert(link);
  }
  if (replaced) wake();
  return link;
}

void ForwardRelay::attach(const Handle& link, util::UniqueFd fd, std::shared_ptr<void> budget,
                          std::string early, std::optional<DesktopMessage> opening,
                          std::function<void()> unsent) {
  auto socket = std::make_shared<util::UniqueFd>(std::move(fd));
  post([link, socket, budget = std::move(budget), early = std::move(early),
        opening = std::move(opening), unsent = std::move(unsent)](Loop& loop) mutable {
    if (link->gone) return;
    bool cut = false;
    {
      std::lock_guard lock(loop.relay.mutex_);
      cut = link->cut;
    }
    if (cut) return loop.drop(*link);
    link->fd = std::move(*socket);
    link->budget = std::move(budget);
    ::fcntl(link->fd.get(), F_SETFL, ::fcntl(link->fd.get(), F_GETFL) | O_NONBLOCK);
    link->stage = Link::Stage::Open;
    loop.add(*link, EPOLLIN);
    loop.enter_quiet(*link);
    // The opening and the bytes read with it wait like any block while the queue is full.
    if (opening) loop.offer(*link, std::move(*opening));
    if (!early.empty() && !link->gone) {
      loop.leave_quiet(*link);
      loop.offer(*link, msg::PfData{link->id, util::base64_encode(early)});
    }
    if (link->gone) {
      if (unsent) unsent();
      return;
    }
    loop.apply(*link);  // a close or bytes that came meanwhile
  });
}

void ForwardRelay::connect(const Handle& link, std::vector<sockaddr_storage> addresses,
                           std::chrono::milliseconds timeout, std::string error) {
  post([link, addresses = std::move(addresses), timeout,
        error = std::move(error)](Loop& loop) mutable {
    if (link->gone) return;
    link->addresses = std::move(addresses);
    link->deadline = std::chrono::steady_clock::now() + timeout;
    link->error = error.empty() ? util::os_error_text(ECONNREFUSED) : std::move(error);
    loop.apply(*link);  // closed or cut meanwhile: given up
    if (link->gone) return;
    loop.try_next(*link);
  });
}

void ForwardRelay::deliver(const std::string& id, std::string bytes) {
  {
    std::unique_lock lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    const Handle link = it->second;
    const auto usable = [&] {
      return !link->closed && !link->cut && !link->stalled && !link->finished && !stopping_;
    };
    // The session is not read while this connection's buffer is full, but not for ever: a
    // socket that takes nothing for kForwardStall ends its connection (announced) and the
    // session is read again.
    const auto give_up = std::chrono::steady_clock::now() + kForwardStall;
    while (usable() && link->held >= kForwardBufferBytes) {
      if (std::chrono::steady_clock::now() >= give_up) {
        link->stalled = true;
        touch(touched_, link, link->touched);
        break;
      }
      if (link->alive) {
        lock.unlock();
        const bool alive = link->alive();
        lock.lock();
        if (!alive) return;
      }
      ++link->waiting;
      room_.wait_for(lock, std::chrono::milliseconds(100));
      --link->waiting;
    }
    if (!usable()) {
      if (link->stalled) {
        lock.unlock();
        wake();
      }
      return;
    }
    link->held += bytes.size();
    link->in += bytes;
    touch(touched_, link, link->touched);
  }
  wake();
}

void ForwardRelay::close(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    it->second->closed = true;
    touch(touched_, it->second, it->second->touched);
    open_.erase(it);
  }
  wake();
}

void ForwardRelay::close_all() {
  {
    std::lock_guard lock(mutex_);
    for (const Handle& link : links_) {
      link->cut = true;
      touch(touched_, link, link->touched);
    }
    open_.clear();
  }
  room_.notify_all();
  wake();
}

bool ForwardRelay::reclaim() {
  std::size_t spare = spare_.load();
  do {
    if (spare == 0) return false;
  } while (!spare_.compare_exchange_weak(spare, spare - 1));
  post([](Loop& loop) { loop.make_room(nullptr, true); });
  return true;
}

std::size_t ForwardRelay::open_count() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void ForwardRelay::run() {
  Loop loop(*this);
  std::vector<epoll_event> events(256);
  int timeout = -1;
  while (true) {
    const int n =
        ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      auto* link = static_cast<Link*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (!link) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (!link->gone) loop.on_events(*link, events[static_cast<std::size_t>(i)].events);
    }
    std::vector<std::function<void(Loop&)>> jobs;
    std::vector<Handle> touched;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
      touched.swap(touched_);
      stopping = stopping_;
    }
    if (stopping) break;
    for (auto& job : jobs) job(loop);
    for (const Handle& link : touched) loop.apply(*link);
    loop.retry_blocked();
    timeout = loop.deadlines();
    loop.shed_quiet();
    loop.ended.clear();
  }
  // Every connection ends with the relay.
  std::vector<Handle> all;
  {
    std::lock_guard lock(mutex_);
    all.assign(links_.begin(), links_.end());
    open_.clear();
    jobs_.clear();
    touched_.clear();
  }
  for (const Handle& link : all) loop.drop(*link);
  places_.stopped();
}

}  // namespace halcyra::remote_desktop
