// The back end's one HTTP/1.1 server layer, on the connection facility (connection_server.hpp).
//
// The loop reads request heads (the whole head within the facility's deadline: a peer dripping
// a byte at a time gains nothing) and asks the handler on each head, before any body is read:
// it may refuse at once (a wrong token), let the body be read on the loop (bodies up to
// max_body_bytes, and in all up to max_all_body_bytes, less without a token), answer a request without a body, open
// an event stream, or take the body itself on a worker (a large upload streamed to a file).
// Workers run only complete requests and keep a busy connection for its next request; an idle
// one goes back to the loop. A worker writes its answer while the socket takes it; the rest the
// loop writes as the peer reads (ConnectionLoop::send: bounded in memory, else spooled to a
// temporary file), not reading that connection meanwhile, and closes it once its peer has
// taken nothing for write_timeout. Pipelined requests are served 2 ms at a time, and not at all
// while the peer leaves 64 KB of earlier answers untaken; a request no worker takes is answered
// 503 (and so is each one pipelined behind it). An answer that ends its connection is followed
// by a bounded drain of what the peer still sends, so that a peer writing its whole body first
// reads the answer rather than a reset.
//
// Requests are read as RFC 9112 reads them: "close" anywhere in Connection ends the connection;
// no 100 Continue goes to HTTP/1.0, nor a chunked event stream (it ends with the connection);
// empty lines before a request are passed over; HEAD is asked of the handler as GET and answered
// without the body; absolute-form targets are read as their path, their authority as Host;
// chunk extensions are let go as they arrive; a later HTTP/1.x (1.2, 1.9) is read as HTTP/1.1,
// the highest minor version this server speaks (RFC 9110 2.5), and another major version (2.0,
// 0.9) is answered 505.
//
// Heads are read strictly: a line ends with CR LF or a bare LF (never is an LF part of a
// field); conflicting Content-Length headers, Content-Length beside Transfer-Encoding, several
// Transfer-Encoding or Authorization headers, folded lines, NUL or a bare CR in a field, a
// malformed field name, and an HTTP/1.1 request without exactly one Host are answered 400
// before the handler sees them, and so are chunk-size lines with a leading blank and chunk-size or trailer lines
// holding NUL or a bare CR. A body must arrive whole within a deadline that grows with its
// length from a floor (never a stall limit that each dripped byte restarts); its buffer grows
// with what has arrived.
//
// It knows HTTP only: what a request means is its handler's business (HttpHandler).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/pieces.hpp"
#include "platform/serve/connection_server.hpp"
#include "platform/serve/http_body_outlet.hpp"

namespace halcyra::platform {

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);
// The text without the spaces and tabs at its ends.
std::string_view trim_blanks(std::string_view text);

struct HttpRequest {
  std::string method;
  // Sent as HEAD (and asked of the handler as GET): a route whose GET changes something (a
  // launch code spent) answers it without the change.
  bool head = false;
  std::string target;  // as sent, in origin form ("/path?query", also for an absolute-form one)
  std::string path;    // percent-decoded, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;     // the peer's address
  int minor_version = 1;  // HTTP/1.x
  // The body's length as the head declares it (a length past the largest size_t reads as
  // that); none without a Content-Length.
  std::optional<std::size_t> content_length;
  // Where the answer's body may go out while it is made (HttpBodyOutlet); none where it cannot
  // (a HEAD request, HTTP/1.0, a body the handler takes itself).
  HttpBodyOutlet* outlet = nullptr;

  std::string_view header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (iequals(key, name)) return value;
    return {};
  }
  // The first header of the name, none when absent.
  std::optional<std::string> find_header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (iequals(key, name)) return value;
    return std::nullopt;
  }
  bool has_header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (iequals(key, name)) return true;
    return false;
  }
  // The head announces a body: a Transfer-Encoding, or a Content-Length other than 0.
  bool has_body() const {
    return has_header("Transfer-Encoding") || content_length.value_or(0) > 0;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // More of the body, after `body`: a large reply's pieces, written one after another and
  // never joined.
  json::TextPieces pieces;
  // The connection closes after this answer.
  bool close = false;
};

// An application/json answer whose body is the text as a JSON string.
HttpResponse json_text_response(int status, std::string_view text);
// "HTTP/1.1 STATUS REASON", the headers, Content-Length (the body's, also for a HEAD answer,
// which carries no body; none for 1xx, 204 and 304, which never carry one) and the blank line.
std::string http_response_head(const HttpResponse& response, bool keep_alive);
// The standard reason phrase of a status ("Precondition Failed" for 412); for a code without
// one, the name of its class ("Client Error").
std::string_view http_reason_phrase(int status);
// Whether an answer of this status carries a body (not 1xx, 204 or 304).
bool http_status_has_body(int status);

// Whether a Content-Type names JSON, as every JSON body the servers read must be sent: the type
// "application" with the subtype "json" or one ending in "+json", case ignored, parameters
// allowed. An empty text (no Content-Type) names none.
bool is_json_content_type(std::string_view content_type);
// Whether a Content-Type names the media type ("application/octet-stream"): compared without
// its parameters and case ignored, never by prefix.
bool content_type_is(std::string_view content_type, std::string_view type);
// The answer to a JSON body sent under any other Content-Type: 415, in plain text.
HttpResponse json_content_type_refusal();

// What the handler makes of a request's head, before any of its body is read.
struct HeadDecision {
  enum class Kind {
    Refuse,    // answer with `refusal` and close the connection, the body unread
    ReadBody,  // read the body on the loop (within max_body_bytes), then answer
    Answer,    // answer at once: the request has no body (or it is not wanted)
    Stream,    // open an event stream for the window `label`
    Take,      // HttpHandler::take reads the body and answers, on a worker
  };
  Kind kind = Kind::Answer;
  HttpResponse refusal;
  std::string label;
  // ReadBody: the route's own limit, below the server's max_body_bytes (none: the server's).
  std::optional<std::size_t> max_body_bytes;
  // ReadBody: the head carried the caller's token (checked), so that its body is not counted
  // against the smaller bound of bodies without one (max_all_body_bytes_without_token).
  bool with_token = false;

  static HeadDecision refuse(HttpResponse response) {
    return {Kind::Refuse, std::move(response), {}, {}, false};
  }
  // A body read without a token, unless marked with_token.
  static HeadDecision read_body(std::optional<std::size_t> limit = std::nullopt) {
    return {Kind::ReadBody, {}, {}, limit, false};
  }
  static HeadDecision read_body_with_token(std::optional<std::size_t> limit = std::nullopt) {
    return {Kind::ReadBody, {}, {}, limit, true};
  }
  static HeadDecision answer() { return {Kind::Answer, {}, {}, {}, false}; }
  static HeadDecision stream(std::string label) {
    return {Kind::Stream, {}, std::move(label), {}, false};
  }
  static HeadDecision take() { return {Kind::Take, {}, {}, {}, false}; }
};

// The connection of a request taken by HttpHandler::take: its body is read through it.
class HttpBodyReader {
 public:
  // Reads up to `room` bytes of the body into `into`: 0 at its end; -1 when the body's deadline
  // passes, the peer goes away or the body is malformed.
  virtual long read(char* into, std::size_t room) = 0;
  // Why the last read failed.
  virtual std::string failure() const = 0;
  // The body's length when the head gave one.
  virtual std::optional<std::size_t> length() const = 0;
  // Writes the bytes (an interim answer); false when the peer is gone or too slow.
  virtual bool write(std::string_view bytes) = 0;
  // The socket (for a shutdown by the handler's owner that must cut a wait short).
  virtual int fd() const = 0;

 protected:
  ~HttpBodyReader() = default;
};

// The decisions the server leaves to its user.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Decides on a request's head; runs on whichever thread holds the connection (the loop or a
  // worker).
  virtual HeadDecision on_head(const HttpRequest& request) = 0;
  // The refusal of a body of `length` bytes, longer than the server takes.
  virtual HttpResponse body_too_large(std::size_t length) = 0;
  // The refusal of a complete request while no worker can take it (the workers' queue is full,
  // or as many bodies are taken as the server lets workers hold); the connection closes.
  virtual HttpResponse busy() {
    return json_text_response(503, "the server is busy, try again later");
  }
  // The refusal of a body while the bodies the server holds pass its bound over all of them
  // (max_all_body_bytes); the connection closes.
  virtual HttpResponse bodies_full() { return busy(); }
  // The answer to a request whose memory could not be had (an allocation failed while it was
  // read or answered: the process is short of memory, or of address space under a limit); the
  // connection closes, and the server goes on with every other one.
  virtual HttpResponse out_of_memory() {
    return json_text_response(413, "out of memory: the server cannot hold this request now, "
                                   "try again later");
  }
  // The answer to a request whose own answer was made but could not be sent for want of memory
  // (its head, what holds it on its way out), or whose out_of_memory() answer could not be made:
  // made once when the server starts and written from there, so that sending it allocates
  // nothing; the connection closes after it. By default out_of_memory().
  virtual HttpResponse out_of_memory_prepared() { return out_of_memory(); }
  // Answers a complete request (one that on_head let through with ReadBody or Answer); runs
  // on a worker.
  virtual HttpResponse answer(HttpRequest& request) = 0;
  // Reads the body of a request on_head answered with Take and answers it; on a worker. The
  // connection stays open for another request only when the body was read to its end.
  virtual HttpResponse take(HttpRequest& request, HttpBodyReader& body) {
    (void)body;
    return answer(request);
  }
  // Runs once a large body or answer is done with (on the worker, or on the loop's thread for an
  // answer the loop sent): much freed memory is left.
  virtual void after_large_transfer() {}
  // A note for the log (an event stream dropped for a slow client, connections refused for
  // want of descriptors); by default the servers' warning sink.
  virtual void warn(const std::string& text) { server_warning(text); }
};

struct HttpServerOptions {
  // Bodies read on the loop longer than this are refused with handler.body_too_large, unread.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // Chunked request bodies are read (else refused with 411).
  bool chunked_bodies = false;
  // A body must have arrived whole this long after its head, plus body_time_per_mib for each
  // MiB it declares (a chunked body: for each MiB that has arrived); else its connection ends.
  // A peer dripping its body holds the connection no longer than a slow link would.
  std::chrono::milliseconds body_deadline{10'000};
  std::chrono::milliseconds body_time_per_mib{1'000};
  // Bodies taken by the handler (HeadDecision::take) at once, each holding a worker; past it a
  // taken request is answered handler.busy(). 0: no bound.
  std::size_t max_taken_bodies = 0;
  // Bytes of bodies read on the loop that all connections together hold, each from its first
  // byte until its request is answered. While they pass it a new body is refused with
  // handler.bodies_full() (503), and so is the connection whose bytes take them past it. 0: no
  // bound.
  std::size_t max_all_body_bytes = std::size_t{64} << 20;
  // The same for the bodies of requests without a token (HeadDecision::read_body, not
  // read_body_with_token): peers that proved nothing hold less. 0: no bound of their own.
  std::size_t max_all_body_bytes_without_token = std::size_t{16} << 20;
  // Asked on the loop before a complete request goes to a worker: true while the workers take
  // no more (their queue is full); the request is then answered handler.busy(). Empty: never.
  std::function<bool()> workers_full;
  // An answer (or an interim one) whose peer takes none of it for this long ends its
  // connection: a time without progress, not a limit on the whole answer.
  std::chrono::milliseconds write_timeout{10'000};
  // Headers every answer carries after its own (CORS).
  std::vector<std::pair<std::string, std::string>> common_headers;
  // The facility's limits; its first-message deadline is the head's.
  ConnectionLimits limits;
};

class HttpServer {
 public:
  HttpServer(HttpHandler& handler, RunOnWorker workers, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (port 0: any free port). Throws std::runtime_error
  // ("cannot listen on HOST:PORT: why") on failure.
  void listen(const std::string& host, int port);
  // Takes a socket that already listens.
  void adopt(util::UniqueFd listening);
  // Starts the loop's thread.
  void start();
  // Stops the loop, closes the listening socket, the connections the loop holds and the event
  // streams; workers go on with the requests they hold, and close their connections after.
  void close();
  // close(), then waits until the workers are done with their requests.
  void stop();
  // Waits up to `limit` for the workers' requests; true when none runs.
  bool wait_for_workers(std::chrono::milliseconds limit);
  bool running() const;
  int port() const;

  // Queues an event-stream frame for the open streams of the window label, or of every window
  // when there is none. A stream whose client is slow keeps only its latest frames, and is
  // closed (with a warning to the handler) once the frames waiting for it pass a bound in bytes,
  // or, while the frames waiting for all streams of the process pass a bound of their own, once
  // they pass its share of that bound.
  void publish(const std::optional<std::string>& label, const std::string& frame);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::platform
