// The audio stream of a mirroring session: the codec id, then packets, played on this
// computer's default sound output through ffmpeg and handed to the session recorder. Failures
// reach the front end as "scrcpy:server-error"; the picture goes on unless audio was required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace halcyra::scrcpy_stream {

struct AudioStreamInput {
  std::string scid;
  int fd = -1;  // the audio connection; its owner closes it
  std::uint64_t audio_buffer = 0;
  std::uint64_t audio_output_buffer = 10;
  bool playback = true;
  bool fatal = false;
};

// Where the played sound goes: ffmpeg's output format and device.
struct SoundOutput {
  std::string format;  // "pulse" or "alsa"
  std::string device = "default";
};
// PulseAudio (or PipeWire's Pulse service) when its server answers on its socket, else ALSA.
SoundOutput default_sound_output();

// ffmpeg's arguments (after the program) for playing a codec; none for a codec it cannot play.
std::optional<std::vector<std::string>> audio_playback_args(std::string_view codec_id,
                                                            std::uint64_t audio_buffer,
                                                            std::uint64_t audio_output_buffer,
                                                            const SoundOutput& output);
// The recorder's audio format of a codec id, none for an unknown one.
std::optional<std::string> audio_format_name(std::string_view codec_id);

// The body of the audio thread; returns when the stream ends. Does not close the socket.
void run_audio_stream(app::App& app, const AudioStreamInput& input);
// Starts the session's audio thread under StreamThreads, which owns and closes the socket.
void start_audio_stream(app::App& app, AudioStreamInput input);

}  // namespace halcyra::scrcpy_stream
