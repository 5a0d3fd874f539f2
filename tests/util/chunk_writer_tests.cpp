#include "util/chunk_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {
namespace {

using namespace halcyra::testing;

// Chunks handed over in any order land at their offsets, more than the write-ahead room
// waits for, and the running total reaches the whole size.
TEST(ChunkWriter, ChunksLandAtTheirOffsetsWhateverTheOrder) {
  TempDir dir;
  auto path = dir.path() / "out.bin";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  constexpr std::size_t kPiece = 1 << 20, kPieces = 40;  // past the write-ahead room
  std::string expected(kPiece * kPieces, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = char(i * 7 % 251);
  std::atomic<std::uint64_t> total{0};
  {
    ChunkWriter writer(fd.get(), [&](std::uint64_t done) { total = done; });
    // Pairs swapped: 1, 0, 3, 2, ...
    for (std::size_t k = 0; k < kPieces; ++k) {
      std::size_t at = (k ^ 1) * kPiece;
      std::vector<char> bytes = writer.room(kPiece);
      std::memcpy(bytes.data(), expected.data() + at, kPiece);
      writer.take(at, std::move(bytes));
    }
    writer.finish();
    EXPECT_EQ(total.load(), expected.size());
  }
  EXPECT_EQ(read_file(path), expected);
}

// A write the file refuses is thrown by finish (and by room after it), with the system's text.
TEST(ChunkWriter, AFailedWriteIsThrownByFinish) {
  TempDir dir;
  auto path = dir.path() / "read-only.bin";
  write_file(path, "x");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ChunkWriter writer(fd.get());
  writer.take(0, writer.room(4096));
  EXPECT_THROW(writer.finish(), Error);
  EXPECT_THROW(writer.room(16), Error);
}

}  // namespace
}  // namespace halcyra::util
