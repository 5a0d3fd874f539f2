#include "features/scrcpy_stream/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "app/events.hpp"
#include "features/scrcpy_stream/ffmpeg.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_stream {

namespace fs = std::filesystem;

ActiveRecording::ActiveRecording(ActiveRecording&& other) noexcept
    : process(std::move(other.process)),
      audio_fd(std::exchange(other.audio_fd, -1)),
      audio_path(std::move(other.audio_path)),
      scid(std::move(other.scid)),
      output_path(std::move(other.output_path)),
      output(std::move(other.output)),
      started(other.started),
      limit(other.limit),
      stop_session(other.stop_session) {}

ActiveRecording& ActiveRecording::operator=(ActiveRecording&& other) noexcept {
  if (this != &other) {
    if (audio_fd >= 0) ::close(audio_fd);
    process = std::move(other.process);
    audio_fd = std::exchange(other.audio_fd, -1);
    audio_path = std::move(other.audio_path);
    scid = std::move(other.scid);
    output_path = std::move(other.output_path);
    output = std::move(other.output);
    started = other.started;
    limit = other.limit;
    stop_session = other.stop_session;
  }
  return *this;
}

ActiveRecording::~ActiveRecording() {
  if (audio_fd >= 0) ::close(audio_fd);
}

namespace {

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::uint16_t orientation_of(const RecorderContents& state, const std::string& scid) {
  auto it = state.orientations.find(scid);
  return it == state.orientations.end() ? 0 : it->second;
}

// Writes into the recording's ffmpeg; a failed write ends the recording with its error.
void write_primary(app::App& app, RecorderContents& state, std::string_view bytes) {
  auto& rec = *state.recording;
  if (rec.limit && std::chrono::steady_clock::now() - rec.started >= *rec.limit) {
    recorder_finish(app, state, std::nullopt);
    return;
  }
  int fd = rec.process ? rec.process->stdin_fd() : -1;
  if (fd < 0 || platform::write_to_child_input(*rec.process, bytes) != 0)
    recorder_finish(app, state, "写入录制失败，已保留 " + rec.output_path);
}

}  // namespace

void recorder_register_video(app::App& app, const std::string& scid, const std::string& format) {
  auto guard = Recorder::of(app).state.try_lock_value();
  if (!guard) return;
  auto& live = (**guard).live;
  live.scid = scid;
  live.primary_format = format;
  live.audio_only = false;
  live.rotation = orientation_of(**guard, scid);
}

void recorder_set_video_config(app::App& app, const std::string& scid, std::string_view bytes) {
  auto guard = Recorder::of(app).state.try_lock_value();
  if (!guard) return;
  auto& live = (**guard).live;
  if (live.scid == scid) live.config.assign(bytes);
}

void recorder_push_video(app::App& app, const std::string& scid, std::string_view bytes) {
  auto guard = Recorder::of(app).state.try_lock_value();
  if (!guard) return;
  auto& state = **guard;
  if (!state.recording || state.recording->scid != scid) return;
  write_primary(app, state, bytes);
}

void recorder_set_audio_format(app::App& app, const std::string& scid, const std::string& format) {
  auto guard = Recorder::of(app).state.try_lock_value();
  if (!guard) return;
  auto& live = (**guard).live;
  live.audio_format = format;
  if (live.primary_format.empty()) {
    live.scid = scid;
    live.primary_format = format;
    live.audio_only = true;
    live.rotation = orientation_of(**guard, scid);
  }
}

void recorder_push_audio(app::App& app, const std::string& scid, std::string_view bytes) {
  {
    auto guard = Recorder::of(app).state.try_lock_value();
    if (!guard) return;
    auto& state = **guard;
    if (!state.live.audio_only) {
      if (state.recording && state.recording->scid == scid && state.recording->audio_fd >= 0) {
        // Audio that cannot be kept is dropped; the recording goes on.
        try {
          util::write_all(state.recording->audio_fd, bytes);
        } catch (const util::FileError&) {
        }
      }
      return;
    }
  }
  recorder_push_video(app, scid, bytes);
}

void set_record_orientation(app::App& app, const std::string& scid, std::uint16_t degrees) {
  auto guard = Recorder::of(app).state.try_lock_value();
  if (!guard) return;
  (**guard).orientations[scid] = degrees;
  auto& live = (**guard).live;
  if (live.scid == scid) live.rotation = degrees;
}

std::string recorder_finish(app::App& app, RecorderContents& state,
                            std::optional<std::string> error) {
  if (!state.recording) return "";
  ActiveRecording rec = std::move(*state.recording);
  state.recording.reset();
  if (rec.process) rec.process->close_stdin();
  if (rec.audio_fd >= 0) {
    ::close(rec.audio_fd);
    rec.audio_fd = -1;
  }
  if (rec.process) {
    try {
      (void)rec.process->wait();  // whatever its end, what it recorded is the user's
    } catch (...) {
    }
  }
  std::optional<std::string> message = error;
  // The recording takes its name once the recorder has ended (a stream cut short or an
  // encoder's complaint still leaves what was recorded); a recorder that wrote nothing leaves
  // nothing under it, and an older file there stays.
  bool published = !rec.output;  // a recorder that wrote the path itself
  if (rec.output && rec.output->wrote_anything()) {
    try {
      rec.output->publish();
      published = true;
    } catch (const util::Error& e) {
      message = std::string("保存录制文件失败: ") + e.what();
    }
  }
  rec.output.reset();
  if (rec.audio_path) {
    std::error_code ec;
    auto size = fs::file_size(*rec.audio_path, ec);
    if (error || !published) {
      remove_quietly(*rec.audio_path);
    } else if (!ec && size > 0) {
      try {
        record_mux_audio(rec.output_path, *rec.audio_path);
      } catch (const util::Error& e) {
        message = std::string(e.what()) + "，已保留 " + rec.output_path;
      }
    } else {
      remove_quietly(*rec.audio_path);
    }
  }
  try {
    app.events().emit("scrcpy:record-done",
                      json::encode(RecordDonePayload{rec.scid, rec.output_path, rec.stop_session,
                                                     message}));
  } catch (...) {
  }
  return rec.output_path;
}

std::optional<std::string> record_muxer_for_path(std::string_view path) {
  if (path.size() <= 3) return std::nullopt;
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  static constexpr std::pair<const char*, const char*> kEndings[] = {
      {".mp4", "mp4"},   {".m4a", "mp4"},  {".mkv", "matroska"}, {".mka", "matroska"},
      {".aac", "adts"},  {".wav", "wav"},  {".opus", "opus"},    {".flac", "flac"}};
  for (const auto& [ending, muxer] : kEndings)
    if (std::string_view(lower).ends_with(ending)) return std::string(muxer);
  return std::nullopt;
}

// How long joining a recording's video and audio may take: a copy of both streams, far less
// than the recording took, however long.
constexpr std::chrono::milliseconds kMuxLimit{std::chrono::minutes(10)};

void record_mux_audio(const std::string& output_path, const std::string& audio_path) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) throw util::Error("找不到 ffmpeg，无法封装音视频。");
  auto muxer = record_muxer_for_path(output_path);
  if (!muxer) throw util::Error(kRecordExtensionText);
  // The joined file is written beside the recording under a name of the program's (never a
  // user's "NAME.mux") and put over it in one rename only once ffmpeg ended well: at every
  // moment the path holds the video alone or the joined file.
  util::ProgramOutput joined(output_path);
  const std::string temporary = joined.path().string();
  platform::ChildOptions options;
  options.argv = {ffmpeg->string(), "-y", "-hide_banner", "-loglevel", "error", "-i", output_path};
  if (std::string_view(audio_path).ends_with(".s16le"))
    options.argv.insert(options.argv.end(), {"-f", "s16le", "-ar", "48000", "-ac", "2"});
  options.argv.insert(options.argv.end(), {"-i", audio_path, "-c", "copy", "-map", "0:v:0", "-map",
                                           "1:a:0", "-f", *muxer, temporary});
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(options, std::nullopt, kMuxLimit);
  } catch (const std::system_error& e) {
    throw util::Error(std::string("封装音视频失败: ") + e.code().message());
  }
  if (result.timed_out)
    throw util::Error("封装音视频失败: ffmpeg 运行" +
                      platform::time_limit_failure_text(kMuxLimit, result.stderr_bytes, ""));
  if (result.exit_code != 0) {
    auto text = std::string(util::trim_unicode(util::to_valid_utf8(result.stderr_bytes)));
    throw util::Error(text.empty() ? "封装音视频失败。" : text);
  }
  try {
    joined.publish();
  } catch (const util::FileError& e) {
    throw util::Error(std::string("替换录制文件失败: ") + e.what());
  }
  remove_quietly(audio_path);
}

void end_session_streams(app::App& app, const std::string& scid) {
  auto guard = Recorder::of(app).state.try_lock_value();
  if (!guard) return;
  auto& state = **guard;
  if (state.recording && state.recording->scid == scid)
    recorder_finish(app, state, std::nullopt);
  state.orientations.erase(scid);
  if (state.live.scid == scid) state.live = LiveStreamInfo{};
}

}  // namespace halcyra::scrcpy_stream
