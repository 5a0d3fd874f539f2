// Interactive terminals for the front end: a process-wide registry of shells on
// pseudo-terminals keyed by the front end's id. Output goes out as one event per read,
// "terminal:data:<id>" {dataBase64}, and the end as "terminal:exit:<id>" {code: null}.
//
// Opens and kills pass one process-wide pacing gate that spaces them at least 250 ms apart.
// Each terminal has one reader thread for its whole life; it alone emits the terminal's
// events, so data keeps its order and the exit event comes last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/pty.hpp"

namespace halcyra::zulk_terminal {

// A failed terminal operation; what() is the text the front end gets.
class TerminalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a terminal's events go: (event name, payload).
using EventSink = std::function<void(const std::string&, const json::Json&)>;

struct TerminalInfo {
  std::optional<std::int64_t> pid;
  std::optional<std::string> cwd;
  std::optional<std::string> shell;
};

inline constexpr std::size_t kTerminalReadBuffer = 4096;

class TerminalManager {
 public:
  // The one registry of the process, created on first use.
  static TerminalManager& instance();

  // Answers true when the id was registered already (nothing else happens then).
  bool open(const std::string& id, std::uint16_t cols, std::uint16_t rows,
            const std::optional<std::string>& cwd, const std::optional<std::string>& shell,
            EventSink sink);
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

  std::shared_ptr<Instance> find(const std::string& id);
  void read_loop(std::shared_ptr<Instance> instance, int reader_fd, EventSink sink);
  static void pace_pty_operation();

  std::mutex mutex_;  // held for single map operations only
  std::map<std::string, std::shared_ptr<Instance>> terminals_;
  std::set<std::string> opening_;  // ids whose open is under way
};

std::string not_found_text(const std::string& id);

}  // namespace halcyra::zulk_terminal
