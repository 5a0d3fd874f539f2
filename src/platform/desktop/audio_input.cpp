#include "platform/desktop/audio_input.hpp"

#include <alsa/asoundlib.h>

#include <cstring>

#include "util/error.hpp"

namespace halcyra::platform {

std::vector<AudioInputDevice> list_audio_inputs() {
  std::vector<AudioInputDevice> out;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) != 0 || !hints) return out;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* desc = snd_device_name_get_hint(*h, "DESC");
    char* io = snd_device_name_get_hint(*h, "IOID");
    // Devices without a direction take both.
    if (name && (!io || std::strcmp(io, "Input") == 0) && std::strcmp(name, "null") != 0)
      out.push_back({name, desc ? desc : name});
    std::free(name);
    std::free(desc);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return out;
}

std::unique_ptr<AudioInput> AudioInput::open(const std::string& device, Block on_block) {
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) throw util::Error(std::string("打开音频输入失败: ") + snd_strerror(rc));
  unsigned rate = 48000;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_hw_params_any(pcm, hw);
  rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw, 1);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw);
  if (rc < 0) {
    snd_pcm_close(pcm);
    throw util::Error(std::string("打开音频输入失败: ") + snd_strerror(rc));
  }
  snd_pcm_start(pcm);
  std::unique_ptr<AudioInput> input(new AudioInput());
  input->pcm_ = pcm;
  input->rate_ = rate;
  AudioInput* self = input.get();
  input->thread_ = std::thread([self, on_block = std::move(on_block)] {
    auto* p = static_cast<snd_pcm_t*>(self->pcm_);
    // 20 ms blocks.
    const snd_pcm_uframes_t frames = self->rate_ / 50;
    std::string block(frames * 2, '\0');
    while (!self->stop_) {
      // Waits in short steps so that the destructor's stop is seen.
      if (snd_pcm_wait(p, 100) == 0) continue;
      snd_pcm_sframes_t n = snd_pcm_readi(p, block.data(), frames);
      if (n == -EAGAIN) continue;
      if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
        snd_pcm_recover(p, static_cast<int>(n), 1);
        continue;
      }
      if (n < 0) break;
      if (n > 0) on_block(block.substr(0, static_cast<std::size_t>(n) * 2), self->rate_);
    }
  });
  return input;
}

AudioInput::~AudioInput() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (pcm_) snd_pcm_close(static_cast<snd_pcm_t*>(pcm_));
}

}  // namespace halcyra::platform
