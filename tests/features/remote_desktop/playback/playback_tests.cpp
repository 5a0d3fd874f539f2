#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "features/remote_desktop/playback/playback_queue.hpp"
#include "tests/support/test_support.hpp"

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
