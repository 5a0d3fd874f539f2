#include "features/rpa_triggers/timers.hpp"

#include <ctime>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "json/json.hpp"
#include "util/error.hpp"

namespace halcyra::rpa_triggers {

using Clock = std::chrono::steady_clock;

void fire_trigger(app::App& app, const std::string& workflow_id) {
  try {
    app.emit("rpa:file-trigger", json::Json(workflow_id));
  } catch (const std::exception&) {
    // Nothing else happens on firing, a failure included.
  }
}

TriggerTimers& TriggerTimers::of(app::App& app) {
  return app.state_or_make<TriggerTimers>(app);
}

TriggerTimers::TriggerTimers(app::App& app) : app_(app) {
  app.on_shutdown([this] { stop(); });
}

TriggerTimers::~TriggerTimers() { stop(); }

void TriggerTimers::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TriggerTimers::ensure_thread() {
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void TriggerTimers::arm_interval(const std::string& workflow_id, std::uint64_t seconds) {
  if (seconds < 1 || seconds > 86400) throw util::Error("定时间隔必须在 1 到 86400 秒");
  check_workflow_id(workflow_id);
  {
    std::lock_guard lock(mutex_);
    auto period = std::chrono::seconds(static_cast<std::int64_t>(seconds));
    intervals_[workflow_id] = Interval{period, Clock::now() + period, ++generation_};
    ensure_thread();
  }
  changed_.notify_all();
}

void TriggerTimers::arm_cron(const std::string& workflow_id, const std::string& expression) {
  check_workflow_id(workflow_id);
  CronSchedule schedule = parse_cron(expression);
  {
    std::lock_guard lock(mutex_);
    crons_[workflow_id] = Cron{std::move(schedule), {}};
    ensure_thread();
  }
  changed_.notify_all();
}

void TriggerTimers::disarm_interval(const std::string& workflow_id) {
  std::lock_guard lock(mutex_);
  intervals_.erase(workflow_id);
}

void TriggerTimers::disarm_cron(const std::string& workflow_id) {
  std::lock_guard lock(mutex_);
  crons_.erase(workflow_id);
}

void TriggerTimers::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The next wake: the earliest interval due, and the next whole second while cron
    // triggers exist.
    Clock::time_point wake = Clock::now() + std::chrono::hours(1);
    for (const auto& [id, interval] : intervals_) wake = std::min(wake, interval.due);
    if (!crons_.empty()) {
      auto since = std::chrono::system_clock::now().time_since_epoch();
      auto into_second = since - std::chrono::duration_cast<std::chrono::seconds>(since);
      wake = std::min(wake, Clock::now() + (std::chrono::seconds(1) - into_second) +
                                std::chrono::milliseconds(5));
    }
    changed_.wait_until(lock, wake);
    if (stopping_) break;

    const Clock::time_point now = Clock::now();
    std::vector<std::pair<std::string, std::uint64_t>> due_intervals;
    for (const auto& [id, interval] : intervals_)
      if (interval.due <= now) due_intervals.emplace_back(id, interval.generation);
    std::vector<std::string> due_crons;
    if (!crons_.empty()) {
      std::tm local = local_time(std::time(nullptr));
      std::string key = minute_key(local);
      for (auto& [id, cron] : crons_) {
        if (cron.last_key == key || !cron.schedule.matches(local)) continue;
        cron.last_key = key;
        due_crons.push_back(id);
      }
    }
    if (due_intervals.empty() && due_crons.empty()) continue;
    lock.unlock();
    for (const auto& id : due_crons) fire_trigger(app_, id);
    for (const auto& [id, generation] : due_intervals) fire_trigger(app_, id);
    lock.lock();
    // The next interval starts once its firing was emitted; one replaced meanwhile keeps its own.
    const Clock::time_point emitted = Clock::now();
    for (const auto& [id, generation] : due_intervals) {
      auto found = intervals_.find(id);
      if (found != intervals_.end() && found->second.generation == generation)
        found->second.due = emitted + found->second.period;
    }
  }
}

}  // namespace halcyra::rpa_triggers
