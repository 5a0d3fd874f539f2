// One DevTools WebSocket connection (a tab's or the browser's own), read and written by one
// thread at a time with deadlines. A read that runs out of time stays pending, so the next
// read picks up the message it was waiting for: nothing is lost between slices.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace halcyra::browser_cdp {

using Clock = std::chrono::steady_clock;

// The back end's end: every DevTools socket open is closed, so a call waiting on a browser
// that never answers fails at once, and a later socket is refused. Called once, by the end.
void end_sockets_at_exit();

class CdpSocket {
 public:
  // Connects to a "ws://host:port/path" address within the limit. Throws util::Error with
  // the client's text.
  static std::unique_ptr<CdpSocket> open(const std::string& url, std::chrono::milliseconds limit);
  ~CdpSocket();
  CdpSocket(const CdpSocket&) = delete;
  CdpSocket& operator=(const CdpSocket&) = delete;

  // Sends one text message. Throws util::Error with the socket's text (a send that does not
  // finish by the deadline fails and leaves the socket unusable).
  void send_text(std::string_view text, Clock::time_point deadline);

  enum class Status { kMessage, kTimedOut, kClosed, kFailed };
  struct Read {
    Status status = Status::kTimedOut;
    bool text = false;  // a text message (else binary)
    std::string data;   // the message, or the socket's error text when kFailed
  };
  // The next data message; control frames are answered and skipped by the client. A raise of
  // the stop ends the wait at once (kTimedOut, the read left pending), so a caller waits for
  // its deadline or its stop, never in slices of its own.
  Read read(Clock::time_point until, std::stop_token stop = {});

  struct Impl;

 private:
  explicit CdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::browser_cdp
