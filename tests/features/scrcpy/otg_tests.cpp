// The USB accessory mode: the AOA request sequences against a recording stand-in for the USB
// transfer layer, the device search rules, and a start through the real libusb (no phone is
// attached to this machine, nor any USB bus).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "features/scrcpy/hid.hpp"
#include "features/scrcpy/otg.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/error_of.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy {
namespace {

using testing::FreshApp;

struct Transfer {
  int type, request, value, index;
  std::string data;
};

// Records every control transfer; answers the protocol query with `version`.
class RecordingHandle : public UsbHandle {
 public:
  RecordingHandle(std::shared_ptr<std::vector<Transfer>> log, std::string serial, int version = 2,
                  int fail_request = -1)
      : log_(std::move(log)), serial_(std::move(serial)), version_(version), fail_(fail_request) {}
  int control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, unsigned char* data, std::uint16_t length,
                       unsigned) override {
    if (request == 51) {
      data[0] = static_cast<unsigned char>(version_);
      data[1] = 0;
      return version_ < 0 ? 1 : 2;
    }
    log_->push_back({type, request, value, index,
                     std::string(reinterpret_cast<char*>(data), data ? length : 0)});
    return request == fail_ ? -4 : length;
  }
  std::string serial() override { return serial_; }

 private:
  std::shared_ptr<std::vector<Transfer>> log_;
  std::string serial_;
  int version_;
  int fail_;
};

class StandInBus : public UsbBus {
 public:
  int devices(std::vector<UsbCandidate>& out) override {
    out = list;
    return error;
  }
  std::vector<UsbCandidate> list;
  int error = 0;
};

UsbCandidate phone(std::shared_ptr<std::vector<Transfer>> log, std::string serial,
                   std::uint16_t product = 0x4EE7, int version = 2) {
  UsbCandidate c;
  c.vendor = product >= 0x2D00 && product <= 0x2D05 ? 0x18D1 : 0x18D1;
  c.product = product;
  c.serial_index = serial.empty() ? 0 : 3;
  c.open = [log, serial, version] { return std::make_unique<RecordingHandle>(log, serial, version); };
  return c;
}

using testing::error_of;

std::string requests(const std::vector<Transfer>& log) {
  std::string out;
  for (const auto& t : log)
    out += std::to_string(t.request) + ":" + std::to_string(t.value) + ":" + std::to_string(t.index) + " ";
  return out;
}

TEST(Otg, StartSendsTheAccessorySequence) {
  FreshApp app;
  auto log = std::make_shared<std::vector<Transfer>>();
  StandInBus bus;
  bus.list = {phone(log, "R58M")};
  OtgState::of(app.app()).bus = &bus;
  OtgState::of(app.app()).reenumeration_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(otg_start(app.app(), std::string(" R58M ")), "R58M");
  EXPECT_EQ(requests(*log), "52:0:0 52:0:1 52:0:2 52:0:3 52:0:4 52:0:5 53:0:0 "
                            "54:1:63 56:1:0 54:2:67 56:2:0 54:3:80 56:3:0 ");
  EXPECT_EQ((*log)[0].data, std::string("Ferrowind\0", 10));
  EXPECT_EQ((*log)[2].data, std::string("Ferrowind OTG\0", 14));
  EXPECT_EQ((*log)[8].data, std::string(hid_device(1).descriptor));
  for (const auto& t : *log) EXPECT_EQ(t.type, 0x40);

  log->clear();
  otg_send_hid(app.app(), 4, {1, 2});
  otg_send_hid(app.app(), 4, {});
  EXPECT_EQ(requests(*log), "54:4:80 56:4:0 57:4:0 57:4:0 ");
  EXPECT_EQ((*log)[2].data, std::string("\x01\x02", 2));
  EXPECT_EQ((*log)[3].data, "");
  EXPECT_EQ(error_of([&] { otg_send_hid(app.app(), 0, {1}); }), "未知 HID 设备 0");

  log->clear();
  otg_stop(app.app());
  EXPECT_EQ(requests(*log), "55:1:0 55:2:0 55:3:0 55:4:0 ");
  otg_stop(app.app());
  EXPECT_EQ(error_of([&] { otg_send_hid(app.app(), 1, {1}); }), "没有 OTG 会话。");
}

TEST(Otg, SearchRulesAndRefusals) {
  FreshApp app;
  auto log = std::make_shared<std::vector<Transfer>>();
  StandInBus bus;
  auto& state = OtgState::of(app.app());
  state.bus = &bus;
  state.reenumeration_wait = std::chrono::milliseconds(0);
  auto hub = phone(log, "0000:00:14.0", 0x0002);
  hub.vendor = 0x1D6B;
  hub.device_class = 9;
  struct Case {
    std::vector<UsbCandidate> devices;
    std::optional<std::string> serial;
    const char* error;
  } cases[] = {
      {{}, std::nullopt, "没有可用的 USB 安卓设备。多台设备时请指定序列号。"},
      {{phone(log, "A"), phone(log, "B")}, std::nullopt, "有多台 USB 设备，请指定序列号。"},
      {{phone(log, "A"), phone(log, "B")}, std::string(" \u3000"), "有多台 USB 设备，请指定序列号。"},
      {{phone(log, "A")}, std::string("a"), "没有序列号为 a 的 USB 设备，或系统驱动正占用它。"},
      {{phone(log, "A", 0x2D01)}, std::nullopt, "没有可用的 USB 安卓设备。多台设备时请指定序列号。"},
      {{phone(log, "")}, std::nullopt, "没有可用的 USB 安卓设备。多台设备时请指定序列号。"},
      {{hub}, std::nullopt, "没有可用的 USB 安卓设备。多台设备时请指定序列号。"},
      {{phone(log, "A", 0x4EE7, 0)}, std::nullopt,
       "这块 USB 设备不支持 AOA。OTG 需要 Android 开放配件协议，并且不能被系统驱动独占。"},
      {{phone(log, "A", 0x4EE7, -1)}, std::nullopt,
       "这块 USB 设备不支持 AOA。OTG 需要 Android 开放配件协议，并且不能被系统驱动独占。"},
  };
  for (const auto& c : cases) {
    bus.list = c.devices;
    EXPECT_EQ(error_of([&] { otg_start(app.app(), c.serial); }), c.error);
  }
  bus.list = {phone(log, "A"), phone(log, "B", 0x2D03)};
  EXPECT_EQ(otg_start(app.app(), std::string("B")), "B");
  // An open while a session exists answers the argument unchanged and sends nothing.
  log->clear();
  EXPECT_EQ(aoa_open(app.app(), std::string(" X ")), " X ");
  EXPECT_TRUE(log->empty());
  bus.error = -1;
  EXPECT_EQ(error_of([&] { otg_start(app.app(), std::nullopt); }), "枚举 USB 失败: Input/Output Error");
  bus.error = 0;
  bus.list = {phone(log, "A")};
  bus.list[0].descriptor_error = -3;
  EXPECT_EQ(error_of([&] { aoa_open(app.app(), std::nullopt); }),
            "读取 USB 描述失败: Access denied (insufficient permissions)");
}

TEST(Otg, BrokenLockAnswersItsText) {
  FreshApp app;
  {
    auto guard = OtgState::of(app.app()).session.lock();
    guard.poison();
  }
  EXPECT_EQ(error_of([&] { otg_stop(app.app()); }), "OTG 锁失败");
  EXPECT_EQ(error_of([&] { otg_send_hid(app.app(), 1, {}); }), "OTG 锁失败");
  EXPECT_EQ(error_of([&] { aoa_open(app.app(), std::nullopt); }), "OTG 锁失败");
}

TEST(Otg, RealLibusbWithoutAPhone) {
  // No phone is attached to this machine, and it has no USB bus at all (no /dev/bus/usb):
  // libusb starts, lists no device, and the start answers the no-device text. A machine whose
  // libusb cannot enumerate answers the enumeration failure instead.
  FreshApp app;
  const auto error = error_of([&] { otg_start(app.app(), std::nullopt); });
  if (!std::filesystem::exists("/dev/bus/usb")) {
    EXPECT_EQ(error, "没有可用的 USB 安卓设备。多台设备时请指定序列号。");
  } else {
    EXPECT_TRUE(error == "没有可用的 USB 安卓设备。多台设备时请指定序列号。" ||
                error.starts_with("枚举 USB 失败: ") || error == "有多台 USB 设备，请指定序列号。")
        << error;
  }
}

}  // namespace
}  // namespace halcyra::scrcpy
