#include "features/rpa_triggers/mobile.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/adb/adb.hpp"
#include "features/scrcpy/devices.hpp"
#include "platform/process/start_failure.hpp"
#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa_triggers {

namespace {

void check_stop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw util::Error("流程已停止");
}

}  // namespace

std::string adb_device_for_rpa(const std::filesystem::path& adb, const std::string& serial) {
  std::vector<scrcpy::AdbDevice> online;
  for (auto& d : scrcpy::list_devices(adb, adb::resolve_adb_server(std::nullopt, std::nullopt)))
    if (d.state == "device") online.push_back(d);
  const std::string wanted(util::trim_unicode(serial));
  if (!wanted.empty()) {
    for (const auto& d : online)
      if (d.serial == wanted) return wanted;
    throw util::Error("设备 " + wanted + " 不在线。");
  }
  if (online.size() == 1) return online.front().serial;
  if (online.size() > 1) throw util::Error("有多台设备，请指定序列号。");
  throw util::Error("没有在线的安卓设备。请打开 USB 调试并连接设备。");
}

std::string rpa_mobile_adb_task(app::App& app, const MobileAdbJob& job) {
  check_stop(job.stop);
  const std::filesystem::path adb = adb::resolve_adb_path(app);
  std::vector<std::string> args = {"-s", adb_device_for_rpa(adb, job.serial)};
  args.insert(args.end(), job.args.begin(), job.args.end());
  check_stop(job.stop);
  // The node's stop (its limit, the run's stop) ends adb itself, not only the node's wait.
  platform::StopFd stopped(job.stop);
  return adb::run_adb_on_server(adb, adb::resolve_adb_server(std::nullopt, std::nullopt), args,
                                adb::kAdbShortLimit, 0, stopped.get());
}

void rpa_mobile_tap(app::App& app, const std::string& serial, std::int32_t x, std::int32_t y,
                    std::stop_token stop) {
  rpa_mobile_adb_task(
      app, {serial, {"shell", "input", "tap", std::to_string(x), std::to_string(y)}, stop});
}

void rpa_mobile_swipe(app::App& app, const std::string& serial, std::int32_t x1, std::int32_t y1,
                      std::int32_t x2, std::int32_t y2, std::uint64_t duration_ms,
                      std::stop_token stop) {
  const std::uint64_t duration = std::clamp<std::uint64_t>(duration_ms, 50, 10000);
  rpa_mobile_adb_task(app, {serial,
                            {"shell", "input", "swipe", std::to_string(x1), std::to_string(y1),
                             std::to_string(x2), std::to_string(y2), std::to_string(duration)},
                            stop});
}

void rpa_mobile_long_press(app::App& app, const std::string& serial, std::int32_t x,
                           std::int32_t y, std::stop_token stop) {
  rpa_mobile_swipe(app, serial, x, y, x, y, 800, stop);
}

std::string rpa_mobile_screenshot_to_file(app::App& app, const std::string& serial,
                                          const std::string& path, std::stop_token stop,
                                          std::chrono::milliseconds time_limit) {
  check_stop(stop);
  const std::filesystem::path adb = adb::resolve_adb_path(app);
  const std::string chosen = adb_device_for_rpa(adb, serial);
  adb::AdbRun result;
  try {
    platform::StopFd stopped(stop);
    result = adb::adb_binary_runner_with(adb, adb::resolve_adb_server(std::nullopt, std::nullopt),
                                         {"-s", chosen, "exec-out", "screencap", "-p"},
                                         time_limit, adb::kAdbPictureBudget, stopped.get());
  } catch (const adb::AdbStartError& e) {
    throw util::Error("手机截图失败：" + util::os_error_text(e.code));
  } catch (const util::Error& e) {
    throw util::Error(std::string("手机截图失败：") + e.what());
  }
  // Its output is the picture; what it said before it hung is on its error stream.
  if (result.timed_out)
    throw util::Error("手机截图失败：adb " +
                      platform::time_limit_failure_text(
                          time_limit, adb::failure_output_text(result.stderr_bytes), ""));
  if (result.exit_code != 0) throw util::Error("手机截图失败：" + adb::exit_failure_text(result));
  // The console's check: a line of text where the picture should be is no screenshot.
  std::string not_whole;
  std::optional<std::string> png = adb::screencap_png(result.stdout_bytes, not_whole);
  if (!png) throw util::Error("手机截图失败：" + not_whole);
  const std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) throw util::Error("无法创建截图目录：" + util::os_error_text(error));
  }
  try {
    util::replace_file_atomically(target, *png);
  } catch (const std::exception& e) {
    throw util::Error(std::string("无法保存手机截图：") + app::failure_text(e));
  }
  return path;
}

}  // namespace halcyra::rpa_triggers
