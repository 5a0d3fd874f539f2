// The host's privacy screen: while it is on, the monitors at the host are kept dark so that a
// person sitting there sees nothing, and the viewer keeps receiving the desktop. X11 cannot
// leave a window out of a root-window capture, so instead of covering the screen with a
// window the monitors are switched off through DPMS; anything that wakes them (a key, the
// viewer's own pointer) is undone at the next renewal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop/display_power.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

class HostPrivacy {
 public:
  explicit HostPrivacy(app::App&) {}
  ~HostPrivacy();
  HostPrivacy(const HostPrivacy&) = delete;
  HostPrivacy& operator=(const HostPrivacy&) = delete;
  static HostPrivacy& of(app::App& app);

  // What opens the monitors' power switch; tests put another one here.
  std::function<std::unique_ptr<platform::DisplayPower>()> open = platform::open_display_power;
  // How often the monitors are switched off again while privacy is on.
  std::chrono::milliseconds renew_every{1000};

  // Switches the monitors off and keeps them off; nothing when already on. Throws util::Error
  // "隐私屏在这个系统上不可用: …" when the display cannot be switched off.
  void start();
  // Switches the monitors on again; nothing when off.
  void stop();
  bool on() const;

 private:
  void renew(std::shared_ptr<platform::DisplayPower> power);

  // Held through a whole start or stop, so that one never overlaps the other.
  std::mutex switching_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::shared_ptr<platform::DisplayPower> power_;
  std::thread renewer_;
};

}  // namespace halcyra::remote_desktop
