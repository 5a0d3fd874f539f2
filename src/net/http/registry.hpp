// The app's registry of the HTTP requests in flight, from which the front end lists, cancels
// and times out requests, and the registered request itself (send_request).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "net/http/executor.hpp"
#include "net/http/response_record.hpp"

namespace halcyra::net::http {

inline constexpr const char* kLockBrokenText = "HTTP 锁异常";

// One running request as the registry and its waiting command see it: the request task
// delivers its record here, an abort closes it without a record and stops the transfer at
// once (its stop token).
class RequestTask {
 public:
  void deliver(HttpResponseRecord record);
  void abort();
  bool aborted() const { return stop_.stop_requested(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  // The record, or none when the task was aborted or the deadline came first (`timed_out`
  // tells which).
  std::optional<HttpResponseRecord> wait_until(std::chrono::steady_clock::time_point deadline,
                                               bool& timed_out);

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<HttpResponseRecord> record_;
  bool closed_ = false;
};

struct ActiveRequestEntry {
  std::string url;
  std::optional<std::string> method;
  std::shared_ptr<RequestTask> task;
  std::int64_t startTime = 0;
};

struct ActiveRequest {
  std::string requestId;
  std::string url;
  std::optional<std::string> method;
  std::int64_t startTime = 0;
  std::int64_t duration = 0;
};

struct CleanupResult {
  std::uint32_t timeoutCount = 0;
  std::vector<std::string> cancelled;
};

class ActiveRequestRegistry {
 public:
  // The registry of the app, made on first use.
  static ActiveRequestRegistry& of(app::App& app);

  // "http_<epoch ms>_<n>", n from the counter both HTTP commands share.
  std::string next_request_id();

  // Starts the task and inserts its entry under one hold of the lock. Throws
  // CommandError("HTTP 锁异常") when the lock is broken; nothing is started then.
  void register_request(const std::string& id, std::string url, std::optional<std::string> method,
                        std::int64_t start_time, std::shared_ptr<RequestTask> task,
                        const std::function<void()>& start);
  // Silent when the id is gone or the lock is broken.
  void remove(const std::string& id);

  std::vector<ActiveRequest> list();
  // False when no such request was in flight.
  bool cancel(const std::string& id);
  std::vector<std::string> cancel_all();
  CleanupResult cleanup_timed_out(std::uint32_t timeout_ms);

  // Marks the lock broken, as a failure inside it would.
  void poison_for_testing();

 private:
  std::atomic<std::uint64_t> issued_ids_{0};
  app::PoisonMutex<std::unordered_map<std::string, ActiveRequestEntry>> entries_;
};

// Registers the request, runs it as a task of its own on the app's runtime and waits for its
// record, or answers the cancellation record as soon as the request is cancelled. The wait is
// bounded by the request's time limit whatever its task does: past it (and a short grace for
// the task's own answer) the request is stopped and answers "operation timed out"; a task that
// fails (out of memory, say) answers its failure. A caller that leaves (caller_gone raised)
// ends it at once: the transfer stopped, its connection closed, its entry out of the registry.
// Throws CommandError("HTTP 锁异常") when the registry's lock is broken.
HttpResponseRecord send_request(app::App& app, const HttpRequestOptions& options,
                                std::stop_token caller_gone = {});

}  // namespace halcyra::net::http

HALCYRA_RECORD(halcyra::net::http::ActiveRequest, "ActiveRequest",
               field("requestId", &T::requestId), field("url", &T::url),
               field("method", &T::method), field("startTime", &T::startTime),
               field("duration", &T::duration));
