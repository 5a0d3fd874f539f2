// The devices adb sees, the device a session or query runs on, and its API level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/adb/adb.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy {

struct AdbDevice {
  std::string serial;
  std::string state;
};

// The adb executable and the server it talks to: every adb call of one operation runs in it.
struct AdbContext {
  std::filesystem::path adb;
  adb::AdbServer server;
  std::string run(const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = adb::kAdbShortLimit) const {
    return adb::run_adb_on_server(adb, server, args, limit);
  }
};

// adb's "devices" listing: the header line dropped, then serial and state of each line with
// at least two fields.
std::vector<AdbDevice> parse_adb_devices(std::string_view text);
// One line of that listing (a trailing "\r" dropped): none when it has fewer than two fields.
std::optional<AdbDevice> parse_adb_device_line(std::string_view line);

// The most devices a listing answers; more is a broken adb.
inline constexpr std::size_t kMaxListedDevices = 512;

// adb's "devices" listing read as it arrives, keeping only the devices: adb is stopped with
// the text of a flooding adb ("adb 的输出超过 1 MB 上限，已停止") past kAdbListingLimit bytes
// or kMaxListedDevices devices, and at the short time limit.
std::vector<AdbDevice> list_devices(const std::filesystem::path& adb, const adb::AdbServer& server);

// How serials are ordered when several devices are addressed one after the other: 0 USB,
// 1 network (holds ":"), 2 emulator (begins "emulator-", whatever else it holds).
int serial_kind(std::string_view serial);
// USB serials first, then network, then emulators; the order within a kind is kept.
void sort_serials_by_kind(std::vector<std::string>& serials);
// The device a workflow's mobile steps address, from adb's default server: the requested serial
// (trimmed; blank means none) when it is online, else the one online device. Throws util::Error
// "设备 S 不在线。", "有多台设备，请指定序列号。" or "没有在线的安卓设备。请打开 USB 调试并连接设备。".
std::string adb_devices_for_rpa(const std::filesystem::path& adb,
                                const std::optional<std::string>& requested);
// The same from a device list already read.
std::string choose_rpa_device(const std::vector<AdbDevice>& devices,
                              const std::optional<std::string>& requested);

// The serials in state "device", in that order.
std::vector<std::string> online_serials_by_kind(const std::vector<AdbDevice>& devices);

// The serial of the device to use (throws util::Error with the user's text).
std::string choose_device(const AdbContext& context, const std::optional<std::string>& requested,
                          const std::optional<std::string>& select);

std::uint32_t read_api_level(const AdbContext& context, const std::string& serial);

}  // namespace halcyra::scrcpy

HALCYRA_RECORD(halcyra::scrcpy::AdbDevice, "AdbDevice", field("serial", &T::serial),
               field("state", &T::state));
