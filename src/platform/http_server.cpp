#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxQueuedEvents = 10000;
// The bytes of frames one stream may hold waiting for its client. A client that falls this
// far behind loses its stream (its page reconnects and starts afresh) rather than making the
// back end hold every event for it.
constexpr std::size_t kMaxQueuedEventBytes = 32u << 20;
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// After an answer, the worker waits this long for the connection's next request before it
// hands the connection back to the loop: a busy client keeps its worker and pays no
// hand-over, an idle one holds none.
constexpr int kLingerMilliseconds = 2;
// Before it sleeps in that wait, the worker looks at the socket without sleeping for a moment:
// a client that sends its next request at once (a page making calls one after another) then
// finds the worker awake and pays no wake-up on the server's side. Only for a client that came
// back within the window last time (one that did not is looked for again once it does), and
// only a few workers at a time: on a busy machine clients come back late, and a looking worker
// would only take a core from them.
constexpr auto kAwakeWindow = std::chrono::microseconds(150);
std::atomic<unsigned> g_awake_workers{0};
unsigned awake_worker_limit() {
  static const unsigned limit = std::max(1u, std::thread::hardware_concurrency() / 4);
  return limit;
}
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Answers or bodies at least this large leave much freed memory behind.
constexpr std::size_t kLargeTransfer = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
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

// A whole answer: its head, its body, then the body's pieces (none for a HEAD request).
bool write_response(int fd, const std::string& head, const HttpResponse& response, bool head_only,
                    Clock::time_point until) {
  std::vector<std::string_view> parts{head};
  if (!head_only) {
    parts.push_back(response.body);
    for (std::size_t i = 0; i < response.pieces.piece_count(); ++i)
      parts.push_back(response.pieces.piece(i));
  }
  return write_all(fd, std::move(parts), until);
}

enum class Phase { Head, Body, Chunked };

// Where a chunked body's decoding stands.
enum class ChunkStep { Size, Data, DataEnd, Trailer };

// The HTTP state of one connection.
struct HttpState {
  Phase phase = Phase::Head;
  std::size_t scanned = 0;  // head bytes already searched for the blank line
  HttpRequest request;
  std::size_t body_length = 0;
  std::size_t body_seen = 0;  // body bytes at the last look, to notice progress
  bool keep_alive = true;
  bool send_continue = false;
  bool take = false;  // the handler reads the body itself
  std::string stream_label;
  ChunkStep chunk_step = ChunkStep::Size;
  std::size_t chunk_left = 0;
  // The client sent its next request soon after the last answer (or has not been seen yet):
  // worth staying awake for (see kAwakeWindow).
  bool comes_back_quickly = true;
};

HttpState& state_of(Connection& c) {
  if (!c.state) c.state = std::make_shared<HttpState>();
  return *static_cast<HttpState*>(c.state.get());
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
  request.minor_version = version.back() - '0';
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

// Reads what the socket holds into c.in, through a buffer of the thread's own (a request of a
// few hundred bytes costs no clearing of a large one). False at the end of the stream or on an
// error.
bool read_some(Connection& c) {
  thread_local std::vector<char> scratch(kReadChunk);
  ssize_t n;
  do n = ::recv(c.fd.get(), scratch.data(), scratch.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  c.in.append(scratch.data(), static_cast<std::size_t>(n));
  return true;
}

void append_chunk(std::string& out, std::string_view data) {
  char size[20];
  auto [end, error] = std::to_chars(size, size + sizeof size, data.size(), 16);
  out.append(size, end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
}

// One open event stream: the frames waiting for it, and what the loop still has to write of
// the frames it took.
struct EventStream {
  util::UniqueFd fd;
  std::string label;
  std::mutex mutex;
  std::deque<std::string> queue;  // under mutex
  std::size_t queued_bytes = 0;   // under mutex: the bytes of the frames in queue
  bool flush_asked = false;       // under mutex
  bool closed = false;            // under mutex
  bool dropped = false;           // under mutex: fell too far behind, to be closed
  // The loop's own.
  std::string out;
  bool waiting_for_room = false;
  Clock::time_point last_write;
};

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

std::string http_response_head(const HttpResponse& response, bool keep_alive) {
  std::string head;
  head.reserve(160);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\n";
  if (!response.content_type.empty()) {
    head += "Content-Type: ";
    head += response.content_type;
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(response.body.size() + response.pieces.size());
  head += "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

struct HttpServer::Impl final : ConnectionProtocol {
  HttpHandler& handler;
  HttpServerOptions options;
  ConnectionLoop loop;
  std::atomic<bool> stopping{false};

  // The loop's own.
  std::unordered_map<EventStream*, std::shared_ptr<EventStream>> open_streams;
  // Streams with new frames, for the loop.
  std::mutex flush_mutex;
  std::vector<std::shared_ptr<EventStream>> to_flush;
  // The streams events go to.
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<EventStream>> streams;

  Impl(HttpHandler& h, RunOnWorker workers, HttpServerOptions o)
      : handler(h), options(std::move(o)), loop(*this, std::move(workers), options.limits) {}

  // ---- reading requests (the loop, or a worker holding the connection) ----

  Verdict refuse(Connection& c, HttpResponse response) {
    for (const auto& header : options.common_headers) response.headers.push_back(header);
    c.refusal = http_response_head(response, false);
    c.refusal += response.body;
    return Verdict::Refuse;
  }

  // What the connection's bytes amount to: a complete request, one to refuse, or not yet.
  Verdict advance(Connection& c) override {
    HttpState& s = state_of(c);
    if (s.phase == Phase::Head) {
      std::size_t end = c.in.find("\r\n\r\n", s.scanned);
      if (end == std::string::npos) {
        s.scanned = c.in.size() > 3 ? c.in.size() - 3 : 0;
        if (c.in.size() > kMaxHeadBytes)
          return refuse(c, json_text_response(431, "request head too large"));
        return Verdict::NeedMore;
      }
      if (end > kMaxHeadBytes) return refuse(c, json_text_response(431, "request head too large"));
      s.request = HttpRequest{};
      s.request.peer = c.peer;
      s.send_continue = false;
      s.take = false;
      bool keep_alive = true;
      if (!parse_head(std::string_view(c.in).substr(0, end + 2), s.request, keep_alive))
        return refuse(c, json_text_response(400, "malformed request"));
      c.in.erase(0, end + 4);
      s.scanned = 0;
      s.keep_alive = keep_alive;
      HttpRequest& request = s.request;
      HeadDecision decision = handler.on_head(request);
      switch (decision.kind) {
        case HeadDecision::Kind::Refuse:
          return refuse(c, std::move(decision.refusal));
        case HeadDecision::Kind::Answer:
          // A body the handler does not want is not read: the connection ends with the answer.
          if (request.has_body()) s.keep_alive = false;
          return Verdict::Complete;
        case HeadDecision::Kind::Stream:
          s.stream_label = std::move(decision.label);
          return Verdict::Detach;
        case HeadDecision::Kind::Take:
        case HeadDecision::Kind::ReadBody:
          break;
      }
      bool chunked = request.has_header("Transfer-Encoding");
      if (chunked && (!options.chunked_bodies || decision.kind == HeadDecision::Kind::Take ||
                      !iequals(request.header("Transfer-Encoding"), "chunked")))
        return refuse(c, json_text_response(411, "a request body needs a Content-Length"));
      std::size_t length = 0;
      std::string_view text = request.header("Content-Length");
      if (!text.empty()) {
        auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (error != std::errc() || ptr != text.data() + text.size())
          return refuse(c, json_text_response(400, "invalid Content-Length"));
      }
      if (decision.kind == HeadDecision::Kind::Take) {
        s.take = true;
        s.body_length = length;
        return Verdict::Complete;
      }
      if (length > options.max_body_bytes) return refuse(c, handler.body_too_large(length));
      s.body_length = length;
      s.body_seen = c.in.size();
      s.phase = chunked ? Phase::Chunked : Phase::Body;
      s.chunk_step = ChunkStep::Size;
      s.send_continue = iequals(request.header("Expect"), "100-continue") &&
                        (chunked || c.in.size() < length);
      if (!chunked && length > c.in.size()) c.in.reserve(length);
      c.message_complete = true;
      c.deadline = Clock::now() + options.body_stall;
    }
    if (c.in.size() != s.body_seen) {
      s.body_seen = c.in.size();
      c.deadline = Clock::now() + options.body_stall;
    }
    if (s.phase == Phase::Chunked) return advance_chunked(c, s);
    if (s.phase == Phase::Body && c.in.size() >= s.body_length) {
      if (c.in.size() == s.body_length) {
        s.request.body.swap(c.in);
        c.in.clear();
      } else {
        s.request.body.assign(c.in, 0, s.body_length);
        c.in.erase(0, s.body_length);
      }
      s.phase = Phase::Head;
      s.body_seen = 0;
      return Verdict::Complete;
    }
    if (s.send_continue) {
      s.send_continue = false;
      (void)::send(c.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    }
    return Verdict::NeedMore;
  }

  // Decodes what arrived of a chunked body into the request's body.
  Verdict advance_chunked(Connection& c, HttpState& s) {
    std::size_t at = 0;
    auto done = [&](Verdict verdict) {
      c.in.erase(0, at);
      s.body_seen = c.in.size();
      if (verdict == Verdict::NeedMore && s.send_continue) {
        s.send_continue = false;
        (void)::send(c.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      }
      return verdict;
    };
    while (true) {
      if (s.chunk_step == ChunkStep::Data) {
        std::size_t take = std::min(s.chunk_left, c.in.size() - at);
        s.request.body.append(c.in, at, take);
        at += take;
        s.chunk_left -= take;
        if (s.chunk_left > 0) return done(Verdict::NeedMore);
        s.chunk_step = ChunkStep::DataEnd;
        continue;
      }
      std::size_t line_end = c.in.find("\r\n", at);
      if (line_end == std::string::npos) {
        if (c.in.size() - at > 4096) return done(refuse(c, json_text_response(400, "malformed chunked body")));
        return done(Verdict::NeedMore);
      }
      std::string_view line(c.in.data() + at, line_end - at);
      at = line_end + 2;
      switch (s.chunk_step) {
        case ChunkStep::Size: {
          std::string_view digits = trim_blanks(line.substr(0, line.find(';')));
          std::size_t size = 0;
          auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
          if (digits.empty() || error != std::errc() || ptr != digits.data() + digits.size())
            return done(refuse(c, json_text_response(400, "malformed chunked body")));
          if (s.request.body.size() + size > options.max_body_bytes) {
            c.in.clear();
            at = 0;
            return done(refuse(c, handler.body_too_large(s.request.body.size() + size)));
          }
          s.chunk_left = size;
          s.chunk_step = size == 0 ? ChunkStep::Trailer : ChunkStep::Data;
          break;
        }
        case ChunkStep::DataEnd:
          if (!line.empty()) return done(refuse(c, json_text_response(400, "malformed chunked body")));
          s.chunk_step = ChunkStep::Size;
          break;
        case ChunkStep::Trailer:
          if (!line.empty()) break;  // trailer fields are not kept
          s.phase = Phase::Head;
          s.chunk_step = ChunkStep::Size;
          return done(Verdict::Complete);
        case ChunkStep::Data:
          break;
      }
    }
  }

  // A body taken by the handler: read from what followed the head, then from the socket.
  struct BodyReader final : HttpBodyReader {
    Connection& c;
    HttpState& s;
    const HttpServerOptions& options;
    std::size_t left;
    std::string why;  // the failure, once a read failed
    bool continue_sent = false;
    BodyReader(Connection& connection, HttpState& state, const HttpServerOptions& o)
        : c(connection), s(state), options(o), left(state.body_length) {}

    long read(char* into, std::size_t room) override {
      if (!why.empty()) return -1;
      if (left == 0) return 0;
      room = std::min(room, left);
      if (!c.in.empty()) {
        std::size_t n = std::min(room, c.in.size());
        std::memcpy(into, c.in.data(), n);
        c.in.erase(0, n);
        left -= n;
        return static_cast<long>(n);
      }
      if (!continue_sent && iequals(s.request.header("Expect"), "100-continue")) {
        continue_sent = true;
        if (!write(kContinue)) return fail(std::strerror(EPIPE));
      }
      while (true) {
        ssize_t n = ::recv(c.fd.get(), into, room, 0);
        if (n > 0) {
          left -= static_cast<std::size_t>(n);
          return static_cast<long>(n);
        }
        if (n == 0) return fail("end of stream");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
        pollfd wait{c.fd.get(), POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(options.body_stall.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(std::strerror(errno));
        if (ready == 0) return fail(std::strerror(ETIMEDOUT));
      }
    }
    long fail(std::string text) {
      why = std::move(text);
      return -1;
    }
    std::string failure() const override { return why; }
    std::optional<std::size_t> length() const override { return s.body_length; }
    bool write(std::string_view bytes) override {
      return write_all(c.fd.get(), bytes, {}, Clock::now() + options.write_timeout);
    }
    int fd() const override { return c.fd.get(); }
    bool complete() const { return why.empty() && left == 0; }
  };

  // Reads for up to kAwakeWindow without sleeping; true once more bytes came. False at once
  // for a client that came back late last time or when enough workers are looking already,
  // and on the end of the stream (the wait that follows sees it too).
  static bool stay_awake_for_next(Connection& c, HttpState& s) {
    if (!s.comes_back_quickly) return false;
    if (g_awake_workers.fetch_add(1, std::memory_order_relaxed) >= awake_worker_limit()) {
      g_awake_workers.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    std::size_t had = c.in.size();
    bool came = false;
    auto until = Clock::now() + kAwakeWindow;
    do {
      if (!read_some(c)) break;
      if (c.in.size() != had) {
        came = true;
        break;
      }
      util::spin_pause();
    } while (Clock::now() < until);
    g_awake_workers.fetch_sub(1, std::memory_order_relaxed);
    s.comes_back_quickly = came;
    return came;
  }

  // Serves the connection's requests while they keep coming, then hands it back.
  void serve(std::unique_ptr<Connection> c) override {
    HttpState& s = state_of(*c);
    Verdict next = Verdict::Complete;
    Clock::time_point answered{};
    while (!stopping.load(std::memory_order_relaxed)) {
      if (next == Verdict::Refuse || next == Verdict::Detach)
        return loop.give_back(std::move(c), next);
      if (next == Verdict::Close) return;
      if (next == Verdict::Complete) {
        std::size_t body_size = s.request.body.size();
        HttpResponse response;
        bool keep_alive = s.keep_alive;
        if (s.take) {
          BodyReader reader(*c, s, options);
          response = handler.take(s.request, reader);
          keep_alive = keep_alive && reader.complete();
          s.take = false;
          body_size = std::max(body_size, s.body_length);
        } else {
          response = handler.answer(s.request);
        }
        keep_alive = keep_alive && !response.close && !stopping.load(std::memory_order_relaxed);
        for (const auto& header : options.common_headers) response.headers.push_back(header);
        bool head_only = s.request.method == "HEAD";
        s.request = HttpRequest{};
        std::string head = http_response_head(response, keep_alive);
        bool written = write_response(c->fd.get(), head, response, head_only,
                                      Clock::now() + options.write_timeout);
        if (body_size >= kLargeTransfer ||
            response.body.size() + response.pieces.size() >= kLargeTransfer) {
          response = HttpResponse{};
          handler.after_large_transfer();
        }
        answered = Clock::now();
        if (!written) return;  // the connection closes with its last owner
        if (!keep_alive) {
          ::shutdown(c->fd.get(), SHUT_WR);
          return;
        }
      }
      next = advance(*c);
      if (next != Verdict::NeedMore) continue;
      if (stay_awake_for_next(*c, s)) {
        next = advance(*c);
        continue;
      }
      pollfd wait{c->fd.get(), POLLIN, 0};
      int ready;
      do ready = ::poll(&wait, 1, kLingerMilliseconds);
      while (ready < 0 && errno == EINTR);
      if (ready <= 0) return loop.give_back(std::move(c));
      if (Clock::now() - answered < kAwakeWindow) s.comes_back_quickly = true;
      if (!read_some(*c)) return;
      next = advance(*c);
      if (next == Verdict::NeedMore) return loop.give_back(std::move(c));
    }
  }

  // ---- event streams (the loop) ----

  void detach(std::unique_ptr<Connection> c) override {
    auto stream = std::make_shared<EventStream>();
    stream->label = std::move(state_of(*c).stream_label);
    stream->fd = std::move(c->fd);
    {
      // Registered before the head goes out: once a client sees the head, events reach it.
      std::lock_guard<std::mutex> lock(streams_mutex);
      streams.push_back(stream);
    }
    open_streams.emplace(stream.get(), stream);
    EventStream* key = stream.get();
    loop.watch(stream->fd.get(), EPOLLIN | EPOLLRDHUP,
               [this, key](std::uint32_t events) { on_stream_event(key, events); });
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
    loop.unwatch(owned->fd.get());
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
      ssize_t n = ::send(stream->fd.get(), stream->out.data(), stream->out.size(), MSG_NOSIGNAL);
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
      loop.rewatch(stream->fd.get(), events);
    }
  }

  void on_stream_event(EventStream* key, std::uint32_t events) {
    auto it = open_streams.find(key);
    if (it == open_streams.end()) return;
    std::shared_ptr<EventStream> stream = it->second;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      // A stream's client sends nothing more: data or the end means it is going.
      char sink[1024];
      ssize_t n = ::recv(stream->fd.get(), sink, sizeof sink, 0);
      if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return close_stream(stream.get());
    }
    if (events & EPOLLOUT) flush_stream(stream);
  }

  void take_flushes() {
    std::vector<std::shared_ptr<EventStream>> flush;
    {
      std::lock_guard<std::mutex> lock(flush_mutex);
      flush.swap(to_flush);
    }
    for (auto& stream : flush)
      if (open_streams.count(stream.get())) flush_stream(stream);
  }

  void tick() override {
    auto now = Clock::now();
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

  void publish(const std::optional<std::string>& label, const std::string& frame) {
    bool post = false;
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
          std::lock_guard<std::mutex> flush_lock(flush_mutex);
          if (to_flush.empty()) post = true;
          to_flush.push_back(stream);
        }
      }
    }
    if (post) loop.post([this] { take_flushes(); });
    for (const auto& dropped : dropped_labels)
      handler.warn("event stream" + (dropped.empty() ? std::string() : " of window " + dropped) +
                   " closed: its client fell more than " +
                   std::to_string(kMaxQueuedEventBytes >> 20) + " MB of events behind");
  }

  void close_streams() {
    while (!open_streams.empty()) close_stream(open_streams.begin()->first);
    std::lock_guard<std::mutex> lock(flush_mutex);
    to_flush.clear();
  }
};

HttpServer::HttpServer(HttpHandler& handler, RunOnWorker workers, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(workers), std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::listen(const std::string& host, int port) {
  impl_->loop.listen(host, port);
}

void HttpServer::adopt(util::UniqueFd listening) {
  impl_->loop.adopt(std::move(listening));
}

void HttpServer::start() {
  impl_->loop.start();
}

void HttpServer::close() {
  if (!running()) return;
  impl_->stopping = true;
  // Workers finish the requests they hold; what they would hand back is dropped.
  impl_->loop.close();
  impl_->close_streams();
}

void HttpServer::stop() {
  close();
  impl_->loop.stop();
}

bool HttpServer::wait_for_workers(std::chrono::milliseconds limit) {
  return impl_->loop.wait_for_workers(limit);
}

bool HttpServer::running() const {
  return impl_ && impl_->loop.running();
}

int HttpServer::port() const {
  return impl_->loop.port();
}

void HttpServer::publish(const std::optional<std::string>& label, const std::string& frame) {
  impl_->publish(label, frame);
}

}  // namespace halcyra::platform
