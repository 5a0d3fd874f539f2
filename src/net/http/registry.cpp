#include "net/http/registry.hpp"

#include "app/errors.hpp"

namespace halcyra::net::http {

void RequestTask::deliver(HttpResponseRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  record_ = std::move(record);
  closed_ = true;
  ready_.notify_all();
}

void RequestTask::abort() {
  aborted_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

std::optional<HttpResponseRecord> RequestTask::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return closed_; });
  return std::move(record_);
}

ActiveRequestRegistry& ActiveRequestRegistry::instance() {
  static ActiveRequestRegistry registry;
  return registry;
}

void ActiveRequestRegistry::register_request(const std::string& id, std::string url,
                                             std::optional<std::string> method, std::int64_t start_time,
                                             std::shared_ptr<RequestTask> task,
                                             const std::function<void()>& start) {
  auto entries = entries_.lock_or_reject(kLockBrokenText);
  start();
  (*entries)[id] = ActiveRequestEntry{std::move(url), std::move(method), std::move(task), start_time};
}

void ActiveRequestRegistry::remove(const std::string& id) {
  auto entries = entries_.try_lock_value();
  if (!entries) return;
  (**entries).erase(id);
}

std::vector<ActiveRequest> ActiveRequestRegistry::list() {
  auto entries = entries_.lock_or_reject(kLockBrokenText);
  const std::int64_t now = wall_clock_ms();
  std::vector<ActiveRequest> out;
  for (const auto& [id, entry] : *entries) {
    std::int64_t age = now > entry.startTime ? now - entry.startTime : 0;
    if (now == 0) age = 0;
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
  const std::int64_t now = wall_clock_ms();
  std::vector<std::string> collected;
  {
    auto entries = entries_.lock_or_reject(kLockBrokenText);
    if (now != 0)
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

json::Json to_json(const std::vector<ActiveRequest>& requests) {
  json::Json list = json::Json::array();
  for (const auto& r : requests) {
    json::Json item = json::Json::object();
    item["requestId"] = r.requestId;
    item["url"] = r.url;
    item["method"] = r.method ? json::Json(*r.method) : json::Json(nullptr);
    item["startTime"] = r.startTime;
    item["duration"] = r.duration;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace halcyra::net::http
