#include "features/agent_tools/glob_tool.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <stop_token>

#include "features/agent_tools/file_support.hpp"
#include "app/app.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/shown_name.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

// A search in flight: its stop (raised by its cancel or its caller's leaving) is the eventfd its
// ripgrep run waits on beside the run's own end and limit.
struct GlobSearches::Running {
  explicit Running(std::stop_token caller_gone)
      : stop_fd(stop.get_token()), on_caller_gone(std::move(caller_gone), Raise{&stop}) {}
  struct Raise {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source stop;
  platform::StopFd stop_fd;
  std::atomic<bool> cancelled{false};
  std::stop_callback<Raise> on_caller_gone;
};

GlobSearches& GlobSearches::of(app::App& app) {
  return app.state_or_make<GlobSearches>();
}

bool GlobSearches::cancel(const std::string& key) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(key);
    if (it == running_.end()) return false;
    running = it->second;
    running_.erase(it);
  }
  // Ended as its limit ends it: SIGTERM, then its tree killed after the grace. The answer does
  // not wait for that; the search's own answer follows within the grace.
  running->cancelled = true;
  running->stop.request_stop();
  return true;
}

RipgrepOutput GlobSearches::run(const std::vector<std::string>& args, const fs::path& folder,
                                const std::optional<std::string>& cancel_key,
                                const search::RipgrepRuntimePaths& location,
                                std::stop_token caller_gone) {
  std::string program = search::resolve_ripgrep_binary(location);
  platform::ChildOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder;
  options.group = platform::ChildOptions::Group::NewGroup;
  options.terminate_grace = search::kRipgrepEndGrace;
  auto running = std::make_shared<Running>(std::move(caller_gone));
  bool registered = cancel_key && !util::trim_unicode(*cancel_key).empty();
  if (registered) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_[*cancel_key] = running;
  }
  struct Unregister {
    GlobSearches& searches;
    const std::optional<std::string>& key;
    const std::shared_ptr<Running>& running;
    bool registered;
    ~Unregister() {
      if (!registered) return;
      std::lock_guard<std::mutex> lock(searches.mutex_);
      auto it = searches.running_.find(*key);
      if (it != searches.running_.end() && it->second == running) searches.running_.erase(it);
    }
  } unregister{*this, cancel_key, running, registered};
  platform::ChildResult run;
  try {
    // Waited on itself beside its output, its limit, its stop and the program's end.
    run = platform::run_child_to_end(std::move(options), std::nullopt, search::kRipgrepRunLimit,
                                     running->stop_fd.get());
  } catch (const platform::NulInChildArgument&) {
    throw util::Error(search::kNulInPatternText);  // a pattern or folder cut at its NUL
  } catch (const std::system_error& e) {
    throw util::Error("启动 ripgrep 失败: " + util::os_error_text(e.code()));
  }
  if (run.timed_out)
    throw util::Error("ripgrep 运行" + platform::time_limit_failure_text(
                                           search::kRipgrepRunLimit, run.stderr_bytes, ""));
  if (run.stopped)
    throw util::Error(running->cancelled ? std::string(kGlobCancelledText)
                                         : std::string(search::kRipgrepStoppedText));
  return RipgrepOutput{std::move(run.stdout_bytes), std::move(run.stderr_bytes), run.exit_code};
}

GlobResult glob_ok_result(std::vector<std::string> filenames, bool truncated) {
  GlobResult result;
  result.success = true;
  result.message = "ok";
  result.num_files = filenames.size();
  result.filenames = std::move(filenames);
  result.truncated = truncated;
  return result;
}

GlobResult glob_failure(std::string message) {
  GlobResult result;
  result.message = std::move(message);
  return result;
}

std::optional<std::string> suggest_directory(const fs::path& missing, const fs::path& root) {
  std::string sought = missing.filename().string();
  if (sought.empty()) sought = missing.parent_path().filename().string();
  if (sought.empty() || sought == "." || sought == ".." || !util::is_valid_utf8(sought))
    return std::nullopt;
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = stack.back();
    stack.pop_back();
    if (depth > 4) continue;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) continue;
    while (dirent* entry = ::readdir(handle)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git" || name == "dist" || name == "build" || name == "target" ||
          name == "node_modules")
        continue;
      fs::path path = dir / name;
      if (name == sought) {
        ::closedir(handle);
        fs::path relative = path.lexically_relative(root);
        std::string shown = relative.empty() || *relative.begin() == ".."
                                ? util::path_text(path)
                                : util::path_text(relative);
        return shown;
      }
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) stack.emplace_back(path, depth + 1);
    }
    ::closedir(handle);
  }
  return std::nullopt;
}

namespace {

struct BaseAndGlob {
  std::string base;
  std::string glob;
};

BaseAndGlob split_pattern(const std::string& pattern, const std::string& search_path) {
  if (!is_absolute_path_text(pattern)) return {search_path, pattern};
  std::size_t meta = pattern.find_first_of("*?[{");
  if (meta != std::string::npos) {
    std::string before = pattern.substr(0, meta);
    std::size_t separator = before.rfind('/');
    if (separator == std::string::npos) separator = before.rfind('\\');
    if (separator == std::string::npos) return {".", pattern};
    if (separator == 0) return {"/", pattern.substr(1)};
    return {pattern.substr(0, separator), pattern.substr(separator + 1)};
  }
  fs::path path(pattern);
  std::string parent = path.parent_path().string();
  std::string name = path.filename().string();
  return {parent.empty() ? "/" : parent,
          util::is_valid_utf8(name) && !name.empty() ? name : pattern};
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(util::trim_unicode(util::to_valid_utf8(bytes)));
}

}  // namespace

GlobResult glob_search_core(GlobSearches& searches, const std::string& pattern_text,
                            const std::string& search_path_text,
                            const std::optional<std::string>& cwd,
                            const std::optional<std::string>& cancel_key,
                            const search::RipgrepRuntimePaths& location,
                            std::stop_token caller_gone) {
  // Both trimmed: the pattern is a search text and the folder is only listed, never acted on.
  std::string pattern(util::trim_unicode(pattern_text));
  if (pattern.empty()) return glob_failure(std::string(kQueryFailed) + "无效的glob模式: 模式不能为空");
  std::string search_path(util::trim_unicode(search_path_text));
  if (search_path.empty()) return glob_failure(std::string(kQueryFailed) + "Glob工具需要搜索目录");
  auto [base, glob] = split_pattern(pattern, search_path);
  bool cwd_given = cwd && !util::trim_unicode(*cwd).empty();
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    std::string shown_cwd;
    if (cwd_given) {
      shown_cwd = *cwd;
    } else {
      std::error_code ec;
      fs::path current = fs::current_path(ec);
      shown_cwd = ec ? "." : util::path_text(current);
    }
    std::string message = "Directory does not exist: " + base +
                          ". Current working directory is " + shown_cwd + ".";
    if (auto suggestion = suggest_directory(base, shown_cwd))
      message += " Did you mean " + *suggestion + "?";
    return glob_failure(std::move(message));
  }
  if (!S_ISDIR(st.st_mode)) return glob_failure("Path is not a directory: " + base);
  RipgrepOutput output;
  try {
    output = searches.run({"--files", "--glob", glob, "--sort=modified", "--no-ignore", "--hidden",
                           "--null"},
                          base, cancel_key, location, std::move(caller_gone));
  } catch (const util::Error& e) {
    return glob_failure(std::string(kQueryFailed) + e.what());
  }
  std::string error_text = trimmed_text(output.stderr_bytes);
  if (output.status == 2) {
    return glob_failure(std::string(kQueryFailed) +
                        (error_text.empty() ? "Ripgrep 报告参数或 IO 错误" : error_text));
  }
  if (output.status != 0 && output.status != 1) {
    std::string message = std::string(kQueryFailed) + "ripgrep 异常退出，code=" +
                          std::to_string(output.status);
    if (!error_text.empty()) message += ", stderr=" + error_text;
    return glob_failure(std::move(message));
  }
  fs::path relative_base = cwd_given ? fs::path(*cwd) : fs::path(base);
  std::vector<std::string> names;
  bool truncated = false;
  // One name after another, each ended by a NUL: as the file system has it, neither trimmed
  // nor cut at a line feed, shown once joined and made relative.
  for (std::string_view name : util::split(output.stdout_bytes, '\0')) {
    if (name.empty()) continue;
    if (names.size() == 100) {
      truncated = true;
      break;
    }
    fs::path path = is_absolute_path_text(name) ? fs::path(std::string(name))
                                                : fs::path(base) / std::string(name);
    if (starts_with_components(path, relative_base)) {
      names.push_back(util::shown_name(path.lexically_relative(relative_base).native()));
    } else {
      names.push_back(util::shown_name(path.native()));
    }
  }
  return glob_ok_result(std::move(names), truncated);
}

}  // namespace halcyra::agent_tools
