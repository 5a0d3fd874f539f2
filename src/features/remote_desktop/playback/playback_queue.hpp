// The remote-desktop sound player's queue of received samples and the output callbacks
// that drain it on the audio device's thread.
//
// The queue is mono: one queued sample is one frame, written into every channel of that
// frame. The player appends at the back (dropping the oldest samples beyond the bound: two
// seconds at the rate of the newest sound) and empties the queue when playback stops; the
// callbacks take from the front, one sample per frame, and play silence once the queue is
// empty. Only an append that raises the bound allocates, never a callback, so the callbacks
// are fit for a real-time thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/desktop/audio_output.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop::playback {

class PlaybackQueue {
 public:
  // The bound before any sound came: two seconds of 48 kHz mono.
  static constexpr std::size_t kDefaultCapacity = 96000;

  explicit PlaybackQueue(std::size_t capacity = kDefaultCapacity);

  // The app's queue, created empty on first use.
  static PlaybackQueue& of(app::App& app);

  // Appends samples; when the queue would exceed its bound the oldest samples go.
  void push(std::span<const std::int16_t> samples);
  // Appends sound of `rate` Hz: the bound becomes two seconds at that rate (2 × rate
  // samples), and the oldest samples beyond it go. The caller checks the rate.
  void push(std::span<const std::int16_t> samples, std::uint32_t rate);
  void clear();
  std::size_t size();
  // The bound now.
  std::size_t capacity();

  // Fill one device buffer of interleaved values (see the file comment). A channel count of
  // 0 counts as 1; a buffer whose length is not a multiple of the channels ends with a
  // shorter frame.
  void fill_f32(std::span<float> out, std::uint16_t channels);
  void fill_i16(std::span<std::int16_t> out, std::uint16_t channels);

 private:
  template <class Sample, class Convert>
  void fill(std::span<Sample> out, std::uint16_t channels, Convert convert);
  std::int16_t pop_or_silence();

  // Under mutex_: appends to the ring, which holds `limit_` samples at most.
  void append(std::span<const std::int16_t> samples);

  std::mutex mutex_;
  std::vector<std::int16_t> buffer_;  // a ring, grown only when the bound grows past it
  std::size_t limit_;                 // the bound, at most buffer_.size()
  std::size_t head_ = 0;              // index of the oldest sample
  std::size_t count_ = 0;
};

// Opens the default output device (or the silent sink) with the callback that matches its
// sample format, draining the queue; a rate or channel count no sound card plays throws
// util::Error (platform::audio_format_refusal). The output must be stopped before the queue
// goes.
std::unique_ptr<platform::AudioOutput> open_playback_output(
    PlaybackQueue& queue, const platform::AudioOutputConfig& config);

}  // namespace halcyra::remote_desktop::playback
