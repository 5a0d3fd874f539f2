#include "features/media/tools.hpp"

#include <signal.h>

#include <system_error>

#include "app/app.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::media {

MediaChildren::MediaChildren(app::App& app) {
  app.on_shutdown([this] { kill_all(); });
}

MediaChildren& MediaChildren::of(app::App& app) {
  return app.state_or_make<MediaChildren>(app);
}

void MediaChildren::kill_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (auto& [child, killed] : running_) {
    child->kill_group(SIGKILL);
    killed = true;
  }
}

bool MediaChildren::add(platform::ChildProcess* child) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    child->kill_group(SIGKILL);
    return false;
  }
  running_.emplace(child, false);
  return true;
}

bool MediaChildren::remove(platform::ChildProcess* child) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = running_.find(child);
  bool killed = it != running_.end() && it->second;
  if (it != running_.end()) running_.erase(it);
  return killed;
}

// How long the output of a tool killed at its time limit is waited for at most (its drain ends a
// grace after the tool's end).
constexpr std::chrono::milliseconds kKilledOutputWait{1000};

MediaRun run_media_child(MediaChildren* children, std::vector<std::string> argv,
                         const MediaRunOptions& options) {
  std::string program = argv.front();
  platform::ChildOptions child_options;
  child_options.argv = std::move(argv);
  child_options.group = platform::ChildOptions::Group::NewGroup;
  child_options.output_limit = options.output_limit;
  platform::ChildProcess child = platform::ChildProcess::spawn(child_options);
  MediaRun run;
  bool registered = children ? children->add(&child) : false;
  bool shut_down = children && !registered;
  bool overflowed = false;
  {
    // Ends with the tool itself, whatever it left holding its pipes.
    platform::OutputDrain drain(child, options.output_limit);
    bool ended = true;
    if (options.time_limit)
      ended = drain.wait_until(std::chrono::steady_clock::now() + *options.time_limit);
    else
      drain.wait();
    if (!ended) {
      // Ended with what it said so far, which tells why it hung; its output is complete a grace
      // after its end, whatever it left holding its pipes.
      run.timed_out = true;
      child.kill_group(SIGKILL);
      drain.wait_until(std::chrono::steady_clock::now() + kKilledOutputWait);
      auto [out, err] = drain.take();
      run.out = std::move(out);
      run.err = std::move(err);
      drain.discard();
      drain.detach();
    } else {
      overflowed = drain.overflowed();
      if (overflowed) child.kill_group(SIGKILL);
      auto [out, err] = drain.take();
      run.out = std::move(out);
      run.err = std::move(err);
    }
  }
  // Unregistered before it is reaped, so shutdown never signals an id that was given back.
  if (registered && children->remove(&child)) shut_down = true;
  run.exit_code = child.wait();
  if (overflowed) throw platform::OutputLimitError(program, options.output_limit);
  if (run.timed_out)
    throw util::Error(program + " 运行" +
                      platform::time_limit_failure_text(*options.time_limit, run.err, run.out));
  if (shut_down) {
    run.killed = true;
    throw util::Error(program + " 已随程序退出而停止");
  }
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
