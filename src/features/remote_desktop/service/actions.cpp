#include "features/remote_desktop/service/actions.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "features/remote_desktop/service/sound.hpp"
#include "features/remote_desktop/service/workers.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {
namespace {

// The watchers of started programs; they give up waiting when the application goes.
struct ActionWatchers {
  // Raised when the application goes: a watcher wakes on it as on its program's end.
  util::UniqueFd closing{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  WorkerSet workers;
  ~ActionWatchers() {
    std::uint64_t one = 1;
    (void)!::write(closing.get(), &one, sizeof one);
    workers.stop();
  }
};

}  // namespace

void rd_spawn_program(app::App& app, const std::string& program,
                      const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.discard_output = true;
  auto child = std::make_shared<std::optional<platform::ChildProcess>>();
  for (int attempt = 0;; ++attempt) {
    try {
      child->emplace(platform::ChildProcess::spawn(options));
      break;
    } catch (const std::system_error& e) {
      // A program file that another process still holds open for writing a moment longer.
      if (e.code() == std::errc::text_file_busy && attempt < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      throw util::Error("启动 " + program + " 失败: " + util::os_error_text(e.code()));
    }
  }
  // The watcher owns the child; it ends when the program does.
  auto& watchers = app.state_or_make<ActionWatchers>();
  watchers.workers.spawn([&app, &watchers, program, child] {
    try {
      auto code = (*child)->wait_until(std::chrono::steady_clock::time_point::max(),
                                       watchers.closing.get());
      if (code && *code != 0)
        app.emit("remote-desktop:error", json::Json(program + " 退出码 " + std::to_string(*code)));
    } catch (const std::exception&) {
    }
  });
}

void rd_run_action(app::App& app, const std::string& name) {
  if (name == "cad") {
    // X11 has no secure attention sequence for a program to send.
    throw util::Error("Ctrl+Alt+Del 在这个系统上不可用");
  }
  if (name == "lock") {
    // The login manager locks the session; without one, the screensaver does.
    if (platform::find_on_path("loginctl"))
      rd_spawn_program(app, "loginctl", {"lock-session"});
    else
      rd_spawn_program(app, "xdg-screensaver", {"lock"});
    return;
  }
  if (name == "restart") {
    rd_spawn_program(app, "systemctl", {"reboot"});
    return;
  }
  if (name == "audio-on") return SessionSound::of(app).start_capture(true);
  if (name == "audio-off") return SessionSound::of(app).stop_capture(true);
  if (name == "voice-on") return SessionSound::of(app).start_capture(false);
  if (name == "voice-off") return SessionSound::of(app).stop_capture(false);
  throw util::Error("不认识的操作: " + name);
}

}  // namespace halcyra::remote_desktop
