#include "tests/net/support/ws_test_server.hpp"

#include <cstdlib>
#include <stdexcept>

#include "net/ws/beast_pch.hpp"

namespace halcyra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

template <class Ws>
class Session : public WsSession {
 public:
  Session(Ws& ws, std::string target, http::request<http::string_body> request)
      : ws_(ws), target_(std::move(target)), request_(std::move(request)) {}
  const std::string& target() const override { return target_; }
  std::string header(const std::string& name) const override {
    auto it = request_.find(name);
    return it == request_.end() ? std::string() : std::string(it->value());
  }
  std::optional<std::string> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      // A peer that sends its close frame and goes at once (as the client's own close does)
      // leaves the answering frame nowhere to go: the frame was read all the same.
      if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none)
        close_code_ = ws_.reason().code;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  void write_text(const std::string& text) override {
    ws_.text(true);
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
  }
  void write_binary(const std::string& bytes) override {
    ws_.binary(true);
    beast::error_code ec;
    ws_.write(asio::buffer(bytes), ec);
  }
  void ping(const std::string& payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload.c_str()), ec);
  }
  void close(std::uint16_t code, const std::string& reason) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }
  void close_then_reset(std::uint16_t code, const std::string& reason) override {
    // A server's frame is not masked: FIN and the close opcode, the length, the code, the text.
    std::string frame{'\x88', static_cast<char>(2 + reason.size()),
                      static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    frame += reason;
    beast::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(frame), ec);
    // Let the close frame arrive first; a zero linger time makes the close a reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto& socket = beast::get_lowest_layer(ws_);
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }
  std::optional<std::uint16_t> peer_close_code() const override { return close_code_; }

 private:
  Ws& ws_;
  std::string target_;
  http::request<http::string_body> request_;
  std::optional<std::uint16_t> close_code_;
};

template <class Ws>
void serve(Ws& ws, const WsServerOptions& options, const WsTestServer::Script& script) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::error_code ec;
  http::read(ws.next_layer(), buffer, request, ec);
  if (ec) return;
  if (options.refuse) {
    http::response<http::string_body> response{http::status(options.refuse->first), request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = options.refuse->second;
    response.prepare_payload();
    http::write(ws.next_layer(), response, ec);
    return;
  }
  ws.accept(request, ec);
  if (ec) return;
  Session<Ws> session(ws, std::string(request.target()), request);
  script(session);
}

}  // namespace

struct WsTestServer::Impl {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::unique_ptr<ssl::context> tls;
  WsServerOptions options;
  Script script;
  std::thread accept_thread;
  std::mutex mutex;
  std::vector<std::thread> sessions;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(context);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      if (ec || stopping) return;
      std::lock_guard<std::mutex> lock(mutex);
      sockets.push_back(socket);
      sessions.emplace_back([this, socket] { run(*socket); });
    }
  }

  // The socket stays owned by the server, so stopping can shut it down under a blocked read.
  void run(tcp::socket& socket) {
    if (options.silent) {
      // Hold the connection open, saying nothing, until the server stops or the peer leaves.
      char byte;
      beast::error_code ec;
      socket.read_some(asio::buffer(&byte, 1), ec);
      return;
    }
    try {
      if (options.tls) {
        websocket::stream<beast::ssl_stream<tcp::socket&>> ws(socket, *tls);
        ws.next_layer().handshake(ssl::stream_base::server);
        serve(ws, options, script);
      } else {
        websocket::stream<tcp::socket&> ws(socket);
        serve(ws, options, script);
      }
    } catch (const std::exception&) {
    }
  }
};

WsTestServer::WsTestServer(Script script, WsServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->script = std::move(script);
  if (impl_->options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

WsTestServer::~WsTestServer() {
  impl_->stopping = true;
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own, then close every session socket.
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& s : impl_->sockets) {
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    sessions = std::move(impl_->sessions);
  }
  for (auto& t : sessions) t.join();
}

void WsTestServer::join_sessions() {
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    sessions = std::move(impl_->sessions);
    impl_->sessions.clear();
  }
  for (auto& t : sessions) t.join();
}

std::string WsTestServer::url(const std::string& path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

TestCertificates make_test_certificates(const std::string& folder) {
  TestCertificates c{folder + "/ca.pem", folder + "/cert.pem", folder + "/key.pem"};
  const std::string f = folder + "/";
  const std::string script =
      "cd '" + folder + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
      ">/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl could not make test certificates");
  return c;
}

}  // namespace halcyra::testing
