#include "zulk_fs/media.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/child_process.hpp"
#include "util/text.hpp"
#include "zulk_fs/util.hpp"

extern char** environ;

namespace halcyra::zulk_fs {

namespace fs = std::filesystem;

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Width and height from a PNG header; 0 and 0 when the file is not a readable PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
  std::string bytes;
  if (read_whole_file(path, bytes) != 0 || bytes.size() < 24 ||
      bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
    return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

// A path that begins with "-" is passed as "./-…" so ffmpeg never reads it as an option.
std::string path_arg(const std::string& path) {
  return (!path.empty() && path[0] == '-') ? "./" + path : path;
}

std::string fixed6(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

VideoFrameResult failure(const std::string& video, const std::string& image, std::string error) {
  VideoFrameResult r;
  r.video_path = video;
  r.image_path = image;
  r.error = std::move(error);
  return r;
}

// Checks the video and prepares the image's folder; the failure text otherwise.
std::optional<std::string> prepare(const std::string& video, const std::string& image) {
  if (util::trim_unicode(video).empty() || !is_regular_file(video)) return "视频文件不存在";
  fs::path parent = fs::path(image).parent_path();
  // Only an empty path and a bare root have no parent folder.
  if (image.empty() || fs::path(image) == fs::path(image).root_path()) return "输出图片路径无效";
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_text(ec);
  }
  return std::nullopt;
}

// Runs ffmpeg once; the error text when the attempt fails.
std::optional<std::string> attempt(const std::string& ffmpeg, std::vector<std::string> args,
                                   const std::string& image) {
  args.insert(args.begin(), ffmpeg);
  platform::CaptureResult run = platform::run_capture(args);
  if (run.exit_code == 0 && fs::exists(image)) return std::nullopt;
  std::string text(util::trim_unicode(util::to_valid_utf8(run.stderr_text)));
  return text.empty() ? std::string("ffmpeg 抽帧失败") : text;
}

VideoFrameResult success(const std::string& video, const std::string& image) {
  VideoFrameResult r;
  r.success = true;
  r.video_path = video;
  r.image_path = image;
  std::string name = fs::path(image).filename().string();
  if (!name.empty() && util::is_valid_utf8(name)) r.file_name = name;
  auto [w, h] = png_size(image);
  r.width = w;
  r.height = h;
  return r;
}

// Starts a program without waiting for it; a detached thread reaps it. Answers errno.
int spawn_detached(const std::vector<std::string>& argv) {
  auto program = platform::find_on_path(argv[0]);
  if (!program) return ENOENT;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_cli_tool(const std::string& name,
                                            const std::vector<std::string>& candidates,
                                            std::string& error) {
  for (const auto& candidate : candidates) {
    if (candidate.find('/') != std::string::npos) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) return candidate;
      continue;
    }
    if (platform::run_capture({candidate, "-version"}).exit_code == 0) return candidate;
  }
  error = name + " 不可用：请先安装并确保命令可用";
  return std::nullopt;
}

VideoFrameResult video_thumbnail(const std::string& video, const std::string& image) {
  if (auto error = prepare(video, image)) return failure(video, image, *error);
  std::string error;
  auto ffmpeg = resolve_cli_tool("ffmpeg", {"ffmpeg"}, error);
  if (!ffmpeg) return failure(video, image, error);
  auto first = attempt(*ffmpeg,
                       {"-hide_banner", "-loglevel", "error", "-sseof", "-3", "-i", path_arg(video), "-vf",
                        "reverse", "-frames:v", "1", "-c:v", "png", "-y", path_arg(image)},
                       image);
  if (!first) return success(video, image);
  auto ffprobe = resolve_cli_tool("ffprobe", {"ffprobe"}, error);
  if (!ffprobe) return failure(video, image, *first);
  platform::CaptureResult probe =
      platform::run_capture({*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=noprint_wrappers=1:nokey=1", path_arg(video)});
  if (probe.exit_code != 0) return failure(video, image, *first);
  std::string text(util::trim_unicode(probe.stdout_text));
  char* end = nullptr;
  double duration = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return failure(video, image, *first);
  double t = duration - 0.001;
  if (!(t > 0)) t = 0;
  auto second = attempt(*ffmpeg,
                        {"-hide_banner", "-loglevel", "error", "-i", path_arg(video), "-ss", fixed6(t),
                         "-frames:v", "1", "-c:v", "png", "-y", path_arg(image)},
                        image);
  if (second) return failure(video, image, *second);
  return success(video, image);
}

VideoFrameResult ffmpeg_extract_frame(const std::string& video, const std::string& image,
                                      double time_sec) {
  if (auto error = prepare(video, image)) return failure(video, image, *error);
  std::string error;
  auto ffmpeg = resolve_cli_tool("ffmpeg", {"ffmpeg"}, error);
  if (!ffmpeg) return failure(video, image, error);
  double t = time_sec > 0 ? time_sec : 0;
  auto result = attempt(*ffmpeg,
                        {"-hide_banner", "-loglevel", "error", "-ss", fixed6(t), "-i", path_arg(video),
                         "-frames:v", "1", "-c:v", "png", "-y", path_arg(image)},
                        image);
  if (result) return failure(video, image, *result);
  return success(video, image);
}

std::optional<std::string> show_in_folder(const std::string& file_path) {
  std::string trimmed(util::trim_unicode(file_path));
  if (trimmed.empty()) return "路径不能为空";
  std::error_code ec;
  fs::path absolute = fs::absolute(trimmed, ec);
  if (ec) absolute = trimmed;
  std::string uri = file_uri(absolute);
  if (platform::find_on_path("gdbus")) {
    auto run = platform::run_capture(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
         "['" + uri + "']", ""});
    if (run.exit_code == 0) return std::nullopt;
  } else if (platform::find_on_path("dbus-send")) {
    auto run = platform::run_capture(
        {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
         "array:string:" + uri, "string:"});
    if (run.exit_code == 0) return std::nullopt;
  }
  fs::path parent = absolute.parent_path();
  if (parent.empty()) parent = "/";
  if (int error = spawn_detached({"xdg-open", parent.string()}))
    return "打开资源管理器失败: " + os_text_errno(error);
  return std::nullopt;
}

}  // namespace halcyra::zulk_fs
