#include "features/remote_desktop/service/sound.hpp"

#include <algorithm>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "features/remote_desktop/playback/playback_queue.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::remote_desktop {

SessionSound& SessionSound::of(app::App& app) { return app.state_or_make<SessionSound>(app); }

SessionSound::SessionSound(app::App& app) : app_(app) {
  // The output drains the app's playback queue: it is stopped while the queue still exists.
  playback::PlaybackQueue::of(app);
  app.on_shutdown([this] { stop_all(); });
}

SessionSound::~SessionSound() {
  // Captures first (their threads send), then the output; the queue is not touched here.
  audio_.reset();
  voice_.reset();
  output_.reset();
}

void SessionSound::play(std::string_view data_base64, std::uint32_t rate) {
  // A rate of 0 names no rate to play at: the message is dropped, as while muted.
  if (rate == 0 || SessionSwitches::of(app_).playback_muted) return;
  // A rate no sound card plays is refused before the queue or an output is sized by it.
  if (auto refusal = platform::audio_format_refusal(rate, 1); !refusal.empty()) {
    app::log::warn("播放音频失败: " + refusal);
    return;
  }
  std::string bytes;
  try {
    bytes = util::base64_decode(data_base64);
  } catch (const util::Error& e) {
    app::log::warn(std::string("播放音频失败: ") + e.what());
    return;
  }
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  auto& queue = playback::PlaybackQueue::of(app_);
  queue.push(samples, rate);
  std::lock_guard lock(mutex_);
  if (output_ && rate_ == rate) return;
  platform::AudioOutputConfig config;
  config.sample_rate = rate;
  output_.reset();
  rate_ = 0;
  try {
    output_ = playback::open_playback_output(queue, config);
  } catch (const util::Error& e) {
    app::log::warn(std::string("播放音频失败: ") + e.what());
    return;
  }
  rate_ = rate;
}

void SessionSound::start_capture(bool system_sound) {
  std::string device = "default";
  if (system_sound) {
    const auto inputs = platform::list_audio_inputs();
    static const char* kMarkers[] = {"blackhole",  "loopback",   "soundflower",
                                     "stereo mix", "立体声混音", "cable"};
    std::optional<std::string> found;
    for (const char* marker : kMarkers) {
      for (const auto& d : inputs) {
        const std::string lower = util::unicode_lower(d.name + " " + d.description);
        if (lower.find(marker) != std::string::npos) {
          found = d.name;
          break;
        }
      }
      if (found) break;
    }
    if (!found) {
      std::string names;
      for (const auto& d : inputs) names += (names.empty() ? "" : ", ") + d.name;
      throw util::Error(
          "没有系统回录设备。macOS 需要 BlackHole 一类虚拟声卡，Windows 需要启用立体声混音。当前输入设备: " +
          names);
    }
    device = *found;
  } else if (platform::list_audio_inputs().empty()) {
    throw util::Error("没有麦克风");
  }
  app::App& app = app_;
  auto sender = [&app, system_sound](const std::string& bytes, unsigned rate) {
    if (bytes.empty()) return;
    auto& service = RemoteDesktopService::of(app);
    const std::string data = util::base64_encode(bytes);
    // Sound that cannot keep up is dropped instead of delaying the session.
    if (auto queue = service.active_queue()) {
      if (system_sound)
        queue->try_push(msg::Audio{rate, data});
      else
        queue->try_push(msg::Voice{rate, data});
    }
  };
  // A device that cannot be opened answers with the input's own text.
  std::unique_ptr<platform::AudioInput> input = platform::AudioInput::open(device, sender);
  std::lock_guard lock(mutex_);
  (system_sound ? audio_ : voice_) = std::move(input);
}

void SessionSound::stop_capture(bool system_sound) {
  std::unique_ptr<platform::AudioInput> stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = std::move(system_sound ? audio_ : voice_);
  }
}

void SessionSound::stop_all() {
  stop_capture(true);
  stop_capture(false);
  std::unique_ptr<platform::AudioOutput> output;
  {
    std::lock_guard lock(mutex_);
    output = std::move(output_);
    rate_ = 0;
  }
  output.reset();
  playback::PlaybackQueue::of(app_).clear();
}

}  // namespace halcyra::remote_desktop
