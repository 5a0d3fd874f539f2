// The viewer's shell on this host: one pseudo-terminal at a time, its output sent to the
// session as "termData", the viewer's "termData" typed into it. Opening a new one ends the old
// one; the session's end stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/process/pty.hpp"
#include "features/remote_desktop/service/workers.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

class OutgoingQueue;

inline constexpr std::uint16_t kHostTerminalCols = 120;
inline constexpr std::uint16_t kHostTerminalRows = 32;

class HostTerminal {
 public:
  HostTerminal() = default;
  ~HostTerminal();
  static HostTerminal& of(app::App& app);

  // Starts the user's shell (TERM=xterm-256color) at 120 x 32; its output goes to `session`
  // until that queue closes. Throws util::Error "打开终端失败: …", "启动终端失败: …",
  // "读取终端失败: …", "写入终端失败: …".
  void open(std::shared_ptr<OutgoingQueue> session);
  // Decodes the viewer's bytes and types them into the shell. Throws util::Error
  // "终端数据无法解码: …", "终端没有打开", "写入终端失败: …".
  void write(std::string_view data_base64);
  // Throws util::Error "终端没有打开", "调整终端失败: …". 0 counts as 1.
  void resize(std::uint16_t cols, std::uint16_t rows);
  // Ends the shell; nothing when none runs.
  void stop();
  bool running();

 private:
  struct Running {
    std::unique_ptr<platform::Pty> pty;
    int stop_fd = -1;  // tells the reader to end even while a child holds the terminal open
  };
  static void end(Running& running);

  std::mutex mutex_;
  std::unique_ptr<Running> running_;
  WorkerSet readers_;  // last: joined before the fields above go
};

}  // namespace halcyra::remote_desktop
