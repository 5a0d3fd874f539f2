#include "features/crawler/state.hpp"

#include "app/app.hpp"
#include "app/errors.hpp"
#include "features/crawler/text.hpp"

namespace halcyra::crawler {

HarvestStatus idle_status() {
  HarvestStatus status;
  status.message = "当前没有运行中的采集任务";
  return status;
}

CrawlerState& CrawlerState::of(app::App& app) { return app.state_or_make<CrawlerState>(); }

void CrawlerState::log_locked(Data& data, std::string_view level, const std::string& message) {
  data.log.push_back({++data.log_counter, crawler_now_rfc3339(), std::string(level), message});
  while (data.log.size() > kLogLimit) data.log.pop_front();
}

HarvestStatus CrawlerState::status() {
  auto guard = state_.try_lock_value();
  if (!guard || !(*guard)->job) return idle_status();
  return (*guard)->job->status;
}

std::vector<HarvestLogEntry> CrawlerState::logs(std::optional<std::uint64_t> limit) {
  std::uint64_t wanted = limit ? std::min<std::uint64_t>(*limit, kLogLimit) : 100;
  std::vector<HarvestLogEntry> out;
  auto guard = state_.try_lock_value();
  if (!guard) return out;
  const auto& log = (*guard)->log;
  for (auto it = log.rbegin(); it != log.rend() && out.size() < wanted; ++it) out.push_back(*it);
  return out;
}

std::vector<HarvestHistoryEntry> CrawlerState::history() {
  auto guard = state_.try_lock_value();
  if (!guard) return {};
  return {(*guard)->history.begin(), (*guard)->history.end()};
}

bool CrawlerState::has_job() {
  return state_.lock_or_reject(std::string(kStateUnavailable))->job.has_value();
}

void CrawlerState::begin_job(const HarvestRequest& request, const HarvestStatus& status,
                             const std::string& output_path, const HarvestStopToken& token) {
  bool running = false;
  {
    // Refusals are thrown after the guard is gone: a throw under it would break the lock.
    auto data = state_.lock_or_reject(std::string(kStateUnavailable));
    running = data->job.has_value();
    if (!running) {
      data->job = Job{request, status};
      log_locked(*data, "info", "采集任务已创建，数据将保存到 " + output_path);
    }
  }
  if (running) throw app::CommandError("已有采集任务正在运行");
  auto tokens = tokens_.lock_or_reject(std::string(kTokenUnavailable));
  (*tokens)[*status.job_id] = token;
}

HarvestStatus CrawlerState::request_stop() {
  std::string job_id;
  {
    auto data = state_.lock_or_reject(std::string(kStateUnavailable));
    if (!data->job) return idle_status();
    data->job->status.phase = HarvestPhase::kStopping;
    data->job->status.message = "正在停止采集任务";
    log_locked(*data, "warning", "正在停止采集任务");
    job_id = *data->job->status.job_id;
  }
  if (auto tokens = tokens_.try_lock_value()) {
    auto it = (*tokens)->find(job_id);
    if (it != (*tokens)->end()) it->second.request_stop();
  }
  return status();
}

void CrawlerState::report_progress(const std::string& job_id, HarvestPhase phase,
                                   std::uint8_t progress, const std::string& message,
                                   std::string_view level) {
  auto data = state_.try_lock_value();
  if (!data) return;
  if ((*data)->job && (*data)->job->status.job_id == job_id) {
    HarvestStatus& status = (*data)->job->status;
    status.phase = phase;
    status.progress = progress;
    status.message = message;
  }
  log_locked(**data, level, message);
}

void CrawlerState::finish_job(const std::string& job_id, HarvestPhase phase,
                              const std::string& message,
                              const std::optional<std::string>& error) {
  if (auto data = state_.try_lock_value()) {
    auto& job = (*data)->job;
    if (!job || job->status.job_id != job_id) return;
    HarvestHistoryEntry entry;
    entry.job_id = job_id;
    entry.source_id = job->request.source_id;
    entry.mode = job->request.harvest_mode;
    entry.started_at = job->status.started_at.value_or(crawler_now_rfc3339());
    entry.finished_at = crawler_now_rfc3339();
    entry.status = phase;
    entry.message = message;
    job.reset();
    (*data)->history.push_front(std::move(entry));
    while ((*data)->history.size() > kHistoryLimit) (*data)->history.pop_back();
    log_locked(**data, error ? "error" : "success", message);
  }
  if (auto tokens = tokens_.try_lock_value()) (*tokens)->erase(job_id);
}

void CrawlerState::append_log(std::string_view level, const std::string& message) {
  if (auto data = state_.try_lock_value()) log_locked(**data, level, message);
}

void CrawlerState::poison_for_test() {
  auto data = state_.lock_or_reject(std::string(kStateUnavailable));
  data.poison();
}

}  // namespace halcyra::crawler
