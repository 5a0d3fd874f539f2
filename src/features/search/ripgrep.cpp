#include "features/search/ripgrep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/app.hpp"
#include "app/resource_dir.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/child_records.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::search {

namespace fs = std::filesystem;

namespace {
#if defined(_WIN32)
constexpr const char* kHostPlatform = "win32";
#elif defined(__APPLE__)
constexpr const char* kHostPlatform = "darwin";
#else
constexpr const char* kHostPlatform = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* kHostArch = "arm64";
#else
constexpr const char* kHostArch = "x64";
#endif

}  // namespace

std::string resolve_ripgrep_binary(const RipgrepRuntimePaths& paths) {
  if (!paths.resources_path || util::trim_unicode(*paths.resources_path).empty())
    throw util::Error("未获取到应用资源目录，无法定位打包的 ripgrep");
  std::string platform = paths.platform.value_or(kHostPlatform);
  if (platform == "windows" || platform == "win32")
    platform = "win32";
  else if (platform == "darwin" || platform == "macos")
    platform = "darwin";
  std::string arch = paths.arch.value_or(kHostArch);
  if (arch == "x64" || arch == "amd64" || arch == "x86_64")
    arch = "x64";
  else if (arch == "arm64" || arch == "aarch64")
    arch = "arm64";
  std::string exe = platform == "win32" ? "rg.exe" : "rg";
  fs::path candidate = fs::path(*paths.resources_path) / "resources" / "bin" / "ripgrep" /
                       (platform + "-" + arch) / exe;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
  throw util::Error("未找到打包 ripgrep: " + util::to_valid_utf8(candidate.native()));
}

namespace {
// The application's resource directory, worked out once: the running program and the folders
// beside it stay where they are while it runs, and the look-up's system calls (the program's
// own path, the folder checked) were a good part of a short search's own time.
struct DefaultResourceDir {
  explicit DefaultResourceDir(app::App& app) : dir(app::resolve_resource_dir(app)) {}
  const std::optional<std::string> dir;
};
}  // namespace

RipgrepRuntimePaths runtime_paths_with_default(app::App& app, RipgrepRuntimePaths paths) {
  if (!paths.resources_path) paths.resources_path = app.state_or_make<DefaultResourceDir>(app).dir;
  return paths;
}

namespace {
// The file a probe ran, as it was: the same path with the same identity, size and times is the
// same program, whose answer stands.
struct ProbedFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;
  std::int64_t modified_ns = 0;
  auto operator<=>(const ProbedFile&) const = default;
};

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The probes' answers, per file as it was probed.
struct ProbeAnswers {
  std::mutex mutex;
  std::map<ProbedFile, bool> answers;
};

// Runs "program --version" with no input, both outputs read and dropped, within the probe's
// limit: true for exit status 0; none when the stop ended it first.
std::optional<bool> answers_version(const std::string& program, int stop_fd) {
  platform::ChildOptions options;
  options.argv = {program, "--version"};
  try {
    platform::ChildResult run =
        platform::run_child_to_end(std::move(options), std::nullopt, kRipgrepProbeLimit, stop_fd);
    if (run.stopped) return std::nullopt;
    return !run.timed_out && run.exit_code == 0;
  } catch (const std::system_error&) {
    return false;  // it cannot be started (not a program, a 0-byte file): not available
  } catch (const platform::OutputLimitError&) {
    return false;  // a flood of output is no ripgrep's answer
  }
}
}  // namespace

bool ripgrep_version_probe(app::App& app, const RipgrepRuntimePaths& paths, int stop_fd) {
  std::string program;
  try {
    program = resolve_ripgrep_binary(paths);
  } catch (const util::Error&) {
    return false;
  }
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0)
    return false;
  ProbedFile file{program, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_ctim),
                  nanoseconds(st.st_mtim)};
  ProbeAnswers& kept = app.state_or_make<ProbeAnswers>();
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (auto it = kept.answers.find(file); it != kept.answers.end()) return it->second;
  }
  const std::optional<bool> available = answers_version(program, stop_fd);
  if (!available) return false;  // its caller left: nothing learned about the file
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.answers[file] = *available;
  return *available;
}

std::optional<std::string> pick_search_root(const std::optional<std::string>& preferred,
                                            const std::optional<std::string>& fallback) {
  for (const auto* text : {&preferred, &fallback}) {
    if (!*text) continue;
    std::string_view trimmed = util::trim_unicode(**text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

fs::path check_search_root(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) throw util::Error("搜索路径不存在: " + root);
  if (!S_ISDIR(st.st_mode)) throw util::Error("搜索路径不是文件夹: " + root);
  return fs::path(root);
}

namespace {
platform::ChildOptions options_in_folder(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const fs::path& folder) {
  platform::ChildOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (!folder.empty()) options.cwd = folder;
  options.group = platform::ChildOptions::Group::Inherit;
  return options;
}
}  // namespace

ProcessOutput run_in_folder(const std::string& program, const std::vector<std::string>& args,
                            const fs::path& folder) {
  ProcessOutput result;
  platform::ChildOptions options = options_in_folder(program, args, folder);
  platform::ChildResult run;
  try {
    run = platform::run_child_to_end(std::move(options), std::nullopt, kRipgrepRunLimit);
  } catch (const platform::NulInChildArgument&) {
    // An argument ends at a NUL: ripgrep would search for, or filter by, what comes before it.
    throw util::Error(kNulInPatternText);
  } catch (const std::system_error& e) {
    util::throw_os_error(e.code().value(), "执行 ripgrep 失败: ");
  }
  if (run.timed_out)
    throw util::Error("ripgrep 运行" +
                      platform::time_limit_failure_text(kRipgrepRunLimit, run.stderr_bytes, ""));
  result.exit_code = run.exit_code;
  result.stdout_text = std::move(run.stdout_bytes);
  result.stderr_text = std::move(run.stderr_bytes);
  return result;
}

StreamedRun run_lines_in_folder(const std::string& program, const std::vector<std::string>& args,
                                const fs::path& folder,
                                const std::function<bool(std::string_view line)>& on_line,
                                int stop_fd, std::chrono::milliseconds limit, char line_end) {
  platform::ChildOptions options = options_in_folder(program, args, folder);
  // A group of its own, so a stop's SIGTERM reaches ripgrep and what it runs (a --pre filter).
  options.group = platform::ChildOptions::Group::NewGroup;
  // A stopped ripgrep takes a while to go (its threads, its mappings): the answer does not
  // wait for that.
  options.reap_killed_later = true;
  options.stop_fd = stop_fd;
  options.terminate_grace = kRipgrepEndGrace;
  platform::LineRunResult run;
  try {
    run = line_end == '\n' ? platform::run_child_lines(std::move(options), on_line, 1 << 20,
                                                       std::nullopt, false, limit)
                           : platform::run_child_records(std::move(options), line_end, on_line,
                                                         1 << 20, limit);
  } catch (const platform::NulInChildArgument&) {
    // An argument ends at a NUL: ripgrep would search for, or filter by, what comes before it.
    throw util::Error(kNulInPatternText);
  } catch (const std::system_error& e) {
    util::throw_os_error(e.code().value(), "执行 ripgrep 失败: ");
  }
  if (run.timed_out)
    throw util::Error("ripgrep 运行" +
                      platform::time_limit_failure_text(limit, run.stderr_bytes, ""));
  if (run.stop_ended) throw util::Error(kRipgrepStoppedText);
  return StreamedRun{run.exit_code, std::move(run.stderr_bytes), run.stopped};
}

}  // namespace halcyra::search
