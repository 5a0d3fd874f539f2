// Sound output on the default device (ALSA on Linux). The device's thread asks, buffer by
// buffer, for interleaved samples in the device's format: 32-bit float when the device
// takes it, else signed 16-bit. Without a usable device the output is a silent sink: its
// thread still asks for buffers at the device's pace and throws them away, so whatever
// feeds the output drains as it would while playing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace halcyra::platform {

enum class SampleFormat { F32, I16 };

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
  // Opens the device (or the silent sink) and starts calling fill. Never fails: a device
  // that cannot be opened gives the silent sink, and why is in device_error().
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
