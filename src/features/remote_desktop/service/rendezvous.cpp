#include "features/remote_desktop/service/rendezvous.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "json/json.hpp"
#include "platform/connection_server.hpp"
#include "platform/digest.hpp"
#include "platform/listening_socket.hpp"
#include "platform/secrets.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "platform/send_all.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr std::size_t kLineLimit = 8192;
constexpr const char* kOffline = "对方不在线";
constexpr const char* kTaken = "设备 ID 已被其他主机注册";
constexpr const char* kTooMany = "这个地址注册的设备 ID 过多";
constexpr const char* kServerFull = "ID 服务器等待的注册已满";

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool says_go(const std::string& line) { return line.find("\"go\"") != std::string::npos; }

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

void send_id_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  if (platform::send_all(fd, line)) return;
  if (errno != 0) throw util::Error("发送 ID 消息失败: " + util::os_error_text(errno));
  throw util::Error("发送 ID 消息失败: failed to write whole buffer");
}

std::string read_id_line(int fd) {
  std::string line;
  while (true) {
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::Error("读取 ID 消息失败: " + util::os_error_text(errno));
    if (n == 0) throw util::Error("ID 连接已关闭");
    if (c == '\r') continue;
    if (c == '\n') break;
    line += c;
    if (line.size() > kLineLimit) throw util::Error("ID 消息过长");
  }
  if (!util::is_valid_utf8(line)) throw util::Error("ID 消息不是文本: invalid utf-8 sequence");
  return line;
}

// Text with a colon is taken as it stands, other text gets the default port; the result is a
// host, a colon and a decimal port, an IPv6 literal in brackets. A host that cannot be one (a
// bare IPv6 address keeps its colons) resolves to no address.
int connect_id_server(const std::string& address) {
  constexpr const char* kNoAddress = "连接 ID 服务器失败: could not resolve to any address";
  std::string target(util::trim_unicode(address));
  if (target.find(':') == std::string::npos) target += ":" + std::to_string(kIdServerPort);
  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!util::parse_port(port, true)) throw util::Error("连接 ID 服务器失败: invalid port value");
  if (!bracketed && host.find(':') != std::string::npos) throw util::Error(kNoAddress);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (bracketed ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) throw util::Error(kNoAddress);
    throw util::Error(std::string("连接 ID 服务器失败: ") + ::gai_strerror(rc));
  }
  if (!found) throw util::Error(kNoAddress);
  std::string last;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    last = util::os_error_text(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw util::Error("连接 ID 服务器失败: " + last);
  return fd;
}

int rd_id_relay_request(const std::string& server, const std::string& device_id) {
  int fd = connect_id_server(server);
  no_delay(fd);
  try {
    json::Json request = json::Json::object();
    request["op"] = "relay";
    request["id"] = device_id;
    send_id_line(fd, json::dump(request));
    std::string line = read_id_line(fd);
    if (says_go(line)) return fd;
    std::string text = line;
    try {
      json::Json answer = json::parse(line);
      if (const json::Json* m = answer.is_object() ? json::find_member(answer, "message") : nullptr;
          m && m->is_string())
        text = m->get<std::string>();
    } catch (const std::exception&) {
    }
    throw util::Error(text);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// ---- the owners of device ids -------------------------------------------------------------

namespace {

std::string owner_line(const std::string& id, const std::string& proof, const std::string& address,
                       std::int64_t at) {
  json::Json line = json::Json::object();
  line["id"] = id;
  line["owner"] = proof;
  line["address"] = address;
  line["at"] = at;
  return json::dump(line) + "\n";
}

std::string text_member(const json::Json& value, const char* key) {
  const json::Json* v = json::find_member(value, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

IdOwners::IdOwners(std::filesystem::path file, const RendezvousTimings& timings)
    : file_(std::move(file)), timings_(timings) {
  load();
}

void IdOwners::count(const std::string& address, int change) {
  if (address.empty()) return;  // owners an earlier version recorded without their address
  auto& n = per_address_[address];
  n += static_cast<std::size_t>(change);
  if (n == 0) per_address_.erase(address);
}

void IdOwners::load() {
  std::string text;
  try {
    text = util::read_file(file_);
  } catch (const util::Error&) {
    return;  // no file yet
  }
  const std::int64_t now = util::unix_millis();
  bool rewrite = false;
  // An earlier version kept one object of id → digest, rewritten whole: taken as owners
  // that registered now, then written in the line form.
  try {
    const json::Json whole = json::parse(text);
    if (whole.is_object() && !json::find_member(whole, "id")) {
      for (auto it = whole.begin(); it != whole.end(); ++it)
        if (it.value().is_string())
          owners_[it.key()] = Owner{it.value().get<std::string>(), {}, now, 0};
      rewrite = true;
    }
  } catch (const std::exception&) {
  }
  if (!rewrite) {
    for (std::string_view row : util::split(text, '\n')) {
      if (row.empty()) continue;
      ++file_lines_;
      try {
        const json::Json entry = json::parse(row);
        const json::Json* at = entry.is_object() ? json::find_member(entry, "at") : nullptr;
        const std::string id = entry.is_object() ? text_member(entry, "id") : std::string();
        if (id.empty() || !at || !at->is_number_integer()) continue;
        const std::int64_t when = at->get<std::int64_t>();
        owners_[id] = Owner{text_member(entry, "owner"), text_member(entry, "address"), when, when};
      } catch (const std::exception&) {
        // a line cut short by a crash; the lines after it still count
      }
    }
  }
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (now - it->second.at > timings_.owner_keep.count()) {
      it = owners_.erase(it);
      continue;
    }
    count(it->second.address, 1);
    ++it;
  }
  last_sweep_ = now;
  if (rewrite || file_lines_ > 2 * owners_.size() + 64) compact();
}

void IdOwners::append(const std::string& id, const Owner& owner) {
  try {
    app::create_private_folder(file_.parent_path());
    util::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) throw util::FileError(errno);
    util::write_all(fd.get(), owner_line(id, owner.proof, owner.address, owner.at));
    ++file_lines_;
  } catch (const std::exception& e) {
    app::log::warn(std::string("保存 ID 归属失败: ") + e.what());
  }
  if (file_lines_ > 2 * owners_.size() + 64) compact();
}

void IdOwners::compact() {
  std::string text;
  for (auto& [id, owner] : owners_) {
    text += owner_line(id, owner.proof, owner.address, owner.at);
    owner.stored_at = owner.at;
  }
  try {
    app::create_private_folder(file_.parent_path());
    util::replace_file_atomically(file_, text, true);
    file_lines_ = owners_.size();
  } catch (const std::exception& e) {
    app::log::warn(std::string("保存 ID 归属失败: ") + e.what());
  }
}

void IdOwners::forget_expired(std::int64_t now) {
  const std::int64_t keep = timings_.owner_keep.count();
  if (now - last_sweep_ < std::min<std::int64_t>(keep, 60'000)) return;
  last_sweep_ = now;
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (now - it->second.at > keep) {
      count(it->second.address, -1);
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
}

IdOwners::Verdict IdOwners::admit(const std::string& id, const std::string& proof,
                                  const std::string& address) {
  const std::int64_t now = util::unix_millis();
  forget_expired(now);
  auto found = owners_.find(id);
  if (found != owners_.end() && now - found->second.at > timings_.owner_keep.count()) {
    count(found->second.address, -1);
    owners_.erase(found);
    found = owners_.end();
  }
  if (found != owners_.end()) {
    Owner& owner = found->second;
    if (owner.proof != proof) return Verdict::taken;
    owner.at = now;
    if (owner.address != address) {
      count(owner.address, -1);
      owner.address = address;
      count(address, 1);
      owner.stored_at = now;
      append(id, owner);
    } else if (now - owner.stored_at >= timings_.owner_refresh.count()) {
      owner.stored_at = now;
      append(id, owner);
    }
    return Verdict::admitted;
  }
  if (proof.empty()) return Verdict::admitted;  // a host without a secret claims nothing
  if (auto n = per_address_.find(address);
      !address.empty() && n != per_address_.end() && n->second >= timings_.ids_per_address)
    return Verdict::too_many;
  Owner& owner = owners_[id] = Owner{proof, address, now, now};
  count(address, 1);
  append(id, owner);
  return Verdict::admitted;
}

// ---- the server's connections ---------------------------------------------------------------

// How many connections of each kind the server holds at most, and how long a relayed pair
// may carry nothing.
struct HubLimits {
  std::size_t queued = 0;              // request lines read, not yet handled
  std::size_t registrations = 0;       // waiting, in all
  std::size_t per_address = 0;         // waiting, from one address
  std::size_t pairs = 0;               // relayed, in all
  std::size_t pairs_per_address = 0;   // relayed, with the address at either end
  std::chrono::milliseconds pair_idle{0};
};

// One thread over the server's connections once their request line is in (the connection
// facility reads the lines): registrations watched until a viewer takes them or their host
// goes, relayed pairs copied both ways, on epoll, whatever their number. It outlives the
// listener: switching the server off stops new connections only. Everything but post() runs
// on that thread; the request handler is called there.
//
// Every kind of connection is capped, so the descriptors the server holds stay bounded:
// past the cap of waiting registrations the address that holds the most gives up its oldest
// (a newcomer from an address holding about as many is refused instead); past a cap of pairs the
// pair through which nothing has passed for longest is closed (of that address, else of all);
// a pair through which nothing has passed for `pair_idle` is closed.
class RelayHub {
 public:
  using Handler = std::function<void(int fd, const std::string& peer, const std::string& line)>;
  RelayHub(HubLimits limits, Handler handler);
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;

  // A connection and its request line; `early` is what followed the line (a viewer's first
  // bytes, passed on to the host). From any thread; closed at once while `queued` lines wait.
  void post(util::UniqueFd fd, std::string peer, std::string line, std::string early);
  std::size_t waiting() const { return waiting_count_; }
  std::size_t pairs() const { return pair_count_; }

  enum class Parked { yes, address_full, server_full };
  // From the handler only. Parks fd as the registration of id, or refuses it: its address
  // holds `per_address` waiting already, or the server holds all it may and no address holds
  // two or more beyond this one's. A registration waiting under the id is closed.
  Parked park(int fd, const std::string& id);
  // The registration waiting under id, no longer watched; -1 when none. Closed after the
  // handler returns unless it was piped.
  int take(const std::string& id);
  // Copies the two connections' bytes both ways until both ends have finished (or nothing
  // has passed for a while); a, the host's.
  void pipe(int a, int b);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Stage { handling, waiting, piped };
  struct Pair {
    int host = -1, viewer = -1;
    std::string host_peer, viewer_peer;
    Clock::time_point last;  // when a byte last passed, either way
  };
  struct Conn {
    Stage stage = Stage::handling;
    std::string peer;
    std::string early;  // sent after the request line, for the partner
    std::string id;     // waiting
    std::list<int>::iterator in_peer;  // waiting: its place among its address's registrations
    int partner = -1;   // piped
    bool paired = false;               // piped and its pair still counted
    std::list<Pair>::iterator pair;
    std::string out;    // bytes from the partner still to write here
    std::size_t out_at = 0;
    bool read_done = false;      // this side sent its end
    bool shut_when_sent = false; // the partner's end, passed on once out is written
  };
  struct Posted {
    util::UniqueFd fd;
    std::string peer, line, early;
  };
  void run();
  void handle(Posted posted);
  void on_event(int fd, std::uint32_t events);
  void watch_waiting(int fd, Conn& c);
  void on_pipe(int fd, Conn& c, std::uint32_t events);
  bool flush(int fd, Conn& c);
  void interest(int fd, std::uint32_t events);
  void interest_piped(int fd);
  void drop(int fd);
  void unpark(Conn& c);
  void unpair(Conn& c);
  // A byte passed through c's pair: it goes to the back of the closing order.
  void passed(Conn& c);
  void count_pair(const Pair& p, int change);
  std::size_t pairs_of(const std::string& address) const;
  // Closes the pair through which nothing has passed for longest, with address at one end
  // (any address when null).
  void shed_pair(const std::string* address);
  void close_idle_pairs();
  int wait_limit_ms() const;

  HubLimits limits_;
  Handler handler_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // the posted connections not yet taken in
  std::vector<Posted> posted_;
  std::map<int, Conn> conns_;
  std::map<std::string, int> waiting_;  // device id → connection
  std::map<std::string, std::list<int>> waiting_by_peer_;  // oldest first
  std::atomic<std::size_t> waiting_count_{0};
  std::list<Pair> pairs_;  // the one through which nothing has passed for longest first
  std::map<std::string, std::size_t> pairs_by_peer_;
  std::atomic<std::size_t> pair_count_{0};
  std::vector<int> handled_;  // connections the running handler touched
  std::thread thread_;
};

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
    if (posted_.size() >= limits_.queued) return;  // a burst past what the hub takes in: closed
    posted_.push_back({std::move(fd), std::move(peer), std::move(line), std::move(early)});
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
        for (Posted& p : posted) handle(std::move(p));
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
    app::log::info(std::string("ID 连接结束: ") + e.what());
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

// ---- the service --------------------------------------------------------------------------

Rendezvous& Rendezvous::of(app::App& app) { return app.state_or_make<Rendezvous>(app); }

Rendezvous::Rendezvous(app::App& app) : app_(app) {}

Rendezvous::~Rendezvous() {
  closing_ = true;
  workers_.stop();
  hub_.reset();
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

// Sleeps in short steps so that the end of the application is not held up.
void pause_for(std::chrono::milliseconds total, const std::atomic<bool>& closing) {
  auto until = std::chrono::steady_clock::now() + total;
  while (!closing && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50), total));
}

bool run_id_server(app::App& app) {
  // The settings are a cached copy after the first read, so looking often costs little.
  try {
    return SettingsStore::of(app).load().runIdServer;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int Rendezvous::slice() const {
  // Waits are cut short so that the end of the application is not held up.
  return static_cast<int>(std::min<std::chrono::milliseconds>(timings.settings_poll,
                                                             std::chrono::milliseconds(100))
                              .count());
}

void Rendezvous::server_loop() {
  while (!closing_) {
    if (!run_id_server(app_)) {
      pause_for(timings.settings_poll, closing_);
      continue;
    }
    platform::Listening listening = platform::listen_tcp("0.0.0.0", timings.server_port);
    if (!listening.ok()) {
      std::string text = "监听 " + std::to_string(timings.server_port) + " 失败: " +
                         util::os_error_text(listening.error);
      app_.emit("remote-desktop:error", json::Json("ID 服务器: " + text));
      pause_for(timings.bind_retry, closing_);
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
        [](std::function<void()> job) { job(); },  // hand_to_hub only queues: no worker needed
        limits);
    server.adopt(std::move(listening.fd));
    server.start();
    server_port_ = server.port();
    app::log::info("ID 服务器已监听 " + std::to_string(server_port_));
    while (!closing_ && run_id_server(app_)) pause_for(timings.settings_poll, closing_);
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
    throw util::Error(std::string("ID 消息无法解析: ") + e.what());
  }
  std::string op, id, secret;
  if (request.is_object()) {
    op = text_member(request, "op");
    id = text_member(request, "id");
    secret = text_member(request, "secret");
  }
  if (id.empty()) throw util::Error("缺少设备 ID");
  if (op == "register") {
    IdOwners::Verdict verdict;
    {
      std::lock_guard lock(mutex_);
      verdict = owners().admit(id, secret.empty() ? std::string() : secret_digest(secret), peer);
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

void Rendezvous::registration_loop() {
  auto& host = RemoteDesktopService::of(app_);
  while (!closing_) {
    std::string note;
    try {
      const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
      const std::string server(util::trim_unicode(settings.idServer));
      if (!server.empty() && host.host_online()) {
        int fd = connect_id_server(server);
        workers_.track(fd);
        try {
          no_delay(fd);
          json::Json line = json::Json::object();
          line["op"] = "register";
          line["id"] = settings.deviceId;
          line["name"] = settings.deviceName;
          line["secret"] = host_secret();
          send_id_line(fd, json::dump(line));
          bool watch_fired = false;
          while (!closing_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, slice()) > 0) break;
            RemoteDesktopSettings now;
            try {
              now = SettingsStore::of(app_).load();
            } catch (const std::exception&) {
              watch_fired = true;
              break;
            }
            if (!host.host_online() || now.idServer != settings.idServer ||
                now.deviceId != settings.deviceId) {
              watch_fired = true;
              break;
            }
          }
          if (!watch_fired && !closing_) {
            std::string answer = read_id_line(fd);
            if (says_go(answer)) {
              try {
                host.accept_desktop_handshake(fd, server, relayed_peer(answer));
              } catch (const std::exception& e) {
                app::log::info(std::string("中继会话结束: ") + e.what());
              }
            } else {
              note = answer;
            }
          }
        } catch (const std::exception& e) {
          note = e.what();
        }
        workers_.untrack(fd);
        ::close(fd);
      }
    } catch (const std::exception& e) {
      note = e.what();
    }
    if (!note.empty()) app::log::info("ID 注册: " + note);
    pause_for(timings.registration_pause, closing_);
  }
}

}  // namespace halcyra::remote_desktop
