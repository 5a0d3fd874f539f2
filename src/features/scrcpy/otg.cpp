#include "features/scrcpy/otg.hpp"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "features/scrcpy/hid.hpp"
#include "platform/libraries/lazy_library.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

namespace {

constexpr unsigned kTransferTimeout = 1000;
constexpr std::uint8_t kToDevice = 0x40;
constexpr std::uint8_t kFromDevice = 0xC0;

const platform::LazyLibrary& usb_library() {
  static const platform::LazyLibrary library("libusb-1.0.so.0");
  return library;
}

#define HALCYRA_USB(name) HALCYRA_LAZY_FUNCTION(usb_library(), name)

void transfer(UsbHandle& handle, std::uint8_t request, std::uint16_t value, std::uint16_t index,
              std::string_view data = {}) {
  std::string copy(data);
  const int r = handle.control_transfer(kToDevice, request, value, index,
                                        reinterpret_cast<unsigned char*>(copy.data()),
                                        static_cast<std::uint16_t>(copy.size()), kTransferTimeout);
  if (r < 0) throw util::Error("USB 控制传输失败: " + usb_error_text(r));
}

class LibusbHandle : public UsbHandle {
 public:
  explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
  ~LibusbHandle() override { HALCYRA_USB(libusb_close)(handle_); }
  int control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, unsigned char* data, std::uint16_t length,
                       unsigned timeout_ms) override {
    return HALCYRA_USB(libusb_control_transfer)(handle_, type, request, value, index, data, length,
                                                timeout_ms);
  }
  std::string serial() override {
    libusb_device_descriptor descriptor{};
    if (HALCYRA_USB(libusb_get_device_descriptor)(HALCYRA_USB(libusb_get_device)(handle_),
                                                  &descriptor) < 0 ||
        descriptor.iSerialNumber == 0)
      return "";
    unsigned char text[255];
    const int n = HALCYRA_USB(libusb_get_string_descriptor_ascii)(handle_, descriptor.iSerialNumber,
                                                                  text, sizeof text);
    return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) : "";
  }

 private:
  libusb_device_handle* handle_;
};

class LibusbBus : public UsbBus {
 public:
  LibusbBus() {
    if (!HALCYRA_USB(libusb_init)) throw util::Error("枚举 USB 失败: 找不到 libusb-1.0。");
    const int r = HALCYRA_USB(libusb_init)(&context_);
    if (r < 0) throw util::Error("枚举 USB 失败: " + usb_error_text(r));
  }
  int devices(std::vector<UsbCandidate>& out) override {
    libusb_device** list = nullptr;
    const ssize_t count = HALCYRA_USB(libusb_get_device_list)(context_, &list);
    if (count < 0) return static_cast<int>(count);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* device = list[i];
      libusb_device_descriptor descriptor{};
      UsbCandidate c;
      c.descriptor_error =
          std::min(HALCYRA_USB(libusb_get_device_descriptor)(device, &descriptor), 0);
      c.vendor = descriptor.idVendor;
      c.product = descriptor.idProduct;
      c.serial_index = descriptor.iSerialNumber;
      c.device_class = descriptor.bDeviceClass;
      HALCYRA_USB(libusb_ref_device)(device);
      auto owned = std::shared_ptr<libusb_device>(device, [](libusb_device* d) {
        HALCYRA_USB(libusb_unref_device)(d);
      });
      c.open = [owned]() -> std::unique_ptr<UsbHandle> {
        libusb_device_handle* handle = nullptr;
        if (HALCYRA_USB(libusb_open)(owned.get(), &handle) < 0 || !handle) return nullptr;
        return std::make_unique<LibusbHandle>(handle);
      };
      out.push_back(std::move(c));
    }
    HALCYRA_USB(libusb_free_device_list)(list, 1);
    return 0;
  }

 private:
  libusb_context* context_ = nullptr;  // one per process, never ended
};

UsbBus& bus_of(app::App& app) {
  auto& state = OtgState::of(app);
  return state.bus ? *state.bus : libusb_bus();
}

std::string trimmed(const std::optional<std::string>& serial) {
  return serial ? std::string(util::trim_unicode(*serial)) : std::string();
}

// The HID ids 1 (keyboard), 2 (mouse) and 3 (gamepad), registered in order.
std::vector<std::uint16_t> register_devices(UsbHandle& handle) {
  std::vector<std::uint16_t> ids;
  for (std::uint16_t id : {1, 2, 3}) {
    aoa_register_hid(handle, id);
    ids.push_back(id);
  }
  return ids;
}

// Runs work on the session under the lock. A refusal (util::Error) is thrown after the lock is
// released, so only an unexpected failure breaks it.
template <class Work>
void with_session(app::App& app, Work&& work) {
  std::exception_ptr refused;
  {
    auto guard = OtgState::of(app).session.try_lock_value();
    if (!guard) throw util::Error(kOtgLockText);
    try {
      work(**guard);
    } catch (const util::Error&) {
      refused = std::current_exception();
    }
  }
  if (refused) std::rethrow_exception(refused);
}

void store_session(app::App& app, OtgSession session) {
  with_session(app, [&](std::optional<OtgSession>& slot) { slot = std::move(session); });
}

}  // namespace

UsbBus& libusb_bus() {
  static std::once_flag once;
  static std::unique_ptr<LibusbBus> bus;
  static std::string failure;
  std::call_once(once, [] {
    try {
      bus = std::make_unique<LibusbBus>();
    } catch (const util::Error& e) {
      failure = e.what();
    }
  });
  if (!bus) throw util::Error(failure);
  return *bus;
}

std::string usb_error_text(int code) {
  switch (code) {
    case -1: return "Input/Output Error";
    case -2: return "Invalid parameter";
    case -3: return "Access denied (insufficient permissions)";
    case -4: return "No such device (it may have been disconnected)";
    case -5: return "Entity not found";
    case -6: return "Resource busy";
    case -7: return "Operation timed out";
    case -8: return "Overflow";
    case -9: return "Pipe error";
    case -10: return "System call interrupted (perhaps due to signal)";
    case -11: return "Insufficient memory";
    case -12: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
  }
}

bool is_accessory_product(std::uint16_t vendor, std::uint16_t product) {
  return vendor == 0x18D1 && (product == 0x2D00 || product == 0x2D01 || product == 0x2D02 ||
                              product == 0x2D04 || product == 0x2D05);
}

std::uint16_t aoa_protocol_version(UsbHandle& handle) {
  unsigned char buffer[2] = {0, 0};
  const int r = handle.control_transfer(kFromDevice, 51, 0, 0, buffer, 2, kTransferTimeout);
  if (r < 2) return 0;  // a failed or short answer reads as no protocol
  return static_cast<std::uint16_t>(buffer[0] | (buffer[1] << 8));
}

void aoa_start_accessory(UsbHandle& handle) {
  static const char* const kStrings[] = {"Ferrowind", "scrcpy", "Ferrowind OTG", "4.1",
                                         "https://github.com/", "0"};
  for (std::uint16_t i = 0; i < 6; ++i)
    transfer(handle, 52, 0, i, std::string_view(kStrings[i], std::strlen(kStrings[i]) + 1));
  transfer(handle, 53, 0, 0);
}

void aoa_register_hid(UsbHandle& handle, std::uint16_t id) {
  const HidDevice device = hid_device(id);
  transfer(handle, 54, id, static_cast<std::uint16_t>(device.descriptor.size()));
  transfer(handle, 56, id, 0, device.descriptor);
}

void aoa_send_hid_event(UsbHandle& handle, std::uint16_t id, std::vector<std::uint8_t> report) {
  if (report.size() > 0xFFFF) throw util::Error("HID 报告长度不对。");
  const int r =
      handle.control_transfer(kToDevice, 57, id, 0, report.data(),
                              static_cast<std::uint16_t>(report.size()), kTransferTimeout);
  if (r < 0) throw util::Error("USB 控制传输失败: " + usb_error_text(r));
}

void aoa_unregister_hid(UsbHandle& handle, std::uint16_t id) {
  handle.control_transfer(kToDevice, 55, id, 0, nullptr, 0, kTransferTimeout);
}

std::unique_ptr<UsbHandle> find_usb_device(UsbBus& bus, const std::string& wanted) {
  std::vector<UsbCandidate> devices;
  if (int r = bus.devices(devices); r < 0) throw util::Error("枚举 USB 失败: " + usb_error_text(r));
  std::vector<std::unique_ptr<UsbHandle>> candidates;
  for (auto& d : devices) {
    if (d.descriptor_error < 0)
      throw util::Error("读取 USB 描述失败: " + usb_error_text(d.descriptor_error));
    // Hubs (Linux root hubs carry a serial string) and phones already in accessory mode are
    // never the phone to switch.
    if (is_accessory_product(d.vendor, d.product) || d.device_class == 9) continue;
    auto handle = d.open ? d.open() : nullptr;
    if (!handle || d.serial_index == 0) continue;
    const auto serial = handle->serial();
    if (serial.empty() || (!wanted.empty() && serial != wanted)) continue;
    candidates.push_back(std::move(handle));
  }
  if (candidates.empty()) {
    if (!wanted.empty())
      throw util::Error("没有序列号为 " + wanted + " 的 USB 设备，或系统驱动正占用它。");
    throw util::Error("没有可用的 USB 安卓设备。多台设备时请指定序列号。");
  }
  if (candidates.size() > 1 && wanted.empty()) throw util::Error("有多台 USB 设备，请指定序列号。");
  return std::move(candidates.front());
}

std::string otg_start(app::App& app, const std::optional<std::string>& serial) {
  otg_stop(app);
  auto& bus = bus_of(app);
  auto handle = find_usb_device(bus, trimmed(serial));
  if (aoa_protocol_version(*handle) == 0)
    throw util::Error(
        "这块 USB 设备不支持 AOA。OTG 需要 Android 开放配件协议，并且不能被系统驱动独占。");
  aoa_start_accessory(*handle);
  std::this_thread::sleep_for(OtgState::of(app).reenumeration_wait);
  // The phone comes back as an accessory product; if it does not within the wait, the first
  // handle goes on and the registration decides.
  std::vector<UsbCandidate> devices;
  if (bus.devices(devices) >= 0)
    for (auto& d : devices)
      if (d.descriptor_error == 0 && is_accessory_product(d.vendor, d.product) && d.open)
        if (auto accessory = d.open()) {
          handle = std::move(accessory);
          break;
        }
  OtgSession session;
  session.hidIds = register_devices(*handle);
  const auto usb_serial = handle->serial();
  session.handle = std::move(handle);
  store_session(app, std::move(session));
  return usb_serial;
}

std::string aoa_open(app::App& app, const std::optional<std::string>& serial) {
  bool open = false;
  with_session(app, [&](std::optional<OtgSession>& slot) { open = slot.has_value(); });
  if (open) return serial.value_or("");
  const auto wanted = trimmed(serial);
  auto handle = find_usb_device(bus_of(app), wanted);
  if (aoa_protocol_version(*handle) == 0)
    throw util::Error("这块 USB 设备不支持 AOA。请确认没有被系统驱动独占。");
  OtgSession session;
  session.hidIds = register_devices(*handle);
  const auto usb_serial = handle->serial();
  session.handle = std::move(handle);
  store_session(app, std::move(session));
  return usb_serial.empty() ? wanted : usb_serial;
}

void otg_send_hid(app::App& app, std::uint16_t hid_id, std::vector<std::uint8_t> report) {
  with_session(app, [&](std::optional<OtgSession>& slot) {
    if (!slot) throw util::Error("没有 OTG 会话。");
    auto& session = *slot;
    if (std::find(session.hidIds.begin(), session.hidIds.end(), hid_id) == session.hidIds.end()) {
      aoa_register_hid(*session.handle, hid_id);
      session.hidIds.push_back(hid_id);
    }
    aoa_send_hid_event(*session.handle, hid_id, std::move(report));
  });
}

void otg_stop(app::App& app) {
  with_session(app, [](std::optional<OtgSession>& slot) {
    std::optional<OtgSession> session = std::move(slot);
    slot = std::nullopt;
    if (!session) return;
    for (auto id : session->hidIds) aoa_unregister_hid(*session->handle, id);
  });
}

}  // namespace halcyra::scrcpy
