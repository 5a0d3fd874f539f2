// One DevTools WebSocket connection (a tab's or the browser's own), read and written by one
// thread at a time with deadlines. A read that runs out of time stays pending, so the next
// read picks up the message it was waiting for: nothing is lost between slices.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace halcyra::browser_cdp {

using Clock = std::chrono::steady_clock;

// The back end's end: every DevTools socket and pipe open is closed, so a call waiting on a browser
// that never answers fails at once, and a later socket is refused. Called once, by the end.
void end_sockets_at_exit();

// What a tab session talks over: a DevTools WebSocket, or a session of a browser's pipe
// (pipe.hpp). Sends and reads have deadlines; a read that runs out of time loses nothing.
class CdpChannel {
 public:
  virtual ~CdpChannel() = default;

  // Sends one text message. Throws util::Error with the channel's text (a send that does not
  // finish by the deadline fails and leaves the channel unusable).
  virtual void send_text(std::string_view text, Clock::time_point deadline) = 0;

  enum class Status { kMessage, kTimedOut, kClosed, kFailed };
  struct Read {
    Status status = Status::kTimedOut;
    bool text = false;  // a text message (else binary)
    std::string data;   // the message, or the channel's error text when kFailed
    // The message parsed already, where the channel had to parse it to route it.
    std::optional<json::Json> parsed;
  };
  // The next data message. A raise of the stop ends the wait at once (kTimedOut, the read left
  // pending), so a caller waits for its deadline or its stop, never in slices of its own.
  virtual Read read(Clock::time_point until, std::stop_token stop = {}) = 0;
};

class CdpSocket : public CdpChannel {
 public:
  // Connects to a "ws://host:port/path" address within the limit. Throws util::Error with
  // the client's text.
  static std::unique_ptr<CdpSocket> open(const std::string& url, std::chrono::milliseconds limit);
  ~CdpSocket() override;
  CdpSocket(const CdpSocket&) = delete;
  CdpSocket& operator=(const CdpSocket&) = delete;

  // Control frames are answered and skipped by the client.
  void send_text(std::string_view text, Clock::time_point deadline) override;
  Read read(Clock::time_point until, std::stop_token stop = {}) override;

  struct Impl;

 private:
  explicit CdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::browser_cdp
