// The crawler's job state: the one current job, the log (500 newest lines) and the history
// (50 newest jobs), behind one lock owned by the application; and the stop tokens by job id
// behind a lock of their own. A lock a failed holder left broken answers its text.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/poison_mutex.hpp"
#include "features/crawler/records.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::crawler {

inline constexpr std::string_view kStateUnavailable = "采集运行状态不可用";
inline constexpr std::string_view kTokenUnavailable = "取消令牌不可用";
inline constexpr std::size_t kLogLimit = 500;
inline constexpr std::size_t kHistoryLimit = 50;

// The job's shared stop flag: the stop command sets it, the job reads it.
using HarvestStopToken = std::stop_source;

HarvestStatus idle_status();

class CrawlerState {
 public:
  static CrawlerState& of(app::App& app);

  HarvestStatus status();
  std::vector<HarvestLogEntry> logs(std::optional<std::uint64_t> limit);
  std::vector<HarvestHistoryEntry> history();

  // Whether a job is recorded; the broken-lock text when the state cannot be read.
  bool has_job();
  // Records a new job (refusing a second one) and registers its token. Throws the refusal.
  void begin_job(const HarvestRequest& request, const HarvestStatus& status,
                 const std::string& output_path, const HarvestStopToken& token);
  // Sets the stopping phase and the job's token; the status afterwards.
  HarvestStatus request_stop();

  void report_progress(const std::string& job_id, HarvestPhase phase, std::uint8_t progress,
                       const std::string& message, std::string_view level);
  void finish_job(const std::string& job_id, HarvestPhase phase, const std::string& message,
                  const std::optional<std::string>& error);
  void fail_job(const std::string& job_id, const std::string& message) {
    finish_job(job_id, HarvestPhase::kFailed, message, message);
  }
  void append_log(std::string_view level, const std::string& message);

  // Breaks the state lock as a failed holder would (tests of the broken-lock answers).
  void poison_for_test();

 private:
  struct Job {
    HarvestRequest request;
    HarvestStatus status;
  };
  struct Data {
    std::optional<Job> job;
    std::deque<HarvestLogEntry> log;
    std::deque<HarvestHistoryEntry> history;
    std::uint64_t log_counter = 0;
  };
  static void log_locked(Data& data, std::string_view level, const std::string& message);

  app::PoisonMutex<Data> state_;
  app::PoisonMutex<std::map<std::string, HarvestStopToken>> tokens_;
};

}  // namespace halcyra::crawler
