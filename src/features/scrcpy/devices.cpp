#include "features/scrcpy/devices.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::scrcpy {

namespace {

// Splits at runs of Unicode white space.
std::vector<std::string> unicode_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(line, pos);
    if (util::is_unicode_whitespace(c)) {
      if (!current.empty()) fields.push_back(std::move(current)), current.clear();
    } else {
      current.append(line.substr(start, pos - start));
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = util::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<AdbDevice> parse_adb_device_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto fields = unicode_fields(line);
  if (fields.size() < 2) return std::nullopt;
  return AdbDevice{std::move(fields[0]), std::move(fields[1])};
}

std::vector<AdbDevice> parse_adb_devices(std::string_view text) {
  std::vector<AdbDevice> devices;
  auto lines = util::split(text, '\n');
  if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n')
    lines.pop_back();
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (auto device = parse_adb_device_line(lines[i])) devices.push_back(std::move(*device));
  return devices;
}

std::vector<AdbDevice> list_devices(const std::filesystem::path& adb,
                                    const adb::AdbServer& server) {
  std::vector<AdbDevice> devices;
  bool header = true;
  adb::run_adb_lines_on_server(adb, server, {"devices"}, [&](std::string_view line) {
    if (std::exchange(header, false)) return;
    auto device = parse_adb_device_line(line);
    if (!device) return;
    // More devices than any machine holds: a broken adb, stopped like one that floods.
    if (devices.size() == kMaxListedDevices)
      throw util::Error(platform::output_limit_text(adb.string(), adb::kAdbListingLimit));
    devices.push_back(std::move(*device));
  });
  return devices;
}

int serial_kind(std::string_view serial) {
  if (serial.rfind("emulator-", 0) == 0) return 2;
  if (serial.find(':') != std::string_view::npos) return 1;
  return 0;
}

void sort_serials_by_kind(std::vector<std::string>& serials) {
  std::stable_sort(serials.begin(), serials.end(), [](const std::string& a, const std::string& b) {
    return serial_kind(a) < serial_kind(b);
  });
}

std::vector<std::string> online_serials_by_kind(const std::vector<AdbDevice>& devices) {
  std::vector<std::string> serials;
  for (const auto& d : devices)
    if (d.state == "device") serials.push_back(d.serial);
  sort_serials_by_kind(serials);
  return serials;
}

std::string choose_rpa_device(const std::vector<AdbDevice>& devices,
                              const std::optional<std::string>& requested) {
  std::vector<std::string> online;
  for (const auto& d : devices)
    if (d.state == "device") online.push_back(d.serial);
  if (auto wanted = non_blank(requested)) {
    if (std::find(online.begin(), online.end(), *wanted) != online.end()) return *wanted;
    throw util::Error("设备 " + *wanted + " 不在线。");
  }
  if (online.size() == 1) return online.front();
  if (online.size() > 1) throw util::Error("有多台设备，请指定序列号。");
  throw util::Error("没有在线的安卓设备。请打开 USB 调试并连接设备。");
}

std::string adb_devices_for_rpa(const std::filesystem::path& adb,
                                const std::optional<std::string>& requested) {
  return choose_rpa_device(list_devices(adb, adb::AdbServer{}), requested);
}

std::string choose_device(const AdbContext& context, const std::optional<std::string>& requested,
                          const std::optional<std::string>& select) {
  auto devices = parse_adb_devices(context.run({"devices"}));
  auto wanted = non_blank(requested);
  if (!wanted) {
    const char* env = std::getenv("ANDROID_SERIAL");
    if (env) wanted = non_blank(std::string(env));
  }
  if (wanted) {
    for (const auto& d : devices) {
      if (d.serial != *wanted) continue;
      if (d.state == "device") return *wanted;
      throw util::Error("设备 " + *wanted + " 状态是 " + d.state + "，不能开始。");
    }
    throw util::Error("设备 " + *wanted + " 不在列表里。");
  }
  auto mode = non_blank(select);
  std::vector<std::string> candidates;
  for (const auto& d : devices) {
    if (d.state != "device") continue;
    bool network = d.serial.find(':') != std::string::npos;
    if (mode == std::optional<std::string>("tcpip") && !network) continue;
    if (mode == std::optional<std::string>("usb") && network) continue;
    candidates.push_back(d.serial);
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1)
    throw util::Error(mode ? "有多台 " + *mode + " 设备，请指定序列号。" : "有多台设备，请指定序列号。");
  throw util::Error(mode ? "没有唯一的 " + *mode + " 设备。"
                         : "没有在线的安卓设备。请打开 USB 调试并连接设备。");
}

std::uint32_t read_api_level(const AdbContext& context, const std::string& serial) {
  auto output = context.run({"-s", serial, "shell", "getprop", "ro.build.version.sdk"});
  auto trimmed = util::trim_unicode(output);
  if (auto n = util::parse_decimal_uint64(trimmed, 4294967295ULL))
    return static_cast<std::uint32_t>(*n);
  throw util::Error("无法读取系统版本: " + std::string(trimmed));
}

}  // namespace halcyra::scrcpy
