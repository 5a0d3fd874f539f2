#include "program/bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/app.hpp"
#include "app/runtime.hpp"
#include "config/app_context.hpp"
#include "ipc/invoke.hpp"
#include "program/page_api.hpp"
#include "json/record.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::ipc {
// "bridge.json" in the data folder: where scripts find the running bridge.
struct BridgeFile {
  std::string url;
  std::string token;
  std::int64_t pid = 0;
};
}  // namespace halcyra::ipc

HALCYRA_RECORD(halcyra::ipc::BridgeFile, "BridgeFile", field("url", &T::url),
               field("token", &T::token), field("pid", &T::pid));

namespace halcyra::ipc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxQueuedEvents = 10000;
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
constexpr std::string_view kSessionCookie = "ferrowind_session";
constexpr std::string_view kLaunchPath = "/__ferrowind/launch";

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::starts_with_ascii_case_insensitive(a, b);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (iequals(key, name)) return value;
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (iequals(key, name)) return true;
    return false;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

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
  head += std::to_string(response.body.size());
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

HttpResponse unauthorized() {
  HttpResponse response;
  response.status = 401;
  response.content_type = "application/json";
  response.body = "\"unauthorized\"";
  return response;
}

HttpResponse json_text_response(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  json::write_string(response.body, text);
  return response;
}

// Writes every byte of the parts, waiting for room up to the deadline. False when the peer
// is gone or too slow.
bool write_all(int fd, std::string_view first, std::string_view second, Clock::time_point until) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = first.empty() ? parts + 1 : parts;
    message.msg_iovlen = first.empty() ? 1 : 2;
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
    std::size_t sent = static_cast<std::size_t>(n);
    std::size_t from_first = std::min(sent, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(sent - from_first);
  }
  return true;
}

// What a connection's bytes so far amount to.
enum class Next { NeedMore, Invoke, Asset, Stream, Refused };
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
  bool flush_asked = false;       // under mutex
  bool closed = false;            // under mutex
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

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
  std::string out;
  util::hex_encode_bytes(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes), out);
  return out;
}

std::string body_too_large_text(std::size_t length, std::size_t limit) {
  return "request body too large: " + std::to_string(length) + " bytes, the bridge takes at most " +
         std::to_string(limit) + " bytes";
}

// One thread (the listening thread) accepts connections, reads request heads and bodies,
// refuses what it must before a body is read, and writes event streams; complete requests go
// to a pool of workers, which answer them and keep a busy connection for its next request.
struct Bridge::Impl {
  app::App& app;
  Invoker& invoker;
  BridgeOptions options;
  int port = 0;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  int subscription = 0;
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

  // The one-time launch code and the browser session it opened (random, never the token).
  mutable std::mutex session_mutex;
  std::string launch_code;  // empty once used
  std::string session;      // empty until the launch address is opened

  // The streams events go to.
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<EventStream>> streams;

  Impl(app::App& a, Invoker& i, BridgeOptions o) : app(a), invoker(i), options(std::move(o)) {}

  ~Impl() {
    for (int fd : {listen_fd, epoll_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }

  std::string origin() const { return "http://" + options.host + ":" + std::to_string(port); }

  // A call is authorised by the bearer token (scripts), or by the session cookie when it comes
  // from a page of the bridge's own origin: a page of another origin on the same host gets the
  // cookie sent along (SameSite ignores the port) but never counts.
  bool authorized(const HttpRequest& request) const {
    std::string_view header = request.header("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (header.substr(0, prefix.size()) == prefix)
      return constant_time_equal(header.substr(prefix.size()), options.token);
    if (!header.empty() || !from_own_page(request)) return false;
    std::string_view cookie = session_cookie(request);
    if (cookie.empty()) return false;
    std::lock_guard<std::mutex> lock(session_mutex);
    return !session.empty() && constant_time_equal(cookie, session);
  }

  bool from_own_page(const HttpRequest& request) const {
    std::string_view site = request.header("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin") return false;
    // Browsers send Origin on every POST; a same-origin GET may go without it.
    std::string_view page_origin = request.header("Origin");
    if (page_origin.empty()) return request.method == "GET";
    return page_origin == origin();
  }

  static std::string_view session_cookie(const HttpRequest& request) {
    for (const auto& [key, value] : request.headers) {
      if (!iequals(key, "Cookie")) continue;
      std::string_view rest = value;
      while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view pair = trim_blanks(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == kSessionCookie)
          return pair.substr(equals + 1);
      }
    }
    return {};
  }

  std::string window_label(const HttpRequest& request) const {
    std::string label(request.header("x-window-label"));
    if (label.empty()) {
      for (auto& [name, value] : util::parse_query_pairs(request.query))
        if (name == "label") {
          label = value;
          break;
        }
    }
    return label.empty() ? "main" : label;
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
      bool has_body = request.has_header("Transfer-Encoding") ||
                      (request.has_header("Content-Length") && request.header("Content-Length") != "0");
      if (request.method == "POST" && request.path.rfind("/invoke/", 0) == 0) {
        // The token is checked on the head: a caller without it never gets its body read.
        if (!authorized(request)) return refuse(c, unauthorized());
        if (request.has_header("Transfer-Encoding"))
          return refuse(c, json_text_response(411, "a request body needs a Content-Length"));
        std::size_t length = 0;
        std::string_view text = request.header("Content-Length");
        if (!text.empty()) {
          auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), length);
          if (error != std::errc() || ptr != text.data() + text.size())
            return refuse(c, json_text_response(400, "invalid Content-Length"));
        }
        if (length > options.max_body_bytes)
          return refuse(c, json_text_response(413, body_too_large_text(length, options.max_body_bytes)));
        c.body_length = length;
        c.phase = Phase::Body;
        c.send_continue = iequals(request.header("Expect"), "100-continue") && c.in.size() < length;
        c.deadline = Clock::now() + kBodyStallTimeout;
      } else if (request.method == "GET" && !has_body) {
        if (request.path != "/events") return Next::Asset;
        if (!authorized(request)) return refuse(c, unauthorized());
        return Next::Stream;
      } else {
        HttpResponse response;
        response.status = 404;
        response.content_type = "text/plain";
        response.body = "Not Found";
        return refuse(c, std::move(response));
      }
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
      return Next::Invoke;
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

  // ---- answering (workers) ----

  HttpResponse answer_invoke(HttpRequest& http) {
    Request request;
    request.command = http.path.substr(std::string_view("/invoke/").size());
    request.window_label = window_label(http);
    std::string_view page_origin = http.header("Origin");
    request.remote_page = !page_origin.empty() && page_origin != origin();
    // Every content type but raw bytes is the JSON arguments, as the front end sends them.
    if (http.header("Content-Type").substr(0, 24) == "application/octet-stream") {
      request.payload = Payload::from_bytes(std::move(http.body));
    } else if (http.body.empty()) {
      request.payload = Payload::from_json(json::Json::object());
    } else {
      try {
        json::ParseOptions parse_options;
        parse_options.keep_duplicates = true;
        request.payload = Payload::from_json(json::parse(http.body, parse_options));
      } catch (const json::ParseError& e) {
        return json_text_response(400, e.what());
      }
    }
    Reply reply = invoker.invoke_and_wait(std::move(request));
    HttpResponse response;
    response.status = reply.ok ? 200 : 400;
    response.content_type = "application/json";
    response.body = std::move(reply.body);
    return response;
  }

  // A file of the embedded front end, found by the application protocol's lookup order and
  // served with the headers every page response carries. Pages load these by address, so no
  // token is asked for; the files are the program's own public content.
  HttpResponse answer_asset(const HttpRequest& http) {
    if (http.path == kLaunchPath) return answer_launch(http);
    if (http.path == kPageApiPath) {
      HttpResponse response;
      response.content_type = "text/javascript";
      response.headers.emplace_back("Cache-Control", "no-cache");
      response.body = page_api_script();
      return response;
    }
    const config::AssetProvider& provider =
        options.assets ? *options.assets : config::app_context().assets();
    HttpResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", origin());
    for (const auto& [name, value] : config::app_config().security.headers)
      response.headers.emplace_back(name, value);
    auto asset = config::serve_asset(provider, http.target);
    if (!asset) {
      response.status = 404;
      response.content_type = "text/plain";
      response.body = "Not Found";
      return response;
    }
    response.content_type = std::string(asset->content_type);
    response.body = response.content_type.rfind("text/html", 0) == 0 ? with_page_api(asset->body)
                                                                       : std::move(asset->body);
    return response;
  }

  // The launch address: its code works once, opens the browser session and sends the browser
  // on to the front end, so that the code stays in no address the page can see.
  HttpResponse answer_launch(const HttpRequest& http) {
    std::string code;
    for (auto& [name, value] : util::parse_query_pairs(http.query))
      if (name == "code") code = value;
    HttpResponse response;
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    std::string opened;
    {
      std::lock_guard<std::mutex> lock(session_mutex);
      if (!code.empty() && !launch_code.empty() && constant_time_equal(code, launch_code)) {
        launch_code.clear();
        session = random_token();
        opened = session;
      }
    }
    if (opened.empty()) {
      response.status = 403;
      response.content_type = "text/plain";
      response.body = "This launch address was used already or is not valid.";
      return response;
    }
    response.status = 303;
    response.content_type = "text/plain";
    response.headers.emplace_back("Location", "/");
    response.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + opened +
                                                    "; Path=/; HttpOnly; SameSite=Strict");
    return response;
  }

  // Serves the connection's requests while they keep coming, then hands it back.
  void serve(std::shared_ptr<Connection> c, Next next) {
    while (!stopping.load(std::memory_order_relaxed)) {
      if (next == Next::Stream || next == Next::Refused) return give_back(std::move(c), next);
      if (next == Next::Invoke || next == Next::Asset) {
        std::size_t body_size = c->request.body.size();
        HttpResponse response =
            next == Next::Invoke ? answer_invoke(c->request) : answer_asset(c->request);
        c->request = HttpRequest{};
        std::string head = response_head(response, c->keep_alive);
        bool written = write_all(c->fd, head, response.body, Clock::now() + kWriteTimeout);
        if (body_size >= kLargeTransfer || response.body.size() >= kLargeTransfer) {
          response = HttpResponse{};
          app.runtime().release_memory_soon();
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
    stream->label = window_label(c->request);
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
    }
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, owned->fd, nullptr);
  }

  // Writes what the stream holds; what the socket does not take waits for room.
  void flush_stream(const std::shared_ptr<EventStream>& stream) {
    while (true) {
      if (stream->out.empty()) {
        // Frames wait in the (bounded) queue while the socket has no room, and are taken
        // only once what was taken before is out.
        std::deque<std::string> frames;
        {
          std::lock_guard<std::mutex> lock(stream->mutex);
          stream->flush_asked = false;
          frames.swap(stream->queue);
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

  void deliver(const app::Event& event) {
    std::string frame;
    frame.reserve(event.name.size() + event.payload.size() + 40);
    frame += "data: {\"event\":";
    json::write_string(frame, event.name);
    frame += ",\"payload\":";
    frame += event.payload;
    frame += "}\n\n";
    bool wake_loop = false;
    {
      std::lock_guard<std::mutex> lock(streams_mutex);
      for (auto& stream : streams) {
        if (event.target && *event.target != stream->label) continue;
        std::lock_guard<std::mutex> stream_lock(stream->mutex);
        if (stream->closed) continue;
        if (stream->queue.size() >= kMaxQueuedEvents) stream->queue.pop_front();
        stream->queue.push_back(frame);
        if (!stream->flush_asked) {
          stream->flush_asked = true;
          std::lock_guard<std::mutex> inbox_lock(inbox_mutex);
          to_flush.push_back(stream);
          wake_loop = true;
        }
      }
    }
    if (wake_loop) wake();
  }
};

Bridge::Bridge(app::App& app, Invoker& invoker, BridgeOptions options)
    : impl_(std::make_unique<Impl>(app, invoker, std::move(options))) {
  if (impl_->options.token.empty()) impl_->options.token = random_token();
  impl_->launch_code = random_token();
}

Bridge::~Bridge() {
  stop();
}

void Bridge::start() {
  Impl& impl = *impl_;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("cannot listen on " + impl.options.host + ":" +
                             std::to_string(impl.options.port) + ": " + why);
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
  address.sin_port = htons(static_cast<std::uint16_t>(impl.options.port));
  std::string host = impl.options.host == "localhost" ? "127.0.0.1" : impl.options.host;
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
  impl.subscription =
      impl.app.events().subscribe([&impl](const app::Event& e) { impl.deliver(e); });
  impl.thread = std::thread([&impl] { impl.run(); });
}

void Bridge::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->app.events().unsubscribe(impl_->subscription);
  impl_->stopping = true;
  impl_->wake();
  impl_->thread.join();
  // Workers finish the requests they hold; what they would hand back is dropped.
  impl_->workers.shutdown();
}

int Bridge::port() const {
  return impl_->port;
}
std::string Bridge::url() const {
  return impl_->origin();
}
const std::string& Bridge::token() const {
  return impl_->options.token;
}
std::string Bridge::launch_url() const {
  std::lock_guard<std::mutex> lock(impl_->session_mutex);
  if (impl_->launch_code.empty()) return {};
  return url() + std::string(kLaunchPath) + "?code=" + impl_->launch_code;
}

void Bridge::write_bridge_file(const std::filesystem::path& data_dir) const {
  BridgeFile info{url(), token(), static_cast<std::int64_t>(::getpid())};
  std::filesystem::path file = data_dir / "bridge.json";
  std::filesystem::path temp = data_dir / "bridge.json.tmp";
  {
    // Created owner-only before the token is written into it.
    mode_t old = ::umask(077);
    std::ofstream out(temp, std::ios::trunc);
    ::umask(old);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out << json::dump(json::encode(info));
  }
  std::filesystem::permissions(
      temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(temp, file);
}

}  // namespace halcyra::ipc
