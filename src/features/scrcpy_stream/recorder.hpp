// The session recorder: what is known of the live streams of the current mirroring session
// (formats, the latest codec configuration, the rotation to note), and the one recording that
// may run in the whole process. The stream readers report every packet here; the recorder
// copies the primary stream into an ffmpeg process that only remuxes it ("-c copy") and the
// audio of a video session into a temporary file that is joined in when the recording ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "platform/process/child_process.hpp"
#include "util/files.hpp"

namespace halcyra::scrcpy_stream {

inline constexpr const char* kRecordExtensionText =
    "录制文件只接受 .mp4、.mkv、.m4a、.mka、.opus、.aac、.flac、.wav。";

// The streams that may be recorded: those of the session that registered last.
struct LiveStreamInfo {
  std::string scid;
  std::string primary_format;  // ffmpeg input format; the audio format in an audio-only session
  std::string audio_format;    // "ogg", "aac", "s16le" or "flac"
  std::string config;          // the latest video codec configuration packet (Annex-B)
  bool audio_only = false;
  std::uint16_t rotation = 0;
};

// A running recording. Whoever takes it out of the recorder ends it (recorder_finish).
struct ActiveRecording {
  std::unique_ptr<platform::ChildProcess> process;  // ffmpeg, reading the primary stream
  int audio_fd = -1;                                 // the temporary audio file, open for writing
  std::optional<std::string> audio_path;
  std::string scid;
  std::string output_path;
  // What ffmpeg writes, beside output_path, which it takes once the recorder ended well.
  std::unique_ptr<util::ProgramOutput> output;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::seconds> limit;
  bool stop_session = false;

  ActiveRecording() = default;
  ActiveRecording(ActiveRecording&& other) noexcept;
  ActiveRecording& operator=(ActiveRecording&& other) noexcept;
  ~ActiveRecording();
};

struct RecorderContents {
  LiveStreamInfo live;
  std::optional<ActiveRecording> recording;
  // Each running session's recordOrientation, taken into the live description when the
  // session's stream registers, so that one session never records with another's rotation.
  std::map<std::string, std::uint16_t> orientations;
};

// One per application, behind one lock held for the whole of every recorder call.
class Recorder {
 public:
  static Recorder& of(app::App& app) { return app.state_or_make<Recorder>(); }
  app::PoisonMutex<RecorderContents> state;
  // Whether the back end's end finishes a running recording (hooked at the first start).
  std::atomic<bool> finishes_at_shutdown{false};
};

// The payload of "scrcpy:record-done"; error is null when the recording ended well.
struct RecordDonePayload {
  std::string scid;
  std::string path;
  bool stopSession = false;
  std::optional<std::string> error;
};

// Reports of the stream readers. Each takes the lock and does nothing when it is broken.
void recorder_register_video(app::App& app, const std::string& scid, const std::string& format);
void recorder_set_video_config(app::App& app, const std::string& scid, std::string_view bytes);
void recorder_push_video(app::App& app, const std::string& scid, std::string_view bytes);
void recorder_set_audio_format(app::App& app, const std::string& scid, const std::string& format);
void recorder_push_audio(app::App& app, const std::string& scid, std::string_view bytes);
// The rotation a recording of the session notes in its metadata (its recordOrientation); it
// becomes the live rotation when the session owns, or comes to own, the stream description.
void set_record_orientation(app::App& app, const std::string& scid, std::uint16_t degrees);

// Ends the running recording with the lock held by the caller: closes its input, waits for
// ffmpeg, joins the audio, emits "scrcpy:record-done". Answers the output path, or "" when
// no recording ran.
std::string recorder_finish(app::App& app, RecorderContents& state,
                            std::optional<std::string> error);

// The ffmpeg muxer for the output path's extension (ASCII case ignored), or none when the
// extension is not one of the recording formats (kRecordExtensionText).
std::optional<std::string> record_muxer_for_path(std::string_view path);

// Rewrites the video file at output_path with the audio file added (stream copy). Throws
// util::Error with the user's text.
void record_mux_audio(const std::string& output_path, const std::string& audio_path);

// The end of a session's streams: finishes its recording (no error), forgets its orientation,
// and forgets the live stream description when the session owns it. Nothing happens when the lock
// is broken.
void end_session_streams(app::App& app, const std::string& scid);

}  // namespace halcyra::scrcpy_stream

HALCYRA_RECORD(halcyra::scrcpy_stream::RecordDonePayload, "RecordDonePayload",
               field("scid", &T::scid), field("path", &T::path),
               field("stopSession", &T::stopSession), field("error", &T::error));
