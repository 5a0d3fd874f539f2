#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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
#include "platform/send_all.hpp"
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
// The bytes of frames all streams of the process may hold together (each stream counts the
// frames it waits for, though streams share one copy of a frame). Past it, the streams that
// hold the most are closed until the rest fit: many stalled readers cost what one may, and a
// reader that keeps up, even one a little behind on a busy machine, is never the one that
// holds the most.
constexpr std::size_t kMaxAllQueuedEventBytes = 64u << 20;
std::atomic<std::size_t> g_queued_event_bytes{0};
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// After an answer, the worker waits this long for the connection's next request before it
// hands the connection back to the loop: a busy client keeps its worker and pays no
// hand-over, an idle one holds none.
constexpr int kLingerMilliseconds = 2;
// A few workers of each server wait longer, so that a client calling every few milliseconds
// (a page searching as its user types) finds its worker waiting on the socket: one thread
// wake-up per call instead of two (the loop's, then the worker's). Bounded, so that idle
// keep-alive connections hold no more than these few sleeping threads.
constexpr int kLongLingerMilliseconds = 250;
constexpr unsigned kLongLingerSlots = 4;
// Before it sleeps in that wait, the worker looks at the socket without sleeping for a moment:
// a client that sends its next request at once (a page making calls one after another) then
// finds the worker awake and pays no wake-up on the server's side. Only for a client that came
// back within the window last time (one that did not is looked for again once it does), and
// only while a few connections are being served at all: with many at once (16 clients calling
// one after another) the looking workers take the cores their clients need, and the slowest
// calls grow threefold.
constexpr auto kAwakeWindow = std::chrono::microseconds(150);
std::atomic<unsigned> g_awake_workers{0};
// Connections held by a worker now, in every server of the process.
std::atomic<unsigned> g_served_connections{0};
unsigned awake_worker_limit() {
  static const unsigned limit = std::max(1u, std::thread::hardware_concurrency() / 4);
  return limit;
}
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Answers or bodies at least this large leave much freed memory behind.
constexpr std::size_t kLargeTransfer = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kMiB = std::size_t{1} << 20;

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
  if (!head_only && http_status_has_body(response.status)) {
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
  std::size_t body_limit = 0;  // a chunked body's largest length
  // When the body's head arrived: its deadline counts from here.
  Clock::time_point body_began;
  bool keep_alive = true;
  bool send_continue = false;
  bool take = false;  // the handler reads the body itself
  // Held while a taken body counts against the server's bound (see max_taken_bodies).
  std::shared_ptr<void> taken_mark;
  std::string stream_label;
  ChunkStep chunk_step = ChunkStep::Size;
  std::size_t chunk_left = 0;
  // The client sent its next request soon after the last answer (or has not been seen yet):
  // worth staying awake for (see kAwakeWindow).
  bool comes_back_quickly = true;
};

// How long a body of `bytes` may take to arrive, from its head.
Clock::duration body_time(const HttpServerOptions& options, std::size_t bytes) {
  // Capped at about a year: past that it makes no difference, and nothing overflows.
  double per_byte =
      static_cast<double>(options.body_time_per_mib.count()) / static_cast<double>(kMiB);
  double extra = std::min(per_byte * static_cast<double>(bytes), 3.2e10);
  return options.body_deadline + std::chrono::milliseconds(static_cast<std::int64_t>(extra));
}

HttpState& state_of(Connection& c) {
  if (!c.state) c.state = std::make_shared<HttpState>();
  return *static_cast<HttpState*>(c.state.get());
}

// A character of a header name (RFC 9110 "tchar").
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The value of the head's Content-Length headers: each may be a list, and every value must be
// the same decimal number (a number past the largest size_t reads as that). False when they
// disagree or one is not a number.
bool read_content_length(const HttpRequest& request, std::optional<std::size_t>& length) {
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "Content-Length")) continue;
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = trim_blanks(rest.substr(0, comma));
      if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
      std::size_t number = 0;
      auto [ptr, error] = std::from_chars(item.data(), item.data() + item.size(), number);
      if (error == std::errc::result_out_of_range) number = SIZE_MAX;
      else if (error != std::errc() || ptr != item.data() + item.size()) return false;
      if (length && *length != number) return false;
      length = number;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

// Parses "METHOD TARGET HTTP/1.x" and the header lines; the reason the head is refused with a
// 400, or empty.
std::string_view parse_head(std::string_view head, HttpRequest& request, bool& keep_alive) {
  constexpr std::string_view kMalformed = "malformed request";
  // A NUL, or a CR that does not end a line, is in no valid head; a recipient that let it
  // through would read the head differently from one behind it.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') return "invalid character in the request head";
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
      return "invalid character in the request head";
  }
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return kMalformed;
  std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return kMalformed;
  request.minor_version = version.back() - '0';
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  if (request.method.empty() || request.target.empty()) return kMalformed;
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
    // A line that starts with a blank continues the one before (obsolete folding): refused,
    // never read as a field of its own name.
    if (header.front() == ' ' || header.front() == '\t')
      return "obsolete line folding in the request head";
    std::size_t colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return kMalformed;
    std::string_view name = header.substr(0, colon);
    for (char c : name)
      if (!is_token_char(static_cast<unsigned char>(c))) return "invalid header field name";
    request.headers.emplace_back(std::string(name),
                                 std::string(trim_blanks(header.substr(colon + 1))));
  }
  if (!read_content_length(request, request.content_length))
    return "conflicting or invalid Content-Length";
  // Which of the two frames the body is a matter of who reads it: refused rather than guessed.
  if (request.content_length && request.has_header("Transfer-Encoding"))
    return "Content-Length together with Transfer-Encoding";
  std::size_t hosts = 0;
  for (const auto& [name, value] : request.headers) hosts += iequals(name, "Host") ? 1 : 0;
  if (hosts > 1 || (request.minor_version == 1 && hosts == 0))
    return "an HTTP/1.1 request needs exactly one Host header";
  std::string_view connection = request.header("Connection");
  keep_alive = version == "HTTP/1.1" ? !iequals(connection, "close")
                                      : iequals(connection, "keep-alive");
  return {};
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

// Takes the bytes of a stream's frames off the process's count.
void forget_queued(std::size_t& queued_bytes) {
  g_queued_event_bytes.fetch_sub(queued_bytes, std::memory_order_relaxed);
  queued_bytes = 0;
}

// One open event stream: the frames waiting for it, and what the loop still has to write of
// the frames it took.
struct EventStream {
  util::UniqueFd fd;
  std::string label;
  std::mutex mutex;
  // Under mutex; a frame published to several streams is one text they share.
  std::deque<std::shared_ptr<const std::string>> queue;
  std::size_t queued_bytes = 0;   // under mutex: the bytes of the frames in queue
  // Under mutex: the bytes of frames taken into `out` and not yet written; they count
  // against the bounds as the queued ones do.
  std::size_t out_bytes = 0;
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

bool is_json_content_type(std::string_view content_type) {
  const std::string type =
      util::to_ascii_lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
  constexpr std::string_view kApplication = "application/";
  if (!type.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(type).substr(kApplication.size());
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

HttpResponse json_content_type_refusal() {
  HttpResponse response;
  response.status = 415;
  response.content_type = "text/plain; charset=utf-8";
  response.body = "Expected request with `Content-Type: application/json`";
  return response;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: break;
  }
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    default: return "Server Error";
  }
}

bool http_status_has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string http_response_head(const HttpResponse& response, bool keep_alive) {
  std::string head;
  head.reserve(160);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += http_reason_phrase(response.status);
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
  if (http_status_has_body(response.status)) {
    head += "Content-Length: ";
    head += std::to_string(response.body.size() + response.pieces.size());
    head += "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

struct HttpServer::Impl final : ConnectionProtocol {
  HttpHandler& handler;
  HttpServerOptions options;
  ConnectionLoop loop;
  std::atomic<bool> stopping{false};
  // Readable once the server closes: wakes the workers in a long wait.
  util::UniqueFd stop_wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<unsigned> long_lingering{0};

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

  // Bodies taken by the handler now, each on a worker.
  std::atomic<std::size_t> taken_bodies{0};

  Verdict refuse(Connection& c, HttpResponse response) {
    for (const auto& header : options.common_headers) response.headers.push_back(header);
    c.refusal = http_response_head(response, false);
    if (http_status_has_body(response.status)) c.refusal += response.body;
    return Verdict::Refuse;
  }

  // On the loop: a complete request goes to a worker only while one can take it.
  Verdict advance(Connection& c) override {
    Verdict verdict = advance_request(c);
    if (verdict != Verdict::Complete || !options.workers_full || !options.workers_full())
      return verdict;
    HttpState& s = state_of(c);
    s.take = false;
    s.taken_mark.reset();
    return refuse(c, handler.busy());
  }

  // What the connection's bytes amount to: a complete request, one to refuse, or not yet.
  Verdict advance_request(Connection& c) {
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
      std::string_view malformed =
          parse_head(std::string_view(c.in).substr(0, end + 2), s.request, keep_alive);
      if (!malformed.empty()) return refuse(c, json_text_response(400, malformed));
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
      std::size_t length = request.content_length.value_or(0);
      s.body_began = Clock::now();
      if (decision.kind == HeadDecision::Kind::Take) {
        // Each taken body holds a worker until it is in: past the bound the request is turned
        // away, so slow bodies never hold the workers that answer everything else.
        if (taken_bodies.fetch_add(1) >= options.max_taken_bodies &&
            options.max_taken_bodies > 0) {
          taken_bodies.fetch_sub(1);
          return refuse(c, handler.busy());
        }
        // Counted until the body is done with, or the connection goes unserved.
        s.taken_mark =
            std::shared_ptr<void>(this, [](Impl* impl) { impl->taken_bodies.fetch_sub(1); });
        s.take = true;
        s.body_length = length;
        return Verdict::Complete;
      }
      std::size_t limit = std::min(options.max_body_bytes,
                                   decision.max_body_bytes.value_or(options.max_body_bytes));
      if (length > limit) return refuse(c, handler.body_too_large(length));
      s.body_length = length;
      s.body_limit = limit;
      s.phase = chunked ? Phase::Chunked : Phase::Body;
      s.chunk_step = ChunkStep::Size;
      s.send_continue = iequals(request.header("Expect"), "100-continue") &&
                        (chunked || c.in.size() < length);
      // The buffer grows with what arrives, never with what the head announces.
      c.message_complete = true;
      c.deadline = s.body_began + body_time(options, length);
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
      return Verdict::Complete;
    }
    if (s.send_continue) {
      s.send_continue = false;
      (void)send_now(c.fd.get(), kContinue);
    }
    return Verdict::NeedMore;
  }

  // Decodes what arrived of a chunked body into the request's body.
  Verdict advance_chunked(Connection& c, HttpState& s) {
    std::size_t at = 0;
    auto done = [&](Verdict verdict) {
      c.in.erase(0, at);
      // The deadline grows with the body that has arrived, as it does with a declared length.
      if (verdict == Verdict::NeedMore)
        c.deadline = s.body_began + body_time(options, s.request.body.size());
      if (verdict == Verdict::NeedMore && s.send_continue) {
        s.send_continue = false;
        (void)send_now(c.fd.get(), kContinue);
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
        if (c.in.size() - at > 4096)
          return done(refuse(c, json_text_response(400, "malformed chunked body")));
        return done(Verdict::NeedMore);
      }
      std::string_view line(c.in.data() + at, line_end - at);
      at = line_end + 2;
      switch (s.chunk_step) {
        case ChunkStep::Size: {
          std::string_view digits = trim_blanks(line.substr(0, line.find(';')));
          std::size_t size = 0;
          auto [ptr, error] =
              std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
          if (error == std::errc::result_out_of_range) size = SIZE_MAX;
          else if (digits.empty() || error != std::errc() || ptr != digits.data() + digits.size())
            return done(refuse(c, json_text_response(400, "malformed chunked body")));
          // Compared without a sum that could wrap: what came so far never passes the limit.
          std::size_t held = s.request.body.size();
          if (size > s.body_limit - held) {
            c.in.clear();
            at = 0;
            std::size_t total = size > SIZE_MAX - held ? SIZE_MAX : held + size;
            s.request.body = std::string();
            return done(refuse(c, handler.body_too_large(total)));
          }
          s.chunk_left = size;
          s.chunk_step = size == 0 ? ChunkStep::Trailer : ChunkStep::Data;
          break;
        }
        case ChunkStep::DataEnd:
          if (!line.empty())
            return done(refuse(c, json_text_response(400, "malformed chunked body")));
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
    Clock::time_point deadline;  // the whole body by then
    std::string why;  // the failure, once a read failed
    bool continue_sent = false;
    BodyReader(Connection& connection, HttpState& state, const HttpServerOptions& o)
        : c(connection), s(state), options(o), left(state.body_length),
          deadline(state.body_began + body_time(o, state.body_length)) {}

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
        auto wait_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (wait_ms.count() <= 0) return fail(std::strerror(ETIMEDOUT));
        pollfd wait{c.fd.get(), POLLIN, 0};
        int ready = ::poll(&wait, 1,
                           static_cast<int>(std::min<std::int64_t>(wait_ms.count() + 1, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(std::strerror(errno));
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
    if (!s.comes_back_quickly ||
        g_served_connections.load(std::memory_order_relaxed) > awake_worker_limit())
      return false;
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

  // Waits on the socket for the connection's next request (kLingerMilliseconds, or longer in
  // one of the few long-wait slots); false when none came or the server closes.
  bool wait_for_next(int fd) {
    bool slot = long_lingering.fetch_add(1, std::memory_order_relaxed) < kLongLingerSlots;
    if (!slot) long_lingering.fetch_sub(1, std::memory_order_relaxed);
    pollfd wait[2] = {{fd, POLLIN, 0}, {stop_wake.get(), POLLIN, 0}};
    int ready;
    do ready = ::poll(wait, slot ? 2 : 1, slot ? kLongLingerMilliseconds : kLingerMilliseconds);
    while (ready < 0 && errno == EINTR);
    if (slot) long_lingering.fetch_sub(1, std::memory_order_relaxed);
    return ready > 0 && wait[0].revents != 0;
  }

  // Serves the connection's requests while they keep coming, then hands it back.
  void serve(std::unique_ptr<Connection> c) override {
    g_served_connections.fetch_add(1, std::memory_order_relaxed);
    struct Served {
      ~Served() { g_served_connections.fetch_sub(1, std::memory_order_relaxed); }
    } served;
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
          s.taken_mark.reset();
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
      next = advance_request(*c);
      if (next != Verdict::NeedMore) continue;
      if (stay_awake_for_next(*c, s)) {
        next = advance_request(*c);
        continue;
      }
      if (!wait_for_next(c->fd.get())) return loop.give_back(std::move(c));
      if (Clock::now() - answered < kAwakeWindow) s.comes_back_quickly = true;
      if (!read_some(*c)) return;
      next = advance_request(*c);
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
      forget_queued(owned->queued_bytes);
      forget_queued(owned->out_bytes);
    }
    owned->out = std::string();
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
        std::deque<std::shared_ptr<const std::string>> frames;
        {
          std::lock_guard<std::mutex> lock(stream->mutex);
          stream->flush_asked = false;
          frames.swap(stream->queue);
          stream->out_bytes += stream->queued_bytes;
          stream->queued_bytes = 0;
        }
        std::string data;
        for (auto& frame : frames) data += *frame;
        frames.clear();
        if (data.empty()) break;
        append_chunk(stream->out, data);
      }
      std::optional<std::size_t> n = send_now(stream->fd.get(), stream->out);
      if (!n) return close_stream(stream.get());
      if (*n == 0) break;
      stream->out.erase(0, *n);
      stream->last_write = Clock::now();
      {
        std::lock_guard<std::mutex> lock(stream->mutex);
        std::size_t written = std::min(stream->out_bytes, *n);
        if (stream->out.empty()) written = stream->out_bytes;
        stream->out_bytes -= written;
        g_queued_event_bytes.fetch_sub(written, std::memory_order_relaxed);
      }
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

  // The loop closes a dropped stream on its next turn; what it held goes now. Under the
  // stream's mutex.
  static void drop_stream(EventStream& stream) {
    stream.dropped = true;
    stream.queue.clear();
    forget_queued(stream.queued_bytes);
    forget_queued(stream.out_bytes);
  }

  // While all streams of the process together hold more than their bound, this server's
  // stream that holds the most is dropped.
  void shed_largest_streams(std::vector<std::pair<std::string, std::size_t>>& dropped_streams) {
    std::lock_guard<std::mutex> lock(streams_mutex);
    while (g_queued_event_bytes.load(std::memory_order_relaxed) > kMaxAllQueuedEventBytes) {
      EventStream* largest = nullptr;
      std::size_t most = 0;
      for (auto& stream : streams) {
        std::lock_guard<std::mutex> stream_lock(stream->mutex);
        if (stream->closed || stream->dropped) continue;
        std::size_t holds = stream->queued_bytes + stream->out_bytes;
        if (holds > most) {
          most = holds;
          largest = stream.get();
        }
      }
      if (!largest) return;
      std::lock_guard<std::mutex> stream_lock(largest->mutex);
      drop_stream(*largest);
      dropped_streams.emplace_back(largest->label, most);
    }
  }

  void publish(const std::optional<std::string>& label, const std::string& text) {
    auto frame = std::make_shared<const std::string>(text);
    bool post = false;
    std::vector<std::pair<std::string, std::size_t>> dropped_streams;
    {
      std::lock_guard<std::mutex> lock(streams_mutex);
      for (auto& stream : streams) {
        if (label && *label != stream->label) continue;
        std::lock_guard<std::mutex> stream_lock(stream->mutex);
        if (stream->closed || stream->dropped) continue;
        if (stream->queue.size() >= kMaxQueuedEvents) {
          std::size_t oldest = stream->queue.front()->size();
          stream->queued_bytes -= oldest;
          g_queued_event_bytes.fetch_sub(oldest, std::memory_order_relaxed);
          stream->queue.pop_front();
        }
        std::size_t would_hold = stream->queued_bytes + stream->out_bytes + frame->size();
        if (would_hold > kMaxQueuedEventBytes) {
          drop_stream(*stream);
          dropped_streams.emplace_back(stream->label, kMaxQueuedEventBytes);
        } else {
          stream->queue.push_back(frame);
          stream->queued_bytes += frame->size();
          g_queued_event_bytes.fetch_add(frame->size(), std::memory_order_relaxed);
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
    shed_largest_streams(dropped_streams);
    for (const auto& [dropped, bound] : dropped_streams)
      handler.warn("event stream" + (dropped.empty() ? std::string() : " of window " + dropped) +
                   " closed: its client fell more than " +
                   (bound >= kMiB ? std::to_string(bound / kMiB) + " MB"
                                  : std::to_string(bound >> 10) + " KB") +
                   " of events behind");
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
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop_wake.get(), &one, sizeof one);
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
