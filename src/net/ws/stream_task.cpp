#include "net/ws/stream_task.hpp"

#include "json/record.hpp"
#include "net/http/response_record.hpp"
#include "net/ws/beast_pch.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace halcyra::net::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

inline constexpr const char* kStreamUserAgent = "Halcyra-Desktop/1.0";

bool StreamInbox::push(StreamEvent event) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(event));
    wake = std::exchange(waiting_, false);
  }
  if (wake) asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
  return true;
}

void StreamInbox::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  queue_.clear();
}

awaitable<StreamEvent> StreamInbox::next() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) {
        StreamEvent event = std::move(queue_.front());
        queue_.pop_front();
        co_return event;
      }
      waiting_ = true;
    }
    // Woken by push() posting a cancel onto this strand, which can only run once we wait.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(use_awaitable));
  }
}

std::string describe_refused_upgrade(unsigned status, const std::string& body) {
  std::string detail;
  if (!body.empty() && util::is_valid_utf8(body)) {
    try {
      json::Json value = json::parse(body);
      if (value.is_object()) {
        auto m = value.find("message");
        if (m != value.end() && m->is_string()) {
          detail = ": " + m->get<std::string>();
        } else if (m != value.end() && m->is_object()) {
          auto inner = m->find("message");
          if (inner != m->end() && inner->is_string()) detail = ": " + inner->get<std::string>();
        }
      }
    } catch (const std::exception&) {
      std::string trimmed(util::trim_unicode(body));
      if (!trimmed.empty()) detail = ": " + trimmed;
    }
  }
  return "WS 握手失败: HTTP " + std::to_string(status) + " " +
         http::canonical_reason(status).value_or("Unknown") + detail;
}

namespace {

// A client's close frame (RFC 6455: FIN and opcode 8, the payload masked): the code in network
// order, then the reason, which fits a control frame's 125 bytes.
std::string masked_close_frame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, 123));
  unsigned char mask[4];
  util::fill_random(mask, sizeof mask);
  std::string frame;
  frame.push_back(static_cast<char>(0x88));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
  return frame;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class Reporter {
 public:
  explicit Reporter(const StreamContext& c) : c_(c) {}
  void open() { send("ws:open:", WsOpenEvent{c_.request_id}); }
  void data(const std::string& text, const std::string& type) {
    send("ws:data:", WsDataEvent{c_.request_id, text, type});
  }
  void error(const std::string& message, const char* stage = nullptr) {
    WsErrorEvent event{c_.request_id, message, std::nullopt};
    if (stage) event.details = WsErrorDetails{stage};
    send("ws:error:", event);
  }
  void close(std::uint16_t code, const std::string& reason) {
    send("ws:close:", WsCloseEvent{c_.request_id, code, reason, code == 1000});
  }

 private:
  template <class Payload>
  void send(const char* prefix, const Payload& payload) {
    try {
      c_.emit(prefix + c_.request_id, json::dump(json::encode(payload)));
    } catch (const std::exception&) {
      // An event that cannot be emitted is skipped; the stream carries on.
    }
  }
  const StreamContext& c_;
};

std::string ping_text(const char* type, const std::string& id) {
  return json::dump(json::encode(WsPing{type, id, util::unix_millis()}));
}

template <class Ws>
awaitable<void> read_half(std::shared_ptr<Ws> ws, std::shared_ptr<StreamInbox> inbox) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
    StreamEvent event;
    if (!ec) {
      event.type = ws->got_text() ? StreamEvent::Type::Text : StreamEvent::Type::Binary;
      event.text = beast::buffers_to_string(buffer.data());
      if (!inbox->push(std::move(event))) co_return;
      continue;
    }
    // The peer's close frame is what counts, also when sending the answer to it failed (a
    // server that resets the connection right after its close frame): that read fails with
    // the write's error, yet the frame's code is there.
    const auto& reason = ws->reason();
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
      event.type = StreamEvent::Type::Closed;
      // A close frame without a code reads as 1006 (frames with codes not allowed on the wire
      // fail the read instead).
      std::uint16_t code = reason.code;
      event.code = code == 0 ? 1006 : code;
      event.text = std::string(reason.reason.c_str());
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
               ec == beast::http::error::end_of_stream) {
      event.type = StreamEvent::Type::Eof;
    } else {
      event.type = StreamEvent::Type::ReadError;
      event.text = ec.message();
    }
    inbox->push(std::move(event));
    co_return;
  }
}

awaitable<void> heartbeat(std::shared_ptr<asio::steady_timer> timer,
                          std::shared_ptr<StreamInbox> inbox, std::chrono::milliseconds period) {
  for (;;) {
    if (!inbox->push(StreamEvent{StreamEvent::Type::Tick, {}, {}, 0})) co_return;
    timer->expires_after(period);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

struct Target {
  std::string host;  // for name resolution and SNI
  std::string port;
  std::string host_header;
  std::string path;  // path and query
};

template <class Ws>
awaitable<void> run_stream(StreamContext& c, Reporter& report, const Target& target) {
  const Strand strand = c.inbox->strand();
  std::shared_ptr<Ws> ws;
  if constexpr (std::is_same_v<Ws, TlsWs>)
    ws = std::make_shared<Ws>(strand, c.tls_context());
  else
    ws = std::make_shared<Ws>(strand);
  auto& socket = beast::get_lowest_layer(*ws).socket();

  // Name resolution, TCP, TLS and the upgrade under one time limit. An expiry that was already
  // queued when the last stage finished comes too late: it must neither close the open stream
  // nor touch the resolver, which may be gone by then (the handler and this task share the
  // strand, so `connecting` is read and written in turn).
  tcp::resolver resolver(strand);
  asio::steady_timer deadline(strand);
  auto timed_out = std::make_shared<bool>(false);
  auto connecting = std::make_shared<bool>(true);
  deadline.expires_after(c.timings.connect);
  deadline.async_wait([timed_out, connecting, &resolver, ws](boost::system::error_code ec) {
    if (ec || !*connecting) return;
    *timed_out = true;
    resolver.cancel();
    beast::get_lowest_layer(*ws).socket().close(ec);
  });

  boost::system::error_code ec;
  websocket::response_type response;
  auto [rec, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(use_awaitable));
  ec = rec;
  if (!ec && !*timed_out) {
    auto [cec, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(use_awaitable));
    ec = cec;
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (!ec && !*timed_out) {
      auto& tls = ws->next_layer();
      SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
      tls.set_verify_callback(ssl::host_name_verification(target.host));
      auto [hec] =
          co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
      ec = hec;
    }
  }
  if (!ec && !*timed_out) {
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, kStreamUserAgent);
    }));
    ws->read_message_max(64 * 1024 * 1024);
    auto [wec] = co_await ws->async_handshake(response, target.host_header, target.path,
                                              asio::as_tuple(use_awaitable));
    ec = wec;
  }
  *connecting = false;
  deadline.cancel();
  if (*timed_out) {
    report.error("WS 连接超时(60s)");
    co_return;
  }
  if (ec) {
    if (ec == websocket::error::upgrade_declined)
      report.error(describe_refused_upgrade(response.result_int(), response.body()));
    else
      report.error("WS 连接失败: " + ec.message());
    co_return;
  }

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = c.timings.closing_handshake;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);

  c.state->store(kOpen);
  report.open();

  std::string first;
  try {
    first = json::dump(json::encode(build_ws_first_message(c.params)));
  } catch (const util::Error& e) {
    report.error(std::string("媒体请求组包失败: ") + e.what(), "media_prepare");
    c.state->store(kClosed);
    co_return;
  }
  ws->text(true);
  auto [fec, fn] = co_await ws->async_write(asio::buffer(first), asio::as_tuple(use_awaitable));
  if (fec) {
    report.error("初始化消息发送失败: " + fec.message(), "init_send");
    c.state->store(kClosed);
    co_return;
  }

  std::weak_ptr<StreamInbox> weak_inbox = c.inbox;
  ws->control_callback([weak_inbox](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    if (auto inbox = weak_inbox.lock())
      inbox->push(StreamEvent{StreamEvent::Type::Activity, {}, {}, 0});
  });
  asio::co_spawn(strand, read_half<Ws>(ws, c.inbox), asio::detached);
  auto tick_timer = std::make_shared<asio::steady_timer>(strand);
  asio::co_spawn(strand, heartbeat(tick_timer, c.inbox, c.timings.heartbeat_period),
                 asio::detached);

  auto last_activity = std::chrono::steady_clock::now();
  std::uint16_t close_code = 1000;
  std::string close_reason;
  bool close_reported = false;
  std::optional<std::string> last_finish_reason;

  // Failed writes inside the loop are ignored: the read half reports a broken connection.
  auto send_text = [&](const std::string& text) -> awaitable<void> {
    ws->text(true);
    co_await ws->async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
  };
  // A close of our own sends its close frame and leaves: the peer's answering frame is not
  // waited for (the socket is dropped right after), so a peer that never answers holds up
  // neither the "ws:close:" event nor the entry. The frame goes straight to the layer below,
  // since the stream's own close would wait for the answer; no write of the stream is under
  // way here (every send of the loop is awaited), and the write is bounded in time.
  auto start_close = [&](const char* reason) -> awaitable<void> {
    c.state->store(kClosing);
    close_code = 1000;
    close_reason = reason;
    std::string frame = masked_close_frame(1000, reason);
    beast::get_lowest_layer(*ws).expires_after(c.timings.closing_handshake);
    co_await asio::async_write(ws->next_layer(), asio::buffer(frame),
                               asio::as_tuple(use_awaitable));
  };

  bool running = true;
  while (running) {
    StreamEvent event = co_await c.inbox->next();
    switch (event.type) {
      case StreamEvent::Type::Tick: {
        auto idle = std::chrono::steady_clock::now() - last_activity;
        if (idle > c.timings.close_after_idle) {
          co_await start_close("Heartbeat timeout");
          running = false;
        } else if (idle > c.timings.ping_after_idle) {
          co_await send_text(ping_text("ping", c.request_id));
        }
        break;
      }
      case StreamEvent::Type::Command:
        if (event.command.kind == WsCommand::Kind::Send) {
          co_await send_text(event.command.text);
        } else {
          co_await start_close("Normal closure");
          running = false;
        }
        break;
      case StreamEvent::Type::Text: {
        last_activity = std::chrono::steady_clock::now();
        if (util::trim_unicode(event.text) == "[DONE]") {
          report.data(event.text, "data");
          if (last_finish_reason == "tool_calls") {
            last_finish_reason.reset();  // the next turn comes through ws_send
            break;
          }
          asio::steady_timer pause(strand, c.timings.done_delay);
          co_await pause.async_wait(asio::as_tuple(use_awaitable));
          co_await start_close("Normal completion");
          running = false;
          break;
        }
        MessageClass message = classify_message(event.text);
        if (message.kind == "ping" || message.kind == "heartbeat") {
          co_await send_text(ping_text("pong", c.request_id));
        } else if (message.kind != "pong") {
          if (message.finish_reason) last_finish_reason = std::move(message.finish_reason);
          report.data(event.text, message.kind);
        }
        break;
      }
      case StreamEvent::Type::Binary:
      case StreamEvent::Type::Activity:
        last_activity = std::chrono::steady_clock::now();
        break;
      case StreamEvent::Type::Closed:
        c.state->store(kClosed);
        report.close(event.code, event.text);
        close_reported = true;
        running = false;
        break;
      case StreamEvent::Type::Eof:
        c.state->store(kClosed);
        report.close(1006, "");
        close_reported = true;
        running = false;
        break;
      case StreamEvent::Type::ReadError:
        c.state->store(kClosed);
        report.error("WS 流错误: " + event.text, "stream");
        running = false;
        break;
    }
  }

  c.state->store(kClosed);
  if (!close_reported) report.close(close_code, close_reason);
  c.inbox->close();
  tick_timer->cancel();
  beast::get_lowest_layer(*ws).socket().close(ec);
}

}  // namespace

awaitable<void> run_ws_stream(StreamContext c) {
  Reporter report(c);
  std::string url_text;
  try {
    url_text = build_ws_url(c.params);
  } catch (const util::Error& e) {
    report.error(e.what());
    co_return;
  }
  util::Url url = util::parse_url(url_text);
  if (url.scheme != "ws" && url.scheme != "wss") {
    report.error("WS request 构建失败: URL scheme not supported");
    co_return;
  }
  if (!url.host || url.host->empty()) {
    report.error("WS request 构建失败: no host name in the URL");
    co_return;
  }
  Target target;
  target.host = *url.host;
  if (target.host.size() > 2 && target.host.front() == '[')
    target.host = target.host.substr(1, target.host.size() - 2);
  target.port = std::to_string(*url.port_or_default());
  target.host_header = *url.host + (url.port ? ":" + std::to_string(*url.port) : "");
  target.path = url.path_text() + (url.query ? "?" + *url.query : "");
  if (url.scheme == "wss")
    co_await run_stream<TlsWs>(c, report, target);
  else
    co_await run_stream<PlainWs>(c, report, target);
}

}  // namespace halcyra::net::ws
