#include "program/cli.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/data_dir.hpp"
#include "app/exit.hpp"
#include "app/external_open.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "db/database.hpp"
#include "program/bridge.hpp"
#include "program/bridge_client.hpp"
#include "program/cli_commands.hpp"
#include "program/invoke.hpp"
#include "program/native_windows.hpp"
#include "program/output.hpp"
#include "platform/desktop/window_host.hpp"
#include "ipc/invoke.hpp"
#include "program/register.hpp"
#include "platform/system/allocator.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/deep_link.hpp"
#include "platform/desktop/single_instance.hpp"
#include "util/files.hpp"
#include "util/text_parse.hpp"

namespace halcyra::program {

namespace {

constexpr const char* kUsage =
    "usage: ferrowind [--data-dir DIR] [--] [FILES...]\n"
    "       ferrowind serve [--data-dir DIR] [--port N]\n"
    "       ferrowind invoke NAME [JSON | -] [--data-dir DIR] [--window LABEL]\n"
    "       ferrowind commands [NAME | --unbound | --where]\n"
    "       ferrowind help [serve | invoke | commands | desktop]\n"
    "       ferrowind --help | --version\n"
    "Options may stand before or after the mode; \"--\" ends them. \"-\" as the JSON reads it\n"
    "from standard input. `commands --where` names the source line that bound each command;\n"
    "`commands NAME` prints the keys that command reads.\n";

// The mode names; the first plain argument picks one, else the process is the desktop entry.
constexpr std::string_view kModes[] = {"serve", "invoke", "commands"};

// Each mode's own usage, for `help MODE` and `MODE --help`.
struct ModeUsage {
  std::string_view mode;
  const char* text;
};
constexpr ModeUsage kModeUsages[] = {
    {"desktop",
     "usage: ferrowind [--data-dir DIR] [--] [FILES...]\n"
     "The desktop application on the data folder (the default one unless --data-dir or\n"
     "HALCYRA_DATA_DIR names another), opening the files; without a display it serves the bridge\n"
     "as `serve` does. A start on a folder whose back end runs hands its files to that one.\n"
     "\"--\" ends the options: every argument after it is a file.\n"},
    {"serve",
     "usage: ferrowind serve [--data-dir DIR] [--port N]\n"
     "The back end without windows on the data folder, serving its bridge on 127.0.0.1 at port N\n"
     "(a free port without --port or with 0); it prints the bridge, its token and a launch\n"
     "address, and ends on SIGTERM, SIGINT, SIGHUP or SIGQUIT.\n"},
    {"invoke",
     "usage: ferrowind invoke NAME [JSON | -] [--data-dir DIR] [--window LABEL]\n"
     "Runs the command NAME with the JSON argument (\"-\" reads it from standard input) on the data\n"
     "folder, through its running back end when there is one, and prints the answer; the events\n"
     "go to standard error. --window names the window the call comes from (main by default).\n"},
    {"commands",
     "usage: ferrowind commands [NAME | --unbound | --where]\n"
     "Lists every command: its name, sync or async, bound or unbound. --unbound lists the unbound\n"
     "ones only; --where names the source line that bound each command. With NAME, what that\n"
     "command reads: each key of its JSON argument, required or optional, its JSON type, and the\n"
     "fields of a record beneath it (an array's elements as \"[]\", a map's values as \"{}\"); a\n"
     "name not in the table gets the nearest ones.\n"},
};

const char* mode_usage(std::string_view mode) {
  for (const ModeUsage& usage : kModeUsages)
    if (usage.mode == mode) return usage.text;
  return kUsage;
}

// An option known to the command line and the modes that accept it (empty: every mode).
struct OptionRule {
  std::string_view name;
  bool takes_value;
  std::vector<std::string_view> modes;
};

const std::vector<OptionRule>& option_rules() {
  static const std::vector<OptionRule> rules = {
      {"--data-dir", true, {}},
      {"--port", true, {"serve"}},
      {"--window", true, {"invoke"}},
      {"--unbound", false, {"commands"}},
      {"--where", false, {"commands"}},
      {"--help", false, {}},
      {"-h", false, {}},
      {"--version", false, {}},
  };
  return rules;
}

struct Options {
  std::string mode = "desktop";
  std::optional<std::string> data_dir;
  int port = 0;
  bool unbound_only = false;
  bool where = false;
  bool help = false;
  // The help asked for names a mode (`help MODE`, `MODE --help`): that mode's usage.
  bool mode_help = false;
  bool version = false;
  std::string window_label = "main";
  std::vector<std::string> positional;
};

// A command line that is not understood: the text says why, the usage follows it on stderr.
struct UsageError {
  std::string text;
};

int parse_port(const std::string& text) {
  auto port = util::parse_port(text, true);  // 0: a free port the system picks
  if (!port) throw UsageError{"invalid port: " + text};
  return *port;
}

// Whether one letter put in, left out or changed turns a into b.
bool one_edit_apart(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1 || a == b) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  // Past the first difference: the rest of b after its letter there, against the rest of a
  // after its own (a letter changed) or from there (a letter left out of a).
  return b.substr(i + 1) == (a.size() == b.size() ? a.substr(i + 1) : a.substr(i));
}

// The mode a bare word that names no file was probably meant to be.
std::optional<std::string_view> mistyped_mode(const std::string& word) {
  for (std::string_view mode : kModes) {
    if (!one_edit_apart(word, mode)) continue;
    std::error_code ignored;
    if (std::filesystem::exists(word, ignored)) return std::nullopt;
    return mode;
  }
  return std::nullopt;
}

// Reads the whole command line before anything starts, so that a mistake in it never creates
// a data folder, a log or a window. Options are recognised anywhere before "--"; the mode is
// the first plain argument when it names one.
Options parse_options(int argc, char** argv) {
  struct Given {
    const OptionRule* rule;
    std::string value;
  };
  Options o;
  std::vector<Given> given;
  bool options_ended = false;
  bool mode_open = true;  // the next plain argument may still name the mode
  bool help_word = false;  // the first plain argument was "help": the next names the mode
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (!is_option) {
      const bool names_mode =
          std::find(std::begin(kModes), std::end(kModes), arg) != std::end(kModes);
      if (help_word) {
        // `help MODE`: the mode's usage; the desktop entry by its own name.
        if (o.mode_help) throw UsageError{"help takes one mode: " + arg};
        if (!names_mode && arg != "desktop") {
          auto meant = mistyped_mode(arg);
          throw UsageError{"unknown mode " + arg +
                           (meant ? "; did you mean " + std::string(*meant) + "?" : "")};
        }
        o.mode = arg;
        o.mode_help = true;
        continue;
      }
      if (mode_open && !options_ended && names_mode) {
        o.mode = arg;
      } else if (!options_ended && arg == "help" && (mode_open || o.mode == "desktop")) {
        // Never a file to open: a file of that name is "./help", or "help" after "--".
        if (!mode_open) throw UsageError{"\"help\" is not a file to open here; ./help opens one"};
        o.help = true;
        help_word = true;
      } else if (argc == 2 && arg == "version") {
        o.version = true;
      } else if (auto meant = mistyped_mode(arg); meant && mode_open && !options_ended) {
        throw UsageError{"unknown mode " + arg + "; did you mean " + std::string(*meant) + "?"};
      } else {
        o.positional.push_back(arg);
      }
      mode_open = false;
      continue;
    }
    std::size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    auto rule = std::find_if(option_rules().begin(), option_rules().end(),
                             [&](const OptionRule& s) { return s.name == name; });
    if (rule == option_rules().end()) throw UsageError{"unknown option: " + arg};
    Given option{&*rule, {}};
    if (equals != std::string::npos) {
      if (!rule->takes_value) throw UsageError{"option " + name + " takes no value"};
      option.value = arg.substr(equals + 1);
    } else if (rule->takes_value) {
      if (i + 1 >= argc) throw UsageError{"option " + name + " needs a value"};
      option.value = argv[++i];
    }
    given.push_back(std::move(option));
  }

  for (const auto& [rule, value] : given) {
    if (!rule->modes.empty() &&
        std::find(rule->modes.begin(), rule->modes.end(), o.mode) == rule->modes.end())
      throw UsageError{"unknown option for " + o.mode + ": " + std::string(rule->name)};
    if (rule->name == "--data-dir")
      o.data_dir = value;
    else if (rule->name == "--port")
      o.port = parse_port(value);
    else if (rule->name == "--window")
      o.window_label = value;
    else if (rule->name == "--unbound")
      o.unbound_only = true;
    else if (rule->name == "--where")
      o.where = true;
    else if (rule->name == "--help" || rule->name == "-h") {
      o.help = true;
      if (o.mode != "desktop") o.mode_help = true;
    }
    else if (rule->name == "--version")
      o.version = true;
  }
  if (o.help || o.version) return o;
  if (o.mode == "invoke" && (o.positional.empty() || o.positional.size() > 2))
    throw UsageError{"invoke takes a command name and at most one JSON argument"};
  if (o.mode == "serve" && !o.positional.empty())
    throw UsageError{"unexpected argument: " + o.positional[0]};
  if (o.mode == "commands" && o.positional.size() > 1)
    throw UsageError{"unexpected argument: " + o.positional[1]};
  if (o.where && o.unbound_only) throw UsageError{"--where lists bound commands only"};
  if (o.mode == "commands" && !o.positional.empty() && (o.where || o.unbound_only))
    throw UsageError{"commands NAME takes neither --where nor --unbound"};
  return o;
}

// A binding's source file relative to the repository root. The compiler names it absolute,
// or relative to the build folder when ccache rewrites paths under its base folder.
std::string repository_path(std::string_view file) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(HALCYRA_SOURCE_ROOT).lexically_normal();
  fs::path path(file);
  if (path.is_relative()) path = fs::path(HALCYRA_BINARY_ROOT) / path;
  fs::path relative = path.lexically_normal().lexically_relative(root);
  if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
  // Built elsewhere (an object taken from another checkout's cache): from the last "src/" on.
  std::string text = fs::path(file).generic_string();
  std::size_t src = text.rfind("/src/");
  return src == std::string::npos ? text : text.substr(src + 1);
}

int list_commands(const Options& options) {
  if (!options.positional.empty()) {
    return describe_command(command_table(), options.positional[0]);
  }
  std::string out;
  for (const auto& entry : command_table().entries()) {
    bool bound = static_cast<bool>(entry.handler);
    if (options.where) {
      if (!bound) continue;
      out += entry.name;
      out += '\t';
      out += repository_path(entry.bound_at.file_name());
      out += ':';
      out += std::to_string(entry.bound_at.line());
      out += '\n';
      continue;
    }
    if (options.unbound_only && bound) continue;
    out += entry.name;
    out += '\t';
    out += entry.mode == ipc::CommandMode::Sync ? "sync" : "async";
    out += '\t';
    out += bound ? "bound" : "unbound";
    out += '\n';
  }
  print(1, out);
  return 0;
}

// The data folder made ready for use: a folder that cannot be used ends the process with code
// 1 and one line that names it and says why, before anything is opened.
std::filesystem::path resolve_data_dir(const Options& options) {
  std::filesystem::path given;
  if (options.data_dir) {
    given = *options.data_dir;
  } else {
    auto dir = app::default_data_dir(config::app_config().identifier);
    if (!dir) fatal("Failed to resolve app data dir: no home directory found");
    given = *dir;
  }
  try {
    return app::prepare_data_dir(given);
  } catch (const app::DataDirError& e) {
    print(2, std::string("ferrowind: ") + e.what() + "\n");
    std::_Exit(1);
  }
}

// The objects every command may borrow, managed before anything can ask for them.
void manage_state(app::App& app) {
  app.manage(std::make_shared<app::ExternalOpenState>());
}

int invoke_command(const Options& options, std::optional<platform::FolderLock>& held) {
  InvokeOptions invoke;
  invoke.command = options.positional[0];
  if (options.positional.size() > 1) invoke.argument = options.positional[1];
  // A name no command has is said before anything is made: no data folder, lock or log.
  if (auto refused = refuse_unknown_command(invoke.command)) return *refused;
  invoke.data_dir = resolve_data_dir(options);
  invoke.window_label = options.window_label;
  invoke.manage_state = manage_state;
  return run_invoke(invoke, held);
}

// Builds the application context (configuration, access table, embedded front end) on a
// thread of its own with an 8 MiB stack, as the start-up of the desktop application did; a
// failure there ends the process with code 101 before any window or log file exists.
void build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  static std::string failure;
  auto body = [](void*) -> void* {
    try {
      (void)config::app_context();
    } catch (const std::exception& e) {
      failure = app::failure_text(e);
      if (failure.empty()) failure = "unknown error";
    } catch (...) {
      failure = "unknown error";
    }
    return nullptr;
  };
  int created = pthread_create(&thread, &attributes, body, nullptr);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!failure.empty()) fatal("the generated context panicked during creation: " + failure);
}

// How long the back end's end may take once it was asked to end: past it whatever still runs
// (a call into a library that cannot be interrupted, a server that never answers, a helper
// thread) is abandoned, so the process is gone within two seconds of SIGTERM.
constexpr auto kShutdownBound = std::chrono::milliseconds(1500);
// How long the orderly end waits for the bridge's requests in flight once their work was
// stopped; past it they are left to the end of the process.
constexpr auto kRequestsBound = std::chrono::milliseconds(1000);

// Set going when the end is asked for: if the orderly end has not finished by the bound, the
// processes the workflows started are sent SIGKILL and the process leaves at once, without the
// destructors that would wait for the abandoned work. Nothing here waits for a child: one that
// cannot be stopped (held in vfork, in uninterruptible sleep) holds no one, and the signals go
// out on a thread of their own that is given a moment at most. Its thread is made at the start
// (watch_the_exit) and only woken at the end: a process whose memory or address space ran
// short (a refused request at a limit) may get no new thread then, and its end must not need
// one.
//
// Never destroyed: the watch may still wait on it while the process leaves another way.
std::binary_semaphore& end_asked() {
  static auto* asked = new std::binary_semaphore(0);
  return *asked;
}
std::atomic<bool> g_end_watched{false};

void bound_after_the_end_is_asked() {
  end_asked().acquire();
  std::this_thread::sleep_for(kShutdownBound);
  static constexpr char kNote[] = "ferrowind: shutdown took too long, abandoning what still runs\n";
  (void)!::write(2, kNote, sizeof kNote - 1);
  // Never destroyed, as end_asked(): the signalling thread may outlive the wait.
  static auto* sent = new std::binary_semaphore(0);
  try {
    std::thread([] {
      platform::signal_contained_children();
      sent->release();
    }).detach();
  } catch (const std::system_error&) {
  }
  (void)sent->try_acquire_for(std::chrono::milliseconds(300));
  ::_exit(0);
}

// At the start, with the ending signals blocked: the watch waits for the end.
void watch_the_exit() {
  (void)end_asked();
  try {
    std::thread(bound_after_the_end_is_asked).detach();
    g_end_watched = true;
  } catch (const std::system_error& e) {
    app::log::warn(std::string("the exit's time bound waits for the end to start: ") + e.what());
  }
}

void bound_the_exit() {
  if (!g_end_watched.exchange(true)) {
    try {
      std::thread(bound_after_the_end_is_asked).detach();
    } catch (const std::system_error& e) {
      app::log::warn(std::string("the exit runs without its time bound: ") + e.what());
      return;
    }
  }
  end_asked().release();
}

// The display's connection was lost: its UI thread stays held in Xlib, whose connection the
// libraries' own exit handlers (GLX's) may wait for, so the process leaves without them once
// everything of its own is closed.
bool g_leave_without_exit_handlers = false;

// How long a display named in the environment has to answer a connection at the start.
constexpr auto kDisplayAnswerBound = std::chrono::milliseconds(5000);

// The ending signal's name for the log; a request to end (app::request_exit) arrives as SIGTERM.
const char* ending_name(int number) {
  switch (number) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "SIGTERM";
  }
}

// A later start on a folder whose back end runs says where that one is once its bridge is up (a
// first start may still be on its way there: a few seconds are waited for it), with a fresh
// launch address of it in the form a start prints its own, so a browser that lost its session
// comes back with one command.
void say_already_running(const std::filesystem::path& data_dir, std::int64_t holder_pid) {
  if (auto running = reach_back_end(data_dir, holder_pid, std::chrono::seconds(5))) {
    print(2, "already running: " + running->url + " (pid " + std::to_string(running->pid) + ")\n");
    if (std::string launch = ask_launch_url(*running); !launch.empty())
      print(1, "open: " + launch + "\n");
    return;
  }
  print(2, "already running on " + data_dir.string() + " (pid " + std::to_string(holder_pid) +
               "), whose bridge does not answer\n");
}

// How long a later start tries to hand its arguments to the back end that holds the folder (it
// may have taken the lock a moment ago and not listen yet).
constexpr auto kHandOverBound = std::chrono::seconds(5);

// The start that found the folder held: by a command line, it says so and ends with 1; by a
// back end, it hands its arguments over and says where that one runs. Answers the exit code, or
// none when the lock went free meanwhile (this start may take it).
std::optional<int> start_beside_holder(const std::filesystem::path& data_dir,
                                       const std::string& instance_name,
                                       const std::vector<std::string>& forwarded,
                                       const std::string& cwd) {
  auto deadline = std::chrono::steady_clock::now() + kHandOverBound;
  for (;;) {
    auto holder = platform::FolderLock::holder(data_dir);
    if (holder && holder->kind == platform::FolderHolderKind::CommandLine) {
      print(2, "ferrowind: data folder in use by a command line (pid " +
                   std::to_string(holder->pid) + "): " + data_dir.string() + "\n");
      return 1;
    }
    if (holder) {
      using Outcome = platform::SingleInstance::HandOverResult::Outcome;
      const auto handed =
          platform::SingleInstance::forward_to_running(instance_name, forwarded, cwd);
      if (handed.outcome == Outcome::kTaken) {
        say_already_running(data_dir, holder->pid);
        return 0;
      }
      // Another user bound the hand-over's name first: nothing went to it, and this start,
      // which cannot take the held folder, ends saying so.
      if (handed.outcome == Outcome::kOtherUsersListener) {
        print(2, "ferrowind: the hand-over socket of " + data_dir.string() +
                     " is held by another user (uid " + std::to_string(handed.listener_uid) +
                     "); nothing was sent to it\n");
        return 1;
      }
    }
    try {
      if (auto lock = platform::FolderLock::try_take(data_dir, platform::FolderHolderKind::BackEnd)) {
        (void)lock;  // free: the caller takes it again
        return std::nullopt;
      }
    } catch (const std::system_error&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      print(2, "already running on " + data_dir.string() + " (pid " +
                   (holder ? std::to_string(holder->pid) : std::string("unknown")) +
                   "), which did not take this start's arguments\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The displays the environment names, for a message saying that none could be opened.
std::string display_names() {
  std::string names;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    if (!names.empty()) names += " and ";
    names += std::string(name) + "=" + value;
  }
  return names;
}

// The desktop's URL-scheme handler is the desktop entry on the user's own data folder (no
// --data-dir, no HALCYRA_DATA_DIR): a headless back end, a one-shot command and a start on
// another folder leave the user's desktop files alone.
bool registers_url_schemes(const Options& options) {
  if (options.mode != "desktop" || options.data_dir) return false;
  const char* chosen = std::getenv("HALCYRA_DATA_DIR");
  return !chosen || !*chosen;
}

int run_app(const Options& options, std::optional<platform::FolderLock>& held) {
  // One folder written several ways (a trailing slash, "..") is still one folder; and one
  // reached through another path (a bind mount) is still held by one lock.
  std::filesystem::path data_dir = resolve_data_dir(options);
  const auto& config = config::app_config();
  std::error_code no_cwd;
  std::string cwd = std::filesystem::current_path(no_cwd).string();
  std::vector<std::string> file_args =
      options.mode == "desktop" ? options.positional : std::vector<std::string>{};

  // The folder's lock decides which start is its back end; a later start hands its arguments
  // to the first and ends before touching the log or the database.
  std::vector<std::string> forwarded{"ferrowind"};
  forwarded.insert(forwarded.end(), file_args.begin(), file_args.end());
  std::string instance_name;
  for (;;) {
    try {
      held = platform::FolderLock::try_take(data_dir, platform::FolderHolderKind::BackEnd);
    } catch (const std::system_error& e) {
      print(2, std::string("ferrowind: ") + e.what() + "\n");
      return 1;
    }
    if (auto folder = platform::folder_identity(data_dir))
      instance_name = platform::SingleInstance::socket_name(config.identifier, *folder);
    if (held) break;
    if (auto code = start_beside_holder(data_dir, instance_name, forwarded, cwd)) return *code;
  }

  // Signals are taken by sigwait below, so every thread started from here on blocks them. Each
  // of the ending signals (a closed terminal's SIGHUP, SIGQUIT, SIGINT, SIGTERM) ends the same
  // way; SIGCHLD comes here too, so that it interrupts no other thread's wait, and is handed to
  // the SIGCHLD handler in place and the reaper of what workflows' programs orphan.
  sigset_t signals;
  sigemptyset(&signals);
  constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  for (int number : kEndingSignals) sigaddset(&signals, number);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Some library threads (the web views') unblock every signal: one that lands there is handed
  // on to this thread, which waits for it below, instead of ending the process at once.
  static pthread_t waiting_thread;
  waiting_thread = pthread_self();
  struct sigaction hand_on {};
  hand_on.sa_handler = [](int number) { pthread_kill(waiting_thread, number); };
  sigemptyset(&hand_on.sa_mask);
  for (int number : kEndingSignals) sigaction(number, &hand_on, nullptr);
  watch_the_exit();

  // A display that takes connections and never answers would hold the start itself (the
  // global shortcuts and the windows open it): given up after a bound, the desktop entry runs
  // as without a display, and nothing of the program waits on it.
  std::optional<std::string> unanswered_display;
  if (options.mode == "desktop" && platform::WindowHost::display_available() &&
      !platform::WindowHost::display_answers(kDisplayAnswerBound)) {
    unanswered_display = display_names();
    ::unsetenv("DISPLAY");
    print(2, "ferrowind: the display " + *unanswered_display + " did not answer within " +
                 std::to_string(kDisplayAnswerBound.count() / 1000) +
                 " seconds: running without windows, serving the bridge\n");
  }

  app::App app(data_dir);
  // The one way to end the back end from a command (app::request_exit) reaches the wait below
  // as an ending signal: a signal of the process, which no thread but this one takes.
  app::route_exits(app, [] { ::kill(::getpid(), SIGTERM); });
  platform::DeepLinks deep_links(config.deep_link_schemes, "halcyra-ferrowind");
  // The lock decides alone: the hand-over socket is a convenience, whose failure leaves this
  // back end without later starts' files but still the folder's one writer.
  std::unique_ptr<platform::SingleInstance> instance;
  try {
    instance = std::make_unique<platform::SingleInstance>(
        instance_name, [&app, &deep_links](std::vector<std::string> args, std::string cwd) {
          app.runtime().loop().post([&app, &deep_links, args = std::move(args), cwd] {
            std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
            auto urls = deep_links.urls_in(rest);
            if (!urls.empty()) app.emit("deep-link://new-url", json::Json(urls));
            std::vector<std::string> paths;
            for (const auto& arg : rest)
              if (auto path = app::path_from_argument(arg, cwd)) paths.push_back(*path);
            app::handle_external_open(app, paths);
          });
        });
  } catch (const std::system_error& e) {
    app::log::warn(std::string("later starts cannot hand over their files: ") + e.what());
    print(2, std::string("ferrowind: later starts cannot hand over their files: ") + e.what() +
                 "\n");
  }
  manage_state(app);
  build_context_on_large_stack();

  for (const auto& window : config.windows)
    app.windows().create({.label = window.label,
                          .url = window.url,
                          .title = window.title,
                          .visible = window.visible,
                          .focused = window.focus,
                          .decorations = window.decorations,
                          .width = window.width,
                          .height = window.height,
                          .min_width = window.min_width,
                          .min_height = window.min_height});

  app::SetupOptions setup;
  setup.steps = &startup_steps();
  setup.args = file_args;
  setup.deep_links = &deep_links;
  setup.register_deep_links = registers_url_schemes(options);
  setup.folder_lock = &*held;
  try {
    app::run_setup_hook(app, setup);
  } catch (const app::FatalStartupError& e) {
    fatal(e.what());
  }

  // Before the bridge's line, which says the start is through.
  app::log::info("the programs workflows run are contained by " +
                 platform::containment_description());
  ipc::Invoker invoker(app, command_table());
  BridgeOptions bridge_options;
  bridge_options.port = options.port;
  Bridge bridge(app, invoker, bridge_options);
  try {
    bridge.start();
    bridge.write_bridge_file(data_dir);
  } catch (const std::exception& e) {
    fatal(std::string("Failed to start the bridge: ") + app::failure_text(e));
  }
  app::log::info("bridge listening on " + bridge.url());
  print(1, "Halcyra back end " + config.version + "\n" + "bridge: " + bridge.url() + "\n" +
               "token: " + bridge.token() + "\n" + "open: " + bridge.launch_url() + "\n" +
               "data: " + data_dir.string() + "\n");

  // The desktop entry shows the configuration's windows where there is a display; without one
  // it serves the bridge as `serve` does.
  std::unique_ptr<NativeWindows> windows;
  if (options.mode == "desktop") {
    if (unanswered_display) {
      app::log::warn("the display " + *unanswered_display +
                     " did not answer: running without windows, serving the bridge");
    } else if (!platform::WindowHost::display_available()) {
      app::log::info("no display: running without windows, serving the bridge");
      print(2, "ferrowind: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running "
               "without windows, serving the bridge\n");
    } else {
      try {
        windows = std::make_unique<NativeWindows>(app, invoker, frontend_url_from_environment());
        for (const auto& window : config.windows)
          if (auto state = app.windows().get(window.label)) windows->open(*state, window.center);
        windows->attach_to_records();
      } catch (const std::exception& e) {
        app::log::warn(std::string("cannot open windows, running without them: ") +
                       app::failure_text(e));
        print(2, "ferrowind: cannot open windows on " + display_names() +
                     ", running without them, serving the bridge: " + app::failure_text(e) + "\n");
        windows.reset();
      }
    }
  }

  int ending = 0;
  for (;;) {
    siginfo_t info{};
    int received = sigwaitinfo(&signals, &info);
    if (received == SIGCHLD)
      platform::notice_child_ended(info);
    else if (received > 0) {
      ending = received;
      break;
    }
  }
  bound_the_exit();
  // First, before anything is waited for, what must hold however the end goes on: no bridge
  // file names this process, and the database is whole in its file.
  remove_own_bridge_file(data_dir, bridge.token());
  db::checkpoint_database_for_exit();
  g_leave_without_exit_handlers = windows && windows->display_lost();
  windows.reset();
  // The bridge's stop waits for the requests in flight: what they wait on ends first (every
  // child run's tree, whatever its pipes do, and each area's stop, which cancels or abandons
  // its work), and the wait has a bound of its own.
  platform::end_child_runs();
  app.begin_shutdown();
  if (!bridge.stop_within(kRequestsBound))
    app::log::warn("requests still running at the exit are left to the end of the process");
  instance.reset();
  app.shutdown();
  // What the workflows' programs left running (escaped from a child that ended) ends with us.
  platform::end_contained_children();
  const int code = app::requested_exit(app).value_or(0);
  // The end of the process's log: what ended it, and that the orderly exit ran to its end.
  app::log::info(std::string("Ferrowind ended on ") + ending_name(ending) + ", exit code " +
                 std::to_string(code));
  app::log::uninstall_logger();
  return code;
}

}  // namespace

int run_cli(int argc, char** argv) {
  platform::tune_allocator();
  // Before the first thread: the store locks tell a failed allocation by the count it keeps.
  app::watch_allocation_failures();
  // Every feature binds its commands and its start-up services before anything starts.
  (void)command_table();
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    print(2, "ferrowind: " + e.text + "\n" + kUsage);
    return 2;
  }
  if (options.help) {
    print(1, options.mode_help ? mode_usage(options.mode) : kUsage);
    return 0;
  }
  if (options.version) {
    print(1, "ferrowind " + config::app_config().version + "\n");
    return 0;
  }
  if (options.mode == "commands") return list_commands(options);
  // The data folder's lock, held from before the log and the database are opened until after
  // the database is closed.
  std::optional<platform::FolderLock> held;
  int code = options.mode == "invoke" ? invoke_command(options, held) : run_app(options, held);
  // After the application and everything it managed are gone: the write-ahead log is folded
  // back into the database file and removed.
  db::close_database();
  if (g_leave_without_exit_handlers) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  return code;
}

}  // namespace halcyra::program
