#include "features/agent_tools/glob_tool.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "features/agent_tools/file_support.hpp"
#include "app/app.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

struct GlobSearches::Running {
  explicit Running(platform::ChildProcess started) : child(std::move(started)) {}
  std::mutex mutex;
  platform::ChildProcess child;
  bool cancelled = false;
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
  std::lock_guard<std::mutex> lock(running->mutex);
  running->cancelled = true;
  running->child.kill_group(SIGTERM);  // a child that already ended is not signalled
  return true;
}

RipgrepOutput GlobSearches::run(const std::vector<std::string>& args, const fs::path& folder,
                                const std::optional<std::string>& cancel_key,
                                const search::RipgrepRuntimePaths& location) {
  std::string program = search::resolve_ripgrep_binary(location);
  platform::ChildOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder;
  std::shared_ptr<Running> running;
  try {
    running = std::make_shared<Running>(platform::ChildProcess::spawn(options));
  } catch (const platform::NulInChildArgument&) {
    throw util::Error(search::kNulInPatternText);  // a pattern or folder cut at its NUL
  } catch (const std::system_error& e) {
    throw util::Error("启动 ripgrep 失败: " + util::os_error_text(e.code()));
  }
  // Both outputs are drained while ripgrep runs, so a long listing never stalls it.
  platform::OutputDrain drain(running->child);
  bool registered = cancel_key && !util::trim_unicode(*cancel_key).empty();
  if (registered) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_[*cancel_key] = running;
  }
  std::optional<int> status;
  std::string wait_failure;
  try {
    // Woken by ripgrep's end itself; a cancel's signal ends it.
    status = running->child.wait_until(std::chrono::steady_clock::time_point::max());
  } catch (const std::system_error& e) {
    wait_failure = "等待 ripgrep 失败: " + util::os_error_text(e.code());
  }
  if (registered) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(*cancel_key);
    if (it != running_.end() && it->second == running) running_.erase(it);
  }
  if (!wait_failure.empty()) {
    running->child.kill_group(SIGKILL);
    drain.discard();
    throw util::Error(wait_failure);
  }
  drain.wait();
  if (drain.overflowed()) throw platform::OutputLimitError(program, platform::kDefaultOutputLimit);
  auto [out, err] = drain.take();
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(running->mutex);
    cancelled = running->cancelled;
  }
  return RipgrepOutput{std::move(out), std::move(err), cancelled ? 1 : *status};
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
                            const search::RipgrepRuntimePaths& location) {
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
    output = searches.run({"--files", "--glob", glob, "--sort=modified", "--no-ignore", "--hidden"},
                          base, cancel_key, location);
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
  std::string text = util::to_valid_utf8(output.stdout_bytes);
  for (auto line : util::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (util::trim_unicode(line).empty()) continue;
    if (names.size() == 100) {
      truncated = true;
      break;
    }
    fs::path path = is_absolute_path_text(line) ? fs::path(std::string(line))
                                                : fs::path(base) / std::string(line);
    if (starts_with_components(path, relative_base)) {
      names.push_back(util::path_text(path.lexically_relative(relative_base)));
    } else {
      names.push_back(util::path_text(path));
    }
  }
  return glob_ok_result(std::move(names), truncated);
}

}  // namespace halcyra::agent_tools
