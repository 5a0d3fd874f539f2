// The process-wide state of workflow runs: the execution status with the run queue (one
// execution at a time, at most 8 queued workflow ids), the debug state (breakpoints, step
// request, the paused run's resume channel), and the one way an execution event goes out:
// recorded in the status, appended to the run log and emitted as "rpa:execution-event".
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/secret_mask.hpp"
#include "features/rpa/values.hpp"
#include "features/rpa/workflow.hpp"

namespace halcyra::rpa {

struct RpaExecutionStatus {
  std::string phase = "idle";
  std::optional<std::string> executionId;
  std::optional<std::string> workflowId;
  std::optional<std::string> currentNodeId;
  std::string message = "等待运行";
  std::optional<std::string> errorMessage;
};

// The one-shot channel a paused debug run waits on.
class ResumeChannel {
 public:
  enum class Outcome { kResumed, kDropped, kStopped };
  // Waits for a send, a drop of the sender, or the stop request.
  Outcome wait(std::stop_token stop);
  // False when the receiver is gone.
  bool send();
  void drop();
  void release_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool sent_ = false;
  bool dropped_ = false;
  bool receiver_gone_ = false;
};

// Both locks stay broken after a failure inside them, so refusals are thrown only after the
// guard is let go.
class RpaRunState {
 public:
  static RpaRunState& of(app::App& app);

  // Execution status and run queue.
  RpaExecutionStatus status();
  std::stop_token start_execution(const std::string& execution_id, const std::string& workflow_id);
  void enqueue_run(const std::string& workflow_id);
  std::optional<std::string> dequeue_run();
  std::vector<std::string> queued();
  // Cancels a paused or running execution and empties the queue; answers the status.
  RpaExecutionStatus stop_execution();
  void record_event(const RpaExecutionEvent& event);

  // Debug state.
  void begin_debug(const std::optional<std::string>& start_node, const std::vector<RpaNode>& nodes);
  void reset_debug_state();
  bool is_breakpoint(const std::string& node_id);
  bool take_step_request();
  void set_debug_breakpoint(const std::string& node_id, bool enabled);
  std::shared_ptr<ResumeChannel> wait_for_resume();
  void debug_continue();
  void debug_step();

 private:
  struct Execution {
    RpaExecutionStatus status;
    std::deque<std::string> queue;
    std::stop_source stop;
  };
  struct Debug {
    bool active = false;
    bool step_pending = false;
    std::set<std::string> breakpoints;
    std::shared_ptr<ResumeChannel> resume;
  };
  void send_resume(bool step);

  app::PoisonMutex<Execution> execution_;
  app::PoisonMutex<Debug> debug_;
};

// Records the event in the status, appends it to "logs/<executionId>.jsonl" (a failure only
// loses the line) and emits "rpa:execution-event".
void rpa_emit_execution(app::App& app, const RpaExecutionEvent& event);
void rpa_emit_execution_event(app::App& app, const std::string& execution_id,
                              const std::string& workflow_id, const std::string& kind,
                              const std::optional<std::string>& node_id, const std::string& message,
                              const std::optional<std::string>& screenshot_path,
                              const std::string& phase);
// The "paused" event of a debug run before a node, with the variables snapshot (the run's
// secrets masked out of it).
void rpa_pause_at_node(app::App& app, const std::string& execution_id,
                       const std::string& workflow_id, const RpaVariables& variables,
                       const RpaNode& node, const std::string& reason,
                       const RpaSecretMask& secrets);
// Every variable described for the "paused" event, each from its event form below (the
// result still to be masked).
json::Json rpa_variables_snapshot(const RpaVariables& variables, const RpaSecretMask& secrets);
// How much of one variable an event or a log line carries: a value whose compact JSON stays
// within kRpaEventValueBytes goes as it is; a larger one (a table read from a workbook) as its
// leading part, so a node's event costs a bounded line whatever the run holds.
inline constexpr std::size_t kRpaEventValueBytes = 64u << 10;
// The value itself when it fits; else storage, filled with the leading items of lists and
// members of objects that fit, a string cut to fit and ended with "…". The string cut is
// masked before it is cut (RpaSecretMask::masked_prefix); the rest is still to be masked.
const json::Json& rpa_event_value(const json::Json& value, json::Json& storage,
                                  const RpaSecretMask& secrets);
RpaVariables rpa_initial_variables(const std::vector<RpaVariable>& variables);
// The current UTC time as RFC 3339 with "+00:00".
std::string rpa_event_time();

}  // namespace halcyra::rpa

HALCYRA_RECORD(halcyra::rpa::RpaExecutionStatus, "RpaExecutionStatus", field("phase", &T::phase),
               field("executionId", &T::executionId), field("workflowId", &T::workflowId),
               field("currentNodeId", &T::currentNodeId), field("message", &T::message),
               field("errorMessage", &T::errorMessage));
