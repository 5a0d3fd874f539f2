#include "features/scrcpy/record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/process/child_process.hpp"
#include "features/scrcpy_stream/ffmpeg.hpp"
#include "features/scrcpy_stream/recorder.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

namespace fs = std::filesystem;
using scrcpy_stream::ActiveRecording;
using scrcpy_stream::Recorder;

namespace {

std::optional<std::string> format_muxer(const std::string& format) {
  if (format == "opus") return "opus";
  if (format == "flac") return "flac";
  if (format == "mp4" || format == "m4a") return "mp4";
  if (format == "mkv" || format == "mka") return "matroska";
  if (format == "aac") return "adts";
  if (format == "wav") return "wav";
  return std::nullopt;
}

bool is_audio_only_target(const std::string& format, const std::string& path) {
  for (const char* f : {"opus", "flac", "m4a", "mka", "aac", "wav"})
    if (format == f) return true;
  std::string lower = path;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (const char* ending : {".m4a", ".mka", ".opus", ".aac", ".flac", ".wav"})
    if (std::string_view(lower).ends_with(ending)) return true;
  return false;
}

std::string audio_file_extension(const std::string& audio_format) {
  if (audio_format == "s16le" || audio_format == "flac" || audio_format == "aac")
    return audio_format;
  return "ogg";
}

// The locked part of the start: checks against the recorder's streams, the recorder process,
// the stored recording. Throws util::Error with the user's text.
void begin_recording(scrcpy_stream::RecorderContents& state, const std::string& scid,
                     const std::string& output, const std::string& muxer, const fs::path& ffmpeg,
                     const std::string& trimmed_format, std::optional<std::uint64_t> seconds,
                     bool stop_session) {
  if (state.live.scid != scid || state.live.primary_format.empty())
    throw util::Error("画面或音频还没开始，不能录制。");
  if (state.recording) throw util::Error("已经在录制。");
  const auto primary = state.live.primary_format;
  const auto audio = state.live.audio_format;
  const bool audio_only = state.live.audio_only;
  const auto rotation = state.live.rotation;
  if (!audio_only && is_audio_only_target(trimmed_format, output))
    throw util::Error("这个格式只能录音频。");

  std::vector<std::string> args = {ffmpeg.string(), "-y", "-hide_banner", "-loglevel", "error"};
  if (audio_only) {
    if (primary == "s16le")
      args.insert(args.end(), {"-f", "s16le", "-ar", "48000", "-ac", "2"});
    else
      args.insert(args.end(), {"-f", primary});
  } else {
    bool known = primary == "av1" || primary == "vp8" || primary == "vp9" || primary == "hevc" ||
                 primary == "h264";
    args.insert(args.end(), {"-fflags", "+genpts", "-f", known ? primary : "h264"});
  }
  args.insert(args.end(), {"-i", "pipe:0", "-c", "copy"});
  if (!audio_only && rotation != 0)
    args.insert(args.end(), {"-metadata:s:v:0", "rotate=" + std::to_string(rotation)});
  ActiveRecording recording;
  // ffmpeg writes beside the target, which the recording takes once the recorder ended well.
  try {
    recording.output = std::make_unique<util::ProgramOutput>(output);
  } catch (const util::Error& e) {
    throw util::Error(std::string("启动录制失败: ") + e.what());
  }
  args.insert(args.end(), {"-f", muxer, recording.output->path().string()});
  if (!audio_only && !audio.empty()) {
    recording.audio_path = output + ".audio." + audio_file_extension(audio);
    // Made only where nothing is: a user's file of that name is never truncated.
    recording.audio_fd = ::open(recording.audio_path->c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (recording.audio_fd < 0)
      throw util::Error(std::string("创建音频临时文件失败: ") + std::strerror(errno));
  }
  // A start that fails from here on removes the temporary audio file it created.
  auto fail = [&](std::string text) -> util::Error {
    if (recording.audio_path) {
      ::close(std::exchange(recording.audio_fd, -1));
      std::error_code ec;
      fs::remove(*recording.audio_path, ec);
    }
    return util::Error(std::move(text));
  };
  platform::ChildOptions options;
  options.argv = std::move(args);
  options.pipe_stdin = true;
  options.discard_output = true;
  try {
    recording.process =
        std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    throw fail("启动录制失败: " + e.code().message());
  }
  const int input = recording.process->stdin_fd();
  if (input < 0) throw fail("录制没有输入");
  if (!state.live.config.empty()) {
    if (int error = platform::write_to_child_input(*recording.process, state.live.config)) {
      // The recorder ends by itself once its input is closed; it is only reaped here.
      recording.process->close_stdin();
      try {
        recording.process->wait();
      } catch (...) {
      }
      throw fail(std::string("写入录制参数集失败: ") + std::strerror(error));
    }
  }
  recording.scid = scid;
  recording.output_path = output;
  recording.started = std::chrono::steady_clock::now();
  if (seconds && *seconds > 0) recording.limit = std::chrono::seconds(*seconds);
  recording.stop_session = stop_session;
  state.recording = std::move(recording);
}

}  // namespace

std::string record_target_path(const std::optional<std::string>& path,
                               const std::optional<std::string>& format,
                               const fs::path& downloads) {
  // The path as named ("a.mp4 " is another file than "a.mp4"); white space alone is none.
  if (path) {
    std::string given = util::name_as_given(*path);
    if (!given.empty()) return given;
  }
  std::string extension = "mp4";
  if (format) {
    std::string f(util::trim_unicode(*format));
    for (const char* known : {"mkv", "m4a", "mka", "opus", "aac", "flac", "wav"})
      if (f == known) extension = f;
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  if (seconds < 0) seconds = 0;
  return util::to_valid_utf8(
      (downloads / ("scrcpy-" + std::to_string(seconds) + "." + extension)).string());
}

std::string start_recording(app::App& app, const std::string& scid, const std::string& target,
                            std::optional<std::uint64_t> seconds, bool stop_session,
                            const std::optional<std::string>& format) {
  const std::string output = util::to_valid_utf8(target);
  const std::string trimmed_format(format ? util::trim_unicode(*format) : std::string_view());
  std::string muxer;
  if (!trimmed_format.empty()) {
    auto chosen = format_muxer(trimmed_format);
    if (!chosen) throw util::Error("录制格式不支持: " + trimmed_format);
    auto by_extension = scrcpy_stream::record_muxer_for_path(output);
    if (by_extension && *by_extension != *chosen) throw util::Error("录制格式和扩展名冲突。");
    muxer = *chosen;
  } else {
    auto by_extension = scrcpy_stream::record_muxer_for_path(output);
    if (!by_extension) throw util::Error(scrcpy_stream::kRecordExtensionText);
    muxer = *by_extension;
  }
  auto ffmpeg = scrcpy_stream::find_ffmpeg();
  if (!ffmpeg) throw util::Error("找不到 ffmpeg，无法录制。");

  // A refusal leaves the recorder's lock sound: it is thrown once the lock is released.
  std::optional<std::string> refusal;
  {
    auto guard = Recorder::of(app).state.try_lock_value();
    if (!guard) throw util::Error("录制锁失败");
    try {
      begin_recording(**guard, scid, output, muxer, *ffmpeg, trimmed_format, seconds,
                      stop_session);
    } catch (const util::Error& e) {
      refusal = e.what();
    }
  }
  if (refusal) throw util::Error(*refusal);
  // A recording that runs when the back end ends is finished as a stop finishes it, so what
  // was recorded takes its name rather than going with the process.
  if (!Recorder::of(app).finishes_at_shutdown.exchange(true))
    app.on_shutdown([&app] {
      auto guard = Recorder::of(app).state.try_lock_value();
      if (guard && (**guard).recording)
        (void)scrcpy_stream::recorder_finish(app, **guard, std::nullopt);
    });
  return output;
}

std::string stop_recording(app::App& app, const std::string& scid) {
  auto guard = Recorder::of(app).state.try_lock_value();
  if (!guard) throw util::Error("录制锁失败");
  auto& state = **guard;
  if (state.recording && state.recording->scid == scid)
    return scrcpy_stream::recorder_finish(app, state, std::nullopt);
  guard.reset();  // released before the refusal, which would break the lock
  throw util::Error("没有正在进行的录制。");
}

}  // namespace halcyra::scrcpy
