// The bridge's small HTTP/1.1 server. One thread (the listening thread) accepts connections,
// reads request heads and bodies, refuses what it must before a body is read, and writes event
// streams; complete requests go to a pool of workers, which answer them and keep a busy
// connection for its next request.
//
// It knows HTTP only: what a request means is its handler's business (HttpHandler), asked on
// each request's head and again for the answer once the request is complete.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/pieces.hpp"

namespace halcyra::ipc {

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
  // The head announces a body: a Transfer-Encoding, or a Content-Length other than "0".
  bool has_body() const {
    return has_header("Transfer-Encoding") ||
           (has_header("Content-Length") && header("Content-Length") != "0");
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // More of the body, after `body`: a large reply's pieces, written one after another and
  // never joined.
  json::TextPieces pieces;
};

// An application/json answer whose body is the text as a JSON string.
HttpResponse json_text_response(int status, std::string_view text);

// What the handler makes of a request's head, before any of its body is read.
struct HeadDecision {
  enum class Kind {
    Refuse,    // answer with `refusal` and close the connection, the body unread
    ReadBody,  // read the body (it needs a Content-Length within the limit), then answer
    Answer,    // answer at once: the request has no body
    Stream,    // open an event stream for the window `label`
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
};

// The decisions the server leaves to its user.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Decides on a request's head; runs on whichever thread holds the connection (the listening
  // thread or a worker).
  virtual HeadDecision on_head(const HttpRequest& request) = 0;
  // The refusal of a body of `length` bytes, longer than the server takes.
  virtual HttpResponse body_too_large(std::size_t length) = 0;
  // Answers a complete request (one that on_head let through with ReadBody or Answer); runs
  // on a worker.
  virtual HttpResponse answer(HttpRequest& request) = 0;
  // Runs on the worker once a large body or answer is done with: much freed memory is left.
  virtual void after_large_transfer() = 0;
};

class HttpServer {
 public:
  // Bodies longer than max_body_bytes are refused with handler.body_too_large, unread.
  HttpServer(HttpHandler& handler, std::size_t max_body_bytes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (port 0: any free port). Throws std::runtime_error
  // ("cannot listen on HOST:PORT: why") on failure.
  void listen(const std::string& host, int port);
  // Starts the listening thread.
  void start();
  // Stops the listening thread and closes the event streams; workers finish the requests they
  // hold, and what they would hand back is dropped. Nothing when not running.
  void stop();
  bool running() const;
  int port() const;

  // Queues an event-stream frame for the open streams of the window label, or of every window
  // when there is none. A stream whose client is slow keeps only its latest frames, and is
  // closed (with a logged reason) once the frames waiting for it pass a bound in bytes.
  void publish(const std::optional<std::string>& label, const std::string& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::ipc
