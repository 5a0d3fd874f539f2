#include "program/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "app/log.hpp"
#include "app/runtime.hpp"
#include "json/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::ipc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxQueuedEvents = 10000;
// The bytes of frames one stream may hold waiting for its client. A client that falls this
// far behind loses its stream (its page reconnects and starts afresh) rather than making the
// back end hold every event for it.
constexpr std::size_t kMaxQueuedEventBytes = 32u << 20;
// A request's head must be complete this long after the connection began waiting for it
// (accepted, or its previous answer written): slow or idle connections go, never a worker.
constexpr auto kHeadTimeout = std::chrono::seconds(5);
// A body that stops arriving for this long ends its connection.
constexpr auto kBodyStallTimeout = std::chrono::seconds(10);
// An answer the peer does not take within this long ends its connection.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// A refused connection is drained (what it sends is thrown away) this long before it closes,
// so the refusal reaches the peer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// After an answer, the worker waits this long for the connection's next request before it
// hands the connection back to the listening thread: a busy client keeps its worker and pays
// no hand-over, an idle one holds none.
constexpr int kLingerMilliseconds = 2;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Answers or bodies at least this large leave much freed memory behind.
constexpr std::size_t kLargeTransfer = 256 * 1024;

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

std::string response_head(const HttpResponse& response, bool keep_alive) {
  std::string head;
  head.reserve(160);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\nContent-Type: ";
  head += response.content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(response.body.size() + response.pieces.size());
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Writes every byte of the parts in order, waiting for room up to the deadline. False when
// the peer is gone or too slow.
bool write_all(int fd, std::vector<std::string_view> parts, Clock::time_point until) {
  constexpr std::size_t kPartsPerCall = 64;
  std::size_t next = 0;
  while (true) {
    while (next < parts.size() && parts[next].empty()) ++next;
    if (next == parts.size()) return true;
    iovec io[kPartsPerCall];
    std::size_t count = 0;
    for (std::size_t i = next; i < parts.size() && count < kPartsPerCall; ++i)
      if (!parts[i].empty()) io[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      continue;
    }
    for (auto sent = static_cast<std::size_t>(n); sent > 0; ++next) {
      while (parts[next].empty()) ++next;
      std::size_t taken = std::min(sent, parts[next].size());
      parts[next].remove_prefix(taken);
      sent -= taken;
      if (!parts[next].empty()) break;
    }
  }
}

bool write_all(int fd, std::string_view first, std::string_view second, Clock::time_point until) {
  return write_all(fd, std::vector<std::string_view>{first, second}, until);
}

// A whole answer: its head, its body, then the body's pieces.
bool write_response(int fd, const std::string& head, const HttpResponse& response,
                    Clock::time_point until) {
  std::vector<std::string_view> parts{head, response.body};
  for (std::size_t i = 0; i < response.pieces.piece_count(); ++i)
    parts.push_back(response.pieces.piece(i));
  return write_all(fd, std::move(parts), until);
}

// What a connection's bytes so far amount to.
enum class Next { NeedMore, Answer, Stream, Refused };
enum class Phase { Head, Body, Draining };

// What the listening thread watches: a connection waiting for (part of) a request, or an open
// event stream.
struct Watched {
  enum class Kind { Connection, Stream } kind;
  explicit Watched(Kind k) : kind(k) {}
};

struct Connection : Watched {
  explicit Connection(int socket) : Watched(Kind::Connection), fd(socket) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::string in;  // bytes read and not yet taken by a request
  std::size_t scanned = 0;  // head bytes already searched for the blank line
  Phase phase = Phase::Head;
  HttpRequest request;
  std::size_t body_length = 0;
  bool keep_alive = true;
  bool send_continue = false;
  HttpResponse refusal;
  Next handed_back = Next::NeedMore;  // why a worker gave the connection back
  // The window whose events the stream the request opens carries.
  std::string stream_label;
  Clock::time_point deadline;
};

// One open /events stream: the frames waiting for it, and what the listening thread still has
// to write of the frames it took.
struct EventStream : Watched {
  EventStream() : Watched(Kind::Stream) {}
  ~EventStream() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string label;
  std::mutex mutex;
  std::deque<std::string> queue;  // under mutex
  std::size_t queued_bytes = 0;   // under mutex: the bytes of the frames in queue
  bool flush_asked = false;       // under mutex
  bool closed = false;            // under mutex
  bool dropped = false;           // under mutex: fell too far behind, to be closed
  // The listening thread's own.
  std::string out;
  bool waiting_for_room = false;
  Clock::time_point last_write;
};

void append_chunk(std::string& out, std::string_view data) {
  char size[20];
  auto [end, error] = std::to_chars(size, size + sizeof size, data.size(), 16);
  out.append(size, end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
}

// Parses "METHOD TARGET HTTP/1.x" and the header lines; false when the head is malformed.
bool parse_head(std::string_view head, HttpRequest& request, bool& keep_alive) {
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  if (request.method.empty() || request.target.empty()) return false;
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  request.path = util::percent_decode(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (header.empty()) continue;
    std::size_t colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(header.substr(0, colon)),
                                 std::string(trim_blanks(header.substr(colon + 1))));
  }
  std::string_view connection = request.header("Connection");
  keep_alive = version == "HTTP/1.1" ? !iequals(connection, "close")
                                      : iequals(connection, "keep-alive");
  return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::starts_with_ascii_case_insensitive(a, b);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HttpResponse json_text_response(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  json::write_string(response.body, text);
  return response;
}

// The listening thread's loop and the workers' serving, over the state they share.
struct HttpServer::Impl {
  HttpHandler& handler;
  std::size_t max_body_bytes;
  int port = 0;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::size_t max_connections = 1000;
  app::ThreadPool workers{"bridge", 256};

  // The listening thread's own.
  std::unordered_map<Watched*, std::shared_ptr<Connection>> connections;
  std::unordered_map<Watched*, std::shared_ptr<EventStream>> open_streams;

  // Hand-overs to the listening thread.
  std::mutex inbox_mutex;
  std::vector<std::shared_ptr<Connection>> returned;  // from workers
  std::vector<std::shared_ptr<EventStream>> to_flush;  // streams with new frames
  bool loop_ended = false;

  // The streams events go to.
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<EventStream>> streams;

  Impl(HttpHandler& h, std::size_t max_body) : handler(h), max_body_bytes(max_body) {}

  ~Impl() {
    for (int fd : {listen_fd, epoll_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // ---- reading requests (either thread: whoever holds the connection) ----

  Next refuse(Connection& c, HttpResponse response) {
    c.refusal = std::move(response);
    c.keep_alive = false;
    return Next::Refused;
  }

  // Takes what the bytes read so far allow: a complete request, or a decision on its head.
  Next advance(Connection& c) {
    if (c.phase == Phase::Head) {
      // Blank lines between requests are allowed before a request line.
      std::size_t skip = 0;
      while (skip + 1 < c.in.size() && c.in[skip] == '\r' && c.in[skip + 1] == '\n') skip += 2;
      if (skip) {
        c.in.erase(0, skip);
        c.scanned = 0;
      }
      std::size_t end = c.in.find("\r\n\r\n", c.scanned);
      if (end == std::string::npos) {
        c.scanned = c.in.size() > 3 ? c.in.size() - 3 : 0;
        if (c.in.size() > kMaxHeadBytes)
          return refuse(c, json_text_response(431, "request head too large"));
        return Next::NeedMore;
      }
      if (end > kMaxHeadBytes) return refuse(c, json_text_response(431, "request head too large"));
      c.request = HttpRequest{};
      c.send_continue = false;
      bool keep_alive = true;
      if (!parse_head(std::string_view(c.in).substr(0, end + 2), c.request, keep_alive))
        return refuse(c, json_text_response(400, "malformed request"));
      c.in.erase(0, end + 4);
      c.scanned = 0;
      c.keep_alive = keep_alive;
      HttpRequest& request = c.request;
      HeadDecision decision = handler.on_head(request);
      switch (decision.kind) {
        case HeadDecision::Kind::Refuse:
          return refuse(c, std::move(decision.refusal));
        case HeadDecision::Kind::Answer:
          return Next::Answer;
        case HeadDecision::Kind::Stream:
          c.stream_label = std::move(decision.label);
          return Next::Stream;
        case HeadDecision::Kind::ReadBody:
          break;
      }
      if (request.has_header("Transfer-Encoding"))
        return refuse(c, json_text_response(411, "a request body needs a Content-Length"));
      std::size_t length = 0;
      std::string_view text = request.header("Content-Length");
      if (!text.empty()) {
        auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (error != std::errc() || ptr != text.data() + text.size())
          return refuse(c, json_text_response(400, "invalid Content-Length"));
      }
      if (length > max_body_bytes) return refuse(c, handler.body_too_large(length));
      c.body_length = length;
      c.phase = Phase::Body;
      c.send_continue = iequals(request.header("Expect"), "100-continue") && c.in.size() < length;
      c.deadline = Clock::now() + kBodyStallTimeout;
    }
    if (c.phase == Phase::Body && c.in.size() >= c.body_length) {
      if (c.in.size() == c.body_length) {
        c.request.body.swap(c.in);
        c.in.clear();
      } else {
        c.request.body.assign(c.in, 0, c.body_length);
        c.in.erase(0, c.body_length);
      }
      c.phase = Phase::Head;
      return Next::Answer;
    }
    return Next::NeedMore;
  }

  // Reads what the socket holds. False at the end of the stream or on an error.
  static bool read_some(Connection& c) {
    std::size_t room = kReadChunk;
    if (c.phase == Phase::Body && c.body_length > c.in.size())
      room = std::max(room, std::min<std::size_t>(c.body_length - c.in.size(), 16 * 1024 * 1024));
    std::size_t old = c.in.size();
    c.in.resize(old + room);
    ssize_t n;
    do n = ::recv(c.fd, c.in.data() + old, room, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      c.in.resize(old);
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    c.in.resize(old + static_cast<std::size_t>(n));
    return true;
  }

  // Serves the connection's requests while they keep coming, then hands it back.
  void serve(std::shared_ptr<Connection> c, Next next) {
    while (!stopping.load(std::memory_order_relaxed)) {
      if (next == Next::Stream || next == Next::Refused) return give_back(std::move(c), next);
      if (next == Next::Answer) {
        std::size_t body_size = c->request.body.size();
        HttpResponse response = handler.answer(c->request);
        c->request = HttpRequest{};
        std::string head = response_head(response, c->keep_alive);
        bool written = write_response(c->fd, head, response, Clock::now() + kWriteTimeout);
        if (body_size >= kLargeTransfer ||
            response.body.size() + response.pieces.size() >= kLargeTransfer) {
          response = HttpResponse{};
          handler.after_large_transfer();
        }
        if (!written || !c->keep_alive) return;  // the connection closes with its last owner
        c->deadline = Clock::now() + kHeadTimeout;
      }
      next = advance(*c);
      if (next != Next::NeedMore) continue;
      if (c->send_continue) {
        c->send_continue = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!write_all(c->fd, kContinue, {}, Clock::now() + kWriteTimeout)) return;
      }
      pollfd wait{c->fd, POLLIN, 0};
      int ready;
      do ready = ::poll(&wait, 1, kLingerMilliseconds);
      while (ready < 0 && errno == EINTR);
      if (ready <= 0) return give_back(std::move(c), Next::NeedMore);
      if (!read_some(*c)) return;
      next = advance(*c);
      if (next == Next::NeedMore) return give_back(std::move(c), Next::NeedMore);
    }
  }

  void give_back(std::shared_ptr<Connection> c, Next next) {
    c->handed_back = next;
    std::lock_guard<std::mutex> lock(inbox_mutex);
    if (loop_ended) return;
    returned.push_back(std::move(c));
    wake();
  }

  // ---- the listening thread ----

  void watch(Watched* item, int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = item;
    ::epoll_ctl(epoll_fd, op, fd, &event);
  }

  void close_connection(Connection* c) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    connections.erase(c);
  }

  // Hands a connection with a complete request (or a stream to open) to a worker, or acts on
  // a refusal right here.
  void dispatch(const std::shared_ptr<Connection>& c, Next next) {
    if (next == Next::NeedMore) {
      if (c->send_continue) {
        c->send_continue = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(c->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      }
      return;
    }
    if (next == Next::Refused) return start_draining(c);
    if (next == Next::Stream) return open_stream(c);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    connections.erase(c.get());
    workers.submit([this, c, next] { serve(c, next); });
  }

  // Writes the refusal (small: the socket takes it at once), stops writing and throws away
  // whatever the peer still sends until it closes or the drain time is up.
  void start_draining(const std::shared_ptr<Connection>& c) {
    std::string head = response_head(c->refusal, false);
    head += c->refusal.body;
    (void)::send(c->fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::shutdown(c->fd, SHUT_WR);
    c->phase = Phase::Draining;
    c->in.clear();
    c->in.shrink_to_fit();
    c->deadline = Clock::now() + kDrainTime;
  }

  void on_connection_readable(const std::shared_ptr<Connection>& c) {
    if (c->phase == Phase::Draining) {
      char sink[16384];
      ssize_t n;
      do n = ::recv(c->fd, sink, sizeof sink, 0);
      while (n == static_cast<ssize_t>(sizeof sink));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_connection(c.get());
      return;
    }
    std::size_t before = c->in.size();
    if (!read_some(*c)) return close_connection(c.get());
    if (c->phase == Phase::Body && c->in.size() > before)
      c->deadline = Clock::now() + kBodyStallTimeout;
    dispatch(c, advance(*c));
  }

  void open_stream(const std::shared_ptr<Connection>& c) {
    auto stream = std::make_shared<EventStream>();
    stream->label = std::move(c->stream_label);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    stream->fd = std::exchange(c->fd, -1);
    connections.erase(c.get());
    {
      // Registered before the head goes out: once a client sees the head, events reach it.
      std::lock_guard<std::mutex> lock(streams_mutex);
      streams.push_back(stream);
    }
    open_streams.emplace(stream.get(), stream);
    watch(stream.get(), stream->fd, EPOLLIN | EPOLLRDHUP);
    stream->out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    flush_stream(stream);
  }

  void close_stream(EventStream* stream) {
    auto it = open_streams.find(stream);
    if (it == open_streams.end()) return;
    std::shared_ptr<EventStream> owned = it->second;
    open_streams.erase(it);
    {
      std::lock_guard<std::mutex> lock(streams_mutex);
      std::erase(streams, owned);
    }
    {
      std::lock_guard<std::mutex> lock(owned->mutex);
      owned->closed = true;
      owned->queue.clear();
      owned->queued_bytes = 0;
    }
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, owned->fd, nullptr);
  }

  // Writes what the stream holds; what the socket does not take waits for room.
  void flush_stream(const std::shared_ptr<EventStream>& stream) {
    bool dropped;
    {
      std::lock_guard<std::mutex> lock(stream->mutex);
      dropped = stream->dropped;
    }
    // A stream that fell too far behind goes at once, with what it still had to write.
    if (dropped) return close_stream(stream.get());
    while (true) {
      if (stream->out.empty()) {
        // Frames wait in the (bounded) queue while the socket has no room, and are taken
        // only once what was taken before is out.
        std::deque<std::string> frames;
        {
          std::lock_guard<std::mutex> lock(stream->mutex);
          stream->flush_asked = false;
          frames.swap(stream->queue);
          stream->queued_bytes = 0;
        }
        std::string data;
        for (auto& frame : frames) data += frame;
        if (data.empty()) break;
        append_chunk(stream->out, data);
      }
      ssize_t n = ::send(stream->fd, stream->out.data(), stream->out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return close_stream(stream.get());
      stream->out.erase(0, static_cast<std::size_t>(n));
      stream->last_write = Clock::now();
    }
    bool want_room = !stream->out.empty();
    if (want_room != stream->waiting_for_room) {
      stream->waiting_for_room = want_room;
      std::uint32_t events = EPOLLIN | EPOLLRDHUP;
      if (want_room) events |= EPOLLOUT;
      watch(stream.get(), stream->fd, events, EPOLL_CTL_MOD);
    }
  }

  void on_stream_event(const std::shared_ptr<EventStream>& stream, std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      // A stream's client sends nothing more: data or the end means it is going.
      char sink[1024];
      ssize_t n = ::recv(stream->fd, sink, sizeof sink, 0);
      if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return close_stream(stream.get());
    }
    if (events & EPOLLOUT) flush_stream(stream);
  }

  void accept_all() {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && evict_oldest_waiting()) continue;
        return;
      }
      if (connections.size() + open_streams.size() >= max_connections) evict_oldest_waiting();
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto c = std::make_shared<Connection>(fd);
      c->deadline = Clock::now() + kHeadTimeout;
      connections.emplace(c.get(), c);
      watch(c.get(), fd, EPOLLIN | EPOLLRDHUP);
    }
  }

  // A flood of connections that send nothing useful must not lock out real requests: the one
  // that has waited longest for its request goes to make room.
  bool evict_oldest_waiting() {
    Connection* oldest = nullptr;
    for (auto& [key, c] : connections)
      if (!oldest || c->deadline < oldest->deadline) oldest = c.get();
    if (!oldest) return false;
    close_connection(oldest);
    return true;
  }

  void take_inbox() {
    std::uint64_t count;
    (void)!::read(wake_fd, &count, sizeof count);
    std::vector<std::shared_ptr<Connection>> back;
    std::vector<std::shared_ptr<EventStream>> flush;
    {
      std::lock_guard<std::mutex> lock(inbox_mutex);
      back.swap(returned);
      flush.swap(to_flush);
    }
    for (auto& c : back) {
      connections.emplace(c.get(), c);
      watch(c.get(), c->fd, EPOLLIN | EPOLLRDHUP);
      Next next = std::exchange(c->handed_back, Next::NeedMore);
      dispatch(c, next == Next::NeedMore ? advance(*c) : next);
    }
    for (auto& stream : flush)
      if (open_streams.count(stream.get())) flush_stream(stream);
  }

  void check_timers() {
    auto now = Clock::now();
    std::vector<Connection*> expired;
    for (auto& [key, c] : connections)
      if (c->deadline <= now) expired.push_back(c.get());
    for (Connection* c : expired) close_connection(c);
    std::vector<std::shared_ptr<EventStream>> quiet;
    for (auto& [key, stream] : open_streams)
      if (stream->out.empty() && now - stream->last_write >= kKeepAliveComment)
        quiet.push_back(stream);
    for (auto& stream : quiet) {
      // A comment line keeps the connection alive and notices a gone client.
      append_chunk(stream->out, ": keep-alive\n\n");
      flush_stream(stream);
    }
  }

  void run() {
    static int wake_tag;
    watch(nullptr, listen_fd, EPOLLIN);
    watch(reinterpret_cast<Watched*>(&wake_tag), wake_fd, EPOLLIN);
    epoll_event events[256];
    auto next_check = Clock::now();
    while (!stopping.load()) {
      int n = ::epoll_wait(epoll_fd, events, 256, 250);
      for (int i = 0; i < n; ++i) {
        void* item = events[i].data.ptr;
        if (item == nullptr) {
          accept_all();
        } else if (item == &wake_tag) {
          take_inbox();
        } else if (static_cast<Watched*>(item)->kind == Watched::Kind::Connection) {
          auto it = connections.find(static_cast<Watched*>(item));
          if (it != connections.end()) on_connection_readable(std::shared_ptr<Connection>(it->second));
        } else {
          auto it = open_streams.find(static_cast<Watched*>(item));
          if (it != open_streams.end())
            on_stream_event(std::shared_ptr<EventStream>(it->second), events[i].events);
        }
      }
      if (Clock::now() >= next_check) {
        check_timers();
        next_check = Clock::now() + std::chrono::milliseconds(250);
      }
    }
    {
      std::lock_guard<std::mutex> lock(inbox_mutex);
      loop_ended = true;
      returned.clear();
      to_flush.clear();
    }
    while (!open_streams.empty()) close_stream(open_streams.begin()->second.get());
    connections.clear();
  }

  void publish(const std::optional<std::string>& label, const std::string& frame) {
    bool wake_loop = false;
    std::vector<std::string> dropped_labels;
    {
      std::lock_guard<std::mutex> lock(streams_mutex);
      for (auto& stream : streams) {
        if (label && *label != stream->label) continue;
        std::lock_guard<std::mutex> stream_lock(stream->mutex);
        if (stream->closed || stream->dropped) continue;
        if (stream->queue.size() >= kMaxQueuedEvents) {
          stream->queued_bytes -= stream->queue.front().size();
          stream->queue.pop_front();
        }
        if (stream->queued_bytes + frame.size() > kMaxQueuedEventBytes) {
          // The loop closes it on its next turn; what it held goes now.
          stream->dropped = true;
          stream->queue.clear();
          stream->queued_bytes = 0;
          dropped_labels.push_back(stream->label);
        } else {
          stream->queue.push_back(frame);
          stream->queued_bytes += frame.size();
        }
        if (!stream->flush_asked) {
          stream->flush_asked = true;
          std::lock_guard<std::mutex> inbox_lock(inbox_mutex);
          to_flush.push_back(stream);
          wake_loop = true;
        }
      }
    }
    if (wake_loop) wake();
    for (const auto& dropped : dropped_labels)
      app::log::warn("event stream" + (dropped.empty() ? std::string() : " of window " + dropped) +
                     " closed: its client fell more than " +
                     std::to_string(kMaxQueuedEventBytes >> 20) + " MB of events behind");
  }
};

HttpServer::HttpServer(HttpHandler& handler, std::size_t max_body_bytes)
    : impl_(std::make_unique<Impl>(handler, max_body_bytes)) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::listen(const std::string& host_name, int port) {
  Impl& impl = *impl_;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("cannot listen on " + host_name + ":" + std::to_string(port) + ": " +
                             why);
  };
  // Each connection and event stream takes a descriptor: allow as many as the system lets us.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur > 256)
    impl.max_connections = std::min<std::size_t>(files.rlim_cur - 128, 60000);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string host = host_name == "localhost" ? "127.0.0.1" : host_name;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) fail("not an IPv4 address");
  impl.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) fail(std::strerror(errno));
  int on = 1;
  ::setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl.listen_fd, SOMAXCONN) != 0)
    fail(std::strerror(errno));
  socklen_t length = sizeof address;
  ::getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  impl.port = ntohs(address.sin_port);
  impl.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.epoll_fd < 0 || impl.wake_fd < 0) fail(std::strerror(errno));
}

void HttpServer::start() {
  Impl& impl = *impl_;
  impl.thread = std::thread([&impl] { impl.run(); });
}

void HttpServer::stop() {
  if (!running()) return;
  impl_->stopping = true;
  impl_->wake();
  impl_->thread.join();
  // Workers finish the requests they hold; what they would hand back is dropped.
  impl_->workers.shutdown();
}

bool HttpServer::running() const {
  return impl_ && impl_->thread.joinable();
}

int HttpServer::port() const {
  return impl_->port;
}

void HttpServer::publish(const std::optional<std::string>& label, const std::string& frame) {
  impl_->publish(label, frame);
}

}  // namespace halcyra::ipc
