#include "features/zulk_git/suite/runner.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "features/zulk_git/suite/run_records.hpp"
#include "platform/libraries/own_module.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "ipc/invoke.hpp"
#include "util/error_texts.hpp"
#include "util/files_open.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::zulk_git::suite {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The index of the first word from `from` on that is no option ("-c x=y" and "-C dir" take
// a value); args.size() when there is none.
std::size_t word_index(const GitArgs& args, std::size_t from) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-C") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return i;
  }
  return args.size();
}

// Whether a run of these arguments talks to a remote: clone, fetch, pull, push, ls-remote,
// submodule, remote update, subtree add/pull/push and lfs fetch/pull/push/migrate.
bool is_network_run(const GitArgs& args) {
  const std::size_t sub = word_index(args, 0);
  if (sub == args.size()) return false;
  const std::string& name = args[sub];
  if (name == "clone" || name == "fetch" || name == "pull" || name == "push" ||
      name == "ls-remote" || name == "submodule")
    return true;
  const std::size_t next = word_index(args, sub + 1);
  if (next == args.size()) return false;
  const std::string& action = args[next];
  if (name == "remote") return action == "update";
  if (name == "subtree") return action == "add" || action == "pull" || action == "push";
  if (name == "lfs")
    return action == "fetch" || action == "pull" || action == "push" || action == "migrate";
  return false;
}

}  // namespace

std::string git_program() {
  if (auto configured = env_text("QUENTARO_GIT_PATH")) {
    std::string_view trimmed = util::trim_unicode(*configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "git";
}

namespace {

// A week at most, so that any setting makes a deadline that can be reached and counted.
std::chrono::milliseconds limit_setting(const char* name, std::int64_t fallback_seconds) {
  constexpr std::int64_t kLongestSeconds = 7 * 24 * 3600;
  std::int64_t seconds = fallback_seconds;
  if (auto configured =
          util::integer_setting_from_env(name, 1, std::numeric_limits<std::int64_t>::max()))
    seconds = std::min(*configured, kLongestSeconds);
  return std::chrono::milliseconds(seconds * 1000);
}

}  // namespace

std::optional<std::chrono::milliseconds> git_time_limit(const GitArgs& args) {
  if (!is_network_run(args)) return std::nullopt;
  return limit_setting("HALCYRA_GIT_NETWORK_TIMEOUT_SECS", 600);
}

std::chrono::milliseconds git_run_limit(const GitArgs& args) {
  if (auto network = git_time_limit(args)) return *network;
  return limit_setting("HALCYRA_GIT_LOCAL_TIMEOUT_SECS", 300);
}

std::string git_timeout_text(std::chrono::milliseconds limit, std::string_view stderr_bytes,
                             std::string_view stdout_bytes) {
  return "Git 网络操作" + platform::time_limit_failure_text(limit, stderr_bytes, stdout_bytes);
}

namespace {

// The application's end as a descriptor the network runs poll: an eventfd raised once, when
// the end begins, and never lowered.
struct GitExitStop {
  util::UniqueFd raised{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  explicit GitExitStop(app::App& app) {
    app.on_shutdown([fd = raised.get()] {
      const std::uint64_t one = 1;
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    });
  }
};

// What ends the runs the calling thread makes (GitCallStops): set by the scope it runs in.
thread_local GitCallStops t_stops;

bool raised(int fd) {
  if (fd < 0) return false;
  pollfd one{fd, POLLIN, 0};
  return ::poll(&one, 1, 0) == 1 && (one.revents & POLLIN);
}

}  // namespace

// The caller's leaving as a descriptor, and one descriptor a run polls that is readable once
// either the application's end or that leaving is raised (an epoll set of the two).
struct GitExitScope::CallerWatch {
  util::UniqueFd gone{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  util::UniqueFd either{::epoll_create1(EPOLL_CLOEXEC)};
  std::optional<std::stop_callback<std::function<void()>>> on_gone;

  CallerWatch(int exit_fd, const std::stop_token& caller_gone) {
    if (!gone.valid() || !either.valid()) return;
    for (int fd : {exit_fd, gone.get()}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (fd >= 0) ::epoll_ctl(either.get(), EPOLL_CTL_ADD, fd, &event);
    }
    on_gone.emplace(caller_gone, std::function<void()>([fd = gone.get()] {
                      const std::uint64_t one = 1;
                      (void)!::write(fd, &one, sizeof one);
                    }));
  }
};

GitCallStops GitCallStops::of_this_thread() { return t_stops; }

GitExitScope::GitExitScope(app::App& app, std::stop_token caller_gone) : outer_(t_stops) {
  // The application's eventfd lives as long as the application, beyond every scope.
  t_stops.exit_stop = app.state_or_make<GitExitStop>(app).raised.get();
  if (caller_gone.stop_possible()) {
    auto watch = std::make_shared<CallerWatch>(t_stops.exit_stop, caller_gone);
    t_stops.run_stop = watch->either.valid() ? watch->either.get() : t_stops.exit_stop;
    t_stops.caller_gone = std::move(caller_gone);
    t_stops.keeps = std::move(watch);
  } else if (!outer_.caller_gone.stop_possible()) {
    t_stops.run_stop = t_stops.exit_stop;
  }
}

GitExitScope::GitExitScope(GitCallStops taken) : outer_(std::exchange(t_stops, std::move(taken))) {}

GitExitScope::~GitExitScope() { t_stops = std::move(outer_); }

std::stop_token caller_gone_of(const ipc::Call& call) {
  return call.outlet ? call.outlet->caller_gone() : std::stop_token{};
}

const GitEnv& pathspec_patterns_env() {
  static const GitEnv env{{"GIT_LITERAL_PATHSPECS", "0"}};
  return env;
}

std::string literal_pathspec(const std::string& name) { return ":(literal)" + name; }

const GitEnv& non_interactive_editor_env() {
  static const GitEnv env{{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"}};
  return env;
}

namespace {

// Settings every run gets on git's command-line level, above anything a repository's own
// configuration says: a repository unpacked from an archive is looked at, not run. Its
// core.fsmonitor would name a program that git starts on every status, diff or index
// refresh, and log.showSignature would have every log run its gpg.program. They are given
// through GIT_CONFIG_COUNT (after any pairs the back end's own environment carries), so git
// passes them on to the runs it starts itself (submodules) and the arguments stay the caller's.
void add_settings_no_repository_overrides(
    std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  static const std::pair<const char*, const char*> kSettings[] = {
      {"core.fsmonitor", "false"},
      {"log.showSignature", "false"},
  };
  std::size_t count = 0;
  if (const char* inherited = std::getenv("GIT_CONFIG_COUNT"))
    if (auto n = util::parse_decimal_digits(inherited, 1000)) count = *n;
  for (const auto& [name, value] : env)
    if (name == "GIT_CONFIG_COUNT" && value)
      if (auto n = util::parse_decimal_digits(*value, 1000)) count = *n;
  for (const auto& [key, value] : kSettings) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), key);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
}

constexpr const char* kPlainSshTransport = "ssh -o BatchMode=yes";

// The ssh git runs for a remote: halcyra-git-ssh, beside the program (else in the build
// folder), which is ssh -o BatchMode=yes that dies with its git. git starts a command without
// a shell only when its text holds none of the shell's special characters, and a shell between
// them would outlive git; so a helper at such a path, or no helper found, leaves the plain form.
std::string git_ssh_transport() {
  static const std::string found = [] {
    auto helper = platform::find_own_program("halcyra-git-ssh", HALCYRA_GIT_SSH_BUILD_DIR);
    if (!helper) return std::string(kPlainSshTransport);
    std::string text = helper->string();
    if (text.empty() || text[0] != '/' ||
        text.find_first_of("|&;<>()$`\\\"' \t\n*?[#~=%") != std::string::npos)
      return std::string(kPlainSshTransport);
    return text;
  }();
  return found;
}

// The program, arguments, folder and environment of one git run.
platform::ChildOptions git_child_options(const std::string& program,
                                         const std::filesystem::path& cwd, const GitArgs& args,
                                         const std::optional<std::string>& path,
                                         const GitEnv& extra_env) {
  platform::ChildOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.group = platform::ChildOptions::Group::NewSession;
  // A run ended at its limit, by its caller's leaving or by the back end's end is asked to end
  // first, so that git removes its lock files (index.lock and the rest) as it does on SIGTERM;
  // a SIGKILL alone would leave them and every later change would fail "Another git process
  // seems to be running".
  options.terminate_grace = kGitTerminateGrace;
  // So does the back end's death, however it dies: git gets SIGTERM, not SIGKILL, and what
  // ignores it is killed by the next start's end of what the dead back end left running.
  options.death_signal = SIGTERM;
  // git and its ssh keep the user's own HOME, temporary folder and settings: they are the
  // user's tools run on the user's repositories with the user's keys, and make no socket below
  // the temporary folder (an ssh ControlPath or a credential cache is where the user's settings
  // put it).
  if (path) options.env.emplace_back("PATH", *path);
  options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  options.env.emplace_back("LC_ALL", "C.UTF-8");
  options.env.emplace_back("LANGUAGE", std::nullopt);
  // A name the back end gives git is that file alone: "*.txt", "a[1].c" or ":!keep.txt" is
  // never read as a pattern or as pathspec magic, in any subcommand (git's own runs included).
  // A run that matches by pattern on purpose turns it off (pathspec_patterns_env).
  options.env.emplace_back("GIT_LITERAL_PATHSPECS", "1");
  if (!std::getenv("GIT_SSH_COMMAND") && !std::getenv("GIT_SSH")) {
    const std::string transport = git_ssh_transport();
    options.env.emplace_back("GIT_SSH_COMMAND", transport);
    // The helper is ssh under another name: git would otherwise probe it with -G first.
    if (transport != kPlainSshTransport) options.env.emplace_back("GIT_SSH_VARIANT", "ssh");
  }
  for (const auto& [name, value] : extra_env) options.env.emplace_back(name, value);
  add_settings_no_repository_overrides(options.env);
  return options;
}

// The repository's ignore and attribute files at the top of the run's folder that git reads
// whatever it is asked: one that is no regular file would hold git (a named pipe nobody
// writes) or feed it without end (a device). .gitignore and .gitattributes are taken as git
// takes them in the work tree, a link there never followed; info/exclude and info/attributes
// of a .git folder (read for every ignore and attribute look-up, whatever the path) are
// followed. Nothing there, or a link, is no refusal; nor is a run that reads none of them (the
// repository probes of rev-parse, git's version).
void refuse_special_repository_files(const std::filesystem::path& cwd, const GitArgs& args) {
  const std::size_t sub = word_index(args, 0);
  if (sub == args.size() || args[sub] == "rev-parse" || args[sub] == "version") return;
  struct File {
    const char* name;
    bool follow;
  };
  static const File kFiles[] = {
      {".gitignore", false},
      {".gitattributes", false},
      {".git/info/exclude", true},
      {".git/info/attributes", true}};
  for (const File& file : kFiles) {
    const std::filesystem::path at = cwd / file.name;
    struct stat info {};
    if ((file.follow ? ::stat(at.c_str(), &info) : ::lstat(at.c_str(), &info)) != 0) continue;
    if (util::is_special_file(info.st_mode))
      throw util::Error(std::string("读取 ") + file.name + " 失败: " +
                        util::NotRegularFileError(info.st_mode).what());
  }
}

util::Error start_failure(const std::system_error& e, const std::string& program,
                          const std::filesystem::path& cwd,
                          const std::optional<std::string>& path) {
  if (std::string_view(e.what()).rfind("waitpid", 0) == 0)
    return util::Error("等待 Git 进程失败: " + util::os_error_text(e.code()));
  return util::Error("Git执行失败: " + util::os_error_text(e.code()) + " (git=" + program +
                     ", cwd=" + util::to_valid_utf8(cwd.string()) + ", PATH=" + path.value_or("") +
                     ")");
}

}  // namespace

GitRunOutput run_git_command(const std::filesystem::path& cwd, const GitArgs& args,
                             const std::optional<std::string>& input, const GitEnv& extra_env) {
  const std::string program = git_program();
  const std::optional<std::string> path = env_text("PATH");
  platform::ChildOptions options = git_child_options(program, cwd, args, path, extra_env);

  refuse_special_repository_files(cwd, args);
  const auto network = git_time_limit(args);
  const auto limit = git_run_limit(args);
  // A run ends with its caller's leaving; a run that talks to a remote with the back end's end
  // too (a local run ends there with every other child run).
  const int stop = network || t_stops.caller_gone.stop_possible() ? t_stops.run_stop : -1;
  // A call whose caller has left starts no more git (the overview's later small queries).
  if (t_stops.caller_gone.stop_requested()) throw util::Error(git_caller_gone_text);
  platform::ChildResult result;
  // Recorded while it runs, so that a lock a kill leaves is removed at the next start.
  const GitRunRecord record(cwd);
  try {
    result = platform::run_child_to_end(std::move(options), input, limit, stop);
  } catch (const std::system_error& e) {
    throw start_failure(e, program, cwd, path);
  }
  if (result.stopped)
    throw util::Error(raised(t_stops.exit_stop) ? git_stopped_text : git_caller_gone_text);
  if (result.timed_out) {
    if (network)
      throw util::Error(git_timeout_text(limit, result.stderr_bytes, result.stdout_bytes));
    throw util::Error(
        "Git 操作" + platform::time_limit_failure_text(limit, result.stderr_bytes,
                                                       result.stdout_bytes));
  }
  if (result.input_error != 0 && result.exit_code == 0)
    throw util::Error("写入 Git 标准输入失败: " + util::os_error_text(result.input_error));
  return GitRunOutput{util::to_valid_utf8(result.stdout_bytes),
                      util::to_valid_utf8(result.stderr_bytes), result.exit_code == 0,
                      result.exit_code};
}

std::vector<GitRunOutput> run_git_together(const std::filesystem::path& cwd,
                                           const std::vector<GitArgs>& runs) {
  std::vector<GitRunOutput> outputs(runs.size());
  std::vector<std::exception_ptr> failures(runs.size());
  const GitCallStops stops = GitCallStops::of_this_thread();
  util::run_on_threads(static_cast<unsigned>(runs.size()), [&](unsigned k) {
    if (k >= runs.size()) return;  // no runs at all
    GitExitScope scope(stops);
    try {
      outputs[k] = run_git_command(cwd, runs[k]);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return outputs;
}

GitLinesOutput run_git_lines(const std::filesystem::path& cwd, const GitArgs& args,
                             const std::function<bool(std::string_view line)>& on_line) {
  const std::string program = git_program();
  const std::optional<std::string> path = env_text("PATH");
  refuse_special_repository_files(cwd, args);
  const auto limit = git_run_limit(args);
  // The caller's leaving is seen at the next line, and ends a git that prints none.
  const std::stop_token gone = t_stops.caller_gone;
  if (gone.stop_requested()) throw util::Error(git_caller_gone_text);
  bool left = false;
  platform::ChildOptions options = git_child_options(program, cwd, args, path, {});
  if (gone.stop_possible()) options.stop_fd = t_stops.run_stop;
  platform::LineRunResult result;
  const GitRunRecord record(cwd);
  try {
    result = platform::run_child_lines(
        std::move(options),
        [&](std::string_view line) {
          if (gone.stop_requested()) {
            left = true;
            return false;
          }
          return on_line(line);
        },
        1 << 20, std::nullopt, false, limit);
  } catch (const std::system_error& e) {
    throw start_failure(e, program, cwd, path);
  }
  if (left) throw util::Error(git_caller_gone_text);
  if (result.stop_ended && gone.stop_requested() && !raised(t_stops.exit_stop))
    throw util::Error(git_caller_gone_text);
  if (result.timed_out)
    throw util::Error("Git 操作" + platform::time_limit_failure_text(
                                       limit, result.stderr_bytes, std::string_view()));
  return {util::to_valid_utf8(result.stderr_bytes), result.exit_code == 0, result.stopped};
}

GitRunOutput run_git_raw(const std::filesystem::path& cwd, const GitArgs& args) {
  return run_git_command(cwd, args);
}

std::string run_git_checked(const std::filesystem::path& cwd, const GitArgs& args) {
  GitRunOutput output = run_git_command(cwd, args);
  if (!output.success) throw util::Error(git_failure_text(output));
  return std::move(output.stdout_text);
}

std::string run_git_text(const std::filesystem::path& cwd, const GitArgs& args,
                         const GitEnv& extra_env) {
  GitEnv env = non_interactive_editor_env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  GitRunOutput output = run_git_command(cwd, args, std::nullopt, env);
  if (!output.success) throw util::Error(git_failure_text(output));
  return git_combined_output(output);
}

std::string run_git_noninteractive_with_input(const std::filesystem::path& cwd, const GitArgs& args,
                                              std::string input) {
  GitRunOutput output = run_git_command(cwd, args, std::move(input), non_interactive_editor_env());
  if (!output.success) throw util::Error(git_failure_text(output));
  return std::move(output.stdout_text);
}

std::string git_failure_text(const GitRunOutput& output) {
  std::string_view err = util::trim_unicode(output.stderr_text);
  if (!err.empty()) return std::string(err);
  std::string_view out = util::trim_unicode(output.stdout_text);
  if (!out.empty()) return std::string(out);
  return "Git 命令执行失败";
}

std::string git_combined_output(const GitRunOutput& output) {
  std::string_view out = util::trim_unicode(output.stdout_text);
  std::string_view err = util::trim_unicode(output.stderr_text);
  if (!out.empty() && !err.empty()) return std::string(out) + "\n" + std::string(err);
  return std::string(out.empty() ? err : out);
}

}  // namespace halcyra::zulk_git::suite
