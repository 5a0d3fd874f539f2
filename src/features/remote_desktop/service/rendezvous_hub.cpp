#include "features/remote_desktop/service/rendezvous_hub.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "platform/serve/send_all.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {

RelayHub::RelayHub(HubLimits limits, Handler handler)
    : limits_(limits), handler_(std::move(handler)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) util::throw_os_error(errno, "ID 服务器: ");
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
  thread_ = std::thread([this] { run(); });
}

RelayHub::~RelayHub() {
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  for (auto& [fd, c] : conns_) ::close(fd);
  ::close(wake_);
  ::close(epoll_);
}

void RelayHub::post(util::UniqueFd fd, std::string peer, std::string line, std::string early) {
  {
    std::lock_guard lock(mutex_);
    // A burst past what the hub takes in is closed. A connection counts here until its handling
    // has settled it (as waiting, piped or closed), not only while it is in posted_: a batch
    // being handled is still held.
    if (unsettled_ >= limits_.queued) return;
    posted_.push_back({std::move(fd), std::move(peer), std::move(line), std::move(early)});
    ++unsettled_;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void RelayHub::interest(int fd, std::uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
}

void RelayHub::drop(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.stage == Stage::waiting) {
    if (auto w = waiting_.find(c.id); w != waiting_.end() && w->second == fd) waiting_.erase(w);
    unpark(c);
  }
  unpair(c);
  conns_.erase(it);
  ::close(fd);
}

void RelayHub::unpark(Conn& c) {
  auto of_peer = waiting_by_peer_.find(c.peer);
  of_peer->second.erase(c.in_peer);
  if (of_peer->second.empty()) waiting_by_peer_.erase(of_peer);
  --waiting_count_;
}

void RelayHub::count_pair(const Pair& p, int change) {
  for (const std::string* address : {&p.host_peer, &p.viewer_peer}) {
    if (address == &p.viewer_peer && p.viewer_peer == p.host_peer) break;
    auto& n = pairs_by_peer_[*address];
    n += static_cast<std::size_t>(change);
    if (n == 0) pairs_by_peer_.erase(*address);
  }
}

std::size_t RelayHub::pairs_of(const std::string& address) const {
  auto n = pairs_by_peer_.find(address);
  return n == pairs_by_peer_.end() ? 0 : n->second;
}

// The first of the two to go takes the pair out of the counts; the other side follows.
void RelayHub::unpair(Conn& c) {
  if (!c.paired) return;
  count_pair(*c.pair, -1);
  if (auto other = conns_.find(c.partner); other != conns_.end()) other->second.paired = false;
  pairs_.erase(c.pair);
  c.paired = false;
  --pair_count_;
}

void RelayHub::passed(Conn& c) {
  if (!c.paired) return;
  c.pair->last = Clock::now();
  pairs_.splice(pairs_.end(), pairs_, c.pair);
}

void RelayHub::shed_pair(const std::string* address) {
  for (const Pair& p : pairs_)
    if (!address || p.host_peer == *address || p.viewer_peer == *address) {
      const int host = p.host, viewer = p.viewer;
      drop(host);
      drop(viewer);
      return;
    }
}

void RelayHub::close_idle_pairs() {
  const auto now = Clock::now();
  while (!pairs_.empty() && now - pairs_.front().last >= limits_.pair_idle) {
    const int host = pairs_.front().host, viewer = pairs_.front().viewer;
    drop(host);
    drop(viewer);
  }
}

// Until the next pair falls idle; a registration alone may wait for days.
int RelayHub::wait_limit_ms() const {
  if (pairs_.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      pairs_.front().last + limits_.pair_idle - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 60'000));
}

void RelayHub::run() {
  std::vector<epoll_event> events(256);
  while (!stop_) {
    const int n =
        ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_limit_ms());
    for (int i = 0; i < n && !stop_; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        std::vector<Posted> posted;
        {
          std::lock_guard lock(mutex_);
          posted.swap(posted_);
        }
        for (Posted& p : posted) {
          handle(std::move(p));
          std::lock_guard lock(mutex_);
          --unsettled_;
        }
        continue;
      }
      on_event(fd, events[static_cast<std::size_t>(i)].events);
    }
    close_idle_pairs();
  }
}

void RelayHub::handle(Posted posted) {
  const int fd = posted.fd.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  epoll_event e{};
  e.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) return;
  Conn& c = conns_[posted.fd.release()];
  c.peer = std::move(posted.peer);
  c.early = std::move(posted.early);
  handled_.assign(1, fd);
  try {
    handler_(fd, c.peer, posted.line);
  } catch (const std::exception& e) {
    app::log::info(std::string("ID 连接结束: ") + app::failure_text(e));
  }
  for (int touched : handled_)
    if (auto t = conns_.find(touched); t != conns_.end() && t->second.stage == Stage::handling)
      drop(touched);
  handled_.clear();
}

void RelayHub::on_event(int fd, std::uint32_t events) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;  // dropped by an earlier event of this round
  Conn& c = it->second;
  switch (c.stage) {
    case Stage::waiting: watch_waiting(fd, c); break;
    case Stage::piped: on_pipe(fd, c, events); break;
    case Stage::handling: break;
  }
}

RelayHub::Parked RelayHub::park(int fd, const std::string& id) {
  Conn& c = conns_[fd];
  if (auto old = waiting_.find(id); old != waiting_.end()) {
    // The earlier registration of the id is replaced; its host sees its connection close.
    app::log::info("ID 连接结束: 注册连接已被替换");
    drop(old->second);
  }
  auto of_peer = waiting_by_peer_.find(c.peer);
  const std::size_t mine = of_peer == waiting_by_peer_.end() ? 0 : of_peer->second.size();
  if (mine >= limits_.per_address) return Parked::address_full;
  if (waiting_count_ >= limits_.registrations) {
    // Full: the address that holds the most makes room, so that many addresses flooding
    // cannot lock a host of a quiet address out; an address holding about as many waits.
    auto most = std::max_element(
        waiting_by_peer_.begin(), waiting_by_peer_.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (most == waiting_by_peer_.end() || most->second.size() <= mine + 1)
      return Parked::server_full;
    app::log::info("ID 连接结束: 等待的注册过多，让位给其他地址");
    drop(most->second.front());
  }
  auto& list = waiting_by_peer_[c.peer];
  list.push_back(fd);
  c.in_peer = std::prev(list.end());
  ++waiting_count_;
  c.stage = Stage::waiting;
  c.id = id;
  waiting_[id] = fd;
  interest(fd, EPOLLIN | EPOLLRDHUP);
  return Parked::yes;
}

int RelayHub::take(const std::string& id) {
  auto w = waiting_.find(id);
  if (w == waiting_.end()) return -1;
  const int fd = w->second;
  waiting_.erase(w);
  Conn& c = conns_[fd];
  unpark(c);
  c.stage = Stage::handling;
  interest(fd, 0);
  handled_.push_back(fd);
  return fd;
}

void RelayHub::watch_waiting(int fd, Conn& c) {
  // A waiting host sends nothing; its connection closing ends the registration at once, so it
  // does not swallow the next viewer.
  char buffer[512];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  (void)c;
  app::log::info("ID 连接结束: ID 连接已关闭");
  drop(fd);
}

void RelayHub::pipe(int a, int b) {
  Pair p{a, b, conns_[a].peer, conns_[b].peer, Clock::now()};
  // Room first: of the viewer's address, of the host's, then of all.
  if (pairs_of(p.viewer_peer) >= limits_.pairs_per_address) shed_pair(&p.viewer_peer);
  if (p.host_peer != p.viewer_peer && pairs_of(p.host_peer) >= limits_.pairs_per_address)
    shed_pair(&p.host_peer);
  if (pairs_.size() >= limits_.pairs) shed_pair(nullptr);
  count_pair(p, 1);
  pairs_.push_back(std::move(p));
  ++pair_count_;
  // What each side sent right after its request line goes to the other first.
  conns_[a].out = std::move(conns_[b].early);
  conns_[b].out = std::move(conns_[a].early);
  for (auto [fd, partner] : {std::pair{a, b}, std::pair{b, a}}) {
    Conn& c = conns_[fd];
    c.stage = Stage::piped;
    c.partner = partner;
    c.paired = true;
    c.pair = std::prev(pairs_.end());
  }
  interest_piped(a);
  interest_piped(b);
}

void RelayHub::interest_piped(int fd) {
  Conn& c = conns_[fd];
  const Conn& partner = conns_[c.partner];
  std::uint32_t events = 0;
  // Read only while what was read last has been written on: a slow side slows the other.
  if (!c.read_done && partner.out.size() == partner.out_at) events |= EPOLLIN;
  if (c.out.size() > c.out_at) events |= EPOLLOUT;
  interest(fd, events);
}

bool RelayHub::flush(int fd, Conn& c) {
  while (c.out_at < c.out.size()) {
    const auto w = platform::send_now(fd, std::string_view(c.out).substr(c.out_at));
    if (!w) return false;
    if (*w == 0) return true;  // no room: woken by EPOLLOUT
    c.out_at += *w;
    passed(c);
  }
  c.out.clear();
  c.out_at = 0;
  if (c.shut_when_sent) ::shutdown(fd, SHUT_WR);
  c.shut_when_sent = false;
  return true;
}

void RelayHub::on_pipe(int fd, Conn& c, std::uint32_t events) {
  const int other = c.partner;
  Conn& partner = conns_[other];
  auto end_pair = [&] {
    drop(other);
    drop(fd);
  };
  if (events & EPOLLERR) return end_pair();
  if ((events & (EPOLLOUT | EPOLLHUP)) && !flush(fd, c)) return end_pair();
  // A side that hung up is read out even while the partner is slow: nothing more can come
  // after what its socket holds, and a hang-up is reported until it is read.
  if ((events & (EPOLLIN | EPOLLHUP)) && !c.read_done &&
      (partner.out.empty() || (events & EPOLLHUP))) {
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n >= 0) passed(c);
    if (n > 0) {
      partner.out.append(buffer, static_cast<std::size_t>(n));
      if (!flush(other, partner)) return end_pair();
    } else if (n == 0) {
      c.read_done = true;
      partner.shut_when_sent = true;
      if (!flush(other, partner)) return end_pair();
    } else if (errno != EAGAIN && errno != EINTR) {
      return end_pair();
    }
  } else if ((events & EPOLLHUP) && c.read_done) {
    // Closed both ways: nothing more can reach it. What it sent last still goes to a slow
    // partner; it is no longer watched (a hang-up is reported until the socket closes).
    if (partner.out.empty()) return end_pair();
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    interest_piped(other);
    return;
  }
  if (c.read_done && partner.read_done && c.out.empty() && partner.out.empty()) return end_pair();
  interest_piped(fd);
  interest_piped(other);
}

}  // namespace halcyra::remote_desktop
