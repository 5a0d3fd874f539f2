#include "features/scrcpy_link/actions.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "features/adb/adb.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy/session.hpp"
#include "features/scrcpy_link/console.hpp"
#include "features/scrcpy_link/shell.hpp"
#include "features/scrcpy_link/store.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_link {

namespace {

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

adb::AdbRun shell(app::App& app, const AdbTarget& target, const std::string& serial,
                  const std::string& command) {
  return adb::adb_shell(app, target.host, target.port, serial, command);
}
adb::AdbRun run(app::App& app, const AdbTarget& target, const std::vector<std::string>& args) {
  return adb::adb_runner(app, target.host, target.port, args);
}

template <class Body>
LinkReply replying(Body&& body) {
  try {
    return body();
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

// The first token after a "src" token of the route output, without ";" and "," around it.
std::optional<std::string> route_source(const std::string& text) {
  auto tokens = util::split_ascii_whitespace(text);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i - 1] != "src") continue;
    std::string_view t = tokens[i];
    while (!t.empty() && (t.front() == ';' || t.front() == ',')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ';' || t.back() == ',')) t.remove_suffix(1);
    return std::string(t);
  }
  return std::nullopt;
}

bool coordinate_ok(const std::optional<std::int32_t>& v) { return v && *v >= 0 && *v <= 20000; }

// A one-second attempt on the local adb server's port; nothing is sent.
bool port_5037_answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5037);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return ok;
}

json::Json step(const char* key, const char* title, bool ok, std::string output) {
  return json::Json{{"key", key}, {"title", title}, {"ok", ok}, {"output", std::move(output)}};
}

}  // namespace

LinkReply query_display_metrics(app::App& app, const AdbTarget& target, const std::string& serial) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    // A query that failed (a device adb does not know answers at once with "error: device 'X'
    // not found") is the reply: its words are no size or density.
    const auto size_run = shell(app, target, device, "wm size");
    if (!run_ended_well(size_run)) return failed_run_reply(size_run);
    const auto density_run = shell(app, target, device, "wm density");
    if (!run_ended_well(density_run)) return failed_run_reply(density_run);
    const auto size_text = adb::adb_output_text(size_run);
    const auto density_text = adb::adb_output_text(density_run);
    const bool overridden = size_text.find("Override") != std::string::npos ||
                            density_text.find("Override") != std::string::npos;
    const auto size = trimmed(size_text);
    const auto density = trimmed(density_text);
    return link_data_reply(json::Json{{"overridden", overridden},
                                      {"size", size},
                                      {"density", density},
                                      {"detail", size + "\n" + density}});
  });
}

LinkReply reset_display_metrics(app::App& app, const AdbTarget& target, const std::string& serial) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    for (const char* command : {"wm size reset", "wm density reset"}) {
      auto r = shell(app, target, device, command);
      if (r.exit_code != 0) return link_error_reply(adb::adb_output_text(r));
    }
    return link_ok_reply("分辨率已恢复。");
  });
}

LinkReply switch_network_mode(app::App& app, const AdbTarget& target, const std::string& serial,
                              const std::string& action) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    if (action == "usb") {
      auto r = run(app, target, {"-s", device, "usb"});
      if (r.exit_code != 0) return link_error_reply(adb::adb_output_text(r));
      if (device.find(':') == std::string::npos) return link_ok_reply("已切回 USB。");
      return reply_from_output(run(app, target, {"disconnect", device}), "网络端口已关闭。");
    }
    if (action == "tcpip") {
      auto r = run(app, target, {"-s", device, "tcpip", "5555"});
      if (r.exit_code != 0) return link_error_reply(adb::adb_output_text(r));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto route =
          route_source(adb::adb_output_text(shell(app, target, device, "ip -4 route get 1.1.1.1")));
      if (!route) return link_error_reply("读不到设备的网络地址。");
      return adb_connect_parse(app, target, *route + ":5555");
    }
    return link_error_reply("未知的网络动作。");
  });
}

LinkReply join_wifi_network(app::App& app, const AdbTarget& target, const std::string& serial,
                            const std::string& ssid, const std::string& password) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    const auto name = trimmed(ssid);
    if (name.empty()) return link_error_reply("Wi-Fi 名称不能为空。");
    auto enabled = shell(app, target, device, "svc wifi enable");
    if (enabled.exit_code != 0) return link_error_reply(adb::adb_output_text(enabled));
    const auto secret = trimmed(password);
    const std::string security = secret.empty() ? "open" : "wpa2 " + adb::device_quote(secret);
    const std::string command =
        "cmd wifi connect-network " + adb::device_quote(name) + " " + security;
    return reply_from_output(shell(app, target, device, command), "已发送连接 Wi-Fi。");
  });
}

std::string follow_shell_command(const FollowRequest& r) {
  auto number = [](std::int32_t v) { return std::to_string(v); };
  if (r.kind == "tap") {
    if (!coordinate_ok(r.x) || !coordinate_ok(r.y)) throw util::Error("坐标不合法。");
    return "input tap " + number(*r.x) + " " + number(*r.y);
  }
  if (r.kind == "swipe") {
    if (!coordinate_ok(r.x) || !coordinate_ok(r.y) || !coordinate_ok(r.x2) || !coordinate_ok(r.y2))
      throw util::Error("坐标不合法。");
    return "input swipe " + number(*r.x) + " " + number(*r.y) + " " + number(*r.x2) + " " +
           number(*r.y2) + " 300";
  }
  if (r.kind == "key") {
    if (!r.keycode) throw util::Error("缺少按键。");
    if (*r.keycode < 0 || *r.keycode > 300) throw util::Error("按键不合法。");
    return "input keyevent " + number(*r.keycode);
  }
  if (r.kind == "text") {
    if (!r.text || r.text->empty()) throw util::Error("没有要同步的文字。");
    std::string spaced;
    for (char c : *r.text) {
      if (c == ' ')
        spaced += "%s";
      else
        spaced += c;
    }
    return "input text " + adb::device_quote(spaced);
  }
  if (r.kind == "rotate")
    return "settings put system accelerometer_rotation 0; cur=$(settings get system "
           "user_rotation); "
           "case \"$cur\" in ''|null) cur=0;; esac; next=$(( (cur + 1) % 4 )); "
           "settings put system user_rotation $next";
  throw util::Error("未知的跟随动作。");
}

LinkReply follow_to_other_devices(app::App& app, const FollowRequest& request,
                                  std::chrono::milliseconds send_limit) {
  return replying([&] {
    const auto source = require_device_serial(request.serial);
    const bool on = with_link_store_reading(app, [](const Store& store) { return store.follow; });
    if (!on) return link_ok_reply("跟随未打开。");
    const auto adb_path = adb::resolve_adb_path(app);
    auto targets = scrcpy::online_serials_by_kind(scrcpy::list_devices(adb_path, adb::AdbServer{}));
    std::erase(targets, source);
    if (targets.empty()) return link_ok_reply("没有其他在线设备。");
    const auto command = follow_shell_command(request);
    const auto server = adb::resolve_adb_server(request.adbHost, request.adbPort);
    std::vector<std::string> failures;
    for (const auto& serial : targets) {
      try {
        auto r =
            adb::adb_runner_with(adb_path, server, {"-s", serial, "shell", command}, send_limit);
        if (r.timed_out || r.exit_code != 0)
          failures.push_back(serial + ": " + trimmed(adb::adb_output_text(r)));
      } catch (const util::Error& e) {
        failures.push_back(serial + ": " + e.what());
      }
    }
    if (!failures.empty()) {
      std::string joined;
      for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
      return link_error_reply(joined);
    }
    return link_ok_reply("已同步到 " + std::to_string(targets.size()) + " 台设备。");
  });
}

LinkReply diagnose_adb(app::App& app, const AdbTarget& target) {
  json::Json steps = json::Json::array();
  steps.push_back(step("platform", "系统", true, "linux"));
  std::optional<std::filesystem::path> adb_path;
  try {
    adb_path = adb::resolve_adb_path(app);
    steps.push_back(step("adbFile", "adb 文件", true, util::path_text(*adb_path)));
  } catch (const util::Error& e) {
    steps.push_back(step("adbFile", "adb 文件", false, e.what()));
  }
  const auto server = adb::resolve_adb_server(target.host, target.port);
  if (!adb_path) {
    steps.push_back(step("adbVersion", "adb 版本", false, "没有 adb，无法读取版本。"));
  } else {
    try {
      auto r = adb::adb_runner_with(*adb_path, server, {"version"}, adb::kAdbRunnerLimit);
      steps.push_back(step("adbVersion", "adb 版本", r.exit_code == 0 && !r.timed_out,
                           trimmed(adb::adb_output_text(r))));
    } catch (const util::Error& e) {
      steps.push_back(step("adbVersion", "adb 版本", false, e.what()));
    }
  }
  try {
    steps.push_back(step("serverJar", "scrcpy-server.jar", true,
                         util::path_text(scrcpy::find_scrcpy_server_jar())));
  } catch (const util::Error& e) {
    steps.push_back(step("serverJar", "scrcpy-server.jar", false, e.what()));
  }
  const bool port_ok = port_5037_answers();
  steps.push_back(step("port5037", "5037 端口", port_ok,
                       port_ok ? "127.0.0.1:5037 可以连接。" : "127.0.0.1:5037 连不上。"));
  try {
    const auto path = adb::resolve_adb_path(app);
    const auto text = adb::run_adb_on_server(path, server, {"devices"}, adb::kAdbShortLimit,
                                                adb::kAdbListingLimit);
    bool any = false;
    auto lines = util::split(text, '\n');
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto line = lines[i];
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto fields = util::split_ascii_whitespace(line);
      if (fields.size() >= 2 && fields[1] == "device") any = true;
    }
    steps.push_back(step("devices", "设备", any, trimmed(text)));
  } catch (const util::Error& e) {
    steps.push_back(step("devices", "设备", false, e.what()));
  }
  return link_data_reply(std::move(steps));
}

}  // namespace halcyra::scrcpy_link
