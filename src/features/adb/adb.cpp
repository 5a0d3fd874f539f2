#include "features/adb/adb.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/app.hpp"
#include "platform/image/png_chunks.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::adb {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

fs::path resolve_adb_path(const fs::path& data_dir) {
  if (!data_dir.empty()) {
    auto p = data_dir / "AndroidSDK" / "platform-tools" / "adb";
    if (is_file(p)) return p;
  }
  auto sdk = env_text("ANDROID_HOME");
  if (!sdk) sdk = env_text("ANDROID_SDK_ROOT");
  if (sdk) {
    auto p = fs::path(*sdk) / "platform-tools" / "adb";
    if (is_file(p)) return p;
  }
  if (auto path = env_text("PATH")) {
    for (auto dir : util::split(*path, ':')) {
      if (dir.empty()) continue;
      auto p = fs::path(std::string(dir)) / "adb";
      if (is_file(p)) return p;
    }
  }
  throw util::Error(kAdbNotFoundText);
}

fs::path resolve_adb_path(app::App& app) { return resolve_adb_path(app.paths().data_dir()); }

AdbServer resolve_adb_server(const std::optional<std::string>& host,
                             const std::optional<std::uint16_t>& port) {
  if (host) {
    auto trimmed = util::trim_unicode(*host);
    if (!trimmed.empty()) return {std::string(trimmed), port};
  }
  if (port) return {std::nullopt, port};
  AdbServer server;
  if (auto socket = env_text("ADB_SERVER_SOCKET")) {
    std::string_view v = util::trim_unicode(*socket);
    if (v.substr(0, 4) == "tcp:") {
      v.remove_prefix(4);
      auto colon = v.rfind(':');
      if (colon != std::string_view::npos) {
        if (auto p = util::parse_decimal_uint64(v.substr(colon + 1), 65535)) {
          server.host = std::string(v.substr(0, colon));
          server.port = static_cast<std::uint16_t>(*p);
        }
      }
    }
  }
  return server;
}

std::vector<std::string> adb_server_args(const AdbServer& server) {
  std::vector<std::string> args;
  if (server.host) {
    auto trimmed = util::trim_unicode(*server.host);
    if (!trimmed.empty()) {
      args.push_back("-H");
      args.emplace_back(trimmed);
    }
  }
  if (server.port) {
    args.push_back("-P");
    args.push_back(std::to_string(*server.port));
  }
  return args;
}

std::string exit_status_text(int code) {
  if (code < 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

namespace {

platform::ChildOptions adb_child_options(const fs::path& adb,
                                         const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.argv.push_back(adb.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // adb may fork its server on first use, which serves every adb client of the user and
  // outlives this one: not contained, and a session of its own keeps that server out of our
  // group, so the time limit kills only the client.
  options.group = platform::ChildOptions::Group::NewSession;
  options.contain = false;
  return options;
}

[[noreturn]] void throw_start_failure(const std::system_error& e) { throw AdbStartError(e.code()); }

// The stop of the caller this thread works for (AdbCallerScope), -1 outside one.
thread_local int t_caller_stop = -1;

// The run's stop: the one it was given, else its caller's leaving.
int stop_of_run(int given) { return given >= 0 ? given : t_caller_stop; }

std::string exit_failure_text(int exit_code, std::string_view stdout_bytes,
                              std::string_view stderr_bytes) {
  auto both = failure_output_text(stdout_bytes) + failure_output_text(stderr_bytes);
  auto trimmed = util::trim_unicode(both);
  if (!trimmed.empty()) return std::string(trimmed);
  return "adb 失败，退出码 " + exit_status_text(exit_code);
}

// Throws the user's text of a run that timed out or failed; returns for a success.
void check_adb_outcome(bool timed_out, int exit_code, std::chrono::milliseconds limit,
                       const std::string& stdout_bytes, const std::string& stderr_bytes) {
  // Ended at its limit: told by that and by what it said before (a device it waits for, a
  // refused connection).
  if (timed_out)
    throw util::Error("adb " + platform::time_limit_failure_text(limit,
                                                                 failure_output_text(stderr_bytes),
                                                                 failure_output_text(stdout_bytes)));
  if (exit_code == 0) return;
  throw util::Error(exit_failure_text(exit_code, stdout_bytes, stderr_bytes));
}

// A run its stop (or the program's end) ended, with what adb said by then.
[[noreturn]] void throw_stopped(const platform::ChildResult& result) {
  throw platform::ChildStoppedError("adb 已随程序退出而停止", "adb",
                                    failure_output_text(result.stderr_bytes),
                                    failure_output_text(result.stdout_bytes));
}

// What of a streamed listing's output is kept for the text of its failure.
constexpr std::size_t kFailureTextBytes = 64 << 10;

}  // namespace

std::string run_adb_capture(const fs::path& adb, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, std::size_t output_limit,
                            int stop_fd) {
  platform::ChildOptions options = adb_child_options(adb, args);
  if (output_limit > 0) options.output_limit = output_limit;
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(std::move(options), std::nullopt, limit,
                                        stop_of_run(stop_fd));
  } catch (const std::system_error& e) {
    throw_start_failure(e);
  }
  if (result.stopped) throw_stopped(result);
  check_adb_outcome(result.timed_out, result.exit_code, limit, result.stdout_bytes,
                    result.stderr_bytes);
  return util::to_valid_utf8(result.stdout_bytes);
}

void run_adb_lines_on_server(const fs::path& adb, const AdbServer& server,
                             const std::vector<std::string>& args,
                             const std::function<void(std::string_view line)>& on_line,
                             std::chrono::milliseconds limit, std::size_t output_limit) {
  auto all = adb_server_args(server);
  all.insert(all.end(), args.begin(), args.end());
  platform::ChildOptions options = adb_child_options(adb, all);
  // One line longer than the whole bound is past it as well.
  options.output_limit = output_limit;
  options.stop_fd = stop_of_run(-1);
  std::size_t seen = 0;
  bool overflowed = false;
  std::string kept;  // the start of standard output, for a failure's text
  platform::LineRunResult result;
  try {
    result = platform::run_child_lines(
        std::move(options),
        [&](std::string_view line) {
          seen += line.size() + 1;
          if (seen > output_limit) {
            overflowed = true;
            return false;
          }
          if (kept.size() < kFailureTextBytes) {
            kept.append(line.substr(0, kFailureTextBytes - kept.size()));
            kept += '\n';
          }
          on_line(util::to_valid_utf8(line));
          return true;
        },
        kFailureTextBytes, std::nullopt, false, limit);
  } catch (const std::system_error& e) {
    throw_start_failure(e);
  }
  if (overflowed) throw util::Error(platform::output_limit_text(adb.string(), output_limit));
  if (result.stop_ended)
    throw platform::ChildStoppedError("adb 已随程序退出而停止", "adb",
                                      failure_output_text(result.stderr_bytes),
                                      failure_output_text(kept));
  check_adb_outcome(result.timed_out, result.exit_code, limit, kept, result.stderr_bytes);
}

std::string run_adb_on_server(const fs::path& adb, const AdbServer& server,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, std::size_t output_limit,
                              int stop_fd) {
  auto all = adb_server_args(server);
  all.insert(all.end(), args.begin(), args.end());
  return run_adb_capture(adb, all, limit, output_limit, stop_fd);
}

}  // namespace halcyra::adb

namespace halcyra::adb {

namespace {

// Bytes enough for more than the reply's characters (a character is at most 4 bytes).
constexpr std::size_t kRunnerByteCap = kOutputCharacterLimit * 4 + 4;

// How a run's outputs are held: a text run stops once both together pass the text cap; a
// binary run keeps standard output up to its budget (past it the run stops) and standard error
// up to the text cap, reading and dropping the rest.
struct Holding {
  bool binary = false;
  std::size_t budget = 0;
};

AdbRun run_reading(const fs::path& adb, const AdbServer& server,
                   const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   Holding holding, int stop_fd) {
  platform::ChildOptions options;
  options.argv.push_back(adb.string());
  for (auto& a : adb_server_args(server)) options.argv.push_back(a);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.group = platform::ChildOptions::Group::NewSession;
  options.contain = false;  // the adb server it may fork serves every client (adb_child_options)
  // The run waits on adb itself, not on its pipes: one that wrote its whole answer and ended,
  // leaving a process that holds its output, is answered at its end.
  options.cut_output_at_limit = true;
  if (holding.binary) {
    options.output_limit = holding.budget;
    options.stderr_limit = kRunnerByteCap;
  } else {
    options.output_limit = kRunnerByteCap;
  }
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(std::move(options), std::nullopt, limit,
                                        stop_of_run(stop_fd));
  } catch (const std::system_error& e) {
    throw AdbStartError(e.code());
  }
  if (result.stopped) throw_stopped(result);
  AdbRun run;
  run.limit = limit;
  run.exit_code = result.exit_code;
  run.stdout_bytes = std::move(result.stdout_bytes);
  run.stderr_bytes = std::move(result.stderr_bytes);
  run.timed_out = result.timed_out;
  run.output_capped = result.output_capped;
  return run;
}

}  // namespace

AdbCallerScope::AdbCallerScope(std::stop_token caller_gone) : outer_(t_caller_stop) {
  if (!caller_gone.stop_possible()) return;
  try {
    stop_.emplace(std::move(caller_gone));
    t_caller_stop = stop_->get();
  } catch (const std::system_error&) {
    // No descriptor to be had: the runs keep their limits.
  }
}

AdbCallerScope::~AdbCallerScope() { t_caller_stop = outer_; }

AdbStartError::AdbStartError(const std::error_code& error)
    : util::Error(std::string("执行 adb 失败: ") + error.message()), code(error) {}

AdbRun adb_runner_with(const fs::path& adb, const AdbServer& server,
                       const std::vector<std::string>& args, std::chrono::milliseconds limit,
                       int stop_fd) {
  return run_reading(adb, server, args, limit, {}, stop_fd);
}

std::string binary_budget_text(std::size_t budget) {
  const std::size_t mib = std::size_t(1) << 20;
  const std::string amount = budget >= mib && budget % mib == 0
                                 ? std::to_string(budget / mib) + " MiB"
                                 : std::to_string(budget) + " 字节";
  return "adb 的输出超过 " + amount + " 上限，已停止。";
}

AdbRun adb_binary_runner_with(const fs::path& adb, const AdbServer& server,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, std::size_t budget,
                              int stop_fd) {
  auto run = run_reading(adb, server, args, limit, {true, budget}, stop_fd);
  if (run.output_capped) throw util::Error(binary_budget_text(budget));
  return run;
}

AdbRun adb_binary_runner(app::App& app, const std::optional<std::string>& host,
                         const std::optional<std::uint16_t>& port,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         std::size_t budget) {
  return adb_binary_runner_with(resolve_adb_path(app), resolve_adb_server(host, port), args,
                                limit, budget);
}

AdbRun adb_runner(app::App& app, const std::optional<std::string>& host,
                  const std::optional<std::uint16_t>& port, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit) {
  return adb_runner_with(resolve_adb_path(app), resolve_adb_server(host, port), args, limit);
}

AdbRun adb_shell(app::App& app, const std::optional<std::string>& host,
                 const std::optional<std::uint16_t>& port, const std::string& serial,
                 const std::string& command, std::chrono::milliseconds limit) {
  return adb_runner(app, host, port, {"-s", serial, "shell", command}, limit);
}

std::string trimmed_output_text(std::string text) {
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < text.size() && characters < kOutputCharacterLimit) {
    util::decode_utf8(text, pos);
    ++characters;
  }
  if (pos >= text.size()) return text;
  text.resize(pos);
  return text + kOutputCutNote;
}

bool is_binary_output(std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && (b < '\t' || b > '\r') && b != 0x1b) || b == 0x7f) return true;
  }
  return false;
}

std::string failure_output_text(std::string_view bytes) {
  if (is_binary_output(bytes))
    return "（二进制输出，" + std::to_string(bytes.size()) + " 字节）\n";
  return util::to_valid_utf8(bytes);
}

std::string exit_failure_text(const AdbRun& run) {
  return exit_failure_text(run.exit_code, run.stdout_bytes, run.stderr_bytes);
}

std::optional<std::string> screencap_png(const std::string& bytes, std::string& failure) {
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  auto at = bytes.find(kPngSignature);
  if (at == std::string::npos) {
    failure = "截屏不是 PNG。";
    return std::nullopt;
  }
  const platform::PngChunkCheck check = platform::check_png_chunks(std::string_view(bytes).substr(at));
  if (!check.damage.empty()) {
    failure = "截屏不是完整的 PNG：" + check.damage + "。";
    return std::nullopt;
  }
  return bytes.substr(at, check.length);
}

std::string adb_output_text(const AdbRun& run) {
  const bool failed = run.timed_out || run.exit_code != 0;
  auto stream = [&](const std::string& bytes) {
    return failed ? failure_output_text(bytes) : util::to_valid_utf8(bytes);
  };
  auto text = trimmed_output_text(stream(run.stdout_bytes) + stream(run.stderr_bytes));
  // The output stays whole (a shell command's); the note says the limit that ended it.
  if (run.timed_out) text += "\n……adb " + platform::time_limit_failure_text(run.limit, "", "");
  return text;
}

std::string device_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string device_path_check(const std::string& path) {
  const std::string trimmed(util::trim_unicode(path));
  if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\n') != std::string::npos ||
      trimmed.find('\0') != std::string::npos)
    throw util::Error("设备路径必须是绝对路径。");
  for (auto piece : util::split(trimmed, '/'))
    if (piece == "..") throw util::Error("设备路径不能包含 ..。");
  return trimmed;
}

std::string normalized_device_path(std::string_view path) {
  std::string out;
  for (auto piece : util::split(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    out += '/';
    out.append(piece);
  }
  return out.empty() ? "/" : out;
}

namespace {

// The device's top folders and every name Android gives the user's shared storage ("#" is
// any user number): removing or moving one of these wipes the storage under another name.
constexpr const char* kProtectedFolders[] = {
    "/", "/data", "/system", "/vendor", "/product", "/apex", "/sdcard", "/mnt/sdcard",
    "/storage", "/storage/emulated", "/storage/emulated/#", "/storage/emulated/legacy",
    "/storage/self", "/storage/self/primary", "/storage/sdcard0", "/mnt", "/mnt/user",
    "/mnt/user/#", "/mnt/user/#/primary", "/mnt/user/#/emulated", "/mnt/user/#/emulated/#",
    "/mnt/runtime", "/mnt/runtime/*", "/mnt/runtime/*/emulated", "/mnt/runtime/*/emulated/#",
    "/mnt/shell", "/mnt/shell/emulated", "/mnt/shell/emulated/#", "/data/media",
    "/data/media/#", "/mnt/pass_through", "/mnt/pass_through/#", "/mnt/pass_through/#/emulated",
    "/mnt/pass_through/#/emulated/#", "/mnt/installer", "/mnt/androidwritable"};

bool all_digits(std::string_view piece) {
  return !piece.empty() &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// plain and pattern both in the plain form; "#" matches a user number, "*" any one piece.
bool matches_folder(std::string_view plain, std::string_view pattern) {
  auto have = util::split(plain, '/');
  auto want = util::split(pattern, '/');
  if (have.size() != want.size()) return false;
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (want[i] == "*") continue;
    if (want[i] == "#" ? !all_digits(have[i]) : have[i] != want[i]) return false;
  }
  return true;
}

}  // namespace

std::string modifiable_device_path_check(const std::string& path) {
  auto checked = device_path_check(path);
  const auto plain = normalized_device_path(checked);
  for (const char* folder : kProtectedFolders)
    if (matches_folder(plain, folder)) throw util::Error("不能改动这个目录。");
  return checked;
}

}  // namespace halcyra::adb
