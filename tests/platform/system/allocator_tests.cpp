// The allocator gives back what a peak took: at once when asked (the idle back end's trim),
// and by itself within a few seconds in a process that goes on working (the decay).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/system/allocator.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;

// What may stay resident after the peak is given back: the allocator's own tables and the
// partly used pages of the test's other blocks.
constexpr std::uint64_t kSlackKiB = 24 << 10;

// A peak of about 300 MiB, as a large job leaves it: a million small blocks (a table of short
// texts) and a hundred blocks of a mebibyte (file contents), all written, then all freed.
void make_and_free_a_peak() {
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(1'000'100);
  for (int i = 0; i < 1'000'000; ++i) {
    blocks.emplace_back(new char[200]);
    std::memset(blocks.back().get(), 'x', 200);
  }
  for (int i = 0; i < 100; ++i) {
    blocks.emplace_back(new char[1 << 20]);
    std::memset(blocks.back().get(), 'y', 1 << 20);
  }
}

char* volatile kept = nullptr;

// Blocks past the thread's cache, allocated and freed as a working process does: the
// allocator's clock advances on such work.
void work_a_little() {
  for (int i = 0; i < 2000; ++i) {
    std::unique_ptr<char[]> block(new char[80 << 10]);
    block[0] = 'z';
    kept = block.get();
  }
}

class Allocator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::running_under_sanitizer())
      GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer (shadow memory, quarantine)";
    give_back_free_memory();
    before_ = testing::resident_kib();
  }
  std::uint64_t before_ = 0;
};

TEST_F(Allocator, AskedItGivesBackAPeakAtOnce) {
  make_and_free_a_peak();
  give_back_free_memory();
  EXPECT_LE(testing::resident_kib(), before_ + kSlackKiB) << "before " << before_ << " KiB";
}

TEST_F(Allocator, AWorkingProcessGivesBackAPeakWithinSeconds) {
  make_and_free_a_peak();
  std::uint64_t now = testing::resident_kib();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       now > before_ + kSlackKiB && std::chrono::steady_clock::now() < until;) {
    work_a_little();
    std::this_thread::sleep_for(20ms);
    now = testing::resident_kib();
  }
  EXPECT_LE(now, before_ + kSlackKiB) << "before " << before_ << " KiB";
}

}  // namespace
}  // namespace halcyra::platform
