// Sound of a session: received "audio" and "voice" samples (16-bit mono little-endian) played
// on the default output through the playback queue, and the captures of a microphone or of
// the system's sound that are sent to the peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/desktop/audio_input.hpp"
#include "platform/desktop/audio_output.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

class SessionSound {
 public:
  explicit SessionSound(app::App& app);
  ~SessionSound();
  static SessionSound& of(app::App& app);

  // Queues received samples and opens the output on first use or a change of rate; nothing
  // while muted. Failures are logged, never reported.
  void play(std::string_view data_base64, std::uint32_t rate);
  // Starts capturing the microphone ("voice") or the system's sound ("audio") and sending it
  // to the peer. Throws util::Error "没有麦克风", or the hint naming the devices seen.
  void start_capture(bool system_sound);
  void stop_capture(bool system_sound);
  // Both captures and the playback.
  void stop_all();

 private:
  app::App& app_;
  std::mutex mutex_;
  std::unique_ptr<platform::AudioOutput> output_;
  std::uint32_t rate_ = 0;
  std::unique_ptr<platform::AudioInput> voice_;
  std::unique_ptr<platform::AudioInput> audio_;
};

}  // namespace halcyra::remote_desktop
