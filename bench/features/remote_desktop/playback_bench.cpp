// The remote-desktop playback fill runs on the audio device's real-time thread: one call
// per device buffer. Measures a 10 ms stereo buffer at 48 kHz (480 frames, 960 values)
// against a full queue and an empty one.
#include <benchmark/benchmark.h>

#include <vector>

#include "features/remote_desktop/playback/playback_queue.hpp"

namespace {

using halcyra::remote_desktop::playback::PlaybackQueue;

template <class Sample>
void fill_buffer(benchmark::State& state, bool keep_full) {
  PlaybackQueue queue;
  std::vector<std::int16_t> batch(480, 1234);
  std::vector<Sample> out(960);
  for (auto _ : state) {
    if (keep_full) {
      state.PauseTiming();
      queue.push(batch);
      state.ResumeTiming();
    }
    if constexpr (std::is_same_v<Sample, float>)
      queue.fill_f32(out, 2);
    else
      queue.fill_i16(out, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}

void BM_FillF32Queued(benchmark::State& s) {
  fill_buffer<float>(s, true);
}
void BM_FillI16Queued(benchmark::State& s) {
  fill_buffer<std::int16_t>(s, true);
}
void BM_FillF32Empty(benchmark::State& s) {
  fill_buffer<float>(s, false);
}

void BM_Push480(benchmark::State& state) {
  PlaybackQueue queue;
  std::vector<std::int16_t> batch(480, 1);
  for (auto _ : state) queue.push(batch);  // the queue stays full: the oldest samples go
}

}  // namespace

BENCHMARK(BM_FillF32Queued);
BENCHMARK(BM_FillI16Queued);
BENCHMARK(BM_FillF32Empty);
BENCHMARK(BM_Push480);
BENCHMARK_MAIN();
