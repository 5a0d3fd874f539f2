// Sound output on the default device (ALSA on Linux). The device's thread asks, buffer by
// buffer, for interleaved samples in the device's format: 32-bit float when the device
// takes it, else signed 16-bit. Without a usable device the output is a silent sink: its
// thread still asks for buffers at the device's pace and throws them away, so whatever
// feeds the output drains as it would while playing. Rates and channel counts no sound card
// plays are refused before anything is allocated for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace halcyra::platform {

enum class SampleFormat { F32, I16 };

// What a sound card plays: sample rates in Hz and channel counts.
inline constexpr unsigned kMinSampleRate = 8'000;
inline constexpr unsigned kMaxSampleRate = 192'000;
inline constexpr unsigned kMaxChannels = 8;

// Empty when a sound card plays `rate` Hz on `channels` channels, else why not
// ("unsupported sample rate 7999 Hz", "unsupported channel count 9").
std::string audio_format_refusal(unsigned rate, unsigned channels);

struct AudioOutputConfig {
  unsigned sample_rate = 48000;
  std::uint16_t channels = 2;
  // The ALSA device; "default" is the user's default output.
  std::string device = "default";
};

// The fill callbacks run on the output's own thread, one call per buffer.
struct AudioFill {
  std::function<void(std::span<float>, std::uint16_t channels)> f32;
  std::function<void(std::span<std::int16_t>, std::uint16_t channels)> i16;
};

class AudioOutput {
 public:
  // Opens the device (or the silent sink) and starts calling fill. A channel count of 0
  // counts as 1 and a rate of 0 as 48,000 Hz; any other rate or count outside what a sound
  // card plays throws util::Error with audio_format_refusal's text. Otherwise it never fails:
  // a device that cannot be opened gives the silent sink, and why is in device_error().
  static std::unique_ptr<AudioOutput> open(const AudioOutputConfig& config, AudioFill fill);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  SampleFormat format() const;
  bool is_silent() const;
  const std::string& device_error() const;
  // Stops the thread; no fill call runs after it returns. Called by the destructor.
  void stop();

 private:
  struct Impl;
  explicit AudioOutput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::platform
