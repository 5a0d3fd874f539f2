#include "features/rpa/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/rpa/conditions.hpp"
#include "features/rpa/credentials.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/graph_check.hpp"
#include "features/rpa/node_kinds.hpp"
#include "features/rpa/web_scripts.hpp"
#include "platform/process/start_failure.hpp"
#include "util/checked.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

constexpr std::uint64_t kMaxLoopItems = 100000;

using Boundary = std::vector<std::string>;

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

bool is_end_node(const RpaExecutionContext& context, const RpaNode& node) {
  return context.end_node_id && *context.end_node_id == node.id;
}

void set_loop_variable(RpaExecutionContext& context, const std::string& name, json::Json value) {
  if (!name.empty()) rpa_set_variable(context.variables, name, std::move(value));
}

}  // namespace

// The time limit and the stop of the run's action node now running. One timer thread per run,
// started with its first action node, raises the node's token when the limit passes; the run's
// stop raises it at once. Arming costs a lock and no wake-up when the new limit lies beyond the
// one the thread sleeps towards, so quick nodes stay quick. A token once raised is replaced at
// the next arming unless the run was stopped.
class RpaNodeWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RpaNodeWatch(std::stop_token run_stop) {
    on_run_stop_.emplace(std::move(run_stop), [this] {
      std::lock_guard lock(mutex_);
      run_stopped_ = true;
      source_.request_stop();
    });
  }
  ~RpaNodeWatch() {
    on_run_stop_.reset();
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  RpaNodeWatch(const RpaNodeWatch&) = delete;
  RpaNodeWatch& operator=(const RpaNodeWatch&) = delete;

  std::stop_token arm(Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (source_.stop_requested() && !run_stopped_) source_ = std::stop_source();
    deadline_ = deadline;
    expired_ = false;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    else if (deadline < sleeps_until_) wake_.notify_one();
    return source_.get_token();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }
  // True when the armed node's limit passed (not when the run was stopped).
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      if (!deadline_) {
        sleeps_until_ = Clock::time_point::max();
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() >= *deadline_) {
        expired_ = true;
        deadline_.reset();
        // The node's cancellers run here, on this thread: each only raises a flag, kills a
        // process group or sends a cancel, none of them takes this lock.
        source_.request_stop();
        continue;
      }
      sleeps_until_ = *deadline_;
      wake_.wait_until(lock, sleeps_until_);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::stop_source source_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point sleeps_until_ = Clock::time_point::max();
  bool expired_ = false;
  bool run_stopped_ = false;
  bool ending_ = false;
  std::thread thread_;
  std::optional<std::stop_callback<std::function<void()>>> on_run_stop_;
};

RunLogFile::RunLogFile(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}

RunLogFile::~RunLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// One write of the whole line with O_APPEND, so readers never see half of it; a failure only
// loses the line. Past the bound of one log nothing more is written.
void RunLogFile::append(std::string_view line) {
  if (fd_ < 0) return;
  struct stat info {};
  if (::fstat(fd_, &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) + line.size() > kRpaMaxLogBytes)
    return;
  [[maybe_unused]] auto written = ::write(fd_, line.data(), line.size());
}

void rpa_emit_node_event(RpaExecutionContext& context, std::string_view kind, const RpaNode& node,
                         std::string_view message,
                         const std::optional<std::string>& screenshot_path) {
  RpaExecutionEvent event{context.execution_id,
                          context.workflow_id,
                          std::string(kind),
                          node.id,
                          context.secrets->mask(message),
                          screenshot_path,
                          "running",
                          rpa_event_time(),
                          std::nullopt,
                          std::nullopt};
  RpaRunState::of(context.app).record_event(event);
  if (!context.log) {
    // Outside a run's task (a node run on its own): the shared writer.
    if (kind == "nodeSucceeded")
      event.variables = JsonObject{[&] {
        json::Json out = json::Json::object();
        for (const auto& [name, value] : context.variables) {
          json::Json storage;
          out[name] = rpa_event_value(value, storage, *context.secrets);
        }
        return context.secrets->mask_json(out);
      }()};
    rpa_emit_execution(context.app, event);
    return;
  }
  std::string line;
  line.reserve(256);
  line += "{\"executionId\":";
  json::write_string(line, event.executionId);
  line += ",\"workflowId\":";
  json::write_string(line, event.workflowId);
  line += ",\"kind\":";
  json::write_string(line, event.kind);
  line += ",\"nodeId\":";
  json::write_string(line, node.id);
  line += ",\"message\":";
  json::write_string(line, event.message);
  line += ",\"screenshotPath\":";
  if (screenshot_path) json::write_string(line, *screenshot_path);
  else line += "null";
  line += ",\"phase\":\"running\",\"timestamp\":";
  json::write_string(line, event.timestamp);
  if (kind == "nodeSucceeded") {
    line += ",\"variables\":{";
    bool first = true;
    for (const auto& [name, value] : context.variables) {
      if (!first) line += ',';
      first = false;
      json::write_string(line, context.secrets->mask(name));
      line += ':';
      json::Json storage;
      context.secrets->write_json(line, rpa_event_value(value, storage, *context.secrets));
    }
    line += '}';
  }
  line += "}\n";
  context.log->append(line);
  line.pop_back();
  context.app.emit_text("rpa:execution-event", std::move(line));
}

RpaNodeOutput rpa_node_output_with_branch(std::string message, bool flag) {
  return RpaNodeOutput{std::move(message), std::string(flag ? "true" : "false"), std::nullopt};
}

std::optional<std::string> rpa_next_node_id(const RpaWorkflow& workflow, const RpaNode& node,
                                            const std::optional<std::string>& handle) {
  for (const RpaEdge& edge : workflow.edges) {
    if (edge.source != node.id) continue;
    if (handle && edge.sourceHandle != handle) continue;
    return edge.target;
  }
  return std::nullopt;
}

Boundary rpa_with_boundary(const Boundary& boundary_ids, const RpaNode& node) {
  Boundary out = boundary_ids;
  out.push_back(node.id);
  return out;
}

namespace {

// What a node's handling decided: a flow code that ends the walk, or the next node.
struct Step {
  std::optional<RpaFlow> flow;
  std::optional<std::string> next;
};

Step continue_with(const RpaExecutionContext& context, const RpaNode& node,
                   std::optional<std::string> next) {
  if (is_end_node(context, node)) return Step{RpaFlow::Stop, std::nullopt};
  return Step{std::nullopt, std::move(next)};
}

}  // namespace

void rpa_note_stopped_child(RpaExecutionContext& context,
                            const platform::ChildStoppedError& stopped) {
  context.stopped_child =
      RpaExecutionContext::StoppedChild{stopped.program, stopped.stderr_bytes, stopped.stdout_bytes};
}

std::string rpa_take_stopped_child_text(RpaExecutionContext& context, bool told,
                                        std::chrono::milliseconds limit) {
  std::optional<RpaExecutionContext::StoppedChild> stopped = std::move(context.stopped_child);
  context.stopped_child.reset();
  // A program that said nothing adds nothing to the runner's own text.
  if (!stopped || !told ||
      platform::child_said_text(stopped->stderr_bytes, stopped->stdout_bytes).empty())
    return {};
  return "：" + stopped->program + " " +
         platform::time_limit_failure_text(limit, stopped->stderr_bytes, stopped->stdout_bytes);
}

namespace {

// Fails the walk with "nodeFailed" for the node first.
[[noreturn]] void fail_node(RpaExecutionContext& context, const RpaNode& node,
                            const std::string& text) {
  rpa_emit_node_event(context, "nodeFailed", node, text);
  throw util::Error(text);
}

void debug_pause(RpaExecutionContext& context, const RpaNode& node) {
  auto& state = RpaRunState::of(context.app);
  bool breakpoint = state.is_breakpoint(node.id);
  bool step = state.take_step_request();
  if (!(breakpoint || step) || !context.debug) return;
  rpa_pause_at_node(context.app, context.execution_id, context.workflow_id, context.variables, node,
                    breakpoint ? "breakpoint" : "step", *context.secrets);
  auto channel = state.wait_for_resume();
  auto outcome = channel->wait(context.stop_signal);
  if (outcome == ResumeChannel::Outcome::kResumed) return;
  channel->release_receiver();
  if (outcome == ResumeChannel::Outcome::kDropped && !context.stop_signal.stop_requested())
    throw util::Error("调试已经结束");
  throw util::Error(kRpaStopped);
}

// The node's time limit in milliseconds; a wait node's own wait lengthens it.
std::uint64_t node_time_limit(RpaExecutionContext& context, const RpaNode& node) {
  double timeout = rpa_number_param(context, node, "timeoutMs", 30000);
  if (std::isnan(timeout)) timeout = 1000;  // a NaN limit ("nan") reads as the shortest one
  std::uint64_t limit = static_cast<std::uint64_t>(std::clamp(timeout, 1000.0, 3600000.0));
  if (node.kind == "wait") {
    // The wait itself is at most an hour (the wait node's own bound), NaN none.
    const double wait =
        util::clamp_number(rpa_number_param(context, node, "waitMs", 1000), 0.0, 3600000.0);
    limit = std::max(limit, static_cast<std::uint64_t>(wait) + 1000);
  }
  return limit;
}

Step run_action(RpaExecutionContext& context, const RpaWorkflow& workflow, const RpaNode& node) {
  // A limit that is no number fails the node like any other parameter error, with its event.
  std::uint64_t limit = 0;
  try {
    limit = node_time_limit(context, node);
  } catch (const std::exception& e) {
    fail_node(context, node, app::failure_text(e));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  if (!context.node_watch) context.node_watch = std::make_shared<RpaNodeWatch>(context.stop_signal);
  RpaNodeWatch& watch = *context.node_watch;
  context.node_deadline = deadline;
  context.node_stop = watch.arm(deadline);
  RpaNodeOutput output;
  std::optional<std::string> failure;
  try {
    output = rpa_execute_node(context, node);
  } catch (const std::exception& e) {
    failure = app::failure_text(e);
  }
  // The node's own waits and work end with its token; a node that passed its limit fails with
  // the runner's text whatever it answered, unless the run was stopped meanwhile.
  bool timed_out = !context.stop_signal.stop_requested() &&
                   (watch.expired() || std::chrono::steady_clock::now() > deadline);
  watch.disarm();
  context.node_deadline.reset();
  context.node_stop = {};
  // A browser start the limit ended adds what the browser said (often why it never answered).
  const std::string browser_said = rpa_end_stopped_browser_start(context, timed_out);
  // So does a program the limit ended.
  const std::string child_said =
      rpa_take_stopped_child_text(context, timed_out, std::chrono::milliseconds(limit));
  if (timed_out)
    fail_node(context, node,
              "节点执行超时（" + std::to_string(limit) + " 毫秒）" + browser_said + child_said);
  if (failure) fail_node(context, node, *failure);
  rpa_emit_node_event(context, "nodeSucceeded", node, output.message, output.screenshotPath);
  return continue_with(context, node, rpa_next_node_id(workflow, node, output.handle));
}

// One loop iteration as a nested walk; true goes on, false leaves the loop, none stops.
std::optional<bool> run_loop_body(RpaExecutionContext& context, const RpaWorkflow& workflow,
                                  const std::optional<std::string>& body,
                                  const Boundary& boundary) {
  RpaFlow flow = rpa_run_execution(boundary, body, context, workflow);
  if (flow == RpaFlow::Stop) return std::nullopt;
  return flow != RpaFlow::Break;
}

Step run_loop(RpaExecutionContext& context, const RpaWorkflow& workflow, const RpaNode& node,
              const Boundary& boundary_ids) {
  auto body = rpa_next_node_id(workflow, node, std::string("body"));
  Boundary boundary = rpa_with_boundary(boundary_ids, node);
  std::uint64_t completed = 0;
  // Runs one iteration; false when the loop is left or the walk must stop.
  bool stop = false;
  auto iterate = [&]() -> bool {
    auto result = run_loop_body(context, workflow, body, boundary);
    if (!result) {
      stop = true;
      return false;
    }
    if (*result) ++completed;
    return *result;
  };
  try {
    if (node.kind == "loop") {
      std::int64_t count = rpa_int_param(context, node, "count", 0);
      if (count < 0 || count > static_cast<std::int64_t>(kMaxLoopItems))
        throw util::Error("循环次数必须在 0 到 100000 之间");
      std::string index_name = trimmed(rpa_text_param(context, node, "indexVariable"));
      for (std::int64_t i = 0; i < count; ++i) {
        set_loop_variable(context, index_name, json::Json(static_cast<std::uint64_t>(i)));
        if (!iterate()) break;
      }
    } else if (node.kind == "foreach") {
      json::Json list = rpa_value_as_list(rpa_raw_param(context, node, "list"));
      if (list.size() > kMaxLoopItems) throw util::Error("列表元素超过 100000 个");
      std::string item_name = trimmed(rpa_text_param(context, node, "itemVariable"));
      std::string index_name = trimmed(rpa_text_param(context, node, "indexVariable"));
      for (std::size_t i = 0; i < list.size(); ++i) {
        set_loop_variable(context, item_name, list[i]);
        set_loop_variable(context, index_name, json::Json(static_cast<std::uint64_t>(i)));
        if (!iterate()) break;
      }
    } else if (node.kind == "foreachDict") {
      json::Json dict = rpa_dict_param(context, node, "dict");
      std::string key_name = trimmed(rpa_text_param(context, node, "keyVariable"));
      std::string value_name = trimmed(rpa_text_param(context, node, "valueVariable"));
      for (const auto& [key, value] : dict.get_ref<const json::Json::object_t&>()) {
        set_loop_variable(context, key_name, json::Json(key));
        set_loop_variable(context, value_name, value);
        if (!iterate()) break;
      }
    } else {  // whileLoop
      std::int64_t limit = std::clamp<std::int64_t>(
          rpa_int_param(context, node, "maxIterations", 1000), 1,
          static_cast<std::int64_t>(kMaxLoopItems));
      std::int64_t passes = 0;
      while (true) {
        json::Json left = rpa_raw_param(context, node, "left");
        std::string op = rpa_text_param(context, node, "operator");
        json::Json right = rpa_raw_param(context, node, "right");
        if (!rpa_compare_values(op, left, right)) break;
        if (passes >= limit)
          throw util::Error("条件循环超过最大次数 " + std::to_string(limit));
        ++passes;
        if (!iterate()) break;
      }
    }
  } catch (const std::exception& e) {
    fail_node(context, node, app::failure_text(e));
  }
  if (stop) return Step{RpaFlow::Stop, std::nullopt};
  rpa_emit_node_event(context, "nodeSucceeded", node,
                      "循环完成，共执行 " + std::to_string(completed) + " 次");
  return continue_with(context, node, rpa_next_node_id(workflow, node, std::string("done")));
}

Step run_try_catch(RpaExecutionContext& context, const RpaWorkflow& workflow, const RpaNode& node,
                   const Boundary& boundary_ids) {
  Boundary boundary = rpa_with_boundary(boundary_ids, node);
  std::string error;
  try {
    RpaFlow flow = rpa_run_execution(boundary, rpa_next_node_id(workflow, node, std::string("try")),
                                     context, workflow);
    if (flow != RpaFlow::Completed) return Step{flow, std::nullopt};
    rpa_emit_node_event(context, "nodeSucceeded", node, "执行成功，未发生异常");
    return continue_with(context, node, rpa_next_node_id(workflow, node, std::string("done")));
  } catch (const std::exception& e) {
    if (context.stop_signal.stop_requested()) throw;
    error = app::failure_text(e);
  }
  std::string error_name = trimmed(rpa_text_param(context, node, "errorVariable"));
  if (!error_name.empty()) rpa_set_variable(context.variables, error_name, json::Json(error));
  rpa_emit_node_event(context, "log", node, "捕获异常：" + error);
  RpaFlow flow = rpa_run_execution(boundary, rpa_next_node_id(workflow, node, std::string("catch")),
                                   context, workflow);
  if (flow != RpaFlow::Completed) return Step{flow, std::nullopt};
  rpa_emit_node_event(context, "nodeSucceeded", node, "异常已处理");
  return continue_with(context, node, rpa_next_node_id(workflow, node, std::string("done")));
}

Step run_sub_workflow(RpaExecutionContext& context, const RpaWorkflow& workflow,
                      const RpaNode& node) {
  std::string id;
  try {
    id = rpa_required_text_param(context, node, "workflowId", "子流程 ID");
    if (context.depth >= kRpaMaxDepth)
      throw util::Error("子流程嵌套超过 " + std::to_string(kRpaMaxDepth) + " 层");
    RpaWorkflow sub = rpa_get_workflow(context.app, id);
    if (auto failure = rpa_check_workflow(sub)) throw util::Error(*failure);
    std::optional<std::string> start;
    for (const RpaNode& candidate : sub.nodes)
      if (candidate.kind == "start") {
        start = candidate.id;
        break;
      }
    ++context.depth;
    try {
      rpa_run_execution({}, start, context, sub);
    } catch (...) {
      --context.depth;
      throw;
    }
    --context.depth;
  } catch (const std::exception& e) {
    fail_node(context, node, app::failure_text(e));
  }
  rpa_emit_node_event(context, "nodeSucceeded", node, "子流程「" + id + "」执行完成");
  return continue_with(context, node, rpa_next_node_id(workflow, node, std::nullopt));
}

Step handle_node(RpaExecutionContext& context, const RpaWorkflow& workflow, const RpaNode& node,
                 const Boundary& boundary_ids) {
  const std::string& kind = node.kind;
  if (kind == "end") {
    rpa_emit_node_event(context, "nodeSucceeded", node, "流程结束");
    return Step{RpaFlow::Stop, std::nullopt};
  }
  if (kind == "breakLoop" || kind == "continueLoop") {
    bool is_break = kind == "breakLoop";
    rpa_emit_node_event(context, "nodeSucceeded", node, is_break ? "跳出循环" : "进入下一轮循环");
    if (is_end_node(context, node)) return Step{RpaFlow::Stop, std::nullopt};
    return Step{is_break ? RpaFlow::Break : RpaFlow::Continue, std::nullopt};
  }
  if (kind == "stopWorkflow") {
    std::string message = rpa_text_param(context, node, "message");
    if (util::trim_unicode(message).empty()) message = "流程已终止";
    rpa_emit_node_event(context, "nodeSucceeded", node, message);
    return Step{RpaFlow::Stop, std::nullopt};
  }
  if (kind == "loop" || kind == "foreach" || kind == "whileLoop" || kind == "foreachDict")
    return run_loop(context, workflow, node, boundary_ids);
  if (kind == "tryCatch") return run_try_catch(context, workflow, node, boundary_ids);
  if (kind == "runWorkflow") return run_sub_workflow(context, workflow, node);
  return run_action(context, workflow, node);
}

}  // namespace

RpaFlow rpa_run_execution(const Boundary& boundary_ids, const std::optional<std::string>& start,
                          RpaExecutionContext& context, const RpaWorkflow& workflow) {
  std::optional<std::string> next = start;
  while (true) {
    if (!next) return RpaFlow::Completed;
    for (const std::string& boundary : boundary_ids)
      if (boundary == *next) return RpaFlow::Completed;
    if (context.stop_signal.stop_requested()) throw util::Error(kRpaStopped);
    if (++context.step_count > kRpaMaxSteps)
      throw util::Error("执行步数超过上限，请检查流程是否陷入死循环");
    const RpaNode* node = nullptr;
    for (const RpaNode& candidate : workflow.nodes)
      if (candidate.id == *next) {
        node = &candidate;
        break;
      }
    if (!node) throw util::Error("执行到了不存在的节点");
    if (node->disabled) {
      rpa_emit_node_event(context, "log", *node, "节点已禁用，已跳过");
      if (is_end_node(context, *node)) return RpaFlow::Stop;
      next = rpa_next_node_id(workflow, *node, std::nullopt);
      continue;
    }
    debug_pause(context, *node);
    rpa_emit_node_event(context, "nodeStarted", *node, "开始执行 " + node->kind);
    Step step = handle_node(context, workflow, *node, boundary_ids);
    if (step.flow) return *step.flow;
    next = std::move(step.next);
  }
}

void rpa_check_start_node(const std::string& node_id, const std::vector<RpaNode>& nodes) {
  for (const RpaNode& node : nodes) {
    if (node.id != node_id) continue;
    if (node.disabled) throw util::Error("禁用节点不能作为起点");
    return;
  }
  throw util::Error("指定的节点不存在");
}

namespace {

void spawn_execution(app::App& app, std::string execution_id, RpaRunRequest request,
                     std::stop_token stop) {
  auto input = std::make_shared<RpaRunRequest>(std::move(request));
  app.spawn([&app, execution_id = std::move(execution_id), input, stop]() mutable {
    rpa_execution_task(app, execution_id, std::move(*input), stop);
  });
}

}  // namespace

void rpa_run_queue(app::App& app) {
  const std::string prefix = "队列中的流程无法开始：";
  auto& state = RpaRunState::of(app);
  while (auto id = state.dequeue_run()) {
    RpaRunRequest request;
    try {
      request.workflow = rpa_get_workflow(app, *id);
      if (auto failure = rpa_check_workflow(request.workflow)) throw util::Error(*failure);
    } catch (const std::exception& e) {
      rpa_emit_execution_event(app, "queue", *id, "log", std::nullopt,
                               prefix + app::failure_text(e), std::nullopt, "failed");
      continue;
    }
    std::string execution_id = util::new_uuid_v4();
    std::stop_token stop;
    try {
      stop = state.start_execution(execution_id, request.workflow.id);
    } catch (const std::exception& e) {
      rpa_emit_execution_event(app, execution_id, request.workflow.id, "log", std::nullopt,
                               prefix + app::failure_text(e), std::nullopt, "failed");
      return;
    }
    spawn_execution(app, std::move(execution_id), std::move(request), stop);
    return;
  }
}

RpaExecutionStatus rpa_start_run(app::App& app, RpaRunRequest request) {
  if (auto failure = rpa_check_workflow(request.workflow)) throw util::Error(*failure);
  std::string execution_id = util::new_uuid_v4();
  auto& state = RpaRunState::of(app);
  std::stop_token stop;
  try {
    stop = state.start_execution(execution_id, request.workflow.id);
  } catch (const util::Error& e) {
    bool plain = !request.debug && !request.headless && !request.start_node_id;
    if (std::string_view(e.what()) != "已有 RPA 流程正在运行" || !plain) throw;
    state.enqueue_run(request.workflow.id);
    RpaExecutionStatus status = state.status();
    status.message = "已加入队列";
    return status;
  }
  RpaExecutionStatus status{"running", execution_id, request.workflow.id, std::nullopt,
                            "流程已开始", std::nullopt};
  spawn_execution(app, std::move(execution_id), std::move(request), stop);
  return status;
}

void rpa_execution_task(app::App& app, const std::string& execution_id, RpaRunRequest request,
                        std::stop_token stop) {
  const RpaWorkflow& workflow = request.workflow;
  std::optional<std::string> start = request.start_node_id;
  if (!start)
    for (const RpaNode& node : workflow.nodes)
      if (node.kind == "start") {
        start = node.id;
        break;
      }
  auto& state = RpaRunState::of(app);
  if (request.debug) state.begin_debug(start, workflow.nodes);
  else state.reset_debug_state();
  rpa_emit_execution_event(app, execution_id, workflow.id, "started", std::nullopt, "流程已开始",
                           std::nullopt, "running");
  std::string message;
  std::string phase;
  {
    std::unique_ptr<RunLogFile> log;
    try {
      log = std::make_unique<RunLogFile>(rpa_data_dirs(app) / "logs" / (execution_id + ".jsonl"));
    } catch (const std::exception&) {
    }
    RpaExecutionContext context{app,
                                execution_id,
                                workflow.id,
                                stop,
                                rpa_initial_variables(workflow.variables),
                                request.end_node_id};
    context.debug = request.debug;
    context.headless = request.headless;
    context.log = log.get();
    std::optional<std::string> failure;
    try {
      rpa_run_execution({}, start, context, workflow);
    } catch (const std::exception& e) {
      failure = context.secrets->mask(app::failure_text(e));
    }
    if (stop.stop_requested()) {
      message = kRpaStopped;
      phase = "stopped";
    } else if (!failure) {
      message = request.end_node_id ? "已执行到选区末尾" : "流程已完成";
      phase = "completed";
    } else {
      message = *failure;
      phase = "failed";
    }
  }
  rpa_emit_execution_event(app, execution_id, workflow.id, "finished", std::nullopt, message,
                           std::nullopt, phase);
  state.reset_debug_state();
  rpa_run_queue(app);
}

}  // namespace halcyra::rpa
