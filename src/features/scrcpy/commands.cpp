#include "features/scrcpy/commands.hpp"

#include <filesystem>

#include "app/blocking.hpp"
#include "app/paths.hpp"
#include "app/user_folders.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "features/scrcpy/control.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy/otg.hpp"
#include "features/scrcpy/files.hpp"
#include "features/scrcpy/query.hpp"
#include "features/scrcpy/record.hpp"
#include "features/scrcpy/tcpip.hpp"
#include "features/scrcpy/reply.hpp"
#include "features/scrcpy/session.hpp"
#include "features/scrcpy_stream/jpeg.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

namespace {

using ipc::Call;
using json::Json;

ScrcpyStartReply failed(std::string text) {
  ScrcpyStartReply reply;
  reply.error = std::move(text);
  return reply;
}

Json scrcpy_server_start(Call& call, const std::optional<std::string>& serial,
                         std::optional<ScrcpyStartOptions> given) {
  auto options = std::move(given).value_or(ScrcpyStartOptions{});
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, serial, options]() -> ScrcpyStartReply {
        try {
          return start_mirroring_session(app, serial, options);
        } catch (const util::Error& e) {
          return failed(e.what());
        }
      },
      [](const std::string& text) { return failed("启动任务失败: " + text); }));
}

Json scrcpy_server_stop(Call& call, const std::string& scid) {
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, scid]() -> ScrcpyStartReply {
        try {
          stop_session(app, scid);
          ScrcpyStartReply reply;
          reply.success = true;
          reply.scid = scid;
          return reply;
        } catch (const util::Error& e) {
          return failed(e.what());
        }
      },
      [](const std::string& text) { return failed("停止任务失败: " + text); }));
}

Json scrcpy_list_devices(Call& call, const std::optional<std::string>& host,
                         std::optional<std::uint16_t> port) {
  auto& app = call.app;
  auto answer = [](bool ok, const std::vector<AdbDevice>& devices,
                   std::optional<std::string> error) {
    Json reply{{"success", ok}, {"devices", json::encode(devices)}};
    if (error) reply["error"] = *error;
    return reply;
  };
  return app::run_blocking_or(
      app,
      [&app, host, port, answer, gone = ipc::caller_gone(call)]() {
        // adb ends once the caller has gone, never only at its limit.
        adb::AdbCallerScope scope(gone);
        try {
          return answer(
              true, list_devices(adb::resolve_adb_path(app), adb::resolve_adb_server(host, port)),
              std::nullopt);
        } catch (const util::Error& e) {
          return answer(false, {}, std::string(e.what()));
        }
      },
      [answer](const std::string& text) { return answer(false, {}, "列举设备失败: " + text); });
}

Json scrcpy_push_files(Call& call, const std::string& scid, const std::vector<std::string>& paths,
                       const std::optional<std::string>& target) {
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, scid, paths, target]() {
        ScrcpyCommandReply reply;
        try {
          reply.message = push_files_to_session(app, scid, paths, target);
          reply.success = true;
        } catch (const util::Error& e) {
          reply.error = e.what();
        }
        return reply;
      },
      [](const std::string& text) {
        return ScrcpyCommandReply{false, std::nullopt, "传文件失败: " + text};
      }));
}

Json scrcpy_query(Call& call, const std::optional<std::string>& serial, const std::string& kind,
                  const std::optional<std::string>& adb_host,
                  std::optional<std::uint16_t> adb_port,
                  const std::optional<std::string>& camera_id) {
  ServerQuery query{serial, kind, adb_host, adb_port, camera_id};
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, query]() {
        ScrcpyCommandReply reply;
        try {
          reply.message = run_server_query(app, query);
          reply.success = true;
        } catch (const util::Error& e) {
          reply.error = e.what();
        }
        return reply;
      },
      [](const std::string& text) {
        return ScrcpyCommandReply{false, std::nullopt, "查询失败: " + text};
      }));
}

Json scrcpy_tcpip(Call& call, const std::optional<std::string>& serial,
                  std::optional<std::uint16_t> port, const std::optional<std::string>& address,
                  const std::optional<std::string>& adb_host,
                  std::optional<std::uint16_t> adb_port) {
  TcpipRequest request{serial, port.value_or(5555), address, adb_host, adb_port};
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, request]() {
        ScrcpyCommandReply reply;
        try {
          reply.message = switch_to_wireless(app, request);
          reply.success = true;
        } catch (const util::Error& e) {
          reply.error = e.what();
        }
        return reply;
      },
      [](const std::string& text) {
        return ScrcpyCommandReply{false, std::nullopt, "无线连接失败: " + text};
      }));
}

Json scrcpy_record_start(Call& call, const std::string& scid,
                         const std::optional<std::string>& path,
                         std::optional<std::uint64_t> seconds,
                         std::optional<bool> stop_session_given,
                         const std::optional<std::string>& format) {
  bool stop_session = stop_session_given.value_or(false);
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, scid, path, seconds, stop_session, format]() {
        ScrcpyCommandReply reply;
        try {
          std::filesystem::path downloads;
          if (!path || util::trim_unicode(*path).empty()) {
            try {
              downloads = app::user_download_dir();
            } catch (const util::Error& e) {
              throw util::Error(std::string("找不到下载目录: ") + e.what());
            }
          }
          auto target = record_target_path(path, format, downloads);
          reply.message = start_recording(app, scid, target, seconds, stop_session, format);
          reply.success = true;
        } catch (const util::Error& e) {
          reply.error = e.what();
        }
        return reply;
      },
      [](const std::string& text) {
        return ScrcpyCommandReply{false, std::nullopt, "开始录制失败: " + text};
      }));
}

Json scrcpy_record_stop(Call& call, const std::string& scid) {
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, scid]() {
        ScrcpyCommandReply reply;
        try {
          reply.message = stop_recording(app, scid);
          reply.success = true;
        } catch (const util::Error& e) {
          reply.error = e.what();
        }
        return reply;
      },
      [](const std::string& text) {
        return ScrcpyCommandReply{false, std::nullopt, "停止录制失败: " + text};
      }));
}

// One input or device action; always resolves with a ScrcpyControlReply.
Json scrcpy_control(Call& call, const ScrcpyControlRequest& request) {
  auto& app = call.app;
  return json::encode(app::run_blocking_or(
      app,
      [&app, request]() {
        ScrcpyControlReply reply;
        try {
          reply.message = control_sender(app, request);
          reply.success = true;
        } catch (const util::Error& e) {
          reply.error = e.what();
        }
        return reply;
      },
      [](const std::string& text) {
        return ScrcpyControlReply{false, std::nullopt, "控制任务失败: " + text};
      }));
}

template <class Work>
Json otg_call(app::App& app, Work work, std::string failed_text) {
  return json::encode(app::run_blocking_or(
      app,
      [work]() {
        OtgReply reply;
        try {
          reply.serial = work();
          reply.success = true;
        } catch (const util::Error& e) {
          reply.serial.reset();
          reply.error = e.what();
        }
        return reply;
      },
      [failed_text](const std::string& text) {
        return OtgReply{false, std::nullopt, failed_text + text};
      }));
}

Json scrcpy_otg_start(Call& call, const std::optional<std::string>& serial) {
  auto& app = call.app;
  return otg_call(
      app, [&app, serial]() -> std::optional<std::string> { return otg_start(app, serial); },
      "OTG 任务失败: ");
}

Json scrcpy_aoa_open(Call& call, const std::optional<std::string>& serial) {
  auto& app = call.app;
  return otg_call(
      app, [&app, serial]() -> std::optional<std::string> { return aoa_open(app, serial); },
      "AOA 任务失败: ");
}

Json scrcpy_otg_input(Call& call, const OtgInputRequest& request) {
  auto& app = call.app;
  return otg_call(app,
                  [&app, request]() -> std::optional<std::string> {
                    otg_send_hid(app, request.hidId, request.report);
                    return std::nullopt;
                  },
                  "OTG 输入失败: ");
}

Json scrcpy_otg_stop(Call& call) {
  auto& app = call.app;
  return otg_call(app,
                  [&app]() -> std::optional<std::string> {
                    otg_stop(app);
                    return std::nullopt;
                  },
                  "停止 OTG 失败: ");
}

// The latest JPEG frame when it is the session's, else null; answered at once.
Json scrcpy_latest_frame(Call& call, const std::string& scid) {
  auto frame = scrcpy_stream::latest_frame(call.app, scid);
  return frame ? json::encode(*frame) : Json(nullptr);
}

}  // namespace

void register_scrcpy_commands(ipc::CommandTable& table) {
  using ipc::reads;
  using Text = std::optional<std::string>;
  using Port = std::optional<std::uint16_t>;
  table.bind("scrcpy_server_start",
             reads<Text, std::optional<ScrcpyStartOptions>>("serial", "options"),
             scrcpy_server_start);
  table.bind("scrcpy_server_stop", reads<std::string>("scid"), scrcpy_server_stop);
  table.bind("scrcpy_list_devices", reads<Text, Port>("adbHost", "adbPort"), scrcpy_list_devices);
  table.bind("scrcpy_push_files",
             reads<std::string, std::vector<ipc::Path>, std::optional<ipc::Path>>("scid", "paths",
                                                                                  "target"),
             scrcpy_push_files);
  table.bind("scrcpy_query",
             reads<Text, std::string, Text, Port, Text>("serial", "kind", "adbHost", "adbPort",
                                                        "cameraId"),
             scrcpy_query);
  table.bind("scrcpy_tcpip",
             reads<Text, Port, Text, Text, Port>("serial", "port", "address", "adbHost",
                                                 "adbPort"),
             scrcpy_tcpip);
  table.bind("scrcpy_record_start",
             reads<std::string, std::optional<ipc::Path>, std::optional<std::uint64_t>,
                   std::optional<bool>, Text>("scid", "path", "seconds", "stopSession", "format"),
             scrcpy_record_start);
  table.bind("scrcpy_record_stop", reads<std::string>("scid"), scrcpy_record_stop);
  table.bind("scrcpy_latest_frame", reads<std::string>("scid"), scrcpy_latest_frame);
  table.bind("scrcpy_control", reads<ScrcpyControlRequest>("request"), scrcpy_control);
  table.bind("scrcpy_otg_start", reads<Text>("serial"), scrcpy_otg_start);
  table.bind("scrcpy_aoa_open", reads<Text>("serial"), scrcpy_aoa_open);
  table.bind("scrcpy_otg_input", reads<OtgInputRequest>("request"), scrcpy_otg_input);
  table.bind("scrcpy_otg_stop", reads<>(), scrcpy_otg_stop);
}

}  // namespace halcyra::scrcpy
