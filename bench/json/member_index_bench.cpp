// Reading an object of 100,000 members whose keys were made to collide under the standard
// library's fixed string hash (the reader's member index once used it: 9.8 s), against 100,000
// random keys of the same length, interleaved; the ratio of the medians is printed last. Both
// through the plain reader and through the one a command's arguments take.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/interleaved_main.hpp"
#include "json/json.hpp"
#include "json/last_value_wins.hpp"
#include "tests/json/support/member_keys.hpp"

namespace {

using halcyra::json::testing::colliding_keys;
using halcyra::json::testing::object_text;
using halcyra::json::testing::random_keys;

constexpr std::size_t kMembers = 100000;

const std::string& colliding_text() {
  static const std::string text = object_text(colliding_keys(kMembers));
  return text;
}

const std::string& random_text() {
  static const std::string text = object_text(random_keys(kMembers));
  return text;
}

void BM_ReadCollidingKeys(benchmark::State& state) {
  const std::string& text = colliding_text();
  for (auto _ : state) benchmark::DoNotOptimize(halcyra::json::parse(text));
}

void BM_ReadRandomKeys(benchmark::State& state) {
  const std::string& text = random_text();
  for (auto _ : state) benchmark::DoNotOptimize(halcyra::json::parse(text));
}

void BM_ArgumentsCollidingKeys(benchmark::State& state) {
  const std::string& text = colliding_text();
  for (auto _ : state) benchmark::DoNotOptimize(halcyra::json::parse_last_value_wins(text));
}

void BM_ArgumentsRandomKeys(benchmark::State& state) {
  const std::string& text = random_text();
  for (auto _ : state) benchmark::DoNotOptimize(halcyra::json::parse_last_value_wins(text));
}

BENCHMARK(BM_ReadCollidingKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRandomKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgumentsCollidingKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArgumentsRandomKeys)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)colliding_text();  // the search for the keys stays out of the first measurement
  (void)random_text();
  return halcyra::bench::run_interleaved(
      argc, argv, 10,
      {{"BM_ReadCollidingKeys", "BM_ReadRandomKeys"},
       {"BM_ArgumentsCollidingKeys", "BM_ArgumentsRandomKeys"}});
}
