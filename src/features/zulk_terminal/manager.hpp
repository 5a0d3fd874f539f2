// Interactive terminals for the front end: the application's registry of shells on
// pseudo-terminals keyed by the front end's id (TerminalManager::of). Output goes out as one
// event per read, "terminal:data:<id>" {dataBase64}, and the end as "terminal:exit:<id>"
// {code: null}.
//
// Opens and kills pass the registry's pacing gate that spaces them at least 250 ms apart.
// Each terminal has one reader thread for its whole life; it alone emits the terminal's
// events, so data keeps its order and the exit event comes last. When the application goes,
// the registry kills every terminal's process, drops later events and joins every reader
// before it is destroyed, so no reader outlives the application it emits on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/process/pty.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::zulk_terminal {

// Where a terminal's events go: (event name, payload).
using EventSink = std::function<void(const std::string&, const json::Json&)>;

struct TerminalInfo {
  std::optional<std::int64_t> pid;
  std::optional<std::string> cwd;
  std::optional<std::string> shell;
};

// The payload of "terminal:data:<id>".
struct TerminalData {
  std::string data_base64;
};

// The payload of "terminal:exit:<id>"; the exit code is not reported.
struct TerminalExit {
  std::optional<std::int64_t> code;
};

// An open whose asked folder could not be used: the folder the shell started in instead, and
// the text that says so.
struct TerminalFallback {
  std::string cwd;
  std::string warning;
};

// The reply of the terminal commands: success and the one extra a command adds.
struct TerminalReply {
  bool success = true;
  std::optional<bool> reused;                         // open: the id was registered already
  std::optional<std::string> cwd;                     // open: the folder used instead of the asked
  std::optional<std::string> warning;                 // open: why, naming both
  std::optional<TerminalInfo> info;                   // getInfo
  std::optional<std::vector<std::string>> terminals;  // list
};

inline constexpr std::size_t kTerminalReadBuffer = 4096;

class TerminalManager {
 public:
  // The application's registry, created on first use.
  static TerminalManager& of(app::App& app);

  TerminalManager() = default;
  // Kills every registered terminal's process, drops the events still under way and waits
  // for every reader thread to end.
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // Answers true when the id was registered already (nothing else happens then). A cwd that
  // names no folder (missing, a file) starts the shell in the user's home folder, told through
  // fallback (and the info's cwd). The operations throw util::Error with the text the front
  // end gets.
  bool open(const std::string& id, std::uint16_t cols, std::uint16_t rows,
            const std::optional<std::string>& cwd, const std::optional<std::string>& shell,
            EventSink sink, TerminalFallback* fallback = nullptr);
  void write(const std::string& id, const std::string& data);
  void resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
  TerminalInfo info(const std::string& id);
  void kill(const std::string& id);
  std::vector<std::string> list();

 private:
  struct Instance {
    std::string id;
    std::optional<std::string> cwd;
    std::optional<std::string> shell;
    std::mutex lock;  // serialises write, resize, info and kill on one terminal
    std::unique_ptr<platform::Pty> pty;
  };
  // What the reader threads share with the manager; it outlives the manager while a reader
  // still runs.
  struct Registry {
    std::mutex mutex;  // held for single map operations only
    std::map<std::string, std::shared_ptr<Instance>> terminals;
    std::set<std::string> opening;  // ids whose open is under way
    std::shared_mutex delivery;     // shared while a reader delivers an event
    bool closed = false;            // the manager is gone: events are dropped
    int stop_fd = -1;               // an eventfd, readable once the readers must stop
  };
  // A reader thread and whether it has ended (then it is joined at the next open).
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::shared_ptr<Instance> find(const std::string& id);
  static void read_loop(std::shared_ptr<Registry> registry, std::shared_ptr<Instance> instance,
                        int reader_fd, EventSink sink);
  void join_ended_readers();
  void pace_pty_operation();

  std::shared_ptr<Registry> registry_ = make_registry();
  std::mutex readers_mutex_;
  std::vector<Reader> readers_;
  static std::shared_ptr<Registry> make_registry();
  std::mutex pace_gate_;        // held while waiting: callers pass one at a time
  std::int64_t last_pass_ = 0;  // under pace_gate_; 0 before the first pass
};

std::string not_found_text(const std::string& id);

}  // namespace halcyra::zulk_terminal

HALCYRA_RECORD(halcyra::zulk_terminal::TerminalData, "TerminalData",
               field("dataBase64", &T::data_base64));

HALCYRA_RECORD(halcyra::zulk_terminal::TerminalExit, "TerminalExit", field("code", &T::code));

HALCYRA_RECORD(halcyra::zulk_terminal::TerminalInfo, "TerminalInfo", field("pid", &T::pid),
               field("cwd", &T::cwd), field("shell", &T::shell));

HALCYRA_RECORD(halcyra::zulk_terminal::TerminalReply, "TerminalReply",
               field("success", &T::success), field("reused", &T::reused, kSkipNone),
               field("cwd", &T::cwd, kSkipNone), field("warning", &T::warning, kSkipNone),
               field("info", &T::info, kSkipNone), field("terminals", &T::terminals, kSkipNone));
