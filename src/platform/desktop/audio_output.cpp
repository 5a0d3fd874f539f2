#include "platform/desktop/audio_output.hpp"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace halcyra::platform {

namespace {

// ALSA reports open failures on standard error by default; we report them ourselves.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

// Buffers of 10 ms.
std::size_t frames_per_buffer(unsigned rate) {
  return rate / 100 ? rate / 100 : 1;
}

}  // namespace

std::string audio_format_refusal(unsigned rate, unsigned channels) {
  if (rate < kMinSampleRate || rate > kMaxSampleRate)
    return "unsupported sample rate " + std::to_string(rate) + " Hz";
  if (channels < 1 || channels > kMaxChannels)
    return "unsupported channel count " + std::to_string(channels);
  return {};
}

struct AudioOutput::Impl {
  AudioOutputConfig config;
  AudioFill fill;
  snd_pcm_t* pcm = nullptr;
  SampleFormat format = SampleFormat::F32;
  std::string device_error;
  std::atomic<bool> stopping{false};
  std::mutex wait_mutex;
  std::condition_variable wake;
  std::thread thread;

  bool open_device() {
    snd_lib_error_set_handler(quiet_alsa_errors);
    int rc = snd_pcm_open(&pcm, config.device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
      device_error = "cannot open audio device \"" + config.device + "\": " + snd_strerror(rc);
      pcm = nullptr;
      return false;
    }
    for (auto [alsa_format, ours] : {std::pair{SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
                                     std::pair{SND_PCM_FORMAT_S16_LE, SampleFormat::I16}}) {
      rc = snd_pcm_set_params(pcm, alsa_format, SND_PCM_ACCESS_RW_INTERLEAVED, config.channels,
                              config.sample_rate, 1, 100000);
      if (rc == 0) {
        format = ours;
        return true;
      }
    }
    device_error = "audio device \"" + config.device +
                   "\" takes neither float nor 16-bit "
                   "samples: " +
                   snd_strerror(rc);
    snd_pcm_close(pcm);
    pcm = nullptr;
    return false;
  }

  template <class Sample, class Fill>
  void play(Fill& callback) {
    std::vector<Sample> buffer(frames_per_buffer(config.sample_rate) * config.channels);
    while (!stopping) {
      callback(std::span<Sample>(buffer), config.channels);
      snd_pcm_sframes_t written =
          snd_pcm_writei(pcm, buffer.data(), buffer.size() / config.channels);
      if (written < 0 && snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) break;
    }
  }

  void run_silent() {
    format = SampleFormat::F32;
    std::vector<float> buffer(frames_per_buffer(config.sample_rate) * config.channels);
    auto period = std::chrono::microseconds(1000000ull * frames_per_buffer(config.sample_rate) /
                                            config.sample_rate);
    auto next = std::chrono::steady_clock::now();
    while (!stopping) {
      if (fill.f32) fill.f32(std::span<float>(buffer), config.channels);
      next += period;
      std::unique_lock<std::mutex> lock(wait_mutex);
      wake.wait_until(lock, next, [this] { return stopping.load(); });
    }
  }

  void run() {
    if (!pcm) return run_silent();
    if (format == SampleFormat::F32)
      play<float>(fill.f32);
    else
      play<std::int16_t>(fill.i16);
    snd_pcm_drop(pcm);
  }
};

AudioOutput::AudioOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<AudioOutput> AudioOutput::open(const AudioOutputConfig& config, AudioFill fill) {
  AudioOutputConfig checked = config;
  if (checked.channels == 0) checked.channels = 1;
  if (checked.sample_rate == 0) checked.sample_rate = 48000;
  // A buffer is 10 ms of every channel: a rate no card plays would size it past reason.
  if (auto refusal = audio_format_refusal(checked.sample_rate, checked.channels);
      !refusal.empty())
    throw util::Error(refusal);
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(checked);
  impl->fill = std::move(fill);
  impl->open_device();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<AudioOutput>(new AudioOutput(std::move(impl)));
}

AudioOutput::~AudioOutput() {
  stop();
}

SampleFormat AudioOutput::format() const {
  return impl_->format;
}
bool AudioOutput::is_silent() const {
  return impl_->pcm == nullptr;
}
const std::string& AudioOutput::device_error() const {
  return impl_->device_error;
}

void AudioOutput::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->wait_mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  if (impl_->pcm) {
    snd_pcm_close(impl_->pcm);
    impl_->pcm = nullptr;
  }
}

}  // namespace halcyra::platform
