#include "program/invoke.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/exit.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "ipc/args.hpp"
#include "ipc/invoke.hpp"
#include "platform/desktop/single_instance.hpp"
#include "program/background_work.hpp"
#include "program/bridge.hpp"
#include "program/bridge_client.hpp"
#include "program/output.hpp"
#include "program/register.hpp"
#include "util/files.hpp"

namespace halcyra::program {

namespace {

using json::Json;

// Calls a command by name with arguments, in this process or over the bridge: how a cancel
// reaches the work.
using Caller = std::function<void(const std::string& command, const Json& args)>;

// The events of the call, printed as they come and kept for the wait for the work's end; and
// the interrupt that asks for the work's cancel.
class EventLog {
 public:
  void add(const std::string& name, const std::string& payload) {
    print(2, "event " + name + " " + payload + "\n");
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the end of a work left running is waited for: the events of any other command (a
    // script's million progress events) are printed and let go.
    if (!keep_) return;
    events_.emplace_back(name, payload);
    changed_.notify_all();
  }

  // Whether the call's events are kept for wait_for_end (set before the call).
  void keep_events(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_ = keep;
  }

  // The event stream of a back end ended: no end can arrive from now on.
  void stream_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ended_ = true;
    changed_.notify_all();
  }

  // Ctrl+C or SIGTERM: true when it became the cancel of the work waited for; false when
  // there is none, or its cancel was asked for already.
  bool interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_ || cancel_asked_) return false;
    cancel_asked_ = true;
    changed_.notify_all();
    return true;
  }

  WorkEnd wait_for_end(const BackgroundWork& work, const Caller& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    bool cancel_sent = false;
    for (;;) {
      while (!events_.empty()) {
        auto [name, payload] = std::move(events_.front());
        events_.pop_front();
        if (name != work.event) continue;
        try {
          if (auto end = work.end_of(json::parse(payload))) {
            waiting_ = false;
            return *end;
          }
        } catch (const json::ParseError&) {
        }
      }
      if (stream_ended_) {
        waiting_ = false;
        return {false, "the back end's event stream ended before the work did"};
      }
      if (cancel_asked_ && !cancel_sent) {
        cancel_sent = true;
        lock.unlock();
        if (!work.cancel_command.empty()) {
          print(2, "cancelling: " + work.cancel_command + "\n");
          call(work.cancel_command, work.cancel_args);
        }
        lock.lock();
        if (work.ends_with_interrupt) {
          waiting_ = false;
          return {true, {}};
        }
        continue;
      }
      changed_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> events_;
  bool stream_ended_ = false;
  bool waiting_ = false;
  bool cancel_asked_ = false;
  bool keep_ = true;
};

// The command a command line runs in its own process, as a caller that can leave: Ctrl+C is its
// caller's leaving (ReplyOutlet::caller_gone), which ends its work as a closed page's leaving
// does through the bridge (a statement cancelled at its server), and the process ends once it
// answered, at most kInterruptedCallGrace later; at once for a command that never asked about
// its caller, or on a second Ctrl+C. Nothing goes out early.
class InProcessCaller final : public ipc::ReplyOutlet {
 public:
  // A statement's cancel at its server takes at most 5 s; the rest is the answer's way back.
  static constexpr auto kInterruptedCallGrace = std::chrono::seconds(6);

  bool send(std::string_view) override { return false; }
  bool sends_early() const override { return false; }
  std::stop_token caller_gone() override {
    watched_ = true;
    return gone_.get_token();
  }

  void begin() { running_ = true; }
  // The call answered: once its caller left, the process ends here (nothing more is printed).
  void end() {
    running_ = false;
    if (left()) ::_exit(130);
  }
  bool left() const { return left_; }
  // The caller leaves; true when a call under way watches for that, whose answer is then worth
  // waiting for (end() ends the process once it came).
  bool leave() {
    left_ = true;  // before running_ is read, as end() clears running_ before reading this
    gone_.request_stop();
    return running_ && watched_;
  }

 private:
  std::stop_source gone_;
  std::atomic<bool> watched_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> left_{false};
};

// What one command line keeps while it runs: the events it has seen and the caller of the
// command it runs in its own process, which its interrupts reach from their own thread.
struct CommandLineState {
  EventLog log;
  InProcessCaller caller;
};

// SIGINT and SIGTERM go to a thread of their own from here on (every thread started later
// blocks them): while work is waited for, the first cancels it; otherwise, or again, the
// process ends with 130, as an interrupted program does, once the command it runs itself has
// seen its caller leave.
void take_interrupts(const std::shared_ptr<CommandLineState>& state) {
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([state] {
    // Once the caller left, the call's answer is waited for until then (end() exits on it);
    // a second interrupt ends the process at once.
    std::optional<std::chrono::steady_clock::time_point> give_up;
    for (;;) {
      int received = 0;
      if (give_up) {
        const auto left = std::max(*give_up - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
        received = ::sigtimedwait(&signals, nullptr, &wait);
        if (received < 0 && errno == EAGAIN) ::_exit(130);
        if (received < 0) continue;
      } else if (sigwait(&signals, &received) != 0) {
        continue;
      }
      if (state->log.interrupt()) continue;
      if (!give_up) print(2, "interrupted\n");
      if (!give_up && state->caller.leave()) {
        give_up = std::chrono::steady_clock::now() + InProcessCaller::kInterruptedCallGrace;
        continue;
      }
      ::_exit(130);
    }
  }).detach();
}

// The rejection of a name no command has, on the command line: the pointer to the list too.
void print_not_found(const std::string& command) {
  print(2, ipc::command_not_found_text(command) + "\n" +
               "run `ferrowind commands` to list the command names\n");
}

// Prints the answer and waits for the work the command left running; answers the exit code.
int report(const std::string& command, const Json& args, bool ok, const json::TextPieces& body,
           EventLog& log, const Caller& call, bool in_process) {
  if (!ok) {
    // The rejection value is a JSON string: print its text.
    std::string rejection = body.join();
    try {
      Json text = json::parse(rejection);
      if (text.is_string()) rejection = text.get<std::string>();
    } catch (const json::ParseError&) {
    }
    // A mistyped name: the command line (and only it) points to the list of names.
    if (rejection == ipc::command_not_found_text(command)) {
      print_not_found(command);
      return 1;
    }
    print(2, rejection + "\n");
    if (!args.is_object()) print(2, "the JSON argument must be an object\n");
    return 1;
  }
  // Piece by piece: a large reply is never joined, nor copied to add the line's end.
  for (std::size_t i = 0; i < body.piece_count(); ++i) print(1, body.piece(i));
  print(1, "\n");
  // Work of the back end's session, run in this process: kept until Ctrl+C.
  if (in_process && session_work(command) == SessionWork::kept_until_interrupt) {
    if (auto work = kept_session_work(command, args)) {
      print(2, command + ": no back end runs on this data folder, so the work runs in this "
                         "process: Ctrl+C ends it\n");
      (void)log.wait_for_end(*work, call);
    }
    return 0;
  }
  if (!starts_background_work(command)) return 0;
  Json answer;
  try {
    answer = json::parse(body.join());
  } catch (const json::ParseError&) {
    return 0;
  }
  auto work = background_work_of(command, args, answer);
  if (!work) return 0;
  WorkEnd end = log.wait_for_end(*work, call);
  if (end.succeeded) return 0;
  print(2, end.text + "\n");
  return 1;
}

int invoke_over_bridge(const InvokeOptions& options, const BridgeFile& bridge,
                       const std::string& text, const Json& args,
                       const std::shared_ptr<EventLog>& log) {
  BridgeClient client(bridge, options.window_label);
  bool opened = client.open_events(
      [log](const std::string& name, const std::string& payload) { log->add(name, payload); },
      [log] { log->stream_ended(); });
  if (!opened) {
    print(2, "the back end at " + bridge.url + " did not open its event stream\n");
    return 1;
  }
  BridgeClient::Answer answer = client.invoke(options.command, text);
  Caller call = [&client](const std::string& command, const Json& call_args) {
    (void)client.invoke(command, json::dump(call_args));
  };
  return report(options.command, args, answer.ok, json::TextPieces(std::move(answer.body)), *log,
                call, false);
}

int invoke_in_process(const InvokeOptions& options, Json args,
                      const std::shared_ptr<CommandLineState>& state,
                      const platform::FolderLock& lock) {
  if (session_work(options.command) == SessionWork::ends_with_call) {
    print(2, ends_with_call_text(options.command, options.data_dir.string()) + "\n");
    return 1;
  }
  const std::shared_ptr<EventLog> log(state, &state->log);
  app::App app(options.data_dir);
  if (options.manage_state) options.manage_state(app);
  app.events().subscribe([log](const app::Event& e) { log->add(e.name, e.payload); });
  app::SetupOptions setup;
  setup.steps = &startup_steps();
  setup.background_services = false;
  setup.register_deep_links = false;
  setup.truncate_log = false;
  setup.folder_lock = &lock;
  try {
    app::run_setup_hook(app, setup);
  } catch (const app::FatalStartupError& e) {
    fatal(e.what());
  }
  ipc::Invoker invoker(app, command_table());
  auto request_of = [&options](const std::string& command, Json payload) {
    ipc::Request request;
    request.command = command;
    request.payload = ipc::Payload::from_json(std::move(payload));
    request.window_label = options.window_label;
    return request;
  };
  // The arguments are kept whole only where the work's end is told by them; else what they
  // were (an object or not) is all the report needs.
  const bool work_named_by_args = starts_background_work(options.command) ||
                                  session_work(options.command) != SessionWork::none;
  Json kept = work_named_by_args ? args : args.is_object() ? Json::object() : Json();
  ipc::Request request = request_of(options.command, std::move(args));
  InProcessCaller& caller = state->caller;
  request.outlet = &caller;
  caller.begin();
  ipc::Reply reply = invoker.invoke_and_wait(std::move(request));
  caller.end();
  Caller call = [&](const std::string& command, const Json& call_args) {
    (void)invoker.invoke_and_wait(request_of(command, call_args));
  };
  int code = report(options.command, kept, reply.ok, reply.body, *log, call, true);
  // A command that asked the back end to end (the process plug-in's exit): this process ends
  // now anyway, with the code it asked for once the command itself went well.
  if (auto asked = app::requested_exit(app); asked && code == 0) code = *asked;
  app.shutdown();
  app::log::uninstall_logger();
  return code;
}

using Clock = std::chrono::steady_clock;

// How long an invoke waits for the command line that holds the folder to end.
constexpr auto kCommandLineTurn = std::chrono::seconds(60);
// How long the back end that holds the folder has to answer a harmless call.
constexpr auto kBackEndAnswer = std::chrono::seconds(5);
// How long a holder may take to write its name into the lock file.
constexpr auto kHolderNamed = std::chrono::seconds(2);

// Who holds the folder, once the lock file names it (a holder writes its name just after taking
// the lock); none when the lock went free meanwhile or no name came.
std::optional<platform::FolderHolder> named_holder(const std::filesystem::path& folder) {
  auto deadline = Clock::now() + kHolderNamed;
  for (;;) {
    if (auto holder = platform::FolderLock::holder(folder)) return holder;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::optional<int> refuse_unknown_command(const std::string& command) {
  // Plug-in names are answered by the plug-ins' router, which only a running program has.
  if (command.rfind("plugin:", 0) == 0 || command_table().find(command)) return std::nullopt;
  print_not_found(command);
  return 1;
}

int run_invoke(const InvokeOptions& options, std::optional<platform::FolderLock>& held) {
  std::string text = "{}";
  if (options.argument) {
    text = *options.argument;
    // "-" reads the arguments from standard input: they may exceed what one command-line
    // argument can hold, but not what the bridge takes.
    if (text == "-") {
      try {
        text = util::read_all(STDIN_FILENO, kMaxBodyBytes);
      } catch (const util::FileError& e) {
        if (e.error_number() == EFBIG)
          print(2, "the JSON argument is too large: more than " +
                       std::to_string(kMaxBodyBytes >> 20) + " MiB\n");
        else
          print(2, std::string("cannot read the arguments from standard input: ") + e.what() +
                       "\n");
        return 1;
      }
    }
  }
  Json args;
  try {
    args = ipc::parse_arguments(text);
  } catch (const json::ParseError& e) {
    print(2, std::string("invalid JSON argument: ") + e.what() + "\n");
    return 1;
  } catch (const std::bad_alloc&) {
    print(2, "the JSON argument is too large to hold in memory\n");
    return 1;
  }
  auto state = std::make_shared<CommandLineState>();
  const std::shared_ptr<EventLog> log(state, &state->log);
  log->keep_events(starts_background_work(options.command));
  take_interrupts(state);
  // One writer per data folder, decided by its lock: its holder is a back end, which takes the
  // call over its bridge, or another command line, whose end is waited for; only the holder of
  // the lock runs the command in its own process.
  const auto turn_deadline = Clock::now() + kCommandLineTurn;
  auto take_turn = [&] {
    try {
      held = platform::FolderLock::try_take(options.data_dir,
                                            platform::FolderHolderKind::CommandLine);
    } catch (const std::system_error& e) {
      print(2, std::string("ferrowind: ") + e.what() + "\n");
      std::_Exit(1);
    }
    return held.has_value();
  };
  for (;;) {
    // The text is done with once read, unless it goes to a back end's bridge as it is.
    if (take_turn()) {
      std::string().swap(text);
      return invoke_in_process(options, std::move(args), state, *held);
    }
    auto holder = named_holder(options.data_dir);
    const std::string pid = holder ? std::to_string(holder->pid) : std::string("unknown");
    if (holder && holder->kind == platform::FolderHolderKind::BackEnd) {
      // The harmless call decides before the command goes out: a command is never sent to a
      // back end that may answer it only after this process has given up.
      std::string unreadable;
      if (auto bridge = reach_back_end(options.data_dir, holder->pid, kBackEndAnswer, &unreadable))
        return invoke_over_bridge(options, *bridge, text, args, log);
      if (auto now = platform::FolderLock::holder(options.data_dir); now && now->pid != holder->pid)
        continue;  // another holder meanwhile: ask again
      if (take_turn()) {
        std::string().swap(text);
        return invoke_in_process(options, std::move(args), state, *held);
      }
      if (!unreadable.empty()) {
        print(2, "a back end (pid " + pid + ") holds the data folder " + options.data_dir.string() +
                     ", but " + unreadable + "; the command was not sent\n");
        return 1;
      }
      print(2, "a back end (pid " + pid + ") holds the data folder " + options.data_dir.string() +
                   " and does not answer on its bridge; the command was not sent\n");
      return 1;
    }
    if (Clock::now() >= turn_deadline) {
      print(2, "the data folder " + options.data_dir.string() + " is in use by a command line (pid " +
                   pid + "), still after " + std::to_string(kCommandLineTurn.count()) +
                   " s; the command was not run\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace halcyra::program
