#include "zulk_terminal/manager.hpp"
#include "util/base64.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/secrets.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "zulk_terminal/shell_env.hpp"

namespace halcyra::zulk_terminal {

namespace {

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string cause_of(const std::system_error& e) {
  return util::os_error_text(e.code());
}

}  // namespace

std::string not_found_text(const std::string& id) {
  return "Terminal " + id + " not found";
}

TerminalManager& TerminalManager::instance() {
  // Never destroyed: reader threads may still use it while the process ends.
  static TerminalManager* manager = new TerminalManager();
  return *manager;
}

void TerminalManager::pace_pty_operation() {
  static std::mutex gate;
  static std::atomic<std::uint64_t> last_pass{0};
  std::lock_guard<std::mutex> lock(gate);  // held while waiting: callers pass one at a time
  while (true) {
    std::uint64_t now = now_ms();
    std::uint64_t last = last_pass.load();
    std::uint64_t elapsed = now > last ? now - last : 0;
    if (last == 0 || elapsed >= 250) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300 - elapsed));
  }
  last_pass = now_ms();
}

std::shared_ptr<TerminalManager::Instance> TerminalManager::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) throw TerminalError(not_found_text(id));
  return it->second;
}

bool TerminalManager::open(const std::string& id, std::uint16_t cols, std::uint16_t rows,
                           const std::optional<std::string>& cwd,
                           const std::optional<std::string>& shell, EventSink sink) {
  {
    // An open under way counts as registered, so two overlapping opens of one id never
    // start two shells.
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminals_.count(id) || opening_.count(id)) return true;
    opening_.insert(id);
  }
  struct OpeningMark {
    TerminalManager& owner;
    const std::string& id;
    ~OpeningMark() {
      std::lock_guard<std::mutex> lock(owner.mutex_);
      owner.opening_.erase(id);
    }
  } mark{*this, id};

  pace_pty_operation();
  platform::PtyCommand command;
  try {
    command = terminal_shell_command(shell);
  } catch (const ShellChoiceError& e) {
    throw TerminalError(e.what());
  }
  terminal_environment(command);
  if (cwd) {
    std::string_view trimmed = util::trim_unicode(*cwd);
    std::error_code ec;
    if (!trimmed.empty() && std::filesystem::is_directory(std::string(trimmed), ec))
      command.cwd = std::string(trimmed);
  }

  auto instance = std::make_shared<Instance>();
  instance->id = id;
  instance->cwd = cwd;
  instance->shell = shell;
  int reader_fd = -1;
  try {
    instance->pty = platform::Pty::start(command, rows, cols);
    reader_fd = instance->pty->clone_reader();
  } catch (const platform::PtyError& e) {
    switch (e.stage()) {
      case platform::PtyError::Stage::Open:
        throw TerminalError("Failed to open PTY: " + std::string(e.what()));
      case platform::PtyError::Stage::Spawn:
        throw TerminalError("Failed to spawn command: " + std::string(e.what()));
      case platform::PtyError::Stage::Writer:
        throw TerminalError("Failed to take writer: " + std::string(e.what()));
      case platform::PtyError::Stage::Reader:
        throw TerminalError("Failed to clone reader: " + std::string(e.what()));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminals_[id] = instance;
  }
  std::thread(&TerminalManager::read_loop, this, instance, reader_fd, std::move(sink)).detach();
  return false;
}

namespace {

// Chunks read from one terminal waiting to be emitted, in read order. The reader hands them
// over and goes back to reading at once, so encoding and delivering one chunk overlaps with
// the next read instead of stalling the program's output.
class ChunkQueue {
 public:
  void push(std::string chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, so a slow receiver slows the program down instead of growing memory.
    room_.wait(lock, [&] { return chunks_.size() < kLimit; });
    chunks_.push_back(std::move(chunk));
    // The emitter sleeps only on an empty queue: waking it once per refill is enough.
    if (chunks_.size() == 1) ready_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next chunk; none once closed and drained.
  std::optional<std::string> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    if (chunks_.size() == kLimit) room_.notify_one();  // the reader waits only when full
    chunks_.pop_front();
    return chunk;
  }

 private:
  static constexpr std::size_t kLimit = 256;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

}  // namespace

void TerminalManager::read_loop(std::shared_ptr<Instance> instance, int reader_fd, EventSink sink) {
  const std::string id = instance->id;
  const std::string data_event = "terminal:data:" + id;
  const std::string exit_event = "terminal:exit:" + id;
  std::shared_ptr<platform::PtyChild> child = instance->pty->child();
  std::weak_ptr<Instance> weak = instance;
  instance.reset();  // the registry and the commands own the record, not the reader

  ChunkQueue queue;
  std::thread emitter([&] {
    while (auto chunk = queue.pop()) {
      json::Json payload = json::Json::object();
      payload["dataBase64"] = util::base64_encode(*chunk);
      sink(data_event, payload);
    }
  });
  char buffer[kTerminalReadBuffer];
  while (true) {
    long n = platform::read_pty(reader_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    queue.push(std::string(buffer, static_cast<std::size_t>(n)));
  }
  queue.close();
  emitter.join();  // every data event is out before the exit event
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = terminals_.find(id);
    if (it != terminals_.end() && it->second == weak.lock()) terminals_.erase(it);
  }
  sink(exit_event, json::Json{{"code", nullptr}});
  ::close(reader_fd);
  child->reap_or_kill(std::chrono::seconds(2));
}

void TerminalManager::write(const std::string& id, const std::string& data) {
  auto instance = find(id);
  std::lock_guard<std::mutex> lock(instance->lock);
  std::string bytes = data == "\x08" ? std::string("\x7f") : data;
  try {
    instance->pty->write_all(bytes);
  } catch (const std::system_error& e) {
    throw TerminalError("Write failed: " + cause_of(e));
  }
}

void TerminalManager::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  auto instance = find(id);
  std::lock_guard<std::mutex> lock(instance->lock);
  try {
    instance->pty->resize(rows, cols);
  } catch (const std::system_error& e) {
    throw TerminalError("Resize failed: " + cause_of(e));
  }
}

TerminalInfo TerminalManager::info(const std::string& id) {
  auto instance = find(id);
  std::lock_guard<std::mutex> lock(instance->lock);
  return TerminalInfo{static_cast<std::int64_t>(instance->pty->child()->pid()), instance->cwd,
                      instance->shell};
}

void TerminalManager::kill(const std::string& id) {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) throw TerminalError(not_found_text(id));
    instance = std::move(it->second);
    terminals_.erase(it);
  }
  pace_pty_operation();
  std::lock_guard<std::mutex> lock(instance->lock);
  instance->pty->child()->kill();  // a failure to kill is not reported
}

std::vector<std::string> TerminalManager::list() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(terminals_.size());
  for (const auto& [id, instance] : terminals_) ids.push_back(id);
  return ids;
}

}  // namespace halcyra::zulk_terminal
