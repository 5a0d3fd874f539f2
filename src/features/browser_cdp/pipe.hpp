// DevTools over a pipe: a browser started with "--remote-debugging-pipe" reads requests on its
// descriptor 3 and writes replies and events on its descriptor 4, each message a JSON text
// ended by a NUL byte. No port is opened, so no other process can reach the browser; the pipe
// is the back end's alone, and the browser ends when it closes.
//
// One pipe carries the browser's own calls and every tab's session: a tab is attached with
// "Target.attachToTarget" (flatten), and its messages carry its "sessionId". One reading thread
// per pipe (platform::ChildPipeReader), woken by the pipe itself, the browser's end and the
// pipe's close (no interval),
// parses each message (at most kMaxPipeMessageBytes) and hands it to the waiting call or the
// session it names.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/browser_cdp/session.hpp"
#include "json/json.hpp"
#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/pipe_reader.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::browser_cdp {

// Full-page screenshots and printed pages travel as Base64 inside one message.
inline constexpr std::size_t kMaxPipeMessageBytes = std::size_t{512} << 20;
// What one message may hold once read (its values' nodes and keys, as json::ParseOptions
// counts them): past it the pipe fails with a text naming the bound and quoting only a short
// head of the message.
inline constexpr std::size_t kMaxPipeHeldBytes = std::size_t{512} << 20;
// A session's events kept unread at most (the oldest go first); replies are always kept.
inline constexpr std::size_t kMaxKeptEvents = 4096;
// The bytes of a session's unread events kept at most (the oldest go first).
inline constexpr std::size_t kMaxKeptEventBytes = std::size_t{64} << 20;

// What a browser's output is kept of while it runs, for the reason it stopped (past it, its
// reason lines and last lines: platform::OutputDrain::kOutputReasons).
inline constexpr std::size_t kMostBrowserOutput = 256 * 1024;

// The argument that makes a browser speak DevTools on descriptors 3 and 4.
inline constexpr const char* kPipeArgument = "--remote-debugging-pipe";

class CdpPipe {
 public:
  // Our ends of the two pipes, and the watch of the browser's end (its stop is the pipe's
  // close). A message longer than the bound, one that would hold more than its bound once read,
  // or one that memory runs out for, closes the pipe (every wait then fails with its text,
  // which quotes at most a short head of the message); the back end goes on. Throws util::Error when no reading thread can be started.
  CdpPipe(util::UniqueFd to_browser, util::UniqueFd from_browser,
          std::shared_ptr<platform::ChildEndWatch> watch,
          std::size_t most_message_bytes = kMaxPipeMessageBytes,
          std::size_t most_held_bytes = kMaxPipeHeldBytes);
  ~CdpPipe();
  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;

  // A call of the browser itself (no session): its reply's "result", null when absent. Failures
  // as a tab session's calls fail: the texts' words, the bound's limit, "流程已停止".
  json::Json call(std::string_view method, json::Json params, const CallBounds& bounds,
                  const CdpTexts& texts = kCdpTexts);
  // A channel for the session of this id ("" for the browser's own messages: its events, and
  // replies to calls sent on the channel). Its sends carry the id; it reads what names it.
  std::unique_ptr<CdpChannel> channel(std::string session_id);
  // The pipe closed, the browser ended, or the back end's end closed it.
  bool closed() const;
  // Closes it: every wait on it ends at once (kClosed), every later send fails.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A browser started with its DevTools pipe: the child (its output to the null device unless the
// options pipe it) and the pipe to it; for a browser kept for later runs, also the run folder
// its temporaries lie in and the drain that reads and drops its output. They go in the reverse
// order: the pipe, the output, the browser's whole tree, its run folder.
struct PipedBrowser {
  std::unique_ptr<platform::ChildRunFolder> run;
  platform::ChildProcess child;
  std::unique_ptr<platform::OutputDrain> output;
  std::shared_ptr<CdpPipe> pipe;
};

// Starts the browser of these options (argv holds kPipeArgument), handing it the pipe's ends at
// descriptors 3 and 4. Throws std::system_error with the errno of a failed start.
PipedBrowser start_piped_browser(platform::ChildOptions options);

// Why a browser's DevTools pipe closed before the call that waited on it was answered, the
// browser's own reason first: a browser that closed its pipe but still runs is ended at once
// and said so ("浏览器关闭了调试通道但仍在运行，已将其结束"), one that exited is told by what it
// wrote ("浏览器在调试通道就绪前退出：" + platform::exit_failure_text, so a silent exit says so
// with its code). Its output is waited for until the deadline at most.
std::string piped_browser_end_text(platform::ChildProcess& child, platform::OutputDrain& output,
                                   Clock::time_point deadline);

// What a browser that did not answer in time (its pipe still open) said: it is ended here with
// its whole tree, so its output is complete, and its words are told as
// "。浏览器的输出：" + platform::start_failure_text (its reason lines first), to follow the
// caller's own text and kTimedOutEnded; empty when it said nothing.
std::string hung_browser_output_text(platform::ChildProcess& child, platform::OutputDrain& output);
// What follows the text of a wait for a browser that ran out of time, ended for it.
inline constexpr const char* kTimedOutEnded = "，已超时，浏览器已被结束";
// How long the output of a browser just ended is waited for at most.
inline constexpr std::chrono::milliseconds kHungOutputWait{1000};

// The command line of a browser the back end starts for its own work (argv[0] is the
// executable): DevTools over its pipe, no port. "--no-sandbox" is added only when running as
// root, where Chromium refuses to start without it.
std::vector<std::string> browser_pipe_argv(const std::filesystem::path& executable,
                                           const std::filesystem::path& profile, bool headless,
                                           bool as_root);

// How long a browser is given to answer its first call.
inline constexpr std::chrono::seconds kBrowserStartLimit{20};

// A start that its stop ended while the browser, still running, had not answered yet: "流程已停止",
// with the browser, which ends (its whole tree) with the error's last copy. A caller whose own
// time limit raised the stop tells what the browser said (hung_browser_output_text) before it
// lets the browser go.
class BrowserStartStopped : public util::Error {
 public:
  explicit BrowserStartStopped(std::shared_ptr<PipedBrowser> browser);
  std::shared_ptr<PipedBrowser> browser;
};

// The browser of this profile (a private one of the caller's, kept between runs) as the back
// end's child over its pipe: `kept`, one started before, while its pipe is open; else one
// started in its place and kept there, in a session of its own, its temporaries in a private
// run folder short enough for its socket, its settings (HOME, XDG_*) inside the profile (a
// visible one keeps the session's runtime folder, where its display is), its
// output read and dropped once it answers. Waits for its first answer within
// kBrowserStartLimit. "流程已停止" when stop is set on entry or while waiting (BrowserStartStopped
// when the browser still runs then); "启动浏览器失败："
// + the system's text when it cannot start; "浏览器在调试通道就绪前退出：" + its reason
// (platform::start_failure_text) when it stops first; "浏览器调试通道没有在限定时间内就绪" +
// kTimedOutEnded + hung_browser_output_text when it never answers (a browser that did not
// answer is ended, and `kept` left empty).
BrowserEndpoint ensure_browser(const std::filesystem::path& profile, bool headless,
                               std::stop_token stop, std::optional<PipedBrowser>& kept);

// The pipe's ways to the browser's tabs, for a session that has no HTTP endpoint.
// A new page tab on the URL: its target id.
std::string pipe_new_tab(CdpPipe& pipe, const std::string& url, const CallBounds& bounds,
                         const CdpTexts& texts = kCdpTexts);
// The page tabs, in the browser's order (the socket address left empty).
std::vector<BrowserTab> pipe_list_tabs(CdpPipe& pipe, const CallBounds& bounds,
                                       const CdpTexts& texts = kCdpTexts);
void pipe_activate_tab(CdpPipe& pipe, const std::string& id, const CallBounds& bounds) noexcept;
void pipe_close_tab(CdpPipe& pipe, const std::string& id, const CallBounds& bounds);

// The back end's end: every pipe open is closed (end_sockets_at_exit calls it).
void end_pipes_at_exit();

}  // namespace halcyra::browser_cdp
