#include "features/browser_cdp/pipe.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/process/pipe_reader.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::browser_cdp {

namespace {

// The browser's own calls are numbered far above the ids a channel's caller gives its own, and
// within the browser's int (a larger id is refused without one).
constexpr std::uint64_t kFirstPipeCallId = std::uint64_t{1} << 30;
// How long a session's detach may take to be written as its channel goes.
constexpr std::chrono::milliseconds kDetachSendLimit{1000};
// A kept browser's run folders: "br" and 8 hex digits.
constexpr const char* kRunPrefix = "br";
// How long a browser whose pipe closed is given to be seen ended before it is taken to have
// closed the pipe itself.
constexpr std::chrono::milliseconds kPipeEndToExit{200};
// What one read of the pipe takes at most.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;
// The read buffer's room kept between messages; a larger one is given back once empty.
constexpr std::size_t kKeptReadRoom = std::size_t{4} << 20;

void raise(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

util::UniqueFd make_eventfd() {
  util::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) throw util::Error("eventfd: " + util::os_error_text(errno));
  return fd;
}

std::string session_of(const json::Json& message) {
  auto it = message.find("sessionId");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> id_of(const json::Json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// A message waiting for its reader, with the bytes it came as (what an unread event costs).
struct Queued {
  CdpChannel::Read read;
  std::size_t bytes = 0;
  bool event = false;  // no reply: it may go unread
};

// One channel's messages, read in arrival order.
struct PipeListener {
  std::string session;
  std::deque<Queued> queue;
  std::size_t events = 0;       // of the queue, those that are no replies
  std::size_t event_bytes = 0;  // and their bytes
  bool detached = false;   // the browser detached its session (its tab closed)
};

struct CdpPipe::State {
  std::mutex mutex;
  std::condition_variable_any changed;
  util::UniqueFd to_browser;
  // The browser's end, and the stop that close() raises, for the reader and every send.
  std::shared_ptr<platform::ChildEndWatch> watch;
  bool closed = false;
  std::string failure;  // why reading stopped, when it failed
  std::uint64_t next_id = kFirstPipeCallId;
  std::size_t most_message_bytes = kMaxPipeMessageBytes;
  std::size_t most_held_bytes = kMaxPipeHeldBytes;
  std::unordered_map<std::uint64_t, std::optional<json::Json>> pending;
  // The browser-level channels' commands, sent under an id of the pipe's own: every such
  // channel numbers its commands itself, and two channels' replies share no session to tell
  // them apart. Each maps to its channel and the id that channel gave.
  std::unordered_map<std::uint64_t, std::pair<PipeListener*, json::Json>> routed;
  std::vector<PipeListener*> listeners;
  std::set<int> sends;  // the stop descriptors of the sends under way, raised by close()
  std::mutex send_mutex;  // one message written at a time
  std::thread reader;
};

namespace {

using State = CdpPipe::State;

// Every pipe open, closed by the back end's end.
struct OpenPipes {
  std::mutex mutex;
  std::set<State*> open;
  bool ended = false;
};
OpenPipes& open_pipes() {
  static OpenPipes* pipes = new OpenPipes;
  return *pipes;
}

void close_state(State& s, std::string failure = {}) {
  std::lock_guard lock(s.mutex);
  if (!s.closed) {
    s.closed = true;
    s.failure = std::move(failure);
    s.watch->stop();
    for (int fd : s.sends) raise(fd);
  }
  s.changed.notify_all();
}

// What a failure's text quotes of a message: its head, cut at a character.
std::string message_head(std::string_view text) {
  constexpr std::size_t kHead = 120;
  if (text.size() <= kHead) return util::to_valid_utf8(text);
  return util::to_valid_utf8(util::utf8_prefix(text, kHead)) + "…";
}

// A message that cannot be held: the reading ends with this text (every wait on the pipe fails
// with it).
struct Unheld {
  std::string text;
};

void deliver(State& s, std::string_view text) {
  json::Json message;
  try {
    json::ParseOptions options;
    options.max_held_bytes = s.most_held_bytes;
    message = json::parse(text, options);
  } catch (const json::ParseError& e) {
    if (e.cause().find("too large to hold") != std::string::npos)
      throw Unheld{"a DevTools message of " + std::to_string(text.size()) +
                   " bytes holds more than " + std::to_string(s.most_held_bytes) +
                   " bytes once read (it began: " + message_head(text) + ")"};
    // Not a DevTools message: the browser's own channel reads it, and tells the parser's text.
    std::lock_guard lock(s.mutex);
    for (PipeListener* l : s.listeners)
      if (l->session.empty())
        l->queue.push_back(
            {{CdpChannel::Status::kMessage, true, std::string(text), std::nullopt}, text.size()});
    s.changed.notify_all();
    return;
  }
  if (!message.is_object()) return;
  const std::string session = session_of(message);
  const std::optional<std::uint64_t> id = id_of(message);
  std::lock_guard lock(s.mutex);
  if (id && session.empty()) {
    if (auto waiting = s.pending.find(*id); waiting != s.pending.end()) {
      waiting->second = std::move(message);
      s.changed.notify_all();
      return;
    }
    if (auto routed = s.routed.find(*id); routed != s.routed.end()) {
      PipeListener* l = routed->second.first;
      message["id"] = std::move(routed->second.second);
      s.routed.erase(routed);
      l->queue.push_back({{CdpChannel::Status::kMessage, true, {}, std::move(message)}, text.size()});
      s.changed.notify_all();
      return;
    }
    if (*id >= kFirstPipeCallId) return;  // a reply no one waits for any more
  }
  if (session.empty() && !id) {
    auto method = message.find("method");
    if (method != message.end() && method->is_string() &&
        method->get_ref<const std::string&>() == "Target.detachedFromTarget") {
      const std::string gone = session_of(message.value("params", json::Json::object()));
      for (PipeListener* l : s.listeners)
        if (!gone.empty() && l->session == gone) l->detached = true;
    }
  }
  for (PipeListener* l : s.listeners) {
    if (l->session != session) continue;
    if (!id) {
      // Past the count or the bytes kept, the oldest unread events go; a reply is never
      // dropped. A page that logs without end costs the bound, not the back end's memory.
      for (auto it = l->queue.begin();
           it != l->queue.end() && l->events > 0 &&
           (l->events >= kMaxKeptEvents || l->event_bytes + text.size() > kMaxKeptEventBytes);) {
        if (!it->event) {
          ++it;
          continue;
        }
        --l->events;
        l->event_bytes -= it->bytes;
        it = l->queue.erase(it);
      }
      ++l->events;
      l->event_bytes += text.size();
    }
    l->queue.push_back({{CdpChannel::Status::kMessage, true, {}, message}, text.size(), !id});
  }
  s.changed.notify_all();
}

void read_messages(State& s, platform::ChildPipeReader& reader, std::string& buffer,
                   std::size_t& scanned, std::vector<char>& piece);

// The reading thread: woken by the pipe, the browser's end and close() (the watch's stop),
// never at an interval; once the browser has ended, what it wrote before is read, and no
// descendant that still holds the pipe is waited on.
void read_pipe(std::shared_ptr<State> shared, util::UniqueFd from_browser) {
  pthread_setname_np(pthread_self(), "devtools pipe");
  State& s = *shared;
  platform::ChildPipeReader reader(from_browser.release(), s.watch);
  std::string buffer;
  std::size_t scanned = 0;  // the bytes of buffer known to hold no NUL
  std::vector<char> piece;
  // A message that cannot be held, or memory that runs out while one is read, fails this pipe's
  // sessions with its text; the back end goes on.
  try {
    piece.resize(kReadPiece);
    read_messages(s, reader, buffer, scanned, piece);
  } catch (const Unheld& e) {
    close_state(s, e.text);
  } catch (const std::bad_alloc&) {
    const std::size_t size = buffer.size();
    std::string().swap(buffer);
    close_state(s, "out of memory while reading a DevTools message (" + std::to_string(size) +
                       " bytes read of it)");
  }
}

void read_messages(State& s, platform::ChildPipeReader& reader, std::string& buffer,
                   std::size_t& scanned, std::vector<char>& piece) {
  for (;;) {
    const ssize_t n = reader.read(piece.data(), piece.size());
    if (n < 0) return close_state(s, util::os_error_text(static_cast<int>(-n)));
    if (n == 0) return close_state(s);
    buffer.append(piece.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = buffer.find('\0', std::max(start, scanned));
      if (end == std::string::npos) break;
      deliver(s, std::string_view(buffer).substr(start, end - start));
      start = end + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    // A large message's room is given back once it has been read: the pipe lives as long as
    // its browser, which may be the program's whole run.
    if (buffer.empty() && buffer.capacity() > kKeptReadRoom) std::string().swap(buffer);
    scanned = buffer.size();
    if (buffer.size() > s.most_message_bytes)
      return close_state(s, "a DevTools message longer than " +
                                std::to_string(s.most_message_bytes) + " bytes");
  }
}

// A send on a pipe closed already: told as a wait on it is.
struct PipeClosed : util::Error {
  using util::Error::Error;
};

// Writes one message (the NUL added), bounded by the deadline, the stop, the browser's end and
// the pipe's close. A message cut short leaves the stream unreadable: the pipe is closed then.
void send_message(State& s, std::string_view text, Clock::time_point deadline,
                  std::stop_token stop) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back('\0');
  util::UniqueFd stop_fd = make_eventfd();
  std::lock_guard sending(s.send_mutex);
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) throw PipeClosed(s.failure.empty() ? "the browser's pipe is closed" : s.failure);
    s.sends.insert(stop_fd.get());
  }
  const int raised = stop_fd.get();
  std::stop_callback on_stop(stop, [raised] { raise(raised); });
  platform::ChildInputEnd end;
  end.ended = s.watch->ended.get();
  end.stopped = raised;
  end.deadline = deadline;
  const int rc = platform::write_to_child_input(s.to_browser.get(), bytes, end);
  {
    std::lock_guard lock(s.mutex);
    s.sends.erase(raised);
  }
  if (rc == 0) return;
  std::string why = rc == ETIMEDOUT ? "sending timed out"
                    : stop.stop_requested() ? std::string(kStoppedText)
                                            : util::os_error_text(rc);
  close_state(s, why);
  throw util::Error(why);
}

// The session's text with its id put first: "{"sessionId":ID," + the rest.
std::string with_session(std::string_view text, const std::string& session) {
  if (session.empty() || text.empty() || text.front() != '{') return std::string(text);
  std::string out = "{\"sessionId\":";
  json::write_string(out, session);
  if (text.size() > 2) out += ',';
  out.append(text.substr(1));
  return out;
}

class PipeChannel : public CdpChannel {
 public:
  PipeChannel(std::shared_ptr<State> state, std::string session)
      : state_(std::move(state)) {
    listener_.session = std::move(session);
    std::lock_guard lock(state_->mutex);
    state_->listeners.push_back(&listener_);
  }
  ~PipeChannel() override {
    bool open;
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->listeners, &listener_);
      std::erase_if(state_->routed, [&](const auto& r) { return r.second.first == &listener_; });
      open = !state_->closed && !listener_.detached;
      id = state_->next_id++;
    }
    if (!open || listener_.session.empty()) return;
    // The browser stops sending the session's events; its reply is read by no one.
    json::Json detach = json::Json::object();
    detach["id"] = id;
    detach["method"] = "Target.detachFromTarget";
    detach["params"] = json::Json{{"sessionId", listener_.session}};
    try {
      send_message(*state_, json::dump(detach), Clock::now() + kDetachSendLimit, {});
    } catch (const std::exception&) {
    }
  }

  void send_text(std::string_view text, Clock::time_point deadline) override {
    if (!listener_.session.empty())
      return send_message(*state_, with_session(text, listener_.session), deadline, {});
    // A browser-level command goes under an id of the pipe's own, its reply routed back here
    // under the id it was given.
    json::Json command;
    try {
      command = json::parse(text);
    } catch (const json::ParseError&) {
      return send_message(*state_, text, deadline, {});
    }
    auto given = command.is_object() ? command.find("id") : command.end();
    if (given == command.end()) return send_message(*state_, text, deadline, {});
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      state_->routed.emplace(id, std::pair{&listener_, *given});
    }
    *given = id;
    try {
      send_message(*state_, json::dump(command), deadline, {});
    } catch (...) {
      std::lock_guard lock(state_->mutex);
      state_->routed.erase(id);
      throw;
    }
  }

  Read read(Clock::time_point until, std::stop_token stop) override {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !listener_.queue.empty() || state_->closed || listener_.detached; };
    if (until == Clock::time_point::max())
      state_->changed.wait(lock, stop, ready);
    else
      state_->changed.wait_until(lock, stop, until, ready);
    Read out;
    if (!listener_.queue.empty()) {
      Queued& next = listener_.queue.front();
      if (next.event) {
        --listener_.events;
        listener_.event_bytes -= next.bytes;
      }
      out = std::move(next.read);
      listener_.queue.pop_front();
      return out;
    }
    if (state_->closed && !state_->failure.empty()) {
      out.status = Status::kFailed;
      out.data = state_->failure;
    } else if (state_->closed || listener_.detached) {
      out.status = Status::kClosed;
    }
    return out;
  }

 private:
  std::shared_ptr<State> state_;
  PipeListener listener_;
};

json::Json target_call(CdpPipe& pipe, const char* method, json::Json params,
                       const CallBounds& bounds, const CdpTexts& texts) {
  return pipe.call(method, std::move(params), bounds, texts);
}

}  // namespace

CdpPipe::CdpPipe(util::UniqueFd to_browser, util::UniqueFd from_browser,
                 std::shared_ptr<platform::ChildEndWatch> watch, std::size_t most_message_bytes,
                 std::size_t most_held_bytes)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.most_message_bytes = most_message_bytes;
  s.most_held_bytes = most_held_bytes;
  s.to_browser = std::move(to_browser);
  s.watch = std::move(watch);
  {
    OpenPipes& all = open_pipes();
    std::lock_guard lock(all.mutex);
    if (all.ended) throw util::Error("the back end is ending");
    all.open.insert(&s);
  }
  try {
    s.reader = std::thread(read_pipe, state_, std::move(from_browser));
  } catch (const std::system_error& e) {
    OpenPipes& all = open_pipes();
    std::lock_guard lock(all.mutex);
    all.open.erase(&s);
    throw util::Error(std::string("无法读取浏览器调试管道：") + e.what());
  }
}

CdpPipe::~CdpPipe() {
  {
    OpenPipes& all = open_pipes();
    std::lock_guard lock(all.mutex);
    all.open.erase(state_.get());
  }
  close_state(*state_);
  if (state_->reader.joinable()) state_->reader.join();
}

bool CdpPipe::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void CdpPipe::close() { close_state(*state_); }

std::unique_ptr<CdpChannel> CdpPipe::channel(std::string session_id) {
  return std::make_unique<PipeChannel>(state_, std::move(session_id));
}

json::Json CdpPipe::call(std::string_view method, json::Json params, const CallBounds& bounds,
                         const CdpTexts& texts) {
  State& s = *state_;
  if (bounds.stop.stop_requested()) throw util::Error(kStoppedText);
  std::uint64_t id;
  {
    std::lock_guard lock(s.mutex);
    id = s.next_id++;
    s.pending.emplace(id, std::nullopt);
  }
  struct Forget {
    State& s;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(s.mutex);
      s.pending.erase(id);
    }
  } forget{s, id};
  json::Json command = json::Json::object();
  command["id"] = id;
  command["method"] = std::string(method);
  command["params"] = std::move(params);
  const Clock::time_point deadline = Clock::now() + bounds.limit;
  try {
    send_message(s, json::dump(command), deadline, bounds.stop);
  } catch (const PipeClosed&) {
    // Told below, as the wait would tell it.
  } catch (const util::Error& e) {
    if (bounds.stop.stop_requested()) throw util::Error(kStoppedText);
    throw util::Error(std::string(texts.send_failed) + e.what());
  }
  std::unique_lock lock(s.mutex);
  auto& reply = s.pending[id];
  s.changed.wait_until(lock, bounds.stop, deadline, [&] { return reply.has_value() || s.closed; });
  if (reply) {
    json::Json message = std::move(*reply);
    lock.unlock();
    if (auto error = message.find("error"); error != message.end())
      throw util::Error(cdp_call_error_text(method, *error, texts));
    auto result = message.find("result");
    return result == message.end() ? json::Json() : *result;
  }
  if (bounds.stop.stop_requested()) throw util::Error(kStoppedText);
  if (s.closed)
    throw util::Error(s.failure.empty() ? std::string(texts.closed) : texts.read_failed + s.failure);
  throw CdpCallTimeout("浏览器操作 " + std::string(method) + " 没有在 " +
                    std::to_string(bounds.limit.count()) + " 毫秒内响应");
}

PipedBrowser start_piped_browser(platform::ChildOptions options) {
  int to[2] = {-1, -1};
  int from[2] = {-1, -1};
  if (::pipe2(to, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(from, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(to[0]);
    ::close(to[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  util::UniqueFd browser_reads(to[0]), we_write(to[1]), browser_writes(from[1]), we_read(from[0]);
  options.extra_fds = {browser_reads.get(), browser_writes.get()};
  platform::ChildProcess child = platform::ChildProcess::spawn(options);
  // Only the browser holds its ends now: its end closes the pipe.
  browser_reads.reset();
  browser_writes.reset();
  auto pipe = std::make_shared<CdpPipe>(std::move(we_write), std::move(we_read),
                                        platform::ChildEndWatch::of(child.pid()));
  return PipedBrowser{.run = nullptr, .child = std::move(child), .output = nullptr,
                      .pipe = std::move(pipe)};
}

std::vector<std::string> browser_pipe_argv(const std::filesystem::path& executable,
                                           const std::filesystem::path& profile, bool headless,
                                           bool as_root) {
  std::vector<std::string> argv = {executable.string(), kPipeArgument, "--no-first-run",
                                   "--no-default-browser-check", "--disable-breakpad",
                                   "--user-data-dir=" + profile.string()};
  if (headless) argv.emplace_back("--headless=new");
  if (as_root) argv.emplace_back("--no-sandbox");
  argv.emplace_back("about:blank");
  return argv;
}

BrowserStartStopped::BrowserStartStopped(std::shared_ptr<PipedBrowser> browser)
    : util::Error(kStoppedText), browser(std::move(browser)) {}

BrowserEndpoint ensure_browser(const std::filesystem::path& profile, bool headless,
                               std::stop_token stop, std::optional<PipedBrowser>& kept) {
  if (stop.stop_requested()) throw util::Error(kStoppedText);
  if (kept && !kept->pipe->closed()) return BrowserEndpoint{nullptr, {}, kept->pipe};
  kept.reset();  // an ended browser's tree and run folder go before the next starts
  const std::filesystem::path executable = find_browser();
  std::optional<PipedBrowser> browser;
  try {
    auto run = std::make_unique<platform::ChildRunFolder>(kRunPrefix);
    platform::ChildOptions options;
    options.argv = browser_pipe_argv(executable, profile, headless, ::geteuid() == 0);
    options.group = platform::ChildOptions::Group::NewSession;
    std::error_code ignored;
    std::filesystem::create_directories(profile, ignored);
    // A visible one keeps the session's runtime folder, where its display, bus and sound are.
    if (headless)
      run->give_settings(options, profile / "home");
    else
      run->give_desktop_settings(options, profile / "home");
    browser.emplace(start_piped_browser(std::move(options)));
    browser->run = std::move(run);
  } catch (const std::system_error& e) {
    throw util::Error("启动浏览器失败：" + util::os_error_text(e.code()));
  } catch (const util::FileError& e) {
    throw util::Error(std::string("启动浏览器失败：") + e.what());
  }
  // Past its bound the output keeps its reason lines and its last lines: a browser that writes
  // much before it stops is still told by its reason.
  browser->output = std::make_unique<platform::OutputDrain>(browser->child, kMostBrowserOutput,
                                                            platform::OutputDrain::kOutputReasons);
  CallBounds bounds{stop, std::chrono::duration_cast<std::chrono::milliseconds>(kBrowserStartLimit)};
  try {
    browser->pipe->call("Browser.getVersion", json::Json::object(), bounds);
  } catch (const util::Error& e) {
    if (stop.stop_requested()) {
      if (browser->pipe->closed()) throw util::Error(kStoppedText);
      throw BrowserStartStopped(std::make_shared<PipedBrowser>(std::move(*browser)));
    }
    if (!browser->pipe->closed())
      throw util::Error("浏览器调试通道没有在限定时间内就绪" + std::string(kTimedOutEnded) +
                        hung_browser_output_text(browser->child, *browser->output));
    throw util::Error(
        piped_browser_end_text(browser->child, *browser->output, Clock::now() + bounds.limit));
  }
  // What it writes from now on is read and dropped, so it never waits on a full pipe.
  browser->output->discard();
  kept.emplace(std::move(*browser));
  return BrowserEndpoint{nullptr, {}, kept->pipe};
}

std::string piped_browser_end_text(platform::ChildProcess& child, platform::OutputDrain& output,
                                   Clock::time_point deadline) {
  // The pipe closes as the browser ends, and its end is told a moment later; one still running
  // then has closed its pipe itself and will never answer.
  std::optional<int> code;
  try {
    code = child.wait_for(kPipeEndToExit);
  } catch (const std::system_error&) {
  }
  const bool running = !code;
  if (running) child.kill_tree();
  // The browser has ended (or was just ended with its tree): its output is complete at most the
  // drain's grace later.
  output.wait_until(deadline);
  auto [out, err] = output.take();
  if (running) {
    std::string said = platform::start_failure_text(err + "\n" + out);
    return "浏览器关闭了调试通道但仍在运行，已将其结束" + (said.empty() ? "" : "：" + said);
  }
  return "浏览器在调试通道就绪前退出：" + platform::exit_failure_text(err, out, *code);
}

std::string hung_browser_output_text(platform::ChildProcess& child,
                                     platform::OutputDrain& output) {
  // Its whole tree ends first, so its output is complete a moment later (the drain's grace).
  child.kill_tree();
  output.wait_until(Clock::now() + kHungOutputWait);
  auto [out, err] = output.take();
  const std::string said = platform::start_failure_text(err + "\n" + out);
  return said.empty() ? std::string() : "。浏览器的输出：" + said;
}

std::string pipe_new_tab(CdpPipe& pipe, const std::string& url, const CallBounds& bounds,
                         const CdpTexts& texts) {
  json::Json made;
  try {
    made = target_call(pipe, "Target.createTarget", json::Json{{"url", url}}, bounds, texts);
  } catch (const CdpCallTimeout& e) {
    throw CdpCallTimeout(std::string(texts.new_tab_failed) + e.what());
  } catch (const util::Error& e) {
    if (std::string_view(e.what()) == kStoppedText) throw;
    throw util::Error(std::string(texts.new_tab_failed) + e.what());
  }
  auto id = made.find("targetId");
  if (id == made.end() || !id->is_string())
    throw util::Error(std::string(texts.new_tab_without_socket) +
                      (texts.new_tab_shows_answer ? json::dump(made) : std::string()));
  return id->get<std::string>();
}

std::vector<BrowserTab> pipe_list_tabs(CdpPipe& pipe, const CallBounds& bounds,
                                       const CdpTexts& texts) {
  json::Json listed;
  try {
    listed = target_call(pipe, "Target.getTargets", json::Json::object(), bounds, texts);
  } catch (const CdpCallTimeout& e) {
    throw CdpCallTimeout(std::string(texts.list_failed) + e.what());
  } catch (const util::Error& e) {
    if (std::string_view(e.what()) == kStoppedText) throw;
    throw util::Error(std::string(texts.list_failed) + e.what());
  }
  std::vector<BrowserTab> tabs;
  auto infos = listed.find("targetInfos");
  if (infos == listed.end() || !infos->is_array()) return tabs;
  for (const json::Json& info : *infos) {
    if (!info.is_object() || info.value("type", json::Json()) != "page") continue;
    auto text = [&](const char* key) {
      auto it = info.find(key);
      return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    BrowserTab tab;
    tab.id = text("targetId");
    tab.url = text("url");
    tab.title = text("title");
    if (!tab.id.empty()) tabs.push_back(std::move(tab));
  }
  return tabs;
}

void pipe_activate_tab(CdpPipe& pipe, const std::string& id, const CallBounds& bounds) noexcept {
  try {
    target_call(pipe, "Target.activateTarget", json::Json{{"targetId", id}}, bounds, kCdpTexts);
  } catch (const std::exception&) {
  }
}

void pipe_close_tab(CdpPipe& pipe, const std::string& id, const CallBounds& bounds) {
  try {
    target_call(pipe, "Target.closeTarget", json::Json{{"targetId", id}}, bounds, kCdpTexts);
  } catch (const util::Error& e) {
    throw util::Error(std::string("关闭标签页失败：") + e.what());
  }
}

void end_pipes_at_exit() {
  OpenPipes& all = open_pipes();
  std::lock_guard lock(all.mutex);
  all.ended = true;
  for (State* s : all.open) close_state(*s);
}

}  // namespace halcyra::browser_cdp
