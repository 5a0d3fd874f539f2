// The app's registry of WebSocket streams, keyed by the request id the front end chooses.
// Streams run on the manager's own multi-thread I/O runtime, created on first use; when the
// app goes, the manager stops that runtime and every stream with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "net/ws/stream_task.hpp"
#include "util/error.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::net::ws {

inline constexpr const char* kWsLockBrokenText = "WS 锁异常";

// A stream the manager will not start (a blank parameter, an id in use), with the text the
// front end is answered.
class StartRefused : public util::Error {
 public:
  using util::Error::Error;
};

struct WsStreamEntry {
  std::string url;  // as passed, without the query that carries the token
  std::shared_ptr<StreamInbox> commands;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<std::uint32_t>> state;
};

struct WsConnectionInfo {
  std::string requestId;
  std::string url;
  std::uint32_t state = kConnecting;
  std::int64_t durationMs = 0;
};

struct WsActiveInfo {
  std::uint32_t count = 0;
  std::vector<WsConnectionInfo> connections;
};

class WsManager {
 public:
  WsManager() = default;
  ~WsManager();
  WsManager(const WsManager&) = delete;
  WsManager& operator=(const WsManager&) = delete;

  // The manager of the app, made on first use.
  static WsManager& of(app::App& app);

  // Every method below throws CommandError("WS 锁异常") when the registry's lock is broken.

  // Registers the stream and starts its task; throws StartRefused.
  void start(WsStartParams params, EmitFn emit);
  // False when the id is not registered.
  bool send(const std::string& request_id, std::string text);
  void stop(const std::string& request_id);
  std::uint32_t stop_all();
  std::uint32_t state(const std::string& request_id);
  std::uint32_t count();
  WsActiveInfo info();

  // Time limits for streams started from now on.
  void set_timings(const WsTimings& timings);
  void poison_for_testing();

 private:
  asio::io_context& runtime();
  asio::ssl::context& tls_context();
  void remove(const std::string& request_id);

  // Declared in this order so that the streams' tasks, destroyed with the I/O runtime, go
  // after the registry (whose inboxes use the runtime) and before the TLS settings they use.
  std::once_flag tls_once_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::once_flag runtime_once_;
  std::unique_ptr<asio::io_context> context_;
  std::vector<std::thread> threads_;
  std::mutex timings_mutex_;
  WsTimings timings_;
  app::PoisonMutex<std::unordered_map<std::string, WsStreamEntry>> entries_;
};

}  // namespace halcyra::net::ws

HALCYRA_RECORD(halcyra::net::ws::WsConnectionInfo, "WsConnectionInfo",
               field("requestId", &T::requestId), field("url", &T::url), field("state", &T::state),
               field("durationMs", &T::durationMs));
HALCYRA_RECORD(halcyra::net::ws::WsActiveInfo, "WsActiveInfo", field("count", &T::count),
               field("connections", &T::connections));
