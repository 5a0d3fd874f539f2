#include "features/browser_cdp/socket.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "features/browser_cdp/owner.hpp"
#include "features/browser_cdp/pipe.hpp"
#include "net/ws/beast_pch.hpp"
#include "util/error.hpp"

namespace halcyra::browser_cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Full-page screenshots and element images travel as Base64 inside one message.
constexpr std::size_t kMaxMessageBytes = 512u << 20;

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

Target parse_ws_url(const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.rfind(kScheme, 0) != 0) throw util::Error("unsupported WebSocket address: " + url);
  std::string rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Target target;
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.empty()) {
    target.host = authority;
    target.port = "80";
  } else {
    target.host = authority.substr(0, colon);
    target.port = authority.substr(colon + 1);
  }
  if (target.host.empty()) throw util::Error("WebSocket address has no host: " + url);
  return target;
}

}  // namespace

// The back end's end: every DevTools socket open is closed on its own thread (the close is
// posted to its io_context, so a wait for a silent browser ends at once and fails), and a later
// one is refused. Used until the process ends.
struct OpenSockets {
  std::mutex mutex;
  std::set<CdpSocket::Impl*> open;
  bool ended = false;
};
OpenSockets& open_sockets() {
  static OpenSockets* sockets = new OpenSockets;
  return *sockets;
}
constexpr const char* kEndingText = "the back end is ending";

struct CdpSocket::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  beast::error_code read_error;
  bool broken = false;

  Impl() {
    OpenSockets& all = open_sockets();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (all.ended) throw util::Error(kEndingText);
    all.open.insert(this);
  }
  ~Impl() {
    OpenSockets& all = open_sockets();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.open.erase(this);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Runs handlers until done() or the deadline; false when the deadline came first.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (io.stopped()) io.restart();
      io.run_one_until(deadline);
    }
    return true;
  }

  // Cancels everything outstanding and lets the handlers finish.
  void abandon() {
    broken = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).cancel(ignored);
    beast::get_lowest_layer(ws).close(ignored);
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
};

void end_sockets_at_exit() {
  end_pipes_at_exit();
  OpenSockets& all = open_sockets();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.ended = true;
  for (CdpSocket::Impl* s : all.open)
    asio::post(s->io, [s] {
      beast::error_code ignored;
      beast::get_lowest_layer(s->ws).cancel(ignored);
      beast::get_lowest_layer(s->ws).close(ignored);
    });
}

CdpSocket::CdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CdpSocket::~CdpSocket() {
  if (!impl_) return;
  // Closing politely would wait on the peer; the tab stays open either way.
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

std::unique_ptr<CdpSocket> CdpSocket::open(const std::string& url,
                                           std::chrono::milliseconds limit) {
  Target target = parse_ws_url(url);
  auto impl = std::make_unique<Impl>();
  Clock::time_point deadline = Clock::now() + limit;
  beast::error_code error;
  bool done = false;
  auto step_failed = [&](const char* what) {
    if (!done) {
      impl->abandon();
      throw util::Error(std::string(what) + " timed out");
    }
    if (error) throw util::Error(error.message());
  };

  tcp::resolver resolver(impl->io);
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(target.host, target.port,
                         [&](beast::error_code ec, tcp::resolver::results_type results) {
                           error = ec;
                           endpoints = std::move(results);
                           done = true;
                         });
  impl->run_until([&] { return done; }, deadline);
  if (!done) resolver.cancel();
  step_failed("resolve");

  done = false;
  asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints,
                      [&](beast::error_code ec, const tcp::endpoint&) {
                        error = ec;
                        done = true;
                      });
  impl->run_until([&] { return done; }, deadline);
  step_failed("connect");
  {
    // A tab's socket on loopback is driven only when it is this user's browser's.
    auto& socket = beast::get_lowest_layer(impl->ws);
    beast::error_code far_error, near_error;
    const tcp::endpoint far = socket.remote_endpoint(far_error);
    const tcp::endpoint near = socket.local_endpoint(near_error);
    if (far_error || near_error) throw util::Error((far_error ? far_error : near_error).message());
    if (is_loopback_address(far.address().to_string())) {
      std::string refusal = foreign_peer_refusal(near.port(), far.port());
      if (!refusal.empty()) throw util::Error(refusal);
    }
  }
  beast::get_lowest_layer(impl->ws).set_option(tcp::no_delay(true), error);

  impl->ws.read_message_max(kMaxMessageBytes);
  done = false;
  impl->ws.async_handshake(target.host + ":" + target.port, target.path, [&](beast::error_code ec) {
    error = ec;
    done = true;
  });
  impl->run_until([&] { return done; }, deadline);
  step_failed("handshake");
  impl->ws.text(true);
  return std::unique_ptr<CdpSocket>(new CdpSocket(std::move(impl)));
}

void CdpSocket::send_text(std::string_view text, Clock::time_point deadline) {
  Impl& s = *impl_;
  if (s.broken) throw util::Error("the connection was abandoned after a time-out");
  bool done = false;
  beast::error_code error;
  s.ws.text(true);
  s.ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  if (!s.run_until([&] { return done; }, deadline)) {
    s.abandon();
    throw util::Error("sending timed out");
  }
  if (error) throw util::Error(error.message());
}

CdpSocket::Read CdpSocket::read(Clock::time_point until, std::stop_token stop) {
  Impl& s = *impl_;
  Read out;
  if (s.broken) {
    out.status = Status::kFailed;
    out.data = "the connection was abandoned after a time-out";
    return out;
  }
  if (!s.reading) {
    s.reading = true;
    s.read_done = false;
    s.buffer.clear();
    s.ws.async_read(s.buffer, [&s](beast::error_code ec, std::size_t) {
      s.read_error = ec;
      s.read_done = true;
    });
  }
  // The stop's raise posts a wake-up to the loop, which then finds it raised.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (stop.stop_possible()) wake.emplace(stop, [&s] { asio::post(s.io, [] {}); });
  if (!s.run_until([&] { return s.read_done || stop.stop_requested(); }, until) || !s.read_done)
    return out;
  s.reading = false;
  if (s.read_error) {
    if (s.read_error == websocket::error::closed || s.read_error == asio::error::eof ||
        s.read_error == asio::error::connection_reset) {
      out.status = Status::kClosed;
    } else {
      out.status = Status::kFailed;
      out.data = s.read_error.message();
    }
    return out;
  }
  out.status = Status::kMessage;
  out.text = s.ws.got_text();
  out.data = beast::buffers_to_string(s.buffer.data());
  return out;
}

}  // namespace halcyra::browser_cdp
