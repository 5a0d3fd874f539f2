// A small WebSocket server on 127.0.0.1 for the stream tests: each connection runs a script
// the test gives, on a thread of its own. Optionally over TLS, or refusing the upgrade.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halcyra::testing {

class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual const std::string& target() const = 0;  // path and query of the upgrade request
  virtual std::string header(const std::string& name) const = 0;
  // The next text or binary message; none when the peer closed or the connection broke.
  virtual std::optional<std::string> read() = 0;
  virtual void write_text(const std::string& text) = 0;
  virtual void write_binary(const std::string& bytes) = 0;
  virtual void ping(const std::string& payload) = 0;
  virtual void close(std::uint16_t code, const std::string& reason) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // Sends a close frame and, without waiting for the answer, resets the connection.
  virtual void close_then_reset(std::uint16_t code, const std::string& reason) = 0;
  // The code of the peer's close frame, once read() has seen it.
  virtual std::optional<std::uint16_t> peer_close_code() const = 0;
};

struct WsServerOptions {
  bool tls = false;
  std::string cert_file, key_file;  // for tls
  std::optional<std::pair<unsigned, std::string>> refuse;  // status and body instead of the upgrade
  bool silent = false;  // accept TCP and never answer
};

class WsTestServer {
 public:
  using Script = std::function<void(WsSession&)>;
  WsTestServer(Script script, WsServerOptions options = {});
  ~WsTestServer();
  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Waits until every session so far has ended, so what the scripts recorded can be read.
  void join_sessions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl program.
struct TestCertificates {
  std::string ca_file, cert_file, key_file;
};
TestCertificates make_test_certificates(const std::string& folder);

}  // namespace halcyra::testing
