// The X11 screen as a remote viewer sees it: the RandR monitors in the server's order and a
// copy of one monitor's pixels through shared memory (MIT-SHM), with a plain XGetImage where
// the server offers no shared memory (a display reached over the network). Xlib and its
// extensions are loaded the first time a screen is opened, so a run that never captures does
// not load them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halcyra::platform {

struct ScreenMonitor {
  std::string name;  // empty when the server names it not
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// Pixels as 32-bit words 0x00RRGGBB in memory order B, G, R, X; rows top to bottom.
struct ScreenPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes from one row to the next
  const std::uint8_t* data = nullptr;
};

class X11Screen {
 public:
  // Opens the display that DISPLAY names. Throws util::Error with the reason.
  X11Screen();
  ~X11Screen();
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  // The monitors in the server's order; the whole screen as one unnamed monitor when the
  // server has no RandR. Throws util::Error.
  std::vector<ScreenMonitor> monitors();
  // Copies that rectangle of the screen. The pixels stay valid until the next grab. Throws
  // util::Error with the server's error text.
  ScreenPixels grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  // Whether grabs go through shared memory.
  bool shared_memory() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halcyra::platform
