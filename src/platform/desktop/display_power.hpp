// The physical monitors' power through the X server's DPMS extension (libXext, loaded on first
// use). Forcing the monitors off leaves the framebuffer as it is: the server keeps drawing and
// a root-window capture keeps seeing the desktop, which is what the remote-desktop privacy
// screen relies on.
#pragma once

#include <memory>

namespace halcyra::platform {

class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  // Switches the monitors off (enabling DPMS first when it was disabled). Throws util::Error.
  virtual void force_off() = 0;
  // Switches them on again and puts DPMS back as it was found. Throws util::Error.
  virtual void restore() = 0;
};

// A connection of its own to the display DISPLAY names. Throws util::Error when there is no
// display (X11Connection's texts) or when the server cannot switch its monitors
// ("显示服务器没有 DPMS 扩展", "显示器不支持 DPMS").
std::unique_ptr<DisplayPower> open_display_power();

}  // namespace halcyra::platform
