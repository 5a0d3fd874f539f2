// The back end's one HTTP/1.1 server layer, on the connection facility (connection_server.hpp).
//
// The loop reads request heads (the whole head within the facility's deadline: a peer dripping
// a byte at a time gains nothing) and asks the handler on each head, before any body is read:
// it may refuse at once (a wrong token), let the body be read on the loop (bodies up to
// max_body_bytes), answer a request without a body, open an event stream, or take the body
// itself on a worker (a large upload streamed to a file). Workers run only complete requests
// and keep a busy connection for its next request; an idle one goes back to the loop.
//
// It knows HTTP only: what a request means is its handler's business (HttpHandler).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/connection_server.hpp"

namespace halcyra::platform {

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);
// The text without the spaces and tabs at its ends.
std::string_view trim_blanks(std::string_view text);

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;     // the peer's address
  int minor_version = 1;  // HTTP/1.x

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
  // The head announces a body: a Transfer-Encoding, or a Content-Length other than "0".
  bool has_body() const {
    return has_header("Transfer-Encoding") ||
           (has_header("Content-Length") && header("Content-Length") != "0");
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection closes after this answer.
  bool close = false;
};

// An application/json answer whose body is the text as a JSON string.
HttpResponse json_text_response(int status, std::string_view text);
// "HTTP/1.1 STATUS REASON", the headers, Content-Length (the body's, also for a HEAD answer,
// which carries no body) and the blank line.
std::string http_response_head(const HttpResponse& response, bool keep_alive);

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

  static HeadDecision refuse(HttpResponse response) {
    return {Kind::Refuse, std::move(response), {}};
  }
  static HeadDecision read_body() { return {Kind::ReadBody, {}, {}}; }
  static HeadDecision answer() { return {Kind::Answer, {}, {}}; }
  static HeadDecision stream(std::string label) { return {Kind::Stream, {}, std::move(label)}; }
  static HeadDecision take() { return {Kind::Take, {}, {}}; }
};

// The connection of a request taken by HttpHandler::take: its body is read through it.
class HttpBodyReader {
 public:
  // Reads up to `room` bytes of the body into `into`: 0 at its end; -1 when the peer stalls
  // past the stall limit, goes away or the body is malformed.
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
  // Answers a complete request (one that on_head let through with ReadBody or Answer); runs
  // on a worker.
  virtual HttpResponse answer(HttpRequest& request) = 0;
  // Reads the body of a request on_head answered with Take and answers it; on a worker. The
  // connection stays open for another request only when the body was read to its end.
  virtual HttpResponse take(HttpRequest& request, HttpBodyReader& body) {
    (void)body;
    return answer(request);
  }
  // Runs on the worker once a large body or answer is done with: much freed memory is left.
  virtual void after_large_transfer() {}
  // A note for the log (an event stream dropped for a slow client).
  virtual void warn(const std::string& text) { (void)text; }
};

struct HttpServerOptions {
  // Bodies read on the loop longer than this are refused with handler.body_too_large, unread.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // Chunked request bodies are read (else refused with 411).
  bool chunked_bodies = false;
  // A body that stops arriving for this long ends its connection.
  std::chrono::milliseconds body_stall{10'000};
  // An answer the peer does not take within this long ends its connection.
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
  // closed (with a warning to the handler) once the frames waiting for it pass a bound in bytes.
  void publish(const std::optional<std::string>& label, const std::string& frame);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::platform
