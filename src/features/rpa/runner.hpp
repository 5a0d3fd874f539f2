// The runner: one execution's context, the walk over a workflow graph (step limit, node time
// limit, debug pauses, control and structured nodes), and starting a run as a task of its own.
// The node parameter readers the walk and the node bodies share are in rpa/params.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "features/browser_cdp/session_ptr.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/secret_mask.hpp"
#include "features/rpa/values.hpp"
#include "features/rpa/workflow.hpp"

namespace halcyra::browser_cdp {
struct PipedBrowser;
}

namespace halcyra::app {
class App;
}

namespace halcyra::platform {
class ChildStoppedError;
}

namespace halcyra::rpa {

class RpaNodeWatch;

enum class RpaFlow { Completed = 0, Break = 1, Continue = 2, Stop = 3 };

struct RpaNodeOutput {
  std::string message;
  std::optional<std::string> handle;
  std::optional<std::string> screenshotPath;
};

// The run log of one execution, kept open for the run so a node event costs one write.
class RunLogFile {
 public:
  RunLogFile() = default;
  explicit RunLogFile(const std::filesystem::path& path);
  ~RunLogFile();
  RunLogFile(const RunLogFile&) = delete;
  RunLogFile& operator=(const RunLogFile&) = delete;
  void append(std::string_view line);

 private:
  int fd_ = -1;
};

struct RpaExecutionContext {
  app::App& app;
  std::string execution_id;
  std::string workflow_id;
  std::stop_token stop_signal;
  RpaVariables variables;
  std::optional<std::string> end_node_id;
  std::uint64_t step_count = 0;
  std::uint64_t depth = 0;
  bool debug = false;
  bool headless = false;
  // Not a field of its own in the document model: the open run log and the time limit of the
  // node now running, which waiting nodes honour.
  RunLogFile* log = nullptr;
  std::optional<std::chrono::steady_clock::time_point> node_deadline{};
  // Raised when the node now running passes its time limit or the run is stopped. What a node
  // starts registers its canceller on it (std::stop_callback: kill the child's group,
  // interrupt the query, abort the transfer) and its waits end with it; `node_stop_token()`
  // falls back to the run's stop outside the runner's action nodes.
  std::stop_token node_stop{};
  std::shared_ptr<RpaNodeWatch> node_watch{};
  std::stop_token node_stop_token() const {
    return node_stop.stop_possible() ? node_stop : stop_signal;
  }
  // The run's browser link, made by its first web node and closed with the run, and how long
  // one of its DevTools calls may wait (the web node's own time limit).
  browser_cdp::CdpSessionPtr browser_session{};
  std::uint64_t browser_call_limit_ms = 30000;
  // A browser whose start the node's stop ended before it answered (still running), kept until
  // the node's end is told: a node past its time limit says what the browser said.
  std::shared_ptr<browser_cdp::PipedBrowser> stopped_browser_start{};
  // What a program the node's stop ended had said (rpa_note_stopped_child), kept until the
  // node's end is told: a node past its time limit quotes it.
  struct StoppedChild {
    std::string program, stderr_bytes, stdout_bytes;
  };
  std::optional<StoppedChild> stopped_child{};
  // The secrets the run's parameters read, masked out of all the run writes.
  std::shared_ptr<RpaSecretMask> secrets = std::make_shared<RpaSecretMask>();
  // The tabs the run's browser sessions opened, closed when the run's context goes.
  std::shared_ptr<void> browser_tabs{};
};

// Keeps what a program the node's stop ended had said, for the node's end.
void rpa_note_stopped_child(RpaExecutionContext& context, const platform::ChildStoppedError& stopped);
// A node past its time limit that ended a program which had said something: "：NAME " and
// time_limit_failure_text of its limit and of what the program said; "" otherwise. Clears what
// was kept.
std::string rpa_take_stopped_child_text(RpaExecutionContext& context, bool told,
                                        std::chrono::milliseconds limit);

inline constexpr std::uint64_t kRpaMaxSteps = 1000000;
inline constexpr std::uint64_t kRpaMaxDepth = 8;
inline constexpr const char* kRpaStopped = "流程已停止";

// A node event of the run ("nodeStarted", "nodeSucceeded" with the variables, "nodeFailed",
// "log"): recorded in the status, appended to the run log and emitted; the variables are
// written straight into the one line both share, each as `rpa_event_value` bounds it.
void rpa_emit_node_event(RpaExecutionContext& context, std::string_view kind, const RpaNode& node,
                         std::string_view message,
                         const std::optional<std::string>& screenshot_path = std::nullopt);

RpaNodeOutput rpa_node_output_with_branch(std::string message, bool flag);

std::optional<std::string> rpa_next_node_id(const RpaWorkflow& workflow, const RpaNode& node,
                                            const std::optional<std::string>& handle);
std::vector<std::string> rpa_with_boundary(const std::vector<std::string>& boundary_ids,
                                           const RpaNode& node);

// The walk; a failure is util::Error with its text.
RpaFlow rpa_run_execution(const std::vector<std::string>& boundary_ids,
                          const std::optional<std::string>& start, RpaExecutionContext& context,
                          const RpaWorkflow& workflow);

// An action node handed to its family; flow nodes are built, the other families answer that
// they are not built.
RpaNodeOutput rpa_execute_node(RpaExecutionContext& context, const RpaNode& node);

struct RpaRunRequest {
  RpaWorkflow workflow;
  std::optional<std::string> start_node_id;
  std::optional<std::string> end_node_id;
  bool debug = false;
  bool headless = false;
};

// "指定的节点不存在" / "禁用节点不能作为起点".
void rpa_check_start_node(const std::string& node_id, const std::vector<RpaNode>& nodes);
// Begins the execution (or queues a plain run behind the active one) and starts its task.
struct RpaExecutionStatus;
RpaExecutionStatus rpa_start_run(app::App& app, RpaRunRequest request);
// Starts the oldest queued run that can start. A queued workflow that no longer loads or checks
// is dropped with a "log" event of the execution "queue" and the next one is tried; when the run
// cannot be registered (another one became active), it is dropped with that event under its new
// execution id and the rest of the queue waits for the active run's end.
void rpa_run_queue(app::App& app);
// The whole execution: started event, the walk, finished event, then the queue's next run.
void rpa_execution_task(app::App& app, const std::string& execution_id, RpaRunRequest request,
                        std::stop_token stop);

}  // namespace halcyra::rpa
