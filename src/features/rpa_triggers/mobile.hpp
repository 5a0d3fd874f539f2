// The adb work of the workflows' mobile nodes: one adb command against the chosen device,
// taps, swipes and long presses, and the device screen saved as PNG. The run's stop signal is
// looked at before adb starts; a running adb is not interrupted (each run is bounded).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "features/adb/adb.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa_triggers {

// The online devices ("device" state): the serial asked for (trimmed; "设备 X 不在线。"), or
// the only one ("有多台设备，请指定序列号。", "没有在线的安卓设备。请打开 USB 调试并连接设备。").
std::string adb_device_for_rpa(const std::filesystem::path& adb, const std::string& serial);

struct MobileAdbJob {
  std::string serial;
  std::vector<std::string> args;  // after "-s SERIAL"
  std::stop_token stop;
};

// adb's standard output; "流程已停止" when the run stopped first; the Android link's texts.
std::string rpa_mobile_adb_task(app::App& app, const MobileAdbJob& job);
void rpa_mobile_tap(app::App& app, const std::string& serial, std::int32_t x, std::int32_t y,
                    std::stop_token stop);
// The duration limited to 50 … 10000 ms.
void rpa_mobile_swipe(app::App& app, const std::string& serial, std::int32_t x1, std::int32_t y1,
                      std::int32_t x2, std::int32_t y2, std::uint64_t duration_ms,
                      std::stop_token stop);
// From the point to itself for 800 ms.
void rpa_mobile_long_press(app::App& app, const std::string& serial, std::int32_t x,
                           std::int32_t y, std::stop_token stop);
// "exec-out screencap -p", read whole up to the adb runner's picture budget, into the file (its
// folder made) when it is a PNG (what the device printed before the picture dropped, as the
// console's screenshot does); answers the path as given. Output that holds no PNG, and a failed
// run, are refused with their text and save nothing; an adb still running at `time_limit` is
// ended and told by the limit and what it said ("手机截图失败：adb 超过 N 秒未完成，已终止：…").
std::string rpa_mobile_screenshot_to_file(
    app::App& app, const std::string& serial, const std::string& path, std::stop_token stop,
    std::chrono::milliseconds time_limit = std::chrono::milliseconds(adb::kAdbShortLimit));

}  // namespace halcyra::rpa_triggers
