// The running interval and cron triggers of the app: one thread waits for the earliest
// interval due and, while cron triggers exist, for each whole second, and fires by emitting
// "rpa:file-trigger" with the workflow id. A workflow has at most one interval and one cron
// trigger; arming again replaces it, disarming a workflow without one is no failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "features/rpa_triggers/schedule.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa_triggers {

// Emits the firing event: the workflow id as a JSON string; a failed emission is ignored.
void fire_trigger(app::App& app, const std::string& workflow_id);

class TriggerTimers {
 public:
  static TriggerTimers& of(app::App& app);
  explicit TriggerTimers(app::App& app);
  ~TriggerTimers();  // stops and joins the thread
  TriggerTimers(const TriggerTimers&) = delete;
  TriggerTimers& operator=(const TriggerTimers&) = delete;

  // 1 to 86400 seconds ("定时间隔必须在 1 到 86400 秒"), then the workflow id rule. The first
  // firing comes one interval later; each next one an interval after the previous emission.
  void arm_interval(const std::string& workflow_id, std::uint64_t seconds);
  // The workflow id rule, then the expression. Fires once in each matching local minute, at
  // the first tick inside it.
  void arm_cron(const std::string& workflow_id, const std::string& expression);
  void disarm_interval(const std::string& workflow_id);
  void disarm_cron(const std::string& workflow_id);
  // Ends the thread; arming afterwards arms nothing that runs.
  void stop();

 private:
  struct Interval {
    std::chrono::seconds period;
    std::chrono::steady_clock::time_point due;
    std::uint64_t generation;
  };
  struct Cron {
    CronSchedule schedule;
    std::string last_key;
  };
  void ensure_thread();  // with mutex_ held
  void run();

  app::App& app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Interval> intervals_;
  std::map<std::string, Cron> crons_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halcyra::rpa_triggers
