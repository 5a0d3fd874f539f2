// The task that serves one model stream: connects, sends the first message, relays frames
// both ways and reports the stream's life as "ws:open:", "ws:data:", "ws:error:" and
// "ws:close:" events followed by the request id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "json/record.hpp"
#include "net/ws/start_params.hpp"

namespace boost::asio::ssl {
class context;
}

namespace halcyra::net::ws {

namespace asio = boost::asio;

// The payloads of the stream's events (emitted as their compact JSON text).
struct WsOpenEvent {
  std::string requestId;
};
struct WsDataEvent {
  std::string requestId;
  std::string data;
  std::string type;  // the message's kind
};
struct WsErrorDetails {
  std::string type;  // the stage that failed
};
struct WsErrorEvent {
  std::string requestId;
  std::string error;
  std::optional<WsErrorDetails> details;  // left out when no stage is named
};
struct WsCloseEvent {
  std::string requestId;
  std::uint16_t code = 0;
  std::string reason;
  bool wasClean = false;
};
// The keep-alive messages we send ("ping", or "pong" answering the server's).
struct WsPing {
  std::string type;
  std::string requestId;
  std::int64_t timestamp = 0;
};

// The time limits of a stream; tests shorten them.
struct WsTimings {
  std::chrono::milliseconds connect{60000};
  std::chrono::milliseconds heartbeat_period{30000};
  std::chrono::milliseconds ping_after_idle{1800000};
  std::chrono::milliseconds close_after_idle{3600000};
  std::chrono::milliseconds done_delay{100};
  // How long a close we start waits for the server's answering close frame.
  std::chrono::milliseconds closing_handshake{5000};
};

enum WsStreamState : std::uint32_t { kConnecting = 0, kOpen = 1, kClosing = 2, kClosed = 3 };

// event name, payload text (the compact JSON text of the payload object)
using EmitFn = std::function<void(const std::string& event, const std::string& payload)>;

struct WsCommand {
  enum class Kind { Send, Close };
  Kind kind = Kind::Send;
  std::string text;
};

// What wakes the stream's relay loop: commands from the manager, heartbeat ticks and what
// the read half receives. Unbounded, many senders, one receiver on the stream's strand.
struct StreamEvent {
  enum class Type { Command, Tick, Text, Binary, Activity, Closed, Eof, ReadError };
  Type type = Type::Tick;
  WsCommand command;
  std::string text;  // the frame's text, the close reason or the error description
  std::uint16_t code = 0;
};

using Strand = asio::strand<asio::io_context::executor_type>;

class StreamInbox : public std::enable_shared_from_this<StreamInbox> {
 public:
  explicit StreamInbox(Strand strand) : strand_(strand), wake_(strand) {}
  // False (and the event is dropped) once the stream has ended.
  bool push(StreamEvent event);
  void close();
  asio::awaitable<StreamEvent> next();
  const Strand& strand() const { return strand_; }

 private:
  Strand strand_;
  asio::steady_timer wake_;
  std::mutex mutex_;
  std::deque<StreamEvent> queue_;
  bool closed_ = false;
  bool waiting_ = false;  // the receiver waits on wake_
};

struct StreamContext {
  EmitFn emit;
  WsStartParams params;
  std::string request_id;
  std::shared_ptr<StreamInbox> inbox;
  std::shared_ptr<std::atomic<std::uint32_t>> state;
  WsTimings timings;
  // The trust settings of wss streams, made when the first one connects.
  std::function<asio::ssl::context&()> tls_context;
};

asio::awaitable<void> run_ws_stream(StreamContext context);

// "WS 握手失败: HTTP 401 Unauthorized: detail" for a refused upgrade.
std::string describe_refused_upgrade(unsigned status, const std::string& body);

}  // namespace halcyra::net::ws

HALCYRA_RECORD(halcyra::net::ws::WsOpenEvent, "WsOpenEvent", field("requestId", &T::requestId));
HALCYRA_RECORD(halcyra::net::ws::WsDataEvent, "WsDataEvent", field("requestId", &T::requestId),
               field("data", &T::data), field("type", &T::type));
HALCYRA_RECORD(halcyra::net::ws::WsErrorDetails, "WsErrorDetails", field("type", &T::type));
HALCYRA_RECORD(halcyra::net::ws::WsErrorEvent, "WsErrorEvent", field("requestId", &T::requestId),
               field("error", &T::error), field("details", &T::details, kSkipNone));
HALCYRA_RECORD(halcyra::net::ws::WsCloseEvent, "WsCloseEvent", field("requestId", &T::requestId),
               field("code", &T::code), field("reason", &T::reason),
               field("wasClean", &T::wasClean));
HALCYRA_RECORD(halcyra::net::ws::WsPing, "WsPing", field("type", &T::type),
               field("requestId", &T::requestId), field("timestamp", &T::timestamp));
