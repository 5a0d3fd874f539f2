#include "features/scrcpy_link/console.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::scrcpy_link {

namespace {

std::string trimmed(const std::string& text) { return std::string(util::trim_unicode(text)); }

std::string now_text() { return util::format_rfc3339_local(std::chrono::system_clock::now()); }

// An optional "+" and decimal digits fitting 32 bits.
std::optional<std::uint32_t> cron_number(std::string_view text) {
  auto value = util::parse_decimal_uint64(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::vector<std::string> cron_fields(const std::string& expression) {
  std::vector<std::string> fields;
  std::string current;
  std::size_t pos = 0;
  while (pos < expression.size()) {
    std::size_t next = pos;
    const char32_t c = util::decode_utf8(expression, next);
    const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' ||
                       c == U'\f' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                       (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                       c == 0x202F || c == 0x205F || c == 0x3000;
    if (space) {
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
    } else {
      current.append(expression, pos, next - pos);
    }
    pos = next;
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

constexpr std::uint32_t kCronRanges[5][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

}  // namespace

json::Json link_state_view(app::App& app) {
  LinkHttpStatus status;
  auto& view = LinkHttpView::of(app);
  if (view.read) {
    try {
      status = view.read();
    } catch (...) {
      status = LinkHttpStatus{};
    }
  }
  return json::Json{{"running", status.running}, {"port", status.port}, {"token", status.token}};
}

json::Json link_console_state(app::App& app) {
  return with_link_store(app, [&](Store& store) {
    auto state = store_writer(store);
    state["http"] = link_state_view(app);
    return state;
  });
}

void set_link_follow(app::App& app, bool enabled) {
  with_link_store(app, [&](Store& store) { store.follow = enabled; });
}

void save_link_device(app::App& app, const std::string& serial, const std::string& name,
                      const DeviceSetting& setting) {
  const std::string key = require_device_serial(serial);
  with_link_store(app, [&](Store& store) {
    auto& record = store.devices[key];
    record.name = trimmed(name);
    record.setting = setting;
  });
}

std::string new_group_id() {
  std::string id = "group_";
  for (char c : util::new_uuid_v4())
    if (c != '-') id += c;
  return id;
}

void save_link_groups(app::App& app, const std::vector<Group>& groups) {
  for (const auto& g : groups)
    if (trimmed(g.name).empty()) throw util::Error("分组名称不能为空。");
  with_link_store(app, [&](Store& store) {
    std::vector<Group> saved;
    saved.reserve(groups.size());
    for (const auto& g : groups)
      saved.push_back(Group{trimmed(g.id).empty() ? new_group_id() : g.id, trimmed(g.name),
                            g.deviceIds});
    store.groups = std::move(saved);
  });
}

bool link_cron_field_check(const std::string& field, std::uint32_t value, std::uint32_t low,
                           std::uint32_t high) {
  if (field.empty()) throw util::Error("cron 字段为空。");
  bool matched = false;
  for (auto part_view : util::split(field, ',')) {
    const std::string part(part_view);
    std::string_view base = part;
    std::uint32_t step = 1;
    if (auto slash = part.find('/'); slash != std::string::npos) {
      base = std::string_view(part).substr(0, slash);
      auto parsed = cron_number(std::string_view(part).substr(slash + 1));
      if (!parsed) throw util::Error("cron 步长不合法: " + part);
      if (*parsed == 0) throw util::Error("cron 步长不能为 0。");
      step = *parsed;
    }
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (base == "*") {
      start = low;
      end = high;
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
      auto a = cron_number(base.substr(0, dash));
      auto b = cron_number(base.substr(dash + 1));
      if (!a || !b) throw util::Error("cron 不合法: " + part);
      start = *a;
      end = *b;
    } else {
      auto a = cron_number(base);
      if (!a) throw util::Error("cron 不合法: " + part);
      start = end = *a;
    }
    if (start < low || end > high || end < start) throw util::Error("cron 超出范围: " + part);
    if (start <= value && value <= end && (value - start) % step == 0) matched = true;
  }
  return matched;
}

void check_cron_expression(const std::string& expression) {
  const auto fields = cron_fields(expression);
  if (fields.size() != 5) throw util::Error("cron 必须是 5 段：分 时 日 月 周。");
  for (std::size_t i = 0; i < 5; ++i)
    link_cron_field_check(fields[i], kCronRanges[i][0], kCronRanges[i][0], kCronRanges[i][1]);
}

bool cron_expression_matches(const std::string& expression, const std::uint32_t values[5]) {
  const auto fields = cron_fields(expression);
  if (fields.size() != 5) throw util::Error("cron 必须是 5 段：分 时 日 月 周。");
  for (std::size_t i = 0; i < 5; ++i)
    if (!link_cron_field_check(fields[i], values[i], kCronRanges[i][0], kCronRanges[i][1]))
      return false;
  return true;
}

std::int64_t save_link_task(app::App& app, const TaskInput& input) {
  if (trimmed(input.name).empty()) throw util::Error("任务名称不能为空。");
  if (trimmed(input.code).empty()) throw util::Error("任务代码不能为空。");
  if (input.runMode == "scheduled")
    check_cron_expression(input.cronExpression);
  else if (input.runMode != "manual")
    throw util::Error("运行方式只能是手动或定时。");
  return with_link_store(app, [&](Store& store) {
    const std::string now = now_text();
    auto fill = [&](TaskRecord& task) {
      task.name = trimmed(input.name);
      task.description = trimmed(input.description);
      task.code = input.code;
      task.runMode = input.runMode;
      task.cronExpression = trimmed(input.cronExpression);
      task.deviceIds = input.deviceIds;
      task.runOnAllDevices = input.runOnAllDevices;
      task.updatedAt = now;
    };
    if (input.id) {
      auto it = std::find_if(store.tasks.begin(), store.tasks.end(),
                             [&](const TaskRecord& t) { return t.id == *input.id; });
      if (it == store.tasks.end()) throw util::Error("任务不存在。");
      fill(*it);
      return it->id;
    }
    TaskRecord task;
    task.id = store.nextTaskId++;
    fill(task);
    task.language = "python";
    task.createdAt = now;
    store.tasks.push_back(task);
    return task.id;
  });
}

void delete_link_task(app::App& app, std::int64_t id) {
  with_link_store(app, [&](Store& store) {
    const auto before = store.tasks.size();
    std::erase_if(store.tasks, [&](const TaskRecord& t) { return t.id == id; });
    if (store.tasks.size() == before) throw util::Error("任务不存在。");
    std::erase_if(store.runs, [&](const RunRecord& r) { return r.taskId == id; });
  });
}

RunRecord record_link_run(app::App& app, RunRecord run) {
  return with_link_store(app, [&](Store& store) {
    run.id = store.nextRunId++;
    store.runs.push_back(run);
    if (store.runs.size() > kRunLimit)
      store.runs.erase(store.runs.begin(), store.runs.begin() + static_cast<std::ptrdiff_t>(
                                                                    store.runs.size() - kRunLimit));
    return run;
  });
}

void save_link_llm(app::App& app, const LlmInput& input) {
  with_link_store(app, [&](Store& store) {
    store.llm = LlmConfig{input.enabled, trimmed(input.apiUrl), trimmed(input.apiKey),
                          trimmed(input.model)};
  });
}

LlmConfig load_link_llm(app::App& app) {
  return with_link_store(app, [](Store& store) { return store.llm; });
}

}  // namespace halcyra::scrcpy_link
