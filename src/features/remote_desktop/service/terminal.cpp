#include "features/remote_desktop/service/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/app.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr std::size_t kReadBlock = 4096;

// Sends the shell's output as it comes, until the terminal ends, the stop signal arrives or
// the session is gone. Nothing is sent when it ends: the viewer learns of a closed shell by
// its silence, and the next "termOpen" starts a new one.
void read_terminal(int reader_fd, int stop_fd, std::shared_ptr<OutgoingQueue> session) {
  char buffer[kReadBlock];
  while (session) {
    pollfd waits[2] = {{reader_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[1].revents & POLLIN)) break;
    long n = platform::read_pty(reader_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (!session->push(msg::TermData{util::base64_encode(bytes)})) break;
  }
  ::close(reader_fd);
  ::close(stop_fd);
}

}  // namespace

HostTerminal& HostTerminal::of(app::App& app) { return app.state_or_make<HostTerminal>(); }

HostTerminal::~HostTerminal() {
  stop();
  readers_.stop();
}

void HostTerminal::end(Running& running) {
  std::uint64_t one = 1;
  (void)!::write(running.stop_fd, &one, sizeof one);
  running.pty->child()->kill();
  running.pty->child()->reap_or_kill(std::chrono::milliseconds(0));
  ::close(running.stop_fd);
  running.pty.reset();
}

void HostTerminal::open(std::shared_ptr<OutgoingQueue> session) {
  stop();
  platform::PtyCommand command;  // the user's login shell
  command.env.emplace_back("TERM", "xterm-256color");
  auto running = std::make_unique<Running>();
  int reader_fd = -1;
  try {
    running->pty = platform::Pty::start(command, kHostTerminalRows, kHostTerminalCols);
    reader_fd = running->pty->clone_reader();
  } catch (const platform::PtyError& e) {
    switch (e.stage()) {
      case platform::PtyError::Stage::Open:
        throw util::Error("打开终端失败: " + std::string(e.what()));
      case platform::PtyError::Stage::Spawn:
        throw util::Error("启动终端失败: " + std::string(e.what()));
      case platform::PtyError::Stage::Writer:
        throw util::Error("写入终端失败: " + std::string(e.what()));
      case platform::PtyError::Stage::Reader:
        throw util::Error("读取终端失败: " + std::string(e.what()));
    }
  }
  running->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int reader_stop = running->stop_fd < 0 ? -1 : ::fcntl(running->stop_fd, F_DUPFD_CLOEXEC, 0);
  if (reader_stop < 0) {
    const std::string text = "读取终端失败: " + util::os_error_text(errno);
    ::close(reader_fd);
    if (running->stop_fd >= 0) ::close(running->stop_fd);
    running->pty->child()->kill();
    throw util::Error(text);
  }
  readers_.spawn([reader_fd, reader_stop, session = std::move(session)] {
    read_terminal(reader_fd, reader_stop, session);
  });
  std::unique_ptr<Running> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::move(running_);  // a terminal opened meanwhile by another request
    running_ = std::move(running);
  }
  if (replaced) end(*replaced);
}

void HostTerminal::write(std::string_view data_base64) {
  std::string bytes;
  try {
    bytes = util::base64_decode(data_base64);
  } catch (const util::Error& e) {
    throw util::Error("终端数据无法解码: " + std::string(e.what()));
  }
  std::lock_guard lock(mutex_);
  if (!running_) throw util::Error("终端没有打开");
  try {
    running_->pty->write_all(bytes);
  } catch (const std::system_error& e) {
    throw util::Error("写入终端失败: " + util::os_error_text(e.code()));
  }
}

void HostTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(mutex_);
  if (!running_) throw util::Error("终端没有打开");
  try {
    running_->pty->resize(rows == 0 ? 1 : rows, cols == 0 ? 1 : cols);
  } catch (const std::system_error& e) {
    throw util::Error("调整终端失败: " + util::os_error_text(e.code()));
  }
}

void HostTerminal::stop() {
  std::unique_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(running_);
  }
  if (running) end(*running);
}

bool HostTerminal::running() {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

}  // namespace halcyra::remote_desktop
