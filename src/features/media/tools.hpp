// ffmpeg and ffprobe as child processes: the video engine's locator and reply envelope, the
// workflow nodes' bare-name runner, and the one runner of media children, which bounds a
// child in time where asked and ends every running one when the application shuts down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::platform {
class ChildProcess;
}

namespace halcyra::media {

// How long a probe, a frame decode or a waveform decode may take before it is killed.
inline constexpr std::chrono::seconds kMediaProbeLimit{60};
// Output a frame decode may print: the largest frame allowed (8192 × 8192 RGBA) and room.
inline constexpr std::size_t kFrameOutputLimit = (std::size_t{8192} * 8192 * 4) + (1u << 20);

// The media children running for one application: each is killed (its process group) when
// the application shuts down, and a child started after that is killed at once.
class MediaChildren {
 public:
  MediaChildren() = default;
  explicit MediaChildren(app::App& app);
  static MediaChildren& of(app::App& app);

  // Ends every registered child now and every later one as it starts.
  void kill_all();

  // Internal to run_media_child.
  bool add(platform::ChildProcess* child);
  // Whether shutdown killed it meanwhile.
  bool remove(platform::ChildProcess* child);

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<platform::ChildProcess*, bool> running_;
};

struct MediaRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;  // the limit struck and the child was killed
  bool killed = false;     // ended by shutdown
};

struct MediaRunOptions {
  std::optional<std::chrono::milliseconds> time_limit;
  std::size_t output_limit = std::size_t{256} << 20;
};

// Runs argv (argv[0] looked up on PATH, never through a shell) to its end with both outputs
// captured and standard input on the null device. Throws std::system_error when it cannot be
// started; util::Error when it ran past its time limit, printed past its output limit or was
// ended by shutdown.
MediaRun run_media_child(MediaChildren* children, std::vector<std::string> argv,
                         const MediaRunOptions& options);

// The video engine's locator: the name itself when "NAME -version" starts and exits with 0,
// else util::Error "NAME 不可用：请先安装并确保命令可用".
std::string locate_media_tool(const std::string& name, MediaChildren* children = nullptr);

// The two forms of the video engine's reply.
json::Json video_engine_ok_reply(json::Json data);
json::Json video_engine_err_reply(std::string_view message);

// A path as an argument of ffmpeg or ffprobe: one that begins with "-" goes as "./-…", never
// read as an option.
std::string path_arg(const std::string& path);

// The workflow nodes' ffmpeg: started by its bare name. Each throws util::Error with the
// message the node reports.
void ffmpeg_check_runs(MediaChildren* children = nullptr);
void ffmpeg_run(const std::vector<std::string>& args, MediaChildren* children = nullptr);
// ffmpeg_run of a command that writes the file `output` (given to ffmpeg as its last argument):
// ffmpeg writes it beside the target under a name of the program's (util::ProgramOutput) that
// keeps its extension, and it takes the target's place only once ffmpeg ended well and `check`
// (when given) accepts what was written, so a failed, stopped or killed run leaves an older
// target whole and nothing beside it.
void ffmpeg_write(std::vector<std::string> args, const std::string& output,
                  MediaChildren* children = nullptr,
                  const std::function<void(const std::filesystem::path&)>& check = {});

// Standard error as UTF-8 (invalid bytes replaced), trimmed; the fallback when that is empty.
std::string trimmed_stderr_or(const std::string& err, const std::string& fallback);

}  // namespace halcyra::media
