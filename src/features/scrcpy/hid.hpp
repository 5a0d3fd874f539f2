// The three HID devices this side plays towards a phone (keyboard, mouse, gamepad): their
// names and report descriptors, shared by the control socket's UHID messages and the USB
// accessory mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halcyra::scrcpy {

struct HidDevice {
  std::string_view name;
  std::string_view descriptor;
};

// Id 1 the keyboard, 2 the mouse, 3 and above the gamepad. Id 0 is no device: throws
// util::Error "未知 HID 设备 0".
HidDevice hid_device(std::uint16_t id);

}  // namespace halcyra::scrcpy
