#include "search/ripgrep.hpp"

#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/text.hpp"

extern char** environ;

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

bool holds_resources(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / "resources", ec);
}
}  // namespace

std::optional<std::string> resolve_ripgrep_binary(const RipgrepRuntimePaths& paths,
                                                  std::string& error) {
  if (!paths.resources_path || util::trim_unicode(*paths.resources_path).empty()) {
    error = "未获取到应用资源目录，无法定位打包的 ripgrep";
    return std::nullopt;
  }
  std::string platform = paths.platform.value_or(kHostPlatform);
  if (platform == "windows" || platform == "win32") platform = "win32";
  else if (platform == "darwin" || platform == "macos") platform = "darwin";
  std::string arch = paths.arch.value_or(kHostArch);
  if (arch == "x64" || arch == "amd64" || arch == "x86_64") arch = "x64";
  else if (arch == "arm64" || arch == "aarch64") arch = "arm64";
  std::string exe = platform == "win32" ? "rg.exe" : "rg";
  fs::path candidate =
      fs::path(*paths.resources_path) / "resources" / "bin" / "ripgrep" / (platform + "-" + arch) / exe;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
  error = "未找到打包 ripgrep: " + util::to_valid_utf8(candidate.native());
  return std::nullopt;
}

std::optional<std::string> resolve_resource_dir(app::App&) {
  if (const char* env = std::getenv("HALCYRA_RESOURCE_DIR"); env && *env) return std::string(env);
  fs::path exe_dir = platform::current_executable().parent_path();
  if (holds_resources(exe_dir)) return util::to_valid_utf8(exe_dir.native());
#ifdef HALCYRA_BUILD_RESOURCE_DIR
  if (holds_resources(HALCYRA_BUILD_RESOURCE_DIR)) return std::string(HALCYRA_BUILD_RESOURCE_DIR);
#endif
  if (exe_dir.empty()) return std::nullopt;
  return util::to_valid_utf8(exe_dir.native());
}

RipgrepRuntimePaths runtime_paths_with_default(app::App& app,
                                               const std::optional<std::string>& resources_path,
                                               const std::optional<std::string>& module_dir,
                                               const std::optional<std::string>& platform,
                                               const std::optional<std::string>& arch) {
  RipgrepRuntimePaths paths{resources_path, module_dir, platform, arch};
  if (!paths.resources_path) paths.resources_path = resolve_resource_dir(app);
  return paths;
}

bool ripgrep_version_probe(const RipgrepRuntimePaths& paths) {
  std::string error;
  auto rg = resolve_ripgrep_binary(paths, error);
  if (!rg) return false;
  std::error_code ec;
  ProcessOutput out = run_in_folder(*rg, {"--version"}, fs::current_path(ec));
  return out.started && out.exit_code == 0;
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

std::optional<fs::path> check_search_root(const std::string& root, std::string& error) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    error = "搜索路径不存在: " + root;
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "搜索路径不是文件夹: " + root;
    return std::nullopt;
  }
  return fs::path(root);
}

ProcessOutput run_in_folder(const std::string& program, const std::vector<std::string>& args,
                            const fs::path& folder) {
  ProcessOutput result;
  platform::ChildOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (!folder.empty()) options.cwd = folder;
  options.group = platform::ChildOptions::Group::Inherit;
  try {
    platform::ChildResult run = platform::run_child_to_end(std::move(options), std::nullopt);
    result.started = true;
    result.exit_code = run.exit_code;
    result.stdout_text = std::move(run.stdout_bytes);
    result.stderr_text = std::move(run.stderr_bytes);
  } catch (const std::system_error& e) {
    result.start_errno = e.code().value();
  }
  return result;
}

}  // namespace halcyra::search
