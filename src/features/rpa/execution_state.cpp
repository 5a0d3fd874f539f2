#include "features/rpa/execution_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/app.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::rpa {

namespace {

constexpr const char* kStatusUnusable = "RPA 运行状态不可用";
constexpr const char* kDebugUnusable = "RPA 调试状态不可用";
constexpr std::size_t kMaxQueued = 8;

bool is_active(const std::string& phase) {
  return phase == "paused" || phase == "running" || phase == "stopping";
}

// One write of the whole line with O_APPEND, so readers never see half of it. A log past its
// bound takes only the start and the finish of its execution.
void append_log_line(const app::App& app, const RpaExecutionEvent& event, const std::string& line) {
  try {
    rpa_check_execution_id(event.executionId);
    auto path = rpa_data_dirs(app) / "logs" / (event.executionId + ".jsonl");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat info {};
    bool full = ::fstat(fd, &info) == 0 &&
                static_cast<std::uint64_t>(info.st_size) + line.size() > kRpaMaxLogBytes;
    if (!full || event.kind == "started" || event.kind == "finished")
      [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (const std::exception&) {
  }
}

}  // namespace

ResumeChannel::Outcome ResumeChannel::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return sent_ || dropped_; });
  if (sent_) return Outcome::kResumed;
  return dropped_ ? Outcome::kDropped : Outcome::kStopped;
}

bool ResumeChannel::send() {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  sent_ = true;
  changed_.notify_all();
  return true;
}

void ResumeChannel::drop() {
  std::lock_guard lock(mutex_);
  dropped_ = true;
  changed_.notify_all();
}

void ResumeChannel::release_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
}

RpaRunState& RpaRunState::of(app::App& app) {
  bool first = !app.has_state<RpaRunState>();
  RpaRunState& state = app.state_or_make<RpaRunState>();
  // A paused debug run or a long wait would otherwise hold the end of the process.
  if (first) {
    app.on_shutdown([&state] {
      try {
        state.stop_execution();
      } catch (...) {
        // A broken status lock: the run cannot be reached; the runtime still ends.
      }
    });
  }
  return state;
}

RpaExecutionStatus RpaRunState::status() {
  auto guard = execution_.try_lock_value();
  if (!guard) return RpaExecutionStatus{};
  return (**guard).status;
}

std::stop_token RpaRunState::start_execution(const std::string& execution_id,
                                             const std::string& workflow_id) {
  {
    auto guard = execution_.lock_or_reject(kStatusUnusable);
    if (!is_active(guard->status.phase)) {
      guard->stop.request_stop();
      guard->stop = std::stop_source();
      guard->status = RpaExecutionStatus{"running", execution_id, workflow_id, std::nullopt,
                                         "流程已开始", std::nullopt};
      return guard->stop.get_token();
    }
  }
  throw util::Error("已有 RPA 流程正在运行");
}

void RpaRunState::enqueue_run(const std::string& workflow_id) {
  {
    auto guard = execution_.lock_or_reject(kStatusUnusable);
    // A full queue refuses every request, one already queued too, so the caller always learns
    // that nothing more will run from this request.
    if (guard->queue.size() < kMaxQueued) {
      for (const auto& queued : guard->queue)
        if (queued == workflow_id) return;
      guard->queue.push_back(workflow_id);
      return;
    }
  }
  throw util::Error("运行队列已满");
}

std::optional<std::string> RpaRunState::dequeue_run() {
  auto guard = execution_.try_lock_value();
  if (!guard || (**guard).queue.empty()) return std::nullopt;
  std::string id = std::move((**guard).queue.front());
  (**guard).queue.pop_front();
  return id;
}

std::vector<std::string> RpaRunState::queued() {
  auto guard = execution_.try_lock_value();
  if (!guard) return {};
  return {(**guard).queue.begin(), (**guard).queue.end()};
}

RpaExecutionStatus RpaRunState::stop_execution() {
  auto guard = execution_.lock_or_reject(kStatusUnusable);
  if (guard->status.phase == "paused" || guard->status.phase == "running") {
    guard->stop.request_stop();
    guard->queue.clear();
    guard->status.phase = "stopping";
    guard->status.message = "正在停止流程";
  }
  return guard->status;
}

void RpaRunState::record_event(const RpaExecutionEvent& event) {
  auto guard = execution_.try_lock_value();
  if (!guard) return;
  RpaExecutionStatus& status = (**guard).status;
  // The status belongs to the active execution: an event of another one (a queued run that
  // could not start) is logged and sent, but does not overwrite it.
  if (is_active(status.phase) && status.executionId && *status.executionId != event.executionId)
    return;
  status.phase = event.phase;
  status.message = event.message;
  status.executionId = event.executionId;
  status.workflowId = event.workflowId;
  status.currentNodeId = event.nodeId;
  if (event.phase == "failed" || event.kind == "nodeFailed") {
    status.errorMessage = event.message;
  } else if (event.phase == "running") {
    status.errorMessage.reset();
  }
}

void RpaRunState::begin_debug(const std::optional<std::string>& start_node,
                              const std::vector<RpaNode>& nodes) {
  auto guard = debug_.lock_or_reject(kDebugUnusable);
  guard->active = true;
  guard->step_pending = true;
  if (guard->resume) guard->resume->drop();
  guard->resume.reset();
  guard->breakpoints.clear();
  if (start_node) guard->breakpoints.insert(*start_node);
  for (const RpaNode& node : nodes)
    if (node.breakpoint) guard->breakpoints.insert(node.id);
}

void RpaRunState::reset_debug_state() {
  auto guard = debug_.try_lock_value();
  if (!guard) return;
  Debug& debug = **guard;
  debug.active = false;
  debug.step_pending = false;
  debug.breakpoints.clear();
  if (debug.resume) debug.resume->drop();
  debug.resume.reset();
}

bool RpaRunState::is_breakpoint(const std::string& node_id) {
  auto guard = debug_.try_lock_value();
  return guard && (**guard).active && (**guard).breakpoints.count(node_id);
}

bool RpaRunState::take_step_request() {
  auto guard = debug_.try_lock_value();
  if (!guard) return false;
  bool step = (**guard).step_pending && (**guard).active;
  (**guard).step_pending = false;
  return step;
}

void RpaRunState::set_debug_breakpoint(const std::string& node_id, bool enabled) {
  if (util::trim_unicode(node_id).empty()) throw util::Error("断点节点不能为空");
  auto guard = debug_.lock_or_reject(kDebugUnusable);
  if (!guard->active) return;
  if (enabled) guard->breakpoints.insert(node_id);
  else guard->breakpoints.erase(node_id);
}

std::shared_ptr<ResumeChannel> RpaRunState::wait_for_resume() {
  {
    auto guard = debug_.lock_or_reject(kDebugUnusable);
    if (guard->active) {
      if (guard->resume) guard->resume->drop();
      guard->resume = std::make_shared<ResumeChannel>();
      return guard->resume;
    }
  }
  throw util::Error("当前不是调试运行");
}

void RpaRunState::send_resume(bool step) {
  std::shared_ptr<ResumeChannel> channel;
  {
    auto guard = debug_.lock_or_reject(kDebugUnusable);
    if (step) guard->step_pending = true;
    channel = std::move(guard->resume);
    guard->resume.reset();
  }
  if (!channel) throw util::Error("当前没有暂停的调试");
  if (!channel->send()) throw util::Error("调试已经结束");
}

void RpaRunState::debug_continue() { send_resume(false); }
void RpaRunState::debug_step() { send_resume(true); }

std::string rpa_event_time() {
  return util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
}

void rpa_emit_execution(app::App& app, const RpaExecutionEvent& event) {
  RpaRunState::of(app).record_event(event);
  std::string line = json::dump(json::encode(event));
  line += '\n';
  append_log_line(app, event, line);
  // Each new execution makes room for itself: the logs stay within their bound.
  if (event.kind == "started") rpa_prune_execution_logs(app, event.executionId + ".jsonl");
  app.emit("rpa:execution-event", json::encode(event));
}

void rpa_emit_execution_event(app::App& app, const std::string& execution_id,
                              const std::string& workflow_id, const std::string& kind,
                              const std::optional<std::string>& node_id, const std::string& message,
                              const std::optional<std::string>& screenshot_path,
                              const std::string& phase) {
  rpa_emit_execution(app, RpaExecutionEvent{execution_id, workflow_id, kind, node_id, message,
                                            screenshot_path, phase, rpa_event_time(), std::nullopt,
                                            std::nullopt});
}

namespace {

// The compact JSON length of a scalar, near enough for a bound (escapes not counted).
std::size_t scalar_json_size(const json::Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  if (value.is_number()) return 20;
  if (value.is_boolean()) return 5;
  return 4;
}

// Takes the value's size from budget; false (and budget 0) as soon as it does not fit. Only
// the part within the budget is looked at.
bool fits_within(const json::Json& value, std::size_t& budget) {
  auto take = [&](std::size_t n) {
    if (n > budget) {
      budget = 0;
      return false;
    }
    budget -= n;
    return true;
  };
  if (value.is_array()) {
    if (!take(2)) return false;
    for (const json::Json& item : value)
      if (!fits_within(item, budget) || !take(1)) return false;
    return true;
  }
  if (value.is_object()) {
    if (!take(2)) return false;
    for (const auto& [key, item] : value.get_ref<const json::Json::object_t&>())
      if (!take(key.size() + 4) || !fits_within(item, budget)) return false;
    return true;
  }
  return take(scalar_json_size(value));
}

// The leading part of the value within budget (see rpa_event_value).
json::Json leading_part(const json::Json& value, std::size_t& budget,
                        const RpaSecretMask& secrets) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    budget = budget > 2 ? budget - 2 : 0;
    for (const json::Json& item : value) {
      if (budget == 0) break;
      out.push_back(leading_part(item, budget, secrets));
      if (budget) --budget;
    }
    return out;
  }
  if (value.is_object()) {
    json::Json out = json::Json::object();
    auto& members = out.get_ref<json::Json::object_t&>();
    budget = budget > 2 ? budget - 2 : 0;
    for (const auto& [key, item] : value.get_ref<const json::Json::object_t&>()) {
      if (budget < key.size() + 4) {
        budget = 0;
        break;
      }
      budget -= key.size() + 4;
      members.emplace_back(key, leading_part(item, budget, secrets));
    }
    return out;
  }
  std::size_t size = scalar_json_size(value);
  if (size <= budget) {
    budget -= size;
    return value;
  }
  if (value.is_string()) {
    // Masked before it is cut: a secret crossing the cut leaves nothing of itself behind.
    const std::string& text = value.get_ref<const std::string&>();
    std::string kept =
        secrets.masked_prefix(text, budget > 2 ? budget - 2 : 0, RpaCutUnit::kBytes).text;
    budget = 0;
    return json::Json(std::move(kept) + "…");
  }
  budget = 0;
  return value;
}

}  // namespace

const json::Json& rpa_event_value(const json::Json& value, json::Json& storage,
                                  const RpaSecretMask& secrets) {
  std::size_t budget = kRpaEventValueBytes;
  if (fits_within(value, budget)) return value;
  budget = kRpaEventValueBytes;
  storage = leading_part(value, budget, secrets);
  return storage;
}

json::Json rpa_variables_snapshot(const RpaVariables& variables, const RpaSecretMask& secrets) {
  json::Json out = json::Json::object();
  auto& members = out.get_ref<json::Json::object_t&>();
  members.reserve(variables.size());
  for (const auto& [name, value] : variables) {
    json::Json storage;
    members.emplace_back(name, rpa_describe_value(rpa_event_value(value, storage, secrets)));
  }
  return out;
}

void rpa_pause_at_node(app::App& app, const std::string& execution_id,
                       const std::string& workflow_id, const RpaVariables& variables,
                       const RpaNode& node, const std::string& reason,
                       const RpaSecretMask& secrets) {
  rpa_emit_execution(
      app, RpaExecutionEvent{
               execution_id, workflow_id, "paused", node.id, "暂停在 " + node.kind, std::nullopt,
               "paused", rpa_event_time(),
               JsonObject{secrets.mask_json(rpa_variables_snapshot(variables, secrets))}, reason});
}

RpaVariables rpa_initial_variables(const std::vector<RpaVariable>& variables) {
  RpaVariables out;
  for (const RpaVariable& variable : variables)
    out.insert_or_assign(std::string(util::trim_unicode(variable.name)),
                         text_to_json_value(variable.value));
  return out;
}

}  // namespace halcyra::rpa
