#include "features/scrcpy/query.hpp"

#include "platform/process/child_process.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy/server_args.hpp"
#include "features/scrcpy/session.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

std::string run_server_query(app::App& app, const ServerQuery& q) {
  struct Kind {
    const char* name;
    const char* argument;
    bool camera;
  };
  static const Kind kinds[] = {{"apps", "list_apps=true", false},
                               {"encoders", "list_encoders=true", false},
                               {"displays", "list_displays=true", false},
                               {"cameras", "list_cameras=true", true},
                               {"cameraSizes", "list_camera_sizes=true", true}};
  const Kind* kind = nullptr;
  for (const auto& k : kinds)
    if (q.kind == k.name) kind = &k;
  if (!kind) throw util::Error("查询类型只能是摄像头、分辨率、显示器、编码器或应用。");
  AdbContext context{{}, adb::resolve_adb_server(q.adb_host, q.adb_port)};
  context.adb = adb::resolve_adb_path(app);
  const auto jar = find_scrcpy_server_jar();
  const auto serial = choose_device(context, q.serial, std::nullopt);
  const auto camera_id = trimmed_option_text(q.camera_id);
  if (q.kind == "cameraSizes" && !camera_id) throw util::Error("先选择摄像头。");
  if (kind->camera && read_api_level(context, serial) <= 30)
    throw util::Error("Android 12 以下不能列出摄像头。");
  context.run({"-s", serial, "push", util::to_valid_utf8(jar.string()), kDeviceJarPath},
              adb::kAdbTransferLimit);

  platform::ChildOptions options;
  options.argv.push_back(context.adb.string());
  for (auto& a : adb::adb_server_args(context.server)) options.argv.push_back(a);
  for (const std::string& a :
       {std::string("-s"), serial, std::string("shell"), std::string("CLASSPATH=") + kDeviceJarPath,
        std::string("app_process"), std::string("/"), std::string("com.genymobile.scrcpy.Server"),
        std::string("4.1"), std::string(kind->argument)})
    options.argv.push_back(a);
  if (camera_id) {
    std::string quoted = "'";
    for (char c : "camera_id=" + *camera_id)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    options.argv.push_back(quoted + "'");
  }
  options.group = platform::ChildOptions::Group::NewSession;
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(std::move(options), std::nullopt,
                                        std::chrono::milliseconds(adb::kAdbShortLimit));
  } catch (const std::system_error& e) {
    throw util::Error(std::string("执行 adb 失败: ") + e.code().message());
  }
  auto answer = util::to_valid_utf8(result.stdout_bytes) + util::to_valid_utf8(result.stderr_bytes);
  auto trimmed = util::trim_unicode(answer);
  if (!trimmed.empty()) return std::string(trimmed);
  if (result.timed_out)
    throw util::Error("adb 超过 " + std::to_string(adb::kAdbShortLimit.count()) + " 秒没有结束，已停止。");
  throw util::Error("没有查询结果，退出码 " + adb::exit_status_text(result.exit_code));
}

}  // namespace halcyra::scrcpy
