// ffmpeg and ffprobe as child processes: the video engine's locator and reply envelope, the
// workflow nodes' bare-name runner, and the one runner of media children, which bounds a
// child in time where asked and ends every running one when the application shuts down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::media {

// How long a probe, a frame decode or a waveform decode may take before it is killed.
inline constexpr std::chrono::seconds kMediaProbeLimit{60};
// Output a frame decode may print: the largest frame allowed (8192 × 8192 RGBA) and room.
inline constexpr std::size_t kFrameOutputLimit = (std::size_t{8192} * 8192 * 4) + (1u << 20);

// The stop of the media children of one application (or of one workflow node): once raised,
// every running child's run ends, its tree killed whatever its pipes do, and a child started
// after that is ended at once. The application's is raised when it shuts down.
class MediaChildren {
 public:
  MediaChildren();
  explicit MediaChildren(app::App& app);
  ~MediaChildren();
  MediaChildren(const MediaChildren&) = delete;
  MediaChildren& operator=(const MediaChildren&) = delete;
  static MediaChildren& of(app::App& app);

  // Ends every running child now and every later one as it starts.
  void kill_all();
  // Readable once kill_all was called (the stop run_media_child's runs wait on); -1 where no
  // descriptor could be had, kill_all then ending nothing.
  int stop_fd() const { return stop_fd_; }

 private:
  int stop_fd_ = -1;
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
// captured and standard input on the null device, through platform::run_child_to_end: waited on
// itself, never only on its pipes, so its time limit and the children's stop end it and all it
// started whatever it does to its output. Throws std::system_error when it cannot be started;
// util::Error when it ran past its time limit (with what it said, time_limit_failure_text) or
// printed past its output limit; platform::ChildStoppedError "NAME 已随程序退出而停止" with what
// it said when the stop (or the program's end) ended it.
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
