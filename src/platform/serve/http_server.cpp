// The HTTP server's requests: heads and bodies read on the loop or by a worker, answers
// written by the worker that keeps a busy connection for its next request.
#include "platform/serve/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/serve/http_server_internal.hpp"
#include "platform/serve/send_all.hpp"
#include "util/bounded_growth.hpp"
#include "util/parallel.hpp"

namespace halcyra::platform {

namespace {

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
// How long a worker answers requests a peer pipelined before the others' turn, and how much of
// their answers such a peer may leave untaken before it is answered no further.
constexpr auto kPipelineSlice = std::chrono::milliseconds(2);
constexpr std::size_t kPipelineBacklog = 64 * 1024;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A chunk's size line (without its extension) or a trailer line longer than this is refused.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kReadChunk = 64 * 1024;
// Answers or bodies at least this large leave much freed memory behind.
constexpr std::size_t kLargeTransfer = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A whole answer: its head, its body, then the body's pieces (none for a HEAD request).
std::vector<std::string_view> answer_parts(const std::string& head, const HttpResponse& response,
                                           bool head_only) {
  std::vector<std::string_view> parts{head};
  if (!head_only && http_status_has_body(response.status)) {
    parts.push_back(response.body);
    for (std::size_t i = 0; i < response.pieces.piece_count(); ++i)
      parts.push_back(response.pieces.piece(i));
  }
  return parts;
}

// A large answer while its bytes are sent; the handler hears of the freed memory once it goes
// (on the worker, or on the loop's thread when the loop sent the rest).
struct LargeAnswer {
  HttpHandler& handler;
  std::string head;
  HttpResponse response;
  // An answer sent while it was made: what the socket had not taken, and its last chunk's size
  // line.
  std::vector<std::string> unsent;
  std::string size_line;
  LargeAnswer(HttpHandler& h, std::string head_text, HttpResponse answer)
      : handler(h), head(std::move(head_text)), response(std::move(answer)) {}
  LargeAnswer(const LargeAnswer&) = delete;
  LargeAnswer& operator=(const LargeAnswer&) = delete;
  ~LargeAnswer() {
    response = HttpResponse{};
    handler.after_large_transfer();
  }
};

// How long a body of `bytes` may take to arrive, from its head.
Clock::duration body_time(const HttpServerOptions& options, std::size_t bytes) {
  // Capped at about a year: past that it makes no difference, and nothing overflows.
  double per_byte =
      static_cast<double>(options.body_time_per_mib.count()) / static_cast<double>(kMiB);
  double extra = std::min(per_byte * static_cast<double>(bytes), 3.2e10);
  return options.body_deadline + std::chrono::milliseconds(static_cast<std::int64_t>(extra));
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
  if (c.in_announced != 0)
    util::reserve_within(c.in, static_cast<std::size_t>(n), c.in_announced);
  c.in.append(scratch.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace

Verdict HttpServer::Impl::refuse(Connection& c, HttpResponse response) {
  for (const auto& header : options.common_headers) response.headers.push_back(header);
  c.refusal = http_response_head(response, false);
  if (http_status_has_body(response.status) && !state_of(c).head_only) c.refusal += response.body;
  return Verdict::Refuse;
}

// A request whose memory could not be had (on the loop, or on the worker holding it): its
// body and what it read go, and it is refused with the handler's answer, the connection
// closing after it.
Verdict HttpServer::Impl::out_of_memory(Connection& c) {
  std::string().swap(c.in);
  c.in_announced = 0;
  c.message_complete = false;
  HttpState& s = state_of(c);
  const bool head_only = s.head_only;
  s.forget_body();
  s.request = HttpRequest{};
  s.take = false;
  s.taken_mark.reset();
  s.phase = Phase::Head;
  s.head_only = head_only;
  try {
    return refuse(c, handler.out_of_memory());
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Not even the refusal could be had: the prepared answer, as much as the socket takes at once.
  std::string().swap(c.refusal);
  s.head_only = false;
  const std::string_view prepared = std::string_view(prepared_answer)
                                        .substr(0, head_only ? prepared_head : std::string::npos);
  (void)send_now(c.fd.get(), prepared);
  return Verdict::Close;
}

void HttpServer::Impl::prepare_out_of_memory_answer() {
  HttpResponse response = handler.out_of_memory_prepared();
  for (const auto& header : options.common_headers) response.headers.push_back(header);
  prepared_answer = http_response_head(response, false);
  prepared_head = prepared_answer.size();
  if (http_status_has_body(response.status)) {
    prepared_answer += response.body;
    prepared_answer += response.pieces.join();
  }
}

bool HttpServer::Impl::send_prepared(int fd, bool head_only) {
  const std::string_view prepared = std::string_view(prepared_answer)
                                        .substr(0, head_only ? prepared_head : std::string::npos);
  if (prepared.empty() || !write_waiting(fd, prepared, options.write_timeout)) return false;
  ::shutdown(fd, SHUT_WR);
  return true;
}

void HttpServer::Impl::answer_prepared(std::unique_ptr<Connection> c, HttpState& s) {
  const bool head_only = s.head_only;
  s.forget_body();
  s.request = HttpRequest{};
  s.take = false;
  s.taken_mark.reset();
  s.head_only = false;
  std::string().swap(c->in);
  c->in_announced = 0;
  if (!send_prepared(c->fd.get(), head_only)) return;
  // Drained by the loop before it closes, as every answer that ends its connection is (closed
  // here when the loop cannot take it either).
  loop.give_back(std::move(c), Verdict::Refuse);
}

// On the loop: a complete request goes to a worker only while one can take it.
Verdict HttpServer::Impl::advance(Connection& c) {
  Verdict verdict = advance_request(c);
  if (verdict != Verdict::Complete || !options.workers_full || !options.workers_full())
    return verdict;
  return unserved(c);
}

// A connection the process's descriptors have no room for: busy, before its request is read.
std::string HttpServer::Impl::refusal_at_accept() {
  HttpResponse response = handler.busy();
  for (const auto& header : options.common_headers) response.headers.push_back(header);
  return http_response_head(response, false) + response.body;
}

// A complete request no worker takes: answered busy, never dropped unanswered, and so is each
// complete request the peer pipelined behind it; the last answer closes the connection.
Verdict HttpServer::Impl::unserved(Connection& c) {
  HttpState& s = state_of(c);
  std::string answers;
  // Bounded by what the loop has read of the connection (a few 64 KiB reads) in any case.
  constexpr int kMostAnswered = 4096;
  for (int answered = 0;; ++answered) {
    s.take = false;
    s.taken_mark.reset();
    s.forget_body();
    HttpResponse response = handler.busy();
    for (const auto& header : options.common_headers) response.headers.push_back(header);
    const bool head_only = s.head_only;
    s.request = HttpRequest{};
    // A request behind it whose body is the handler's to take is left to the close.
    Verdict next = answered + 1 < kMostAnswered ? advance_request(c) : Verdict::Close;
    const bool last = next != Verdict::Complete || s.take;
    answers += http_response_head(response, !last);
    if (http_status_has_body(response.status) && !head_only) answers += response.body;
    if (last) break;
  }
  s.take = false;
  s.taken_mark.reset();
  c.refusal = std::move(answers);
  return Verdict::Refuse;
}

// What the connection's bytes amount to: a complete request, one to refuse, or not yet.
Verdict HttpServer::Impl::advance_request(Connection& c) {
  HttpState& s = state_of(c);
  if (s.phase == Phase::Head) {
    // Empty lines before a request (a client's CR LF after the body before) are passed over.
    if (s.scanned == 0) {
      std::size_t blank = 0;
      while (blank < c.in.size()) {
        if (c.in[blank] == '\n') ++blank;
        else if (c.in[blank] == '\r' && blank + 1 < c.in.size() && c.in[blank + 1] == '\n')
          blank += 2;
        else break;
      }
      if (blank > 0) c.in.erase(0, blank);
    }
    std::optional<HeadEnd> end = find_head_end(c.in, s.scanned);
    if (!end) {
      s.scanned = c.in.size() > 3 ? c.in.size() - 3 : 0;
      if (c.in.size() > kMaxHeadBytes)
        return refuse(c, json_text_response(431, "request head too large"));
      return Verdict::NeedMore;
    }
    if (end->lines > kMaxHeadBytes)
      return refuse(c, json_text_response(431, "request head too large"));
    s.request = HttpRequest{};
    s.request.peer = c.peer;
    s.send_continue = false;
    s.take = false;
    s.head_only = false;
    bool keep_alive = true;
    const HeadFault fault =
        parse_head(std::string_view(c.in).substr(0, end->lines), s.request, keep_alive);
    if (fault) return refuse(c, json_text_response(fault.status, fault.reason));
    // HEAD is answered as GET is, without the body.
    if (s.request.method == "HEAD") {
      s.head_only = true;
      s.request.method = "GET";
      s.request.head = true;
    }
    c.in.erase(0, end->whole);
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
      case HeadDecision::Kind::Stream: {
        if (!s.head_only) {
          s.stream_label = std::move(decision.label);
          return Verdict::Detach;
        }
        // A stream's head, and no stream.
        HttpResponse head;
        head.content_type = "text/event-stream";
        head.headers.emplace_back("Cache-Control", "no-cache");
        return refuse(c, std::move(head));
      }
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
    // While the bodies held pass one of the server's bounds, a new one is turned away.
    if (options.max_all_body_bytes > 0) {
      if (held_bodies->load(std::memory_order_relaxed) >= options.max_all_body_bytes)
        return refuse(c, handler.bodies_full());
      s.body_count = held_bodies;
      s.body_count_limit = options.max_all_body_bytes;
    }
    if (!decision.with_token && options.max_all_body_bytes_without_token > 0) {
      if (held_tokenless_bodies->load(std::memory_order_relaxed) >=
          options.max_all_body_bytes_without_token)
        return refuse(c, handler.bodies_full());
      s.tokenless_count = held_tokenless_bodies;
      s.tokenless_count_limit = options.max_all_body_bytes_without_token;
    }
    s.body_length = length;
    s.body_limit = limit;
    s.phase = chunked ? Phase::Chunked : Phase::Body;
    // The buffer grows with what arrives, never ahead of it: toward the announced length only
    // (doubled through its halves, the whole length taken once half of it came), so a body
    // declared large and not sent holds what it sent, and a large one is not copied into
    // twice its size on its way in.
    if (!chunked) c.in_announced = length;
    s.chunk_step = ChunkStep::Size;
    // An HTTP/1.0 client knows no interim answers.
    s.send_continue = request.minor_version >= 1 &&
                      iequals(request.header("Expect"), "100-continue") &&
                      (chunked || c.in.size() < length);
    c.message_complete = true;
    c.deadline = s.body_began + body_time(options, length);
  }
  if (s.phase == Phase::Chunked) return advance_chunked(c, s);
  // The connection whose bytes take the bodies held past the server's bound is shed.
  if (s.phase == Phase::Body && s.count_body(std::min(c.in.size(), s.body_length)))
    return refuse(c, handler.bodies_full());
  if (s.phase == Phase::Body && c.in.size() >= s.body_length) {
    c.in_announced = 0;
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
Verdict HttpServer::Impl::advance_chunked(Connection& c, HttpState& s) {
  std::size_t at = 0;
  auto done = [&](Verdict verdict) {
    c.in.erase(0, at);
    if (verdict == Verdict::NeedMore && s.count_body(s.request.body.size() + c.in.size()))
      verdict = refuse(c, handler.bodies_full());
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
    // Lines end as the head's do, at CR LF or a bare LF; a CR or NUL inside one is refused.
    auto next = next_line(c.in, at);
    if (!next) {
      // A chunk extension is not kept: what has arrived of it (all but its last byte, which
      // may be the CR of the line's end) is checked and let go, so that an extension of any
      // length is read the same in one piece or in many.
      std::size_t extension = c.in.find(';', at);
      if (s.chunk_step == ChunkStep::Size && extension != std::string::npos &&
          c.in.size() - extension > 2) {
        std::string_view gone(c.in.data() + extension + 1, c.in.size() - extension - 2);
        if (gone.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
          return done(refuse(c, json_text_response(400, "malformed chunked body")));
        c.in.erase(extension + 1, gone.size());
      }
      if (c.in.size() - at > kMaxChunkLine)
        return done(refuse(c, json_text_response(400, "malformed chunked body")));
      return done(Verdict::NeedMore);
    }
    std::string_view line = next->first;
    at = next->second;
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
      return done(refuse(c, json_text_response(400, "malformed chunked body")));
    // A size, or a trailer field, past the bound is refused however its bytes arrived.
    if (line.substr(0, s.chunk_step == ChunkStep::Size ? line.find(';') : line.size()).size() >
        kMaxChunkLine)
      return done(refuse(c, json_text_response(400, "malformed chunked body")));
    switch (s.chunk_step) {
      case ChunkStep::Size: {
        // Blanks may come before an extension's ";", never before the size.
        std::string_view digits = line.substr(0, line.find(';'));
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
          digits.remove_suffix(1);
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
struct HttpServer::Impl::BodyReader final : HttpBodyReader {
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
    if (!continue_sent && s.request.minor_version >= 1 &&
        iequals(s.request.header("Expect"), "100-continue")) {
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
    return write_waiting(c.fd.get(), {bytes}, options.write_timeout);
  }
  int fd() const override { return c.fd.get(); }
  bool complete() const { return why.empty() && left == 0; }
};

// Reads for up to kAwakeWindow without sleeping; true once more bytes came. False at once
// for a client that came back late last time or when enough workers are looking already,
// and on the end of the stream (the wait that follows sees it too).
bool HttpServer::Impl::stay_awake_for_next(Connection& c, HttpState& s) {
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
bool HttpServer::Impl::wait_for_next(int fd) {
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
void HttpServer::Impl::serve(std::unique_ptr<Connection> c) {
  g_served_connections.fetch_add(1, std::memory_order_relaxed);
  struct Served {
    ~Served() { g_served_connections.fetch_sub(1, std::memory_order_relaxed); }
  } served;
  HttpState& s = state_of(*c);
  Verdict next = Verdict::Complete;
  Clock::time_point answered{};
  // Since when the worker answers requests it found waiting (pipelined) one after another.
  Clock::time_point pipelined_since = Clock::now();
  while (!stopping.load(std::memory_order_relaxed)) {
    if (next == Verdict::Refuse || next == Verdict::Detach)
      return loop.give_back(std::move(c), next);
    if (next == Verdict::Close) return;
    if (next == Verdict::Complete) {
      std::size_t body_size = s.request.body.size();
      HttpResponse response;
      bool keep_alive = s.keep_alive;
      std::optional<HttpBodyOutlet> outlet;
      // Not even the answer to a failed allocation could be made: the prepared one goes.
      bool prepared = false;
      auto answer_failure = [&] {
        keep_alive = false;
        try {
          response = answer_out_of_memory(s);
        } catch (const std::bad_alloc&) {
          prepared = true;
        } catch (const std::length_error&) {
          prepared = true;
        }
      };
      // A request whose answer cannot get the memory it needs is answered so, alone: the
      // worker and the server go on.
      try {
        if (loop.spool_full()) {
          // Answers wait on disk past the bound for slow readers: no new one is made until
          // they are taken (the body, if any, is left unread).
          keep_alive = false;
          s.take = false;
          s.taken_mark.reset();
          response = handler.busy();
        } else if (s.take) {
          BodyReader reader(*c, s, options);
          response = handler.take(s.request, reader);
          keep_alive = keep_alive && reader.complete();
          body_size = std::max(body_size, s.body_length);
        } else {
          if (!s.head_only && s.request.minor_version >= 1) {
            outlet.emplace(c->fd.get(), options.common_headers, keep_alive,
                           loop.limits().write_stall, loop.limits().max_all_kept_answer_bytes);
            s.request.outlet = &*outlet;
          }
          // The socket is the outlet's no longer once the handler is through, however.
          struct Answered {
            std::optional<HttpBodyOutlet>& outlet;
            ~Answered() {
              if (outlet) outlet->stop_watching();
            }
          } answered_by_handler{outlet};
          response = handler.answer(s.request);
        }
      } catch (const std::bad_alloc&) {
        answer_failure();
      } catch (const std::length_error&) {
        answer_failure();
      }
      s.take = false;
      s.taken_mark.reset();
      // One begun while it was made is cut short by the close, so the peer cannot take it for
      // whole; the others' bytes have not gone out yet.
      if (prepared && outlet && outlet->began()) return;
      if (prepared) return answer_prepared(std::move(c), s);
      const bool head_only = s.head_only;
      bool large_done = false;
      // Written here while the socket takes it; what it does not take the loop writes, so no
      // worker waits for a slow reader (or for one that never reads). An allocation that fails
      // on its way (its head, what holds it, the hand-over to the loop) is answered with the
      // prepared answer, none of it having gone out: ConnectionLoop::send writes the rest here
      // when the loop cannot be given it.
      ConnectionLoop::Sent sent;
      try {
        keep_alive = keep_alive && !response.close && !stopping.load(std::memory_order_relaxed);
        for (const auto& header : options.common_headers) response.headers.push_back(header);
        s.head_only = false;
        s.request = HttpRequest{};
        s.forget_body();
        std::string head = http_response_head(response, keep_alive);
        if (outlet && outlet->began()) {
          // Its head and first parts went out while it was made: what the socket has not taken
          // yet, the last part as one chunk, then the body's end. One that failed once begun is
          // cut short by the close, so the peer cannot take it for whole.
          if (response.status != 200 || outlet->failed()) return;
          auto answer =
              std::make_shared<LargeAnswer>(handler, std::string(), std::move(response));
          answer->unsent = outlet->take_unsent();
          const std::size_t last = answer->response.body.size() + answer->response.pieces.size();
          std::vector<std::string_view> parts(answer->unsent.begin(), answer->unsent.end());
          if (last != 0) {
            answer->size_line = HttpBodyOutlet::chunk_size_line(last);
            parts.push_back(answer->size_line);
            parts.push_back(answer->response.body);
            for (std::size_t i = 0; i < answer->response.pieces.piece_count(); ++i)
              parts.push_back(answer->response.pieces.piece(i));
            parts.push_back(HttpBodyOutlet::kChunkEnd);
          }
          parts.push_back(HttpBodyOutlet::kBodyEnd);
          sent = loop.send(c, std::move(parts), !keep_alive, std::move(answer));
        } else if (response.body.size() + response.pieces.size() >= kLargeTransfer) {
          // A large answer goes with what holds it: the loop sends the rest from its own bytes
          // (no copy into a file) and lets it go, and its memory, once they are out.
          auto answer =
              std::make_shared<LargeAnswer>(handler, std::move(head), std::move(response));
          std::vector<std::string_view> parts =
              answer_parts(answer->head, answer->response, head_only);
          sent = loop.send(c, std::move(parts), !keep_alive, std::move(answer));
        } else {
          sent = loop.send(c, answer_parts(head, response, head_only), !keep_alive);
          large_done = body_size >= kLargeTransfer;
        }
      } catch (const std::bad_alloc&) {
        prepared = true;
      } catch (const std::length_error&) {
        prepared = true;
      }
      response = HttpResponse{};
      if (prepared) {
        // Its head went out already: cut short by the close (as is a connection the failed
        // step had taken, which ConnectionLoop::send never does).
        if ((outlet && outlet->began()) || !c) return;
        s.head_only = head_only;
        return answer_prepared(std::move(c), s);
      }
      if (large_done) handler.after_large_transfer();
      answered = Clock::now();
      // Closed, or the loop's now: neither the connection nor its state is this worker's.
      if (sent != ConnectionLoop::Sent::Here) return;
      // The loop drains the connection before it closes (what the peer still sends, a body
      // the answer left unread, is thrown away for a while), so that the peer reads the answer
      // instead of a reset.
      if (!keep_alive) return loop.give_back(std::move(c), Verdict::Refuse);
    }
    next = read_guarded(*c, [&] { return advance_request(*c); });
    if (next == Verdict::Complete) {
      // A peer pipelining its requests without taking the answers is read and answered no
      // further until it takes them: it costs a few answers, not the socket's megabytes of them.
      if (ConnectionLoop::unsent(c->fd.get()) > kPipelineBacklog)
        return loop.give_back_once_taken(std::move(c), kPipelineBacklog, Verdict::Complete);
      // One that takes them is served a slice at a time, then goes to the back of the workers'
      // queue, so pipelining peers cannot keep every worker from the calls waiting behind them.
      if (Clock::now() - pipelined_since >= kPipelineSlice)
        return loop.give_back(std::move(c), Verdict::Complete);
    }
    if (next != Verdict::NeedMore) continue;
    bool more = false;
    next = read_guarded(*c, [&] {
      more = stay_awake_for_next(*c, s);
      return more ? advance_request(*c) : Verdict::NeedMore;
    });
    if (more || next != Verdict::NeedMore) {
      pipelined_since = Clock::now();
      continue;
    }
    if (!wait_for_next(c->fd.get())) return loop.give_back(std::move(c));
    if (Clock::now() - answered < kAwakeWindow) s.comes_back_quickly = true;
    bool open = true;
    next = read_guarded(*c, [&] {
      open = read_some(*c);
      return open ? advance_request(*c) : Verdict::Close;
    });
    if (!open) return;
    pipelined_since = Clock::now();
    if (next == Verdict::NeedMore) return loop.give_back(std::move(c));
  }
}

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
  impl_->prepare_out_of_memory_answer();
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
