#include "features/remote_desktop/playback/playback_queue.hpp"

#include <algorithm>

#include "app/app.hpp"

namespace halcyra::remote_desktop::playback {

PlaybackQueue::PlaybackQueue(std::size_t capacity)
    : buffer_(std::max<std::size_t>(capacity, 1)), limit_(buffer_.size()) {}

PlaybackQueue& PlaybackQueue::of(app::App& app) {
  return app.state_or_make<PlaybackQueue>();
}

void PlaybackQueue::push(std::span<const std::int16_t> samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  append(samples);
}

void PlaybackQueue::push(std::span<const std::int16_t> samples, std::uint32_t rate) {
  const std::size_t limit = std::max<std::size_t>(2 * static_cast<std::size_t>(rate), 1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (limit > buffer_.size()) {
    // The ring grows with the samples kept in order from its start.
    std::vector<std::int16_t> grown(limit);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = buffer_[(head_ + i) % buffer_.size()];
    buffer_.swap(grown);
    head_ = 0;
  }
  limit_ = limit;
  // A lower bound than the last drops the oldest beyond it.
  if (count_ > limit_) {
    head_ = (head_ + count_ - limit_) % buffer_.size();
    count_ = limit_;
  }
  append(samples);
}

void PlaybackQueue::append(std::span<const std::int16_t> samples) {
  const std::size_t size = buffer_.size();
  // Of a batch longer than the bound only its newest samples can stay.
  if (samples.size() > limit_) samples = samples.subspan(samples.size() - limit_);
  for (std::int16_t sample : samples) {
    if (count_ == limit_) {
      head_ = (head_ + 1) % size;
      --count_;
    }
    buffer_[(head_ + count_) % size] = sample;
    ++count_;
  }
}

std::size_t PlaybackQueue::capacity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

void PlaybackQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = 0;
  count_ = 0;
}

std::size_t PlaybackQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::int16_t PlaybackQueue::pop_or_silence() {
  if (count_ == 0) return 0;
  std::int16_t sample = buffer_[head_];
  head_ = (head_ + 1) % buffer_.size();
  --count_;
  return sample;
}

template <class Sample, class Convert>
void PlaybackQueue::fill(std::span<Sample> out, std::uint16_t channels, Convert convert) {
  const std::size_t width = channels == 0 ? 1 : channels;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t start = 0; start < out.size(); start += width) {
    Sample value = convert(pop_or_silence());
    std::size_t end = std::min(out.size(), start + width);
    for (std::size_t i = start; i < end; ++i) out[i] = value;
  }
}

void PlaybackQueue::fill_f32(std::span<float> out, std::uint16_t channels) {
  fill(out, channels, [](std::int16_t s) { return static_cast<float>(s) / 32767.0f; });
}

void PlaybackQueue::fill_i16(std::span<std::int16_t> out, std::uint16_t channels) {
  fill(out, channels, [](std::int16_t s) { return s; });
}

std::unique_ptr<platform::AudioOutput> open_playback_output(
    PlaybackQueue& queue, const platform::AudioOutputConfig& config) {
  return platform::AudioOutput::open(
      config,
      {[&queue](std::span<float> out, std::uint16_t channels) { queue.fill_f32(out, channels); },
       [&queue](std::span<std::int16_t> out, std::uint16_t channels) {
         queue.fill_i16(out, channels);
       }});
}

}  // namespace halcyra::remote_desktop::playback
