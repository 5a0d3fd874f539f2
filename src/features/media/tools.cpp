#include "features/media/tools.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "app/app.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::media {

MediaChildren::MediaChildren() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MediaChildren::MediaChildren(app::App& app) : MediaChildren() {
  app.on_shutdown([this] { kill_all(); });
}

MediaChildren::~MediaChildren() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

MediaChildren& MediaChildren::of(app::App& app) {
  return app.state_or_make<MediaChildren>(app);
}

void MediaChildren::kill_all() {
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
}

MediaRun run_media_child(MediaChildren* children, std::vector<std::string> argv,
                         const MediaRunOptions& options) {
  std::string program = argv.front();
  platform::ChildOptions child_options;
  child_options.argv = std::move(argv);
  child_options.group = platform::ChildOptions::Group::NewGroup;
  child_options.output_limit = options.output_limit;
  platform::ChildResult result = platform::run_child_to_end(
      std::move(child_options), std::nullopt, options.time_limit,
      children ? children->stop_fd() : -1);
  MediaRun run;
  run.exit_code = result.exit_code;
  run.out = std::move(result.stdout_bytes);
  run.err = std::move(result.stderr_bytes);
  run.timed_out = result.timed_out;
  run.killed = result.stopped;
  if (run.timed_out)
    throw util::Error(program + " 运行" +
                      platform::time_limit_failure_text(*options.time_limit, run.err, run.out));
  if (run.killed)
    throw platform::ChildStoppedError(program + " 已随程序退出而停止", program, run.err, run.out);
  return run;
}

std::string locate_media_tool(const std::string& name, MediaChildren* children) {
  try {
    MediaRunOptions options;
    options.time_limit = kMediaProbeLimit;
    if (run_media_child(children, {name, "-version"}, options).exit_code == 0) return name;
  } catch (const std::system_error&) {
  } catch (const util::Error&) {
  }
  throw util::Error(name + " 不可用：请先安装并确保命令可用");
}

json::Json video_engine_ok_reply(json::Json data) {
  json::Json reply = json::Json::object();
  reply["success"] = true;
  reply["data"] = std::move(data);
  return reply;
}

json::Json video_engine_err_reply(std::string_view message) {
  json::Json reply = json::Json::object();
  reply["success"] = false;
  reply["error"] = std::string(message);
  return reply;
}

std::string trimmed_stderr_or(const std::string& err, const std::string& fallback) {
  std::string text(util::trim_unicode(util::to_valid_utf8(err)));
  return text.empty() ? fallback : text;
}

void ffmpeg_check_runs(MediaChildren* children) {
  MediaRun run;
  try {
    MediaRunOptions options;
    options.time_limit = kMediaProbeLimit;
    run = run_media_child(children, {"ffmpeg", "-version"}, options);
  } catch (const std::system_error&) {
    throw util::Error(
        "未找到 ffmpeg，请安装后重试：macOS 可用 brew install ffmpeg，Windows 请安装 ffmpeg 并加入 "
        "PATH");
  } catch (const platform::ChildStoppedError&) {
    throw;  // stopped, with what it said: not a broken installation
  } catch (const util::Error&) {
    throw util::Error("ffmpeg 无法运行，请检查安装");
  }
  if (run.exit_code != 0) throw util::Error("ffmpeg 无法运行，请检查安装");
}

void ffmpeg_run(const std::vector<std::string>& args, MediaChildren* children) {
  std::vector<std::string> argv{"ffmpeg"};
  argv.insert(argv.end(), args.begin(), args.end());
  MediaRun run;
  try {
    run = run_media_child(children, std::move(argv), {});
  } catch (const std::system_error& e) {
    throw util::Error("调用 ffmpeg 失败：" + util::os_error_text(e.code()));
  }
  if (run.exit_code == 0) return;
  std::string text = util::to_valid_utf8(run.err);
  // The first 400 characters, counted as Unicode scalar values.
  std::size_t at = 0;
  for (int n = 0; n < 400 && at < text.size(); ++n) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  if (at > text.size()) at = text.size();
  throw util::Error("ffmpeg 失败：" + text.substr(0, at));
}

std::string path_arg(const std::string& path) {
  return (!path.empty() && path[0] == '-') ? "./" + path : path;
}

void ffmpeg_write(std::vector<std::string> args, const std::string& output,
                  MediaChildren* children,
                  const std::function<void(const std::filesystem::path&)>& check) {
  util::ProgramOutput written(output);
  args.push_back(path_arg(written.path().string()));
  ffmpeg_run(args, children);
  if (check) check(written.path());
  written.publish();
}

}  // namespace halcyra::media
