#include "features/zulk_terminal/manager.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/paths.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "features/zulk_terminal/shell_env.hpp"

namespace halcyra::zulk_terminal {

std::string not_found_text(const std::string& id) {
  return "Terminal " + id + " not found";
}

TerminalManager& TerminalManager::of(app::App& app) {
  return app.state_or_make<TerminalManager>();
}

std::shared_ptr<TerminalManager::Registry> TerminalManager::make_registry() {
  auto registry = std::make_shared<Registry>();
  registry->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (registry->stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return registry;
}

TerminalManager::~TerminalManager() {
  {
    std::unique_lock<std::shared_mutex> lock(registry_->delivery);  // no event is under way
    registry_->closed = true;
  }
  std::map<std::string, std::shared_ptr<Instance>> terminals;
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    terminals.swap(registry_->terminals);
  }
  // Every terminal hangs up, as a closed window's does; what is left of each shell's own
  // process group after the exit's grace is killed before the back end goes.
  std::vector<std::shared_ptr<platform::PtyChild>> hung_up;
  for (auto& [id, instance] : terminals) {
    std::lock_guard<std::mutex> lock(instance->lock);
    hung_up.push_back(instance->pty->child());
    hung_up.back()->hang_up();
  }
  // A reader whose terminal a detached program still holds open would wait for ever: the
  // stop signal ends every read loop.
  std::uint64_t one = 1;
  (void)!::write(registry_->stop_fd, &one, sizeof one);
  // The grace runs out before the readers are joined: each reader reaps its shell, and a shell
  // that ignores its hang-up would hold its reader (and so the end) until it is killed.
  const auto until = std::chrono::steady_clock::now() + platform::kExitHangUpGrace;
  for (auto& child : hung_up) child->finish_hang_up(until);
  std::vector<Reader> readers;
  {
    std::lock_guard<std::mutex> lock(readers_mutex_);
    readers.swap(readers_);
  }
  for (auto& reader : readers)
    if (reader.thread.joinable()) reader.thread.join();
  ::close(registry_->stop_fd);
}

void TerminalManager::join_ended_readers() {
  std::lock_guard<std::mutex> lock(readers_mutex_);
  std::erase_if(readers_, [](Reader& reader) {
    if (!reader.ended->load()) return false;
    reader.thread.join();
    return true;
  });
}

void TerminalManager::pace_pty_operation() {
  std::lock_guard<std::mutex> lock(pace_gate_);
  while (true) {
    std::int64_t elapsed = std::max<std::int64_t>(util::unix_millis() - last_pass_, 0);
    if (last_pass_ == 0 || elapsed >= 250) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300 - elapsed));
  }
  last_pass_ = util::unix_millis();
}

std::shared_ptr<TerminalManager::Instance> TerminalManager::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(registry_->mutex);
  auto it = registry_->terminals.find(id);
  if (it == registry_->terminals.end()) throw util::Error(not_found_text(id));
  return it->second;
}

bool TerminalManager::open(const std::string& id, std::uint16_t cols, std::uint16_t rows,
                           const std::optional<std::string>& cwd,
                           const std::optional<std::string>& shell, EventSink sink,
                           TerminalFallback* fallback) {
  {
    // An open under way counts as registered, so two overlapping opens of one id never
    // start two shells.
    std::lock_guard<std::mutex> lock(registry_->mutex);
    if (registry_->terminals.count(id) || registry_->opening.count(id)) return true;
    registry_->opening.insert(id);
  }
  struct OpeningMark {
    Registry& registry;
    const std::string& id;
    ~OpeningMark() {
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.opening.erase(id);
    }
  } mark{*registry_, id};

  pace_pty_operation();
  platform::PtyCommand command = terminal_shell_command(shell);
  terminal_environment(command);
  // A folder that cannot be used (missing, a file) is not silently left for the back end's own:
  // the shell starts in the user's home folder, and the reply and the info name it.
  std::optional<std::string> started_in = cwd;
  if (cwd) {
    std::string_view trimmed = util::trim_unicode(*cwd);
    std::error_code ec;
    if (!trimmed.empty() && std::filesystem::is_directory(std::string(trimmed), ec)) {
      command.cwd = std::string(trimmed);
    } else if (!trimmed.empty()) {
      std::filesystem::path home = app::home_dir();
      command.cwd = std::filesystem::is_directory(home, ec) ? home : std::filesystem::path("/");
      started_in = command.cwd->string();
      if (fallback)
        *fallback = TerminalFallback{*started_in, "工作目录不可用（不存在或不是文件夹）: " + *cwd +
                                                      "；终端在 " + *started_in + " 中打开"};
    }
  }

  auto instance = std::make_shared<Instance>();
  instance->id = id;
  instance->cwd = started_in;
  instance->shell = shell;
  int reader_fd = -1;
  try {
    instance->pty = platform::Pty::start(command, rows, cols);
    reader_fd = instance->pty->clone_reader();
  } catch (const platform::PtyError& e) {
    switch (e.stage()) {
      case platform::PtyError::Stage::Open:
        throw util::Error("Failed to open PTY: " + std::string(e.what()));
      case platform::PtyError::Stage::Spawn:
        throw util::Error("Failed to spawn command: " + std::string(e.what()));
      case platform::PtyError::Stage::Writer:
        throw util::Error("Failed to take writer: " + std::string(e.what()));
      case platform::PtyError::Stage::Reader:
        throw util::Error("Failed to clone reader: " + std::string(e.what()));
    }
  }
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    registry_->terminals[id] = instance;
  }
  join_ended_readers();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread reader([registry = registry_, instance, reader_fd, sink = std::move(sink),
                      ended]() mutable {
    read_loop(std::move(registry), std::move(instance), reader_fd, std::move(sink));
    ended->store(true);
  });
  std::lock_guard<std::mutex> lock(readers_mutex_);
  readers_.push_back({std::move(reader), std::move(ended)});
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

void TerminalManager::read_loop(std::shared_ptr<Registry> registry,
                                std::shared_ptr<Instance> instance, int reader_fd, EventSink sink) {
  const std::string id = instance->id;
  const std::string data_event = "terminal:data:" + id;
  const std::string exit_event = "terminal:exit:" + id;
  std::shared_ptr<platform::PtyChild> child = instance->pty->child();
  std::weak_ptr<Instance> weak = instance;
  instance.reset();  // the registry and the commands own the record, not the reader

  // Delivers one event unless the manager is gone.
  auto deliver = [&](const std::string& event, const json::Json& payload) {
    std::shared_lock<std::shared_mutex> lock(registry->delivery);
    if (!registry->closed) sink(event, payload);
  };
  ChunkQueue queue;
  std::thread emitter([&] {
    while (auto chunk = queue.pop())
      deliver(data_event, json::encode(TerminalData{util::base64_encode(*chunk)}));
  });
  char buffer[kTerminalReadBuffer];
  while (true) {
    pollfd waits[2] = {{reader_fd, POLLIN, 0}, {registry->stop_fd, POLLIN, 0}};
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[1].revents & POLLIN)) break;
    long n = platform::read_pty(reader_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    queue.push(std::string(buffer, static_cast<std::size_t>(n)));
  }
  queue.close();
  emitter.join();  // every data event is out before the exit event
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    auto it = registry->terminals.find(id);
    if (it != registry->terminals.end() && it->second == weak.lock()) registry->terminals.erase(it);
  }
  deliver(exit_event, json::encode(TerminalExit{}));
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
    util::throw_os_error(e.code(), "Write failed: ");
  }
}

void TerminalManager::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  auto instance = find(id);
  std::lock_guard<std::mutex> lock(instance->lock);
  try {
    instance->pty->resize(rows, cols);
  } catch (const std::system_error& e) {
    util::throw_os_error(e.code(), "Resize failed: ");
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
    std::lock_guard<std::mutex> lock(registry_->mutex);
    auto it = registry_->terminals.find(id);
    if (it == registry_->terminals.end()) throw util::Error(not_found_text(id));
    instance = std::move(it->second);
    registry_->terminals.erase(it);
  }
  pace_pty_operation();
  std::lock_guard<std::mutex> lock(instance->lock);
  // The terminal stays open until its shell has taken the hang-up (none to hold: it is closed).
  int hold = -1;
  try {
    hold = instance->pty->clone_reader();
  } catch (const platform::PtyError&) {
  }
  instance->pty->child()->kill(hold);  // a failure to kill is not reported
}

std::vector<std::string> TerminalManager::list() {
  std::lock_guard<std::mutex> lock(registry_->mutex);
  std::vector<std::string> ids;
  ids.reserve(registry_->terminals.size());
  for (const auto& [id, instance] : registry_->terminals) ids.push_back(id);
  return ids;
}

}  // namespace halcyra::zulk_terminal
