// What the pieces of the HTTP server (http_server.hpp) share: the server's state, the HTTP
// state of one connection and the request head's parser. Reading and answering requests is in
// http_server.cpp, event streams in http_event_streams.cpp, and the texts of heads (a request's
// parsed, an answer's written) in http_message.cpp.
#pragma once

#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/serve/connection_server.hpp"
#include "platform/serve/http_server.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

enum class Phase { Head, Body, Chunked };

// Where a chunked body's decoding stands.
enum class ChunkStep { Size, Data, DataEnd, Trailer };

// The HTTP state of one connection.
struct HttpState {
  HttpState() = default;
  HttpState(const HttpState&) = delete;
  HttpState& operator=(const HttpState&) = delete;
  ~HttpState() { forget_body(); }

  Phase phase = Phase::Head;
  std::size_t scanned = 0;  // head bytes already searched for the blank line
  HttpRequest request;
  std::size_t body_length = 0;
  std::size_t body_limit = 0;  // a chunked body's largest length
  // When the body's head arrived: its deadline counts from here.
  Clock::time_point body_began;
  bool keep_alive = true;
  // A HEAD request: the handler sees it as GET, and its answer goes without a body.
  bool head_only = false;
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
  // The body bytes this connection holds, counted against the server's bounds over all of
  // them (max_all_body_bytes; for a request without a token also
  // max_all_body_bytes_without_token) from the first byte until the request is answered; no
  // count without a bound.
  std::shared_ptr<std::atomic<std::size_t>> body_count;
  std::size_t body_count_limit = 0;
  std::shared_ptr<std::atomic<std::size_t>> tokenless_count;
  std::size_t tokenless_count_limit = 0;
  std::size_t counted_body = 0;

  // Counts `holds` bytes in place of what was counted; true while a count passes its bound.
  bool count_body(std::size_t holds) {
    std::size_t before = counted_body;
    counted_body = holds;
    return recount(body_count, before, holds, body_count_limit) |
           recount(tokenless_count, before, holds, tokenless_count_limit);
  }
  void forget_body() {
    count_body(0);
    body_count.reset();
    tokenless_count.reset();
  }

 private:
  static bool recount(const std::shared_ptr<std::atomic<std::size_t>>& count, std::size_t before,
                      std::size_t holds, std::size_t limit) {
    if (!count) return false;
    if (holds >= before)
      return count->fetch_add(holds - before, std::memory_order_relaxed) + (holds - before) >
             limit;
    return count->fetch_sub(before - holds, std::memory_order_relaxed) - (before - holds) > limit;
  }
};

inline HttpState& state_of(Connection& c) {
  if (!c.state) c.state = std::make_shared<HttpState>();
  return *static_cast<HttpState*>(c.state.get());
}

// Why a request head is refused: its status (400, or 505 for an HTTP version other than 1.x)
// and the reason; an empty reason when the head is sound.
struct HeadFault {
  int status = 400;
  std::string_view reason;
  HeadFault() = default;
  HeadFault(const char* text) : reason(text) {}  // a bare reason is a 400
  HeadFault(std::string_view text) : reason(text) {}
  HeadFault(int code, std::string_view text) : status(code), reason(text) {}
  explicit operator bool() const { return !reason.empty(); }
};

// Parses "METHOD TARGET HTTP/x.y" and the header lines (each ended by CR LF or a bare LF); a
// later HTTP/1.x is read as HTTP/1.1.
HeadFault parse_head(std::string_view head, HttpRequest& request, bool& keep_alive);

// Where a head ends in `in`, looked for from `from` (an LF seen before is looked at again): the
// length of its lines and of the blank line after them, which ends with CR LF or a bare LF, as
// every line does; none until it has arrived.
struct HeadEnd {
  std::size_t lines = 0;
  std::size_t whole = 0;
};
std::optional<HeadEnd> find_head_end(std::string_view in, std::size_t from);

// The line that starts at `at` (without its end, CR LF or a bare LF) and where the next one
// starts; none until its end has arrived.
std::optional<std::pair<std::string_view, std::size_t>> next_line(std::string_view in,
                                                                  std::size_t at);

// One open event stream (http_event_streams.cpp).
struct EventStream;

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
      : handler(h), options(with_write_stall(std::move(o))),
        loop(*this, std::move(workers), options.limits) {}

  // Answers the loop writes end as the worker's would: once the peer takes nothing for a while.
  static HttpServerOptions with_write_stall(HttpServerOptions o) {
    o.limits.write_stall = o.write_timeout;
    return o;
  }

  // ---- reading requests (the loop, or a worker holding the connection) ----

  // Bodies taken by the handler now, each on a worker.
  std::atomic<std::size_t> taken_bodies{0};
  // Body bytes held by connections (max_all_body_bytes), and those of requests without a
  // token (max_all_body_bytes_without_token).
  std::shared_ptr<std::atomic<std::size_t>> held_bodies =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> held_tokenless_bodies =
      std::make_shared<std::atomic<std::size_t>>(0);

  // handler.out_of_memory_prepared() as it goes out, its connection closing (made by
  // start()), and the size of its head (what a HEAD request is sent of it).
  std::string prepared_answer;
  std::size_t prepared_head = 0;
  void prepare_out_of_memory_answer();
  std::string_view prepared_out_of_memory() const override { return prepared_answer; }
  // Writes the prepared answer to a connection none of whose answer went out yet, allocating
  // nothing, then shuts its sending; false when the peer did not take it.
  bool send_prepared(int fd, bool head_only);

  Verdict refuse(Connection& c, HttpResponse response);
  Verdict advance(Connection& c) override;
  Verdict unserved(Connection& c) override;
  Verdict out_of_memory(Connection& c) override;
  // A worker's step reading or judging a request (`step` answers what its bytes amount to): an
  // allocation that fails in it refuses that request (out_of_memory) instead of ending it
  // unanswered.
  template <class Step>
  Verdict read_guarded(Connection& c, Step&& step) {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      return out_of_memory(c);
    } catch (const std::length_error&) {
      return out_of_memory(c);
    }
  }
  // The answer to a request whose answer could not get its memory, once the request has let
  // go of what it held.
  HttpResponse answer_out_of_memory(HttpState& s) {
    s.forget_body();
    std::string().swap(s.request.body);
    return handler.out_of_memory();
  }
  // A worker's request whose answer (or the answer to its failure) could not get its memory,
  // none of it sent: the prepared answer, and the connection closes (drained, where the loop
  // can still take it).
  void answer_prepared(std::unique_ptr<Connection> c, HttpState& s);
  std::string refusal_at_accept() override;
  Verdict advance_request(Connection& c);
  Verdict advance_chunked(Connection& c, HttpState& s);
  struct BodyReader;
  static bool stay_awake_for_next(Connection& c, HttpState& s);
  bool wait_for_next(int fd);
  void serve(std::unique_ptr<Connection> c) override;

  // ---- event streams (the loop) ----

  void detach(std::unique_ptr<Connection> c) override;
  void close_stream(EventStream* stream);
  void flush_stream(const std::shared_ptr<EventStream>& stream);
  void on_stream_event(EventStream* key, std::uint32_t events);
  void take_flushes();
  // The streams' keep-alive comments: due once a stream has written nothing for a while.
  std::optional<Clock::time_point> keep_alive_due;  // the loop's own; none without streams
  std::optional<Clock::time_point> next_due() override { return keep_alive_due; }
  void due(Clock::time_point now) override;
  static void drop_stream(EventStream& stream);
  // Sets `post` when a flush was queued for the loop first.
  void shed_largest_streams(std::vector<std::pair<std::string, std::size_t>>& dropped_streams,
                            bool& post);
  void publish(const std::optional<std::string>& label, const std::string& text);
  void close_streams();
};

}  // namespace halcyra::platform
