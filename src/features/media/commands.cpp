#include "features/media/commands.hpp"

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "db/job.hpp"
#include "features/media/engine.hpp"
#include "features/media/screenshot.hpp"
#include "platform/desktop/dialogs.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace halcyra::media {

namespace {

constexpr platform::DialogFailureTexts kDialogTexts{"无法打开文件对话框：未找到 zenity",
                                                    "文件对话框失败: "};

// Runs work as blocking work; its util::Error is the failure reply, and a task that
// failed otherwise answers the runtime's description.
template <class Work>
json::Json engine_job(app::App& app, Work work) {
  return app::run_blocking_or(
      app,
      [work = std::move(work)]() mutable -> json::Json {
        try {
          return video_engine_ok_reply(work());
        } catch (const util::Error& e) {
          return video_engine_err_reply(e.what());
        }
      },
      [](const std::string& text) { return video_engine_err_reply(text); });
}

// One dialog, waited for as blocking work.
// None when cancelled; util::Error when no dialog could be shown.
std::optional<std::string> ask_path(app::App& app, platform::FileDialog dialog) {
  auto chosen = app::run_blocking(
      app, [dialog = std::move(dialog)] { return platform::choose_files(dialog, kDialogTexts); });
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

// --- video engine ----------------------------------------------------------------------

json::Json is_available(ipc::Call& call) {
  MediaChildren* children = &MediaChildren::of(call.app);
  bool available = false;
  try {
    locate_media_tool("ffmpeg", children);
    locate_media_tool("ffprobe", children);
    available = true;
  } catch (const util::Error&) {
  }
  return video_engine_ok_reply(available);
}

json::Json get_media_info(ipc::Call& call, const std::string& path) {
  MediaChildren* children = &MediaChildren::of(call.app);
  return engine_job(call.app,
                    [path, children] { return json::encode(probe_media_info(path, children)); });
}

json::Json export_project(ipc::Call& call, const json::Json& project) {
  app::App& app = call.app;
  std::string suggested =
      export_base_name(project) + "_" + std::to_string(util::unix_millis()) + ".mp4";
  std::optional<std::string> output;
  try {
    platform::FileDialog dialog;
    dialog.title = "导出视频";
    dialog.default_path = suggested;
    dialog.filters = {{"MP4 视频", {"mp4"}}};
    dialog.save = true;
    output = ask_path(app, std::move(dialog));
  } catch (const util::Error& e) {
    return video_engine_err_reply(e.what());
  }
  if (!output) return video_engine_err_reply("用户取消导出");
  std::string job_id = "export_" + std::to_string(util::unix_millis());
  app.emit(kExportProgressEvent, json::encode(ExportProgressEvent{"start", job_id, 0, {}}));
  MediaChildren* children = &MediaChildren::of(app);
  json::Json reply = engine_job(app, [&app, project, path = *output, job_id, children] {
    ExportResult result = render_export_video(project, path, children);
    app.emit(kExportProgressEvent, json::encode(ExportProgressEvent{"progress", job_id, 100, {}}));
    return json::encode(result);
  });
  if (reply["success"] == true) {
    app.emit(kExportProgressEvent, json::encode(ExportProgressEvent{"done", job_id, 100, {}}));
  } else {
    const json::Json& error = reply["error"];
    app.emit(kExportProgressEvent,
             json::encode(ExportProgressEvent{
                 "error", job_id, 0,
                 error.is_string() ? error.get<std::string>() : std::string("未知错误")}));
  }
  return reply;
}

json::Json pick_media_file(ipc::Call& call) {
  std::optional<std::string> chosen;
  try {
    platform::FileDialog dialog;
    dialog.title = "导入素材";
    dialog.filters = {{"媒体文件",
                       {"mp4", "mov", "mkv", "webm", "mp3", "wav", "aac", "flac", "jpg", "jpeg",
                        "png", "gif", "webp"}}};
    chosen = ask_path(call.app, std::move(dialog));
  } catch (const util::Error& e) {
    return video_engine_err_reply(e.what());
  }
  if (!chosen) return video_engine_err_reply("用户取消选择");
  json::Json data = json::Json::object();
  data["filePath"] = *chosen;
  return video_engine_ok_reply(std::move(data));
}

json::Json get_preview_frame(ipc::Call& call, const std::string& path, std::int64_t time_ms,
                             std::optional<std::int64_t> width,
                             std::optional<std::int64_t> height) {
  MediaChildren* children = &MediaChildren::of(call.app);
  return engine_job(call.app, [path, time_ms, width, height, children] {
    return json::raw_json(
        rgba_frame_json(extract_rgba_frame(path, time_ms, width, height, children)));
  });
}

json::Json get_timeline_frames(ipc::Call& call, const std::string& path,
                               const std::vector<std::int64_t>& stamps, std::int64_t width,
                               std::int64_t height) {
  MediaChildren* children = &MediaChildren::of(call.app);
  return engine_job(call.app, [path, stamps, width, height, children] {
    if (stamps.size() > kMaxTimelineFrames) throw util::Error(kTooManyTimestampsText);
    std::string text = "[";
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      if (i) text += ',';
      text += rgba_frame_json(extract_rgba_frame(path, stamps[i], width, height, children));
    }
    text += ']';
    return json::raw_json(text);
  });
}

json::Json get_audio_waveform(ipc::Call& call, const std::string& path,
                              std::optional<std::int64_t> count, std::optional<double> scale) {
  MediaChildren* children = &MediaChildren::of(call.app);
  return engine_job(call.app, [path, count, scale, children] {
    return json::encode(audio_waveform_levels(path, count, scale, children));
  });
}

json::Json edit_clip_command(ipc::Call&, double start, double end) {
  return video_engine_ok_reply(json::encode(edit_clip(start, end)));
}

json::Json text_animation_command(ipc::Call&, const std::string& id, double offset,
                                  double duration) {
  return video_engine_ok_reply(json::encode(text_animation_state(id, offset, duration)));
}

// --- screenshots -----------------------------------------------------------------------

json::Json take_screenshot_command(ipc::Call& call,
                                   const std::optional<ScreenshotOptions>& options) {
  app::App& app = call.app;
  ScreenshotOptions chosen = options.value_or(ScreenshotOptions{});
  // The capture may wait on the user (region selection): off the runtime's workers.
  return app::run_blocking(app, [&app, chosen] { return media::take_screenshot(app, chosen); });
}

json::Json permission(ipc::Call&) {
  json::Json answer = json::Json::object();
  answer["success"] = true;
  answer["hasPermission"] = true;
  answer["status"] = "granted";
  return answer;
}

json::Json get_settings(ipc::Call& call) {
  json::Json answer = json::Json::object();
  answer["success"] = true;
  answer["data"] = json::encode(read_screenshot_settings(call.app));
  return answer;
}

json::Json save_settings(ipc::Call& call, const ScreenshotSettings& settings) {
  write_screenshot_settings(call.app, settings);
  return json::Json{{"success", true}};
}

json::Json list_command(ipc::Call& call, const std::optional<std::string>& project) {
  return db::run_database_job(call.app, [project](db::Connection& db) {
    return json::encode(list_screenshots(db, project));
  });
}

json::Json save_command(ipc::Call& call, const std::string& path,
                        const std::optional<std::string>& project) {
  std::string id = db::run_database_job(
      call.app, [path, project](db::Connection& db) { return save_screenshot(db, path, project); });
  json::Json answer = json::Json::object();
  answer["success"] = true;
  answer["id"] = id;
  return answer;
}

json::Json delete_command(ipc::Call& call, const std::string& id) {
  db::run_database_job(call.app, [id](db::Connection& db) { delete_screenshot(db, id); });
  return json::Json{{"success", true}};
}

json::Json not_found() {
  json::Json answer = json::Json::object();
  answer["success"] = false;
  answer["error"] = "截图不存在";
  return answer;
}

json::Json saved(const std::string& path) {
  json::Json answer = json::Json::object();
  answer["success"] = true;
  answer["filePath"] = path;
  return answer;
}

json::Json copy_to_clipboard(ipc::Call& call, const std::string& id) {
  return app::run_blocking(call.app, [id] {
    auto file = get_screenshot_file_path(id);
    if (!file) return not_found();
    copy_screenshot_file_to_clipboard(*file);
    return json::Json{{"success", true}};
  });
}

json::Json save_to_file(ipc::Call& call, const std::string& id,
                        const std::optional<std::string>& target) {
  return app::run_blocking(call.app, [id, target] {
    auto file = get_screenshot_file_path(id);
    if (!file) return not_found();
    if (!target) {
      json::Json answer = json::Json::object();
      answer["success"] = false;
      answer["error"] = "缺少保存路径";
      return answer;
    }
    copy_screenshot_file(*file, *target, true);
    return saved(*target);
  });
}

json::Json save_to_file_with_dialog(ipc::Call& call, const std::string& id) {
  app::App& app = call.app;
  auto file = app::run_blocking(app, [id] { return get_screenshot_file_path(id); });
  if (!file) return not_found();
  std::optional<std::string> target;
  try {
    platform::FileDialog dialog;
    dialog.default_path = "screenshot.png";
    dialog.save = true;
    target = ask_path(app, std::move(dialog));
  } catch (const util::Error& e) {
    throw app::CommandError(e.what());
  }
  if (!target) {
    json::Json answer = json::Json::object();
    answer["success"] = false;
    answer["cancelled"] = true;
    return answer;
  }
  app::run_blocking(app, [&] { copy_screenshot_file(*file, *target, false); });
  return saved(*target);
}

}  // namespace

void register_media_commands(ipc::CommandTable& table) {
  table.bind("video_engine_is_available", ipc::reads<>(), is_available);
  table.bind("video_engine_get_media_info", ipc::reads<ipc::Path>("filePath"), get_media_info);
  table.bind("video_engine_export_project", ipc::reads<json::Json>("project"), export_project);
  table.bind("video_engine_pick_media_file", ipc::reads<>(), pick_media_file);
  table.bind(
      "video_engine_get_preview_frame",
      ipc::reads<ipc::Path, std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>>(
          "filePath", "timeMs", "width", "height"),
      get_preview_frame);
  table.bind("video_engine_get_timeline_frames",
             ipc::reads<ipc::Path, std::vector<std::int64_t>, std::int64_t, std::int64_t>(
                 "filePath", "timestampsMs", "width", "height"),
             get_timeline_frames);
  table.bind("video_engine_get_audio_waveform",
             ipc::reads<ipc::Path, std::optional<std::int64_t>, std::optional<double>>(
                 "filePath", "sampleCount", "amplitudeScale"),
             get_audio_waveform);
  table.bind("video_engine_edit_clip", ipc::reads<double, double>("start", "end"),
             edit_clip_command);
  table.bind("video_engine_get_text_animation_state",
             ipc::reads<std::string, double, double>("animationId", "timeOffsetSec", "durationSec"),
             text_animation_command);

  table.bind("take_screenshot", ipc::reads<std::optional<ScreenshotOptions>>("options"),
             take_screenshot_command);
  table.bind("screenshot_check_permission", ipc::reads<>(), permission);
  table.bind("screenshot_get_permission_status", ipc::reads<>(), permission);
  table.bind("screenshot_get_settings", ipc::reads<>(), get_settings);
  table.bind("screenshot_save_settings", ipc::reads<ScreenshotSettings>("settings"), save_settings);
  table.bind("list_screenshots", ipc::reads<std::optional<std::string>>("projectId"), list_command);
  table.bind("save_screenshot",
             ipc::reads<ipc::Path, std::optional<std::string>>("filePath", "projectId"),
             save_command);
  table.bind("delete_screenshot", ipc::reads<std::string>("id"), delete_command);
  table.bind("screenshot_copy_to_clipboard", ipc::reads<std::string>("screenshotId"),
             copy_to_clipboard);
  table.bind("screenshot_save_to_file",
             ipc::reads<std::string, std::optional<ipc::Path>>("screenshotId", "filePath"),
             save_to_file);
  table.bind("screenshot_save_to_file_with_dialog", ipc::reads<std::string>("screenshotId"),
             save_to_file_with_dialog);

  global_shortcuts::set_take_screenshot(&media::take_screenshot);
}

}  // namespace halcyra::media
