// The process-wide registry of WebSocket streams, keyed by the request id the front end
// chooses. Streams run on the manager's own multi-thread I/O runtime, created on first use.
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
#include "json/json.hpp"
#include "net/ws/stream_task.hpp"

namespace halcyra::net::ws {

inline constexpr const char* kWsLockBrokenText = "WS 锁异常";

struct WsStreamEntry {
  std::string url;  // as passed, without the query that carries the token
  std::shared_ptr<StreamInbox> commands;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<std::uint32_t>> state;
};

class WsManager {
 public:
  static WsManager& instance();

  // Every method below throws CommandError("WS 锁异常") when the registry's lock is broken.

  // Registers the stream and starts its task; answers the refusal text, or none.
  std::optional<std::string> start(WsStartParams params, EmitFn emit);
  // False when the id is not registered.
  bool send(const std::string& request_id, std::string text);
  void stop(const std::string& request_id);
  std::uint32_t stop_all();
  std::uint32_t state(const std::string& request_id);
  std::uint32_t count();
  json::Json info();

  // Time limits for streams started from now on.
  void set_timings(const WsTimings& timings);
  void poison_for_testing();

 private:
  WsManager() = default;
  asio::io_context& runtime();
  void remove(const std::string& request_id);

  app::PoisonMutex<std::unordered_map<std::string, WsStreamEntry>> entries_;
  std::mutex timings_mutex_;
  WsTimings timings_;
  std::once_flag runtime_once_;
  std::unique_ptr<asio::io_context> context_;
  std::vector<std::thread> threads_;
};

}  // namespace halcyra::net::ws
