#include "features/rpa/execution_log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view line) { return util::trim_unicode(line).empty(); }

RpaExecutionEvent read_log_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  try {
    return rpa_read_execution_event(line);
  } catch (const std::exception& e) {
    throw util::Error(std::string("执行日志格式错误：") + app::failure_text(e));
  }
}

std::int64_t modified_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

}  // namespace

RpaExecutionEvent rpa_read_execution_event(std::string_view line) {
  return json::decode_text<RpaExecutionEvent>(line);
}

std::vector<RpaExecutionEvent> rpa_read_execution_log(const fs::path& path) {
  std::string text = read_rpa_text_file(path, "读取执行日志失败：");
  std::vector<RpaExecutionEvent> events;
  for (std::string_view line : util::split(text, '\n')) {
    if (blank(line)) continue;
    events.push_back(read_log_line(line));
  }
  return events;
}

void rpa_check_execution_id(std::string_view execution_id) {
  bool valid = execution_id.size() <= 100 &&
               std::all_of(execution_id.begin(), execution_id.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
               });
  if (!valid) throw util::Error("执行编号不合法");
}

std::vector<RpaExecutionEvent> rpa_get_execution_log(const app::App& app,
                                                     std::string_view execution_id) {
  rpa_check_execution_id(execution_id);
  return rpa_read_execution_log(rpa_data_dirs(app) / "logs" /
                                (std::string(execution_id) + ".jsonl"));
}

std::optional<RpaExecutionHistoryEntry> read_history_entry(const fs::path& path) {
  // Every line is read as the log reader reads it, so a log the history lists is one that
  // rpa_get_execution_log can show; only the first and last events are kept.
  std::string text = read_rpa_text_file(path, "读取执行日志失败：");
  std::optional<RpaExecutionEvent> first;
  std::optional<RpaExecutionEvent> last;
  for (std::string_view line : util::split(text, '\n')) {
    if (blank(line)) continue;
    RpaExecutionEvent event = read_log_line(line);
    if (!first) first = std::move(event);
    else last = std::move(event);
  }
  if (!first) return std::nullopt;
  if (!last) last = *first;
  RpaExecutionHistoryEntry entry;
  entry.executionId = std::move(first->executionId);
  entry.workflowId = std::move(first->workflowId);
  entry.startedAt = std::move(first->timestamp);
  if (last->kind == "finished") entry.finishedAt = last->timestamp;
  entry.phase = std::move(last->phase);
  entry.message = std::move(last->message);
  return entry;
}

ExecutionHistoryIndex& ExecutionHistoryIndex::of(app::App& app) {
  return app.state_or_make<ExecutionHistoryIndex>();
}

std::vector<RpaExecutionHistoryEntry> ExecutionHistoryIndex::list(
    const app::App& app, const std::optional<std::string>& workflow_id) {
  fs::path folder = rpa_data_dirs(app) / "logs";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) util::throw_os_error(ec, "无法读取执行日志目录：");
  std::lock_guard lock(mutex_);
  std::vector<RpaExecutionHistoryEntry> out;
  std::set<std::string> present;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) util::throw_os_error(ec, "无法读取执行日志文件：");
    const fs::path& path = it->path();
    if (path.extension() != ".jsonl") continue;
    std::string key = path.filename().string();
    present.insert(key);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) util::throw_os_error(errno, "读取执行日志失败：");
    auto found = entries_.find(key);
    if (found == entries_.end() ||
        found->second.size != static_cast<std::uintmax_t>(info.st_size) ||
        found->second.modified_ns != modified_ns(info)) {
      Cached cached{static_cast<std::uintmax_t>(info.st_size), modified_ns(info),
                    read_history_entry(path)};
      found = entries_.insert_or_assign(key, std::move(cached)).first;
    }
    const auto& entry = found->second.entry;
    if (!entry) continue;
    if (workflow_id && entry->workflowId != *workflow_id) continue;
    out.push_back(*entry);
  }
  if (ec) util::throw_os_error(ec, "无法读取执行日志文件：");
  std::erase_if(entries_, [&](const auto& item) { return !present.count(item.first); });
  // Byte order of the texts is a strict weak order, so a stable sort is sound here.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.startedAt > b.startedAt; });
  return out;
}

RpaLogLimits& RpaLogLimits::of(app::App& app) { return app.state_or_make<RpaLogLimits>(); }

void rpa_prune_execution_logs(app::App& app, const std::string& keep) {
  RpaLogLimits limits = RpaLogLimits::of(app);
  fs::path folder;
  try {
    folder = rpa_data_dirs(app) / "logs";
  } catch (const std::exception&) {
    return;
  }
  struct Log {
    std::int64_t modified_ns;
    std::uint64_t size;
    std::string name;
  };
  std::vector<Log> logs;
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".jsonl") continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string name = path.filename().string();
    total += static_cast<std::uint64_t>(info.st_size);
    if (name == keep) continue;
    logs.push_back({modified_ns(info), static_cast<std::uint64_t>(info.st_size), std::move(name)});
  }
  std::size_t count = logs.size() + 1;  // the kept one counts too
  std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
    return a.modified_ns != b.modified_ns ? a.modified_ns < b.modified_ns : a.name < b.name;
  });
  for (const Log& log : logs) {
    if (count <= limits.max_logs && total <= limits.max_total_bytes) break;
    if (::unlink((folder / log.name).c_str()) != 0) continue;
    --count;
    total -= log.size;
  }
}

}  // namespace halcyra::rpa
