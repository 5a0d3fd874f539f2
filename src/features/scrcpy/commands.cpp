#include "features/scrcpy/commands.hpp"

#include <filesystem>

#include "app/blocking.hpp"
#include "app/paths.hpp"
#include "app/user_folders.hpp"
#include "ipc/command_table.hpp"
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

Json scrcpy_server_start(Call& call) {
  auto serial = call.args.get<std::optional<std::string>>("serial");
  auto options =
      call.args.get<std::optional<ScrcpyStartOptions>>("options").value_or(ScrcpyStartOptions{});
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

Json scrcpy_server_stop(Call& call) {
  auto scid = call.args.get<std::string>("scid");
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

Json scrcpy_list_devices(Call& call) {
  auto host = call.args.get<std::optional<std::string>>("adbHost");
  auto port = call.args.get<std::optional<std::uint16_t>>("adbPort");
  auto& app = call.app;
  auto answer = [](bool ok, const std::vector<AdbDevice>& devices,
                   std::optional<std::string> error) {
    Json reply{{"success", ok}, {"devices", json::encode(devices)}};
    if (error) reply["error"] = *error;
    return reply;
  };
  return app::run_blocking_or(
      app,
      [&app, host, port, answer]() {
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

Json scrcpy_push_files(Call& call) {
  auto scid = call.args.get<std::string>("scid");
  auto paths = call.args.get<std::vector<std::string>>("paths");
  auto target = call.args.get<std::optional<std::string>>("target");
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

Json scrcpy_query(Call& call) {
  auto [serial, kind, adb_host, adb_port, camera_id] =
      call.args.read<std::optional<std::string>, std::string, std::optional<std::string>,
                     std::optional<std::uint16_t>, std::optional<std::string>>(
          "serial", "kind", "adbHost", "adbPort", "cameraId");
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

Json scrcpy_tcpip(Call& call) {
  auto [serial, port, address, adb_host, adb_port] =
      call.args.read<std::optional<std::string>, std::optional<std::uint16_t>,
                     std::optional<std::string>, std::optional<std::string>,
                     std::optional<std::uint16_t>>("serial", "port", "address", "adbHost",
                                                   "adbPort");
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

Json scrcpy_record_start(Call& call) {
  auto scid = call.args.get<std::string>("scid");
  auto path = call.args.get<std::optional<std::string>>("path");
  auto seconds = call.args.get<std::optional<std::uint64_t>>("seconds");
  auto stop_session = call.args.get<std::optional<bool>>("stopSession").value_or(false);
  auto format = call.args.get<std::optional<std::string>>("format");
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

Json scrcpy_record_stop(Call& call) {
  auto scid = call.args.get<std::string>("scid");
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
Json scrcpy_control(Call& call) {
  auto request = call.args.get<ScrcpyControlRequest>("request");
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

Json scrcpy_otg_start(Call& call) {
  auto serial = call.args.get<std::optional<std::string>>("serial");
  auto& app = call.app;
  return otg_call(
      app, [&app, serial]() -> std::optional<std::string> { return otg_start(app, serial); },
      "OTG 任务失败: ");
}

Json scrcpy_aoa_open(Call& call) {
  auto serial = call.args.get<std::optional<std::string>>("serial");
  auto& app = call.app;
  return otg_call(
      app, [&app, serial]() -> std::optional<std::string> { return aoa_open(app, serial); },
      "AOA 任务失败: ");
}

Json scrcpy_otg_input(Call& call) {
  auto request = call.args.get<OtgInputRequest>("request");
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
Json scrcpy_latest_frame(Call& call) {
  auto scid = call.args.get<std::string>("scid");
  auto frame = scrcpy_stream::latest_frame(call.app, scid);
  return frame ? json::encode(*frame) : Json(nullptr);
}

}  // namespace

void register_scrcpy_commands(ipc::CommandTable& table) {
  table.bind("scrcpy_server_start", scrcpy_server_start);
  table.bind("scrcpy_server_stop", scrcpy_server_stop);
  table.bind("scrcpy_list_devices", scrcpy_list_devices);
  table.bind("scrcpy_push_files", scrcpy_push_files);
  table.bind("scrcpy_query", scrcpy_query);
  table.bind("scrcpy_tcpip", scrcpy_tcpip);
  table.bind("scrcpy_record_start", scrcpy_record_start);
  table.bind("scrcpy_record_stop", scrcpy_record_stop);
  table.bind("scrcpy_latest_frame", scrcpy_latest_frame);
  table.bind("scrcpy_control", scrcpy_control);
  table.bind("scrcpy_otg_start", scrcpy_otg_start);
  table.bind("scrcpy_aoa_open", scrcpy_aoa_open);
  table.bind("scrcpy_otg_input", scrcpy_otg_input);
  table.bind("scrcpy_otg_stop", scrcpy_otg_stop);
}

}  // namespace halcyra::scrcpy
