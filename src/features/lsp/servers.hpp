// Running language servers: the per-server writer, the two reader threads, the handling of
// what a server sends, and the registry of started servers by plug-in id.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/poison_mutex.hpp"
#include "features/lsp/catalogue.hpp"
#include "json/json.hpp"
#include "platform/process/pipe_reader.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {
class App;
}
namespace halcyra::platform {
class ChildProcess;
class ChildRunFolder;
}

namespace halcyra::lsp {

// A server's standard input, shared by its record and its stdout reader, with what tells its
// writers of the server's end (none: the pipe's own end alone).
struct SharedStdin {
  explicit SharedStdin(util::UniqueFd fd, std::shared_ptr<platform::ChildEndWatch> end = nullptr)
      : pipe(std::move(fd)), end(std::move(end)) {}
  app::PoisonMutex<util::UniqueFd> pipe;
  std::shared_ptr<platform::ChildEndWatch> end;
  // The error of a write that failed: what went before it may have been a part of a message,
  // so nothing more is sent on this input (read and written under the pipe's lock).
  int failed = 0;
};

// How long one message may wait for a server to take it: past it the server is taken as stuck.
inline constexpr std::chrono::seconds kLspWriteLimit{30};

// Frames the message and writes it whole under the writer's lock. Throws util::Error
// "写入 LSP 消息失败: ..." when the write fails, app::Poisoned when the lock is broken. A server
// that ended fails the write (EPIPE) once its pipe is full, though a program it started holds
// its input unread, and one that takes nothing for kLspWriteLimit fails it (ETIMEDOUT), so no
// writer waits on a server without end. After a failure every later write fails at once with
// the same error.
void lsp_write_message(SharedStdin& writer, const json::Json& message);

// What the initialize exchange came to: none for success, else the failure text.
using InitReply = std::promise<std::optional<std::string>>;

// The readers' way to the application, open until the registry ends at shutdown: a reader that
// is still on its way (nothing waits for readers) reaches no application after that.
class AppGate {
 public:
  // Runs the call unless the gate is closed; answers whether it ran.
  template <class F>
  bool pass(F&& call) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (closed_) return false;
    call();
    return true;
  }
  // Waits for the calls passing at the moment; later ones do not run.
  void close();

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;
};

// What of one server's messages reaches the log and the front end, so a server that floods
// fills no disk and costs the front end a bounded stream: at most kLinesPerSecond log lines and
// kEventsPerSecond forwarded notifications in a second. The rest are counted, and one line a
// second says how many were left out (log lines) and not forwarded (notifications). Used by the
// server's one stdout reader; a server's requests are always forwarded.
class MessageLog {
 public:
  static constexpr int kLinesPerSecond = 20;
  static constexpr int kEventsPerSecond = 100;
  // Once this many were dropped in a second, nothing more is read until the second ends: the
  // server waits on its full pipe, and a flood costs a few reads a second, not a core.
  static constexpr int kDroppedBeforePause = 1000;
  // Whether a line may be written now; writes the count of the last second's left-out lines
  // first when there were any.
  bool admit(const std::string& plugin_id);
  // Whether a notification may be forwarded now (counted as dropped when not).
  bool admit_event(const std::string& plugin_id);
  // Writes the counts of lines left out and notifications dropped not told yet (the reader's
  // end).
  void flush(const std::string& plugin_id);
  // The end of the present second once kDroppedBeforePause were dropped in it; none else.
  std::optional<std::chrono::steady_clock::time_point> pause_until() const;

 private:
  // A new second begins: what the last one left out is told.
  void turn(const std::string& plugin_id);
  std::chrono::steady_clock::time_point window_{};
  int lines_ = 0;
  int events_ = 0;
  int dropped_now_ = 0;  // dropped in the present second
  std::uint64_t left_out_ = 0;
  std::uint64_t dropped_ = 0;
};

// The state of one server's stdout reader, which the message handler reads and changes.
struct ServerReader {
  app::App& app;
  std::string plugin_id;
  std::shared_ptr<SharedStdin> writer;
  std::optional<std::string> workspace_root;
  bool initialize_handled = false;
  std::optional<InitReply> init_reply;
  std::shared_ptr<AppGate> gate;  // none: always open
  MessageLog log;
};

// The text of a server's message refused for its size (declared: the length it announced;
// none: a header block without end).
std::string lsp_refused_message_text(std::optional<std::uint64_t> declared);
// The text of a header block without a usable Content-Length, which ends the connection.
std::string lsp_missing_length_text();

// Handles one parsed message of a server: completes the initialize exchange, answers the
// server's requests and forwards every message with a method as "lsp:server-notification".
void lsp_handle_server_message(ServerReader& reader, const json::Json& message);

// The stdout reader's body: reads the pipe to its end (or to what it holds once the server has
// ended, or to the stop), cutting and handling messages; reports "LSP 进程在初始化前退出" when
// the stream ends before initialize was answered. A message costs a small multiple of its size:
// one up to kTreeLimit is read into a tree; a larger one is checked without a tree, only its
// small members are read, and it is forwarded with its params as the text it came as. A
// notification past MessageLog's share is dropped on its outline, unread. A message past
// FrameReader::kMaxBody (refused on its header) or a header block without a usable length
// ends the connection: the failure is logged, answers a start in progress, is kept as the
// plug-in's error (`plugin_get_status`) and sent as "lsp:server-notification" of the method
// "window/showMessage" (type 1, an error), and the server, when registered under the watch,
// is taken out of the registry and ended.
inline constexpr std::size_t kTreeLimit = 1 << 20;
void lsp_read_server_messages(ServerReader& reader, int stdout_fd,
                              std::shared_ptr<platform::ChildEndWatch> watch = nullptr);
// The last line a server has written to its error stream so far, kept as it comes, so a start
// that fails while the server runs ("LSP 初始化超时") quotes what it said last.
class ServerLastLine {
 public:
  void add(std::string_view bytes);
  // The last non-blank line (else the unfinished one), trimmed, valid UTF-8, at most 500 bytes.
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string line_;
  std::string partial_;
};

// The stderr reader's body: the output's last 16 KiB logged once at its end (with how many
// earlier bytes were left out); the rest is read and dropped as it comes, its last line kept in
// last_line (when given) meanwhile.
void lsp_read_server_stderr(const std::string& plugin_id, int stderr_fd,
                            std::shared_ptr<platform::ChildEndWatch> watch = nullptr,
                            std::shared_ptr<AppGate> gate = nullptr,
                            std::shared_ptr<ServerLastLine> last_line = nullptr);

// One running server. Its two readers are detached threads that end with the server (or at the
// stop) whoever still holds its pipes. Dropping the record stops them and ends a process still
// running (its tree killed and reaped); nothing waits for the readers.
struct LspServerProcess {
  LspServerProcess();
  ~LspServerProcess();
  LspServerProcess(const LspServerProcess&) = delete;
  LspServerProcess& operator=(const LspServerProcess&) = delete;

  // Stops the readers, kills the process's tree and waits for the process; failures are
  // ignored.
  void terminate();
  // The same without waiting: the process is left to the reaper (the application's end).
  void leave_to_reaper();

  // The server's temporary folder (its TMPDIR: a compiler's preamble, a socket), removed after
  // the server is killed, with what the kill left in it.
  std::unique_ptr<platform::ChildRunFolder> run;
  std::unique_ptr<platform::ChildProcess> process;
  std::optional<std::string> workspace_root;
  std::shared_ptr<SharedStdin> stdin_writer;
  std::optional<std::uint16_t> port;
  std::shared_ptr<platform::ChildEndWatch> readers;  // ends its readers
};

using ServerMap = std::unordered_map<std::string, std::unique_ptr<LspServerProcess>>;

// The started servers by plug-in id. Every server is stopped when the application shuts down,
// without waiting for its end: each is left to the reaper, its readers closed off from the
// application.
class LspServerRegistry {
 public:
  explicit LspServerRegistry(app::App& app);
  ~LspServerRegistry();
  static LspServerRegistry& of(app::App& app);

  app::PoisonMutex<ServerMap> servers;
  // The last failure of each plug-in's server that ended it (until its next start succeeds).
  app::PoisonMutex<std::map<std::string, std::string>> errors;
  const std::shared_ptr<AppGate> gate = std::make_shared<AppGate>();

  void stop_all();
};

// The PATH given to servers: this process's, with the usual program folders appended.
std::string lsp_compose_path_env();
// The program to start for a plug-in's command: a path as it is, a bare name found on the
// composed PATH (exact file name), else the name unchanged.
std::string lsp_resolve_command(const std::string& command);

// The procedures behind the lifecycle commands.
PluginCommandResult plugin_start(app::App& app, const std::string& plugin_id,
                                 const std::optional<std::string>& workspace_root);
PluginCommandResult plugin_stop(app::App& app, const std::string& plugin_id);
bool plugin_is_running(app::App& app, const std::string& plugin_id);
// Stops the plug-in's server if one is registered (uninstall).
void stop_server_of(app::App& app, const std::string& plugin_id);
std::vector<std::string> running_ids(app::App& app);
// The failures kept by plug-in id (`PluginStatus::errors`).
std::map<std::string, std::string> server_errors(app::App& app);
// The writer of a registered server, or none.
std::shared_ptr<SharedStdin> writer_of(app::App& app, const std::string& plugin_id);

}  // namespace halcyra::lsp
