// The USB accessory (OTG) mode: a phone driven over USB without adb, through the Android Open
// Accessory requests on its default control endpoint, as a keyboard, mouse and gamepad. At most
// one device for the whole process. The USB side is behind two small interfaces so that the
// request sequences can be checked without a phone; the real one is libusb, loaded on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy {

inline constexpr const char* kOtgLockText = "OTG 锁失败";

// An open USB device; closing happens when it goes.
class UsbHandle {
 public:
  virtual ~UsbHandle() = default;
  // libusb_control_transfer: the byte count, or a negative libusb error code.
  virtual int control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, unsigned char* data, std::uint16_t length,
                               unsigned timeout_ms) = 0;
  // The serial-number string; "" when there is none or it cannot be read.
  virtual std::string serial() = 0;
};

// One device of the bus as the search sees it.
struct UsbCandidate {
  int descriptor_error = 0;  // a negative libusb code when the descriptor could not be read
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint8_t serial_index = 0;
  std::uint8_t device_class = 0;  // 9: a hub, never a phone
  std::function<std::unique_ptr<UsbHandle>()> open;  // null handle when it cannot be opened
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // The devices in the bus's order, or a negative libusb code when they cannot be listed.
  virtual int devices(std::vector<UsbCandidate>& out) = 0;
};

// libusb's own bus; throws util::Error "枚举 USB 失败: …" when libusb cannot start.
UsbBus& libusb_bus();
// The text of a libusb error code.
std::string usb_error_text(int code);

bool is_accessory_product(std::uint16_t vendor, std::uint16_t product);

// The request sequences (each throws util::Error with the user's text).
std::uint16_t aoa_protocol_version(UsbHandle& handle);
void aoa_start_accessory(UsbHandle& handle);
void aoa_register_hid(UsbHandle& handle, std::uint16_t id);
void aoa_send_hid_event(UsbHandle& handle, std::uint16_t id, std::vector<std::uint8_t> report);
void aoa_unregister_hid(UsbHandle& handle, std::uint16_t id);

// The device search: the phone with that serial (trimmed; blank = any single one).
std::unique_ptr<UsbHandle> find_usb_device(UsbBus& bus, const std::string& wanted);

struct OtgSession {
  std::unique_ptr<UsbHandle> handle;
  std::vector<std::uint16_t> hidIds;
};

// The one session of the process; a holder that failed unexpectedly breaks the lock.
class OtgState {
 public:
  static OtgState& of(app::App& app) { return app.state_or_make<OtgState>(); }
  app::PoisonMutex<std::optional<OtgSession>> session;
  // The bus the operations use; libusb unless a test plugs another in.
  UsbBus* bus = nullptr;
  // How long the phone gets to come back in accessory mode.
  std::chrono::milliseconds reenumeration_wait{1200};
};

// The operations of the commands; each throws util::Error with the user's text.
std::string otg_start(app::App& app, const std::optional<std::string>& serial);
std::string aoa_open(app::App& app, const std::optional<std::string>& serial);
void otg_send_hid(app::App& app, std::uint16_t hid_id, std::vector<std::uint8_t> report);
void otg_stop(app::App& app);

struct OtgReply {
  bool success = false;
  std::optional<std::string> serial;
  std::optional<std::string> error;
};

}  // namespace halcyra::scrcpy

HALCYRA_RECORD(halcyra::scrcpy::OtgReply, "OtgReply", field("success", &T::success),
               field("serial", &T::serial, kSkipNone), field("error", &T::error, kSkipNone));
