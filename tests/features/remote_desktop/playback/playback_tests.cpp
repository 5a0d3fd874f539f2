#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "features/remote_desktop/playback/playback_queue.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop::playback {
namespace {

TEST(PlaybackFill, OneQueuedSampleFillsEveryChannelOfAFrame) {
  struct Case {
    std::vector<std::int16_t> queued;
    std::size_t buffer;
    std::uint16_t channels;
    std::vector<std::int16_t> written;
    std::size_t left;
  } cases[] = {
      {{100, 200}, 6, 2, {100, 100, 200, 200, 0, 0}, 0},
      {{}, 4, 1, {0, 0, 0, 0}, 0},
      {{1, 2, 3, 4}, 5, 2, {1, 1, 2, 2, 3}, 1},  // frames 2, 2 and 1 wide
      {{7, 8, 9}, 2, 0, {7, 8}, 1},              // no channels counts as one
      {{-32768, 32767}, 3, 3, {-32768, -32768, -32768}, 1},
  };
  for (const auto& c : cases) {
    PlaybackQueue queue(16);
    queue.push(c.queued);
    std::vector<std::int16_t> out(c.buffer, 555);
    queue.fill_i16(out, c.channels);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(queue.size(), c.left);
  }
}

TEST(PlaybackFill, FloatSamplesAreDividedBy32767WithoutClamping) {
  PlaybackQueue queue(8);
  std::vector<std::int16_t> samples{32767, 0, -32768, 16384};
  queue.push(samples);
  std::vector<float> out(5, 9.0f);
  queue.fill_f32(out, 1);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], -32768.0f / 32767.0f);
  EXPECT_LT(out[2], -1.0f);
  EXPECT_EQ(out[3], 16384.0f / 32767.0f);
  EXPECT_NE(out[3], 0.5f);
  EXPECT_EQ(out[4], 0.0f);
}

TEST(PlaybackQueue, DropsTheOldestBeyondItsBoundAndKeepsOrderAcrossTheRing) {
  PlaybackQueue queue(4);
  std::vector<std::int16_t> first{1, 2, 3};
  queue.push(first);
  std::vector<std::int16_t> one(1);
  queue.fill_i16(one, 1);  // takes 1; the ring's start moves
  std::vector<std::int16_t> more{4, 5, 6};
  queue.push(more);  // 2,3,4,5,6 exceeds 4: 2 goes
  std::vector<std::int16_t> out(5);
  queue.fill_i16(out, 1);
  EXPECT_EQ(out, (std::vector<std::int16_t>{3, 4, 5, 6, 0}));

  std::vector<std::int16_t> long_batch{10, 11, 12, 13, 14, 15};
  queue.push(long_batch);
  queue.fill_i16(out, 1);
  EXPECT_EQ(out, (std::vector<std::int16_t>{12, 13, 14, 15, 0}));

  queue.push(first);
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
}

// The bound follows the rate of the newest sound: two seconds of it, the newest samples kept.
TEST(PlaybackQueue, HoldsTwoSecondsAtTheRateOfTheNewestSound) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::size_t>> pushes;  // rate, samples (1, 2, 3, ...)
    std::size_t left;
    int oldest;  // the samples count on past 32767, wrapping as 16-bit values do
  } cases[] = {
      {"3 s at 16 kHz at once", {{16000, 48000}}, 32000, 16001},
      {"3 s at 16 kHz in 100 ms pieces", std::vector<std::pair<std::uint32_t, std::size_t>>(
                                             30, {16000, 1600}),
       32000, 16001},
      {"1 s at 8 kHz, then the bound grows to 96 kHz", {{8000, 8000}, {96000, 100}}, 8100, 1},
      {"2 s at 48 kHz, then 8 kHz keeps the newest 16,000", {{48000, 96000}, {8000, 10}}, 16000,
       80011},
  };
  for (const auto& c : cases) {
    PlaybackQueue queue;
    std::int16_t next = 1;
    for (auto [rate, count] : c.pushes) {
      std::vector<std::int16_t> samples(count);
      for (auto& sample : samples) sample = next++;
      queue.push(samples, rate);
    }
    EXPECT_EQ(queue.size(), c.left) << c.what;
    EXPECT_EQ(queue.capacity(), 2 * c.pushes.back().first) << c.what;
    // Oldest first, in order, up to the newest sample pushed.
    std::vector<std::int16_t> out(c.left + 1);
    queue.fill_i16(out, 1);
    EXPECT_EQ(out.front(), static_cast<std::int16_t>(c.oldest)) << c.what;
    EXPECT_EQ(out[c.left - 1], static_cast<std::int16_t>(next - 1)) << c.what;
    EXPECT_EQ(out.back(), 0) << c.what;
  }
}

TEST(PlaybackOutput, RatesAndChannelCountsNoCardPlaysAreRefused) {
  PlaybackQueue queue;
  struct Case {
    unsigned rate;
    std::uint16_t channels;
    const char* refusal;  // empty: opened
  } cases[] = {
      {4294967295u, 2, "unsupported sample rate 4294967295 Hz"},
      {7999, 2, "unsupported sample rate 7999 Hz"},
      {192001, 1, "unsupported sample rate 192001 Hz"},
      {48000, 9, "unsupported channel count 9"},
      {8000, 8, ""},
      {192000, 1, ""},
      {0, 0, ""},  // no rate or channels given: 48 kHz on one channel
  };
  for (const auto& c : cases) {
    platform::AudioOutputConfig config;
    config.device = "halcyra-test-no-such-device";
    config.sample_rate = c.rate;
    config.channels = c.channels;
    EXPECT_EQ(platform::audio_format_refusal(c.rate == 0 ? 48000 : c.rate,
                                             c.channels == 0 ? 1 : c.channels),
              c.refusal);
    std::string error = "(opened)";
    try {
      open_playback_output(queue, config)->stop();
    } catch (const util::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, *c.refusal ? c.refusal : "(opened)") << c.rate << " Hz, " << c.channels;
  }
}

TEST(PlaybackOutput, WithoutADeviceTheSilentSinkStillDrainsTheQueue) {
  testing::TestApp t(/*with_database=*/false);
  auto& queue = PlaybackQueue::of(t.app());
  std::vector<std::int16_t> samples(2400, 1000);  // 50 ms at 48 kHz
  queue.push(samples);
  platform::AudioOutputConfig config;
  config.device = "halcyra-test-no-such-device";
  auto output = open_playback_output(queue, config);
  EXPECT_TRUE(output->is_silent());
  EXPECT_NE(output->device_error().find("halcyra-test-no-such-device"), std::string::npos);
  for (int i = 0; i < 1000 && queue.size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(queue.size(), 0u);
  output->stop();
  queue.push(samples);
  EXPECT_EQ(queue.size(), samples.size());  // nothing drains after stop
}

}  // namespace
}  // namespace halcyra::remote_desktop::playback
