#include "features/zulk_fs/media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "features/media/tools.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/url.hpp"

namespace halcyra::zulk_fs {

namespace fs = std::filesystem;
using media::path_arg;

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One call's runs: they share the call's limit (kFrameCallLimit for a frame, kShowInFolderLimit
// for the file manager's answer) and end at its caller's leaving (stop_fd).
struct ToolRuns {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit;
  int stop_fd = -1;
};

// Runs a tool to its end within the call's limit, both outputs collected; exit code -1 when it
// could not start. A run that reaches the limit throws util::Error "NAME 运行超过 N 秒未完成，
// 已终止：" and what it said; one the caller's leaving (or the program's end) ended throws
// platform::ChildStoppedError with what it said. Either way its tree is gone.
platform::ChildResult run_tool(std::vector<std::string> argv, const ToolRuns& runs) {
  std::string program = fs::path(argv.front()).filename().string();
  platform::ChildOptions options;
  options.argv = std::move(argv);
  options.group = platform::ChildOptions::Group::NewGroup;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      runs.deadline - std::chrono::steady_clock::now());
  platform::ChildResult run;
  try {
    run = platform::run_child_to_end(std::move(options), std::nullopt,
                                     std::max(left, std::chrono::milliseconds(0)), runs.stop_fd);
  } catch (const std::system_error& e) {
    platform::ChildResult failed;
    failed.stderr_bytes = "failed to start " + program + ": " + e.what();
    return failed;
  }
  if (run.timed_out)
    throw util::Error(program + " 运行" +
                      platform::time_limit_failure_text(runs.limit, run.stderr_bytes,
                                                        run.stdout_bytes));
  if (run.stopped)
    throw platform::ChildStoppedError(program + " 已随调用结束而停止", program,
                                      run.stderr_bytes, run.stdout_bytes);
  return run;
}

ToolRuns runs_within(std::chrono::milliseconds limit, int stop_fd) {
  return ToolRuns{std::chrono::steady_clock::now() + limit, limit, stop_fd};
}

// ffmpeg when "ffmpeg -version" starts and ends well within the call's limit, as the media
// tools' locator tells it; "ffmpeg 不可用：请先安装并确保命令可用" otherwise.
std::string locate_ffmpeg(const ToolRuns& runs) {
  if (run_tool({"ffmpeg", "-version"}, runs).exit_code != 0)
    throw util::Error("ffmpeg 不可用：请先安装并确保命令可用");
  return "ffmpeg";
}

// Width and height from a PNG header; 0 and 0 when the file is not a readable PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const util::Error&) {
    return {0, 0};
  }
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

std::string fixed6(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

// Checks the video and prepares the image's folder. Throws util::Error.
void prepare(const std::string& video, const std::string& image) {
  if (util::trim_unicode(video).empty() || !is_regular_file(video))
    throw util::Error("视频文件不存在");
  fs::path parent = fs::path(image).parent_path();
  // Only an empty path and a bare root have no parent folder.
  if (image.empty() || fs::path(image) == fs::path(image).root_path())
    throw util::Error("输出图片路径无效");
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) util::throw_os_error(ec);
  }
}

// Runs ffmpeg once, its last argument the image it writes; the image takes its place only when
// ffmpeg ended well and wrote it. Throws util::Error with ffmpeg's complaint when no image came
// out.
void attempt(const std::string& ffmpeg, std::vector<std::string> args, const std::string& image,
             const ToolRuns& runs) {
  util::ProgramOutput out(image);
  args.back() = path_arg(out.path().string());
  args.insert(args.begin(), ffmpeg);
  platform::ChildResult run = run_tool(std::move(args), runs);
  if (run.exit_code == 0 && out.wrote_anything()) {
    out.publish();
    return;
  }
  std::string text(util::trim_unicode(util::to_valid_utf8(run.stderr_bytes)));
  throw util::Error(text.empty() ? std::string("ffmpeg 抽帧失败") : text);
}

// The reply of a frame extraction: extract throws util::Error with the failure's text.
template <class Extract>
VideoFrameResult frame_reply(const std::string& video, const std::string& image, int stop_fd,
                             Extract extract) {
  VideoFrameResult r;
  r.video_path = video;
  r.image_path = image;
  try {
    prepare(video, image);
    const ToolRuns runs = runs_within(kFrameCallLimit, stop_fd);
    extract(locate_ffmpeg(runs), runs);
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  std::string name = fs::path(image).filename().string();
  if (!name.empty() && util::is_valid_utf8(name)) r.file_name = name;
  auto [w, h] = png_size(image);
  r.width = w;
  r.height = h;
  return r;
}

// The video's duration in seconds as ffprobe reports it; none when it cannot tell.
// Its limit and the caller's leaving throw as run_tool does.
std::optional<double> probe_duration(const std::string& video, const ToolRuns& runs) {
  platform::ChildResult probe =
      run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                "default=noprint_wrappers=1:nokey=1", path_arg(video)},
               runs);
  if (probe.exit_code != 0) return std::nullopt;
  return util::parse_double(util::trim_unicode(probe.stdout_bytes), util::BeyondRange::round);
}

std::string file_uri(const fs::path& absolute) {
  return "file://" + util::percent_encode(absolute.native(), /*keep_slash=*/true);
}

}  // namespace

VideoFrameResult video_thumbnail(const std::string& video, const std::string& image,
                                 int stop_fd) {
  return frame_reply(video, image, stop_fd, [&](const std::string& ffmpeg, const ToolRuns& runs) {
    try {
      attempt(ffmpeg,
              {"-hide_banner", "-loglevel", "error", "-sseof", "-3", "-i", path_arg(video), "-vf",
               "reverse", "-frames:v", "1", "-c:v", "png", "-y", path_arg(image)},
              image, runs);
    } catch (const platform::ChildStoppedError&) {
      throw;
    } catch (const util::Error&) {
      // A run that reached the call's limit leaves no time for a second way.
      if (std::chrono::steady_clock::now() >= runs.deadline) throw;
      // Reading back from the end fails for some files: take the frame just before the
      // duration ffprobe reports instead, or answer the first failure when it cannot tell.
      auto duration = probe_duration(video, runs);
      if (!duration) throw;
      double t = *duration - 0.001;
      if (!(t > 0)) t = 0;
      attempt(ffmpeg,
              {"-hide_banner", "-loglevel", "error", "-i", path_arg(video), "-ss", fixed6(t),
               "-frames:v", "1", "-c:v", "png", "-y", path_arg(image)},
              image, runs);
    }
  });
}

VideoFrameResult ffmpeg_extract_frame(const std::string& video, const std::string& image,
                                      double time_sec, int stop_fd) {
  return frame_reply(video, image, stop_fd, [&](const std::string& ffmpeg, const ToolRuns& runs) {
    double t = time_sec > 0 ? time_sec : 0;
    attempt(ffmpeg,
            {"-hide_banner", "-loglevel", "error", "-ss", fixed6(t), "-i", path_arg(video),
             "-frames:v", "1", "-c:v", "png", "-y", path_arg(image)},
            image, runs);
  });
}

void show_in_folder(const std::string& file_path, int stop_fd) {
  // The entry as named: "a.txt " is shown, never "a.txt".
  std::string given = util::name_as_given(file_path);
  if (given.empty()) throw util::Error("路径不能为空");
  std::error_code ec;
  fs::path absolute = fs::absolute(given, ec);
  if (ec) absolute = given;
  std::string uri = file_uri(absolute);
  // A file manager that does not answer within the limit counts as none: the folder is then
  // opened by the desktop instead. The caller's leaving ends the wait and opens nothing.
  const ToolRuns runs = runs_within(kShowInFolderLimit, stop_fd);
  try {
    if (platform::find_on_path("gdbus")) {
      auto run = run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                           "--object-path", "/org/freedesktop/FileManager1", "--method",
                           "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""},
                          runs);
      if (run.exit_code == 0) return;
    } else if (platform::find_on_path("dbus-send")) {
      auto run = run_tool(
          {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
           "array:string:" + uri, "string:"},
          runs);
      if (run.exit_code == 0) return;
    }
  } catch (const platform::ChildStoppedError&) {
    throw;
  } catch (const util::Error&) {
    // Past the limit: the folder below.
  }
  fs::path parent = absolute.parent_path();
  if (parent.empty()) parent = "/";
  try {
    platform::ChildOptions options;
    options.argv = {"xdg-open", parent.string()};
    options.group = platform::ChildOptions::Group::NewSession;
    platform::spawn_detached(std::move(options));
  } catch (const std::system_error& e) {
    util::throw_os_error(e.code().value(), "打开资源管理器失败: ");
  }
}

}  // namespace halcyra::zulk_fs
