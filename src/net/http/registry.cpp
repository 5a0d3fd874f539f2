#include "net/http/registry.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "util/time.hpp"

namespace halcyra::net::http {

void RequestTask::deliver(HttpResponseRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  record_ = std::move(record);
  closed_ = true;
  ready_.notify_all();
}

void RequestTask::abort() {
  stop_.request_stop();
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

std::optional<HttpResponseRecord> RequestTask::wait_until(
    std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  std::unique_lock<std::mutex> lock(mutex_);
  timed_out = !ready_.wait_until(lock, deadline, [&] { return closed_; });
  return std::move(record_);
}

ActiveRequestRegistry& ActiveRequestRegistry::of(app::App& app) {
  return app.state_or_make<ActiveRequestRegistry>();
}

std::string ActiveRequestRegistry::next_request_id() {
  std::uint64_t n = issued_ids_.fetch_add(1) + 1;
  return "http_" + std::to_string(util::unix_millis()) + "_" + std::to_string(n);
}

void ActiveRequestRegistry::register_request(const std::string& id, std::string url,
                                             std::optional<std::string> method,
                                             std::int64_t start_time,
                                             std::shared_ptr<RequestTask> task,
                                             const std::function<void()>& start) {
  auto entries = entries_.lock_or_reject(kLockBrokenText);
  start();
  (*entries)[id] =
      ActiveRequestEntry{std::move(url), std::move(method), std::move(task), start_time};
}

void ActiveRequestRegistry::remove(const std::string& id) {
  auto entries = entries_.try_lock_value();
  if (!entries) return;
  (**entries).erase(id);
}

std::vector<ActiveRequest> ActiveRequestRegistry::list() {
  auto entries = entries_.lock_or_reject(kLockBrokenText);
  const std::int64_t now = util::unix_millis();
  std::vector<ActiveRequest> out;
  for (const auto& [id, entry] : *entries) {
    std::int64_t age = now > entry.startTime ? now - entry.startTime : 0;
    out.push_back({id, entry.url, entry.method, entry.startTime, age});
  }
  return out;
}

bool ActiveRequestRegistry::cancel(const std::string& id) {
  std::shared_ptr<RequestTask> task;
  {
    auto entries = entries_.lock_or_reject(kLockBrokenText);
    auto it = entries->find(id);
    if (it == entries->end()) return false;
    task = std::move(it->second.task);
    entries->erase(it);
  }
  task->abort();
  return true;
}

std::vector<std::string> ActiveRequestRegistry::cancel_all() {
  std::vector<std::pair<std::string, std::shared_ptr<RequestTask>>> taken;
  {
    auto entries = entries_.lock_or_reject(kLockBrokenText);
    for (auto& [id, entry] : *entries) taken.emplace_back(id, std::move(entry.task));
    entries->clear();
  }
  std::vector<std::string> ids;
  for (auto& [id, task] : taken) {
    task->abort();
    ids.push_back(id);
  }
  return ids;
}

CleanupResult ActiveRequestRegistry::cleanup_timed_out(std::uint32_t timeout_ms) {
  const std::int64_t now = util::unix_millis();
  std::vector<std::string> collected;
  {
    auto entries = entries_.lock_or_reject(kLockBrokenText);
    for (const auto& [id, entry] : *entries) {
      std::int64_t age = now > entry.startTime ? now - entry.startTime : 0;
      if (age > std::int64_t(timeout_ms)) collected.push_back(id);
    }
  }
  CleanupResult result;
  result.timeoutCount = std::uint32_t(collected.size());
  auto entries = entries_.lock_or_reject(kLockBrokenText);
  for (const auto& id : collected) {
    auto it = entries->find(id);
    if (it == entries->end()) continue;
    it->second.task->abort();
    entries->erase(it);
    result.cancelled.push_back(id);
  }
  return result;
}

void ActiveRequestRegistry::poison_for_testing() {
  auto entries = entries_.try_lock_value();
  if (entries) entries->poison();
}

namespace {

// How long past its time limit a request's own task has to answer before its caller is
// answered without it.
constexpr auto kAnswerGrace = std::chrono::seconds(2);

// How long the request may take: `timeout` is the limit of each hop, and it may make the first
// request and every redirect it follows (capped at a year, far past any caller's patience).
std::chrono::milliseconds answer_bound(const HttpRequestOptions& options) {
  const std::uint64_t hops = options.followRedirects.value_or(true)
                                 ? std::uint64_t(options.maxRedirects.value_or(5)) + 1
                                 : 1;
  constexpr std::uint64_t kYear = 365ull * 24 * 3600 * 1000;
  const std::uint64_t per_hop = options.timeout.value_or(30000);
  const std::uint64_t total = per_hop == 0 ? 0 : std::min(kYear, per_hop * std::min(hops, kYear));
  return std::chrono::milliseconds(total);
}

HttpResponseRecord failed_record(const std::string& id, std::string error) {
  HttpResponseRecord r;
  r.requestId = id;
  r.success = false;
  r.error = std::move(error);
  r.code = "REQUEST_FAILED";
  return r;
}

}  // namespace

HttpResponseRecord send_request(app::App& app, const HttpRequestOptions& options,
                                std::stop_token caller_gone) {
  auto& registry = ActiveRequestRegistry::of(app);
  const std::string id = registry.next_request_id();
  auto task = std::make_shared<RequestTask>();
  // The request is a task of its own rather than blocking work the caller waits for: a
  // cancelled request answers at once, while its transfer stops at the next progress check.
  // The runtime ends its tasks before the app's state goes, so the registry outlives it.
  const auto deadline = std::chrono::steady_clock::now() + answer_bound(options) + kAnswerGrace;
  registry.register_request(id, options.url, options.method, util::unix_millis(), task, [&] {
    app.spawn([&app, &registry, id, options, task] {
      HttpResponseRecord record;
      try {
        auto& authorization = AccountAuthorization::of(app);
        record = execute_http_request(
            id, options, [&authorization] { return authorization.current(); },
            task->stop_token());
      } catch (const std::exception& e) {
        record = failed_record(id, app::failure_text(e));
      } catch (...) {
        record = failed_record(id, "unknown error");
      }
      if (task->aborted()) return;  // the registry took the entry; nobody waits for a record
      // Leave the registry before answering, so a caller that has its reply never finds
      // the finished request still listed as active.
      registry.remove(id);
      task->deliver(std::move(record));
    });
  });
  // The caller's leaving cancels the request as http_cancel_request does: out of the list at
  // once, its transfer stopped (the task's stop wakes it), its connection closed with it.
  std::stop_callback on_gone(caller_gone, [&registry, id, task] {
    registry.remove(id);
    task->abort();
  });
  bool timed_out = false;
  if (auto record = task->wait_until(deadline, timed_out)) return std::move(*record);
  if (!timed_out) return aborted_record(id);
  registry.remove(id);
  task->abort();
  return failed_record(id, "operation timed out");
}

}  // namespace halcyra::net::http
