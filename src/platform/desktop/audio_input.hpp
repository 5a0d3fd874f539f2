// Sound capture on ALSA: 16-bit mono little-endian blocks from one input device, handed to a
// callback on the capture's own thread until the capture is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halcyra::platform {

struct AudioInputDevice {
  std::string name;         // the ALSA name to open
  std::string description;  // what the system calls it
};

// The capture devices ALSA knows; empty when none.
std::vector<AudioInputDevice> list_audio_inputs();

class AudioInput {
 public:
  using Block = std::function<void(const std::string& bytes, unsigned rate)>;
  // Opens the device at 48 kHz mono (or the nearest rate it takes). Throws util::Error with
  // the device's text when it cannot be opened.
  static std::unique_ptr<AudioInput> open(const std::string& device, Block on_block);
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

 private:
  AudioInput() = default;
  void* pcm_ = nullptr;
  unsigned rate_ = 48000;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace halcyra::platform
