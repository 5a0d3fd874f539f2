// Locating the packaged ripgrep, running it, and choosing and checking search roots.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::search {

// Where the locator looks: the resource directory and the platform folder's parts. Also the
// `req` of fileSearchIsRipgrepAvailable; the search requests carry the same keys.
struct RipgrepRuntimePaths {
  std::optional<std::string> resources_path;
  std::optional<std::string> module_dir;  // accepted, not used
  std::optional<std::string> platform;
  std::optional<std::string> arch;
};

// The full path of resources/bin/ripgrep/<platform>-<arch>/rg under resources_path. An absent
// platform or arch means the host's ("linux", "x64" on this build). Throws util::Error
// "未获取到应用资源目录，无法定位打包的 ripgrep" or "未找到打包 ripgrep: <path>".
std::string resolve_ripgrep_binary(const RipgrepRuntimePaths& paths);

// The request's paths with resourcesPath defaulting to the resource directory when absent (looked
// up once per application).
RipgrepRuntimePaths runtime_paths_with_default(app::App& app, RipgrepRuntimePaths paths);

// Whether the located ripgrep runs: an executable regular file that answers "--version" with
// exit status 0 within kRipgrepProbeLimit. The answer is kept for the file as it is (its path,
// device and inode, size, change and modification times), so a later call for the same file runs
// nothing, and a file replaced or rewritten is probed afresh. Runs the program: called off the
// event loop (fileSearchIsRipgrepAvailable is asynchronous). stop_fd (the caller's leaving,
// platform::StopFd; -1 for none) ends the run, answered false and not kept.
bool ripgrep_version_probe(app::App& app, const RipgrepRuntimePaths& paths, int stop_fd = -1);

// How long the availability probe's "rg --version" may run; past it the answer is false.
inline constexpr std::chrono::milliseconds kRipgrepProbeLimit{std::chrono::seconds(5)};

// The preferred text trimmed when not blank, else the fallback trimmed when not blank.
std::optional<std::string> pick_search_root(const std::optional<std::string>& preferred,
                                            const std::optional<std::string>& fallback);

// The root as a path when it names a folder; else throws util::Error "搜索路径不存在: " or
// "搜索路径不是文件夹: " followed by the text.
std::filesystem::path check_search_root(const std::string& root);

struct ProcessOutput {
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// A search text or pattern holding a NUL is refused, not cut there: the program would read
// its argument only up to it ("foo\0bar" would search for "foo").
inline constexpr const char* kNulInQueryText = "搜索内容不能包含 NUL 字符 (\\u0000)";
inline constexpr const char* kNulInPatternText = "搜索参数不能包含 NUL 字符 (\\u0000)";

// Runs the program (ripgrep) in the folder with no standard input, collecting both outputs,
// within kRipgrepRunLimit (below). An argument holding a NUL throws util::Error
// kNulInPatternText before anything starts. Throws util::Error "执行 ripgrep 失败: MESSAGE
// (os error N)" when it cannot start, the limit's text past it.
ProcessOutput run_in_folder(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& folder);

struct StreamedRun {
  int exit_code = -1;
  std::string stderr_text;
  bool stopped = false;  // on_line asked to stop; the program was killed (reaped after the call)
};

// How long one search's ripgrep may run (the content search, the file finder, the agent's Grep
// and Glob): past it ripgrep's tree is ended and the search fails with
// "ripgrep 运行超过 90 秒未完成，已终止" and what ripgrep said. Far above a search of a large
// tree, below the 100 s a caller waits for any answer.
inline constexpr std::chrono::milliseconds kRipgrepRunLimit{std::chrono::seconds(90)};
// A stopped ripgrep (its limit, its cancel, the caller's leaving) is asked to end with SIGTERM
// and killed with its tree once this grace has passed: one that ignores SIGTERM holds no one.
inline constexpr std::chrono::milliseconds kRipgrepEndGrace{300};

// The text of a search ended by its stop (its cancel, the caller's leaving, the program's end).
inline constexpr const char* kRipgrepStoppedText = "ripgrep 已停止：搜索已取消";

// Runs the program in the folder and hands each line of its standard output to on_line as it
// comes; on_line answers false to stop the program there. Throws util::Error
// "执行 ripgrep 失败: MESSAGE (os error N)" when it cannot start; util::Error
// "ripgrep 运行超过 N 秒未完成，已终止：…" past the limit and kRipgrepStoppedText once stop_fd
// (a descriptor readable once the caller has gone, platform::StopFd; -1 for none) or the
// program's end stopped it, its tree ended either way. With line_end '\0' the lines are the
// records of a NUL-separated list ("--files --null": names as the file system has them, a line
// feed in one included).
StreamedRun run_lines_in_folder(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& folder,
                                const std::function<bool(std::string_view line)>& on_line,
                                int stop_fd = -1,
                                std::chrono::milliseconds limit = kRipgrepRunLimit,
                                char line_end = '\n');

}  // namespace halcyra::search

HALCYRA_RECORD(halcyra::search::RipgrepRuntimePaths, "FileSearchRuntimePathsRequest",
               field("resourcesPath", &T::resources_path, kDefault),
               field("moduleDir", &T::module_dir, kDefault),
               field("platform", &T::platform, kDefault), field("arch", &T::arch, kDefault));
