// adb on this machine: finding the executable, choosing the adb server and running one adb
// command with a time limit. Every adb call of the Android areas goes through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::adb {

inline constexpr const char* kAdbNotFoundText = "找不到 adb。请先安装 Android SDK platform-tools。";

// The adb executable: the SDK under the data folder, then $ANDROID_HOME (else
// $ANDROID_SDK_ROOT), then PATH. Throws util::Error with kAdbNotFoundText.
std::filesystem::path resolve_adb_path(const std::filesystem::path& data_dir);
std::filesystem::path resolve_adb_path(app::App& app);

// Which adb server the client talks to; neither set means adb's own default.
struct AdbServer {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

// A non-blank host wins (with the port given or not), then a port alone, then
// ADB_SERVER_SOCKET of the form "tcp:HOST:PORT".
AdbServer resolve_adb_server(const std::optional<std::string>& host,
                             const std::optional<std::uint16_t>& port);

// While it lives, every adb run of this thread that is given no stop of its own ends once the
// caller it works for has gone (a command's ReplyOutlet::caller_gone), as at its limit: adb
// killed and platform::ChildStoppedError. Made by a command's frame around its adb work, on the
// thread that runs it.
class AdbCallerScope {
 public:
  explicit AdbCallerScope(std::stop_token caller_gone);
  ~AdbCallerScope();
  AdbCallerScope(const AdbCallerScope&) = delete;
  AdbCallerScope& operator=(const AdbCallerScope&) = delete;

 private:
  int outer_;
  std::optional<platform::StopFd> stop_;
};

// "-H" host and "-P" port, as far as they are set.
std::vector<std::string> adb_server_args(const AdbServer& server);

// How long a short adb command may run; a push or install gets longer.
inline constexpr std::chrono::seconds kAdbShortLimit{60};
inline constexpr std::chrono::seconds kAdbTransferLimit{600};

// Runs adb with the arguments (no shell), standard input empty, and answers its standard
// output (invalid UTF-8 replaced). Throws util::Error with the user's text when adb cannot
// start ("执行 adb 失败: …"), runs past the limit, or exits with a failure (its trimmed
// output, else "adb 失败，退出码 exit code: N").
// With output_limit (bytes, 0: the runner's default) a flooding adb is stopped past it with
// the runner's text ("adb 的输出超过 1 MB 上限，已停止"). stop_fd, when given (a descriptor
// readable once the work is stopped, platform::StopFd), ends the run as its limit does:
// platform::ChildStoppedError "adb 已随程序退出而停止", as the program's end does.
std::string run_adb_capture(const std::filesystem::path& adb, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = kAdbShortLimit,
                            std::size_t output_limit = 0, int stop_fd = -1);

// What a listing (devices, forwards, mDNS services) may print: a few kilobytes for any real
// set of devices, so more is a broken or hostile adb.
inline constexpr std::size_t kAdbListingLimit = 1 << 20;

// run_adb_capture with the server options in front of the arguments.
std::string run_adb_on_server(const std::filesystem::path& adb, const AdbServer& server,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = kAdbShortLimit,
                              std::size_t output_limit = 0, int stop_fd = -1);

// run_adb_on_server for a listing read as it arrives: on_line gets each line of adb's standard
// output (invalid UTF-8 replaced, no line feed) and keeps what it needs, so nothing else is
// held. Past output_limit bytes of output adb is stopped with the runner's text ("adb 的输出超过
// 1 MB 上限，已停止"); the other failures are those of run_adb_capture (a failure's text from
// the first 64 KiB of standard output and standard error). An exception from on_line stops adb
// and goes to the caller.
void run_adb_lines_on_server(const std::filesystem::path& adb, const AdbServer& server,
                             const std::vector<std::string>& args,
                             const std::function<void(std::string_view line)>& on_line,
                             std::chrono::milliseconds limit = kAdbShortLimit,
                             std::size_t output_limit = kAdbListingLimit);

// "exit code: N", or the code in "0x…" hexadecimal when its top bit is set.
std::string exit_status_text(int code);

// One finished adb run of the device console: exit code and both outputs as far as they were
// read. A run stopped at its time limit, or once its output passed what a reply can show, is
// killed; the output read until then is kept.
struct AdbRun {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
  bool output_capped = false;
  std::chrono::milliseconds limit{0};  // the run's time limit
};

// The most characters of output a reply carries, and the note behind a cut text.
inline constexpr std::size_t kOutputCharacterLimit = 200000;
inline constexpr const char* kOutputCutNote = "\n……输出已截断";
inline constexpr std::chrono::seconds kAdbRunnerLimit{60};

// Runs adb (server options from host and port first, then args) with no input, reading both
// outputs until it ends, the limit strikes, or more than the reply limit was read (the text
// cap: binary output goes through adb_binary_runner). Throws util::Error with kAdbNotFoundText,
// AdbStartError ("执行 adb 失败: …").
AdbRun adb_runner(app::App& app, const std::optional<std::string>& host,
                  const std::optional<std::uint16_t>& port, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = kAdbRunnerLimit);
// The same with an adb program already found.
// stop_fd, when given (a descriptor readable once the work is stopped, platform::StopFd), ends
// the run as its limit does: adb killed, ChildStoppedError "adb 已随程序退出而停止" or, past the
// program's end, the same.
AdbRun adb_runner_with(const std::filesystem::path& adb, const AdbServer& server,
                       const std::vector<std::string>& args, std::chrono::milliseconds limit,
                       int stop_fd = -1);

// What a binary output (a screenshot, bytes read through "exec-out") may hold: a phone's screen
// as PNG is a few MB, and 64 MiB of PNG stays inside the image decoder's own 512 MiB budget.
inline constexpr std::size_t kAdbPictureBudget = std::size_t(64) << 20;

// adb could not be started: "执行 adb 失败: MESSAGE", the system's code kept for a caller that
// words its own failure.
class AdbStartError : public util::Error {
 public:
  explicit AdbStartError(const std::error_code& code);
  std::error_code code;
};

// A run of the adb runner whose standard output is binary ("exec-out screencap -p"): standard
// output read as bytes up to `budget`, standard error as text (as much as the text runner
// keeps; more is read and dropped). An exit code, a time limit and a failure's text as
// adb_runner's. Throws AdbStartError, kAdbNotFoundText, and util::Error "adb 的输出超过
// 64 MiB 上限，已停止。" (the budget named) once standard output passes the budget: adb is killed
// and nothing of what it wrote is kept.
AdbRun adb_binary_runner_with(const std::filesystem::path& adb, const AdbServer& server,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = kAdbRunnerLimit,
                              std::size_t budget = kAdbPictureBudget, int stop_fd = -1);
AdbRun adb_binary_runner(app::App& app, const std::optional<std::string>& host,
                         const std::optional<std::uint16_t>& port,
                         const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = kAdbRunnerLimit,
                         std::size_t budget = kAdbPictureBudget);
// The text of a binary run's budget: "adb 的输出超过 64 MiB 上限，已停止。".
std::string binary_budget_text(std::size_t budget);

// adb_runner with "-s" serial "shell" command (the command one argument, not quoted here).
AdbRun adb_shell(app::App& app, const std::optional<std::string>& host,
                 const std::optional<std::uint16_t>& port, const std::string& serial,
                 const std::string& command, std::chrono::milliseconds limit = kAdbRunnerLimit);

// Standard output then standard error (invalid UTF-8 replaced), through trimmed_output_text;
// a run stopped at its time limit gets a line saying so with the limit ("……adb 超过 N 秒未完成，
// 已终止"). For a run that did not end well (a failure's exit code, the time limit) a binary
// stream is described, never shown (failure_output_text).
std::string adb_output_text(const AdbRun& run);
// Output as it may stand in a failure's text: binary output (a NUL or another control byte than
// tab, line feed, vertical tab, form feed, carriage return and escape) as "（二进制输出，N 字节）"
// and a line feed, other output with invalid UTF-8 replaced. An error never carries a picture's bytes.
std::string failure_output_text(std::string_view bytes);
bool is_binary_output(std::string_view bytes);
// The text of a run that ended with a failure's exit code: both outputs as failure_output_text
// gives them, else "adb 失败，退出码 N", so no failure is told without a text.
std::string exit_failure_text(const AdbRun& run);
// A screenshot's picture ("exec-out screencap -p"): the PNG from its first signature on (what a
// device prints before it is dropped) through its IEND, checked whole chunk by chunk (lengths,
// CRCs, IHDR first); none when there is no signature (a line of adb's or the device's text is no
// picture) or the picture is cut or damaged, `failure` then saying which: "截屏不是 PNG。" or
// "截屏不是完整的 PNG：块 IDAT 在第 40 字节处截断。".
std::optional<std::string> screencap_png(const std::string& bytes, std::string& failure);
// More than 200,000 characters: the first 200,000 and kOutputCutNote.
std::string trimmed_output_text(std::string text);

// A value for the device's shell as one literal word: in single quotes, each single quote
// written '\''.
std::string device_quote(std::string_view value);

// A path on the device: trimmed, absolute, no line feed or NUL, no ".." piece. Answers the
// trimmed path; throws util::Error "设备路径必须是绝对路径。" or "设备路径不能包含 ..。".
std::string device_path_check(const std::string& path);
// device_path_check, and refuses the device's top folders and every alias of the shared
// storage ("/storage/self/primary", "/mnt/sdcard", "/mnt/user/0/primary", …: "不能改动这个目录。").
// The path is compared in its plain form ("//" collapsed, "." pieces and a trailing "/"
// dropped), so "/sdcard/." or "//sdcard" is refused like "/sdcard".
std::string modifiable_device_path_check(const std::string& path);
// The plain form used for that comparison; "/" stays "/".
std::string normalized_device_path(std::string_view path);

}  // namespace halcyra::adb
