#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "features/scrcpy_stream/annexb.hpp"
#include "features/scrcpy_stream/ffmpeg.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::scrcpy_stream {
namespace {

namespace fs = std::filesystem;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(AnnexB, PacketFramings) {
  struct Case {
    const char* what;
    std::string payload;
    std::size_t nal_length_size;
    std::string expected;
  } cases[] = {
      {"already Annex-B", bytes({0, 0, 0, 1, 0x67, 1}), 4, bytes({0, 0, 0, 1, 0x67, 1})},
      {"three-byte code alone", bytes({0, 0, 1}), 4, bytes({0, 0, 1})},
      {"prefix before a start code", bytes({9, 9, 9, 9, 0, 0, 0, 1, 0x65, 7}), 4,
       bytes({0, 0, 0, 1, 0x65, 7})},
      {"prefix before a short start code", bytes({9, 9, 9, 9, 0, 0, 1, 0x65}), 4,
       bytes({0, 0, 1, 0x65})},
      {"6 bytes: nothing stripped, not length-prefixed", bytes({9, 9, 9, 9, 0, 0}), 4, ""},
      {"4-byte lengths", bytes({0, 0, 0, 5, 0x65, 0x11, 0x22, 0x33, 0x44}), 4,
       bytes({0, 0, 0, 1, 0x65, 0x11, 0x22, 0x33, 0x44})},
      {"2-byte lengths", bytes({0, 3, 0x65, 1, 2, 0, 2, 0x41, 5}), 2,
       bytes({0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x41, 5})},
      {"size 2 given, 4 in the data: retried with 4", bytes({0, 0, 0, 2, 0x65, 1}), 2,
       bytes({0, 0, 0, 1, 0x65, 1})},
      {"length 0", bytes({0, 0, 0, 0, 0x65}), 4, ""},
      {"length past the end", bytes({0, 0, 0, 9, 0x65, 1}), 4, ""},
      {"forbidden bit", bytes({0, 0, 0, 2, 0x85, 1}), 4, ""},
      {"stray byte after the last unit", bytes({0, 0, 0, 2, 0x65, 7, 7}), 4, ""},
      {"empty", "", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_to_annexb(c.payload, c.nal_length_size), c.expected) << c.what;
}

TEST(AnnexB, AvccConfigurationRecord) {
  std::size_t n = 4;
  auto record = bytes({1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE});
  EXPECT_EQ(avcc_config_to_annexb(record, n),
            bytes({0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xEE}));
  EXPECT_EQ(n, 4u);
  record[4] = static_cast<char>(0xFD);
  avcc_config_to_annexb(record, n);
  EXPECT_EQ(n, 2u);  // later packets of the stream use 2-byte lengths
  n = 4;
  EXPECT_EQ(avcc_config_to_annexb(bytes({1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0}), n), "");
  // Not a record: read as a packet.
  EXPECT_EQ(avcc_config_to_annexb(bytes({0, 0, 0, 1, 0x67, 1, 2}), n), bytes({0, 0, 0, 1, 0x67, 1, 2}));
}

TEST(FindFfmpeg, PathOrderThenFixedLocations) {
  testing::TempDir dir;
  auto make = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  };
  auto a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  make(a / "ffmpeg.exe");
  make(b / "ffmpeg");
  make(b / "ffmpeg.exe");
  fs::create_directories(c / "ffmpeg");  // a folder is not a hit
  auto fixed1 = dir.path() / "homebrew" / "ffmpeg", fixed2 = dir.path() / "local" / "ffmpeg";
  auto path = c.string() + ":" + b.string() + ":" + a.string();
  EXPECT_EQ(find_ffmpeg_in(path, {fixed1, fixed2}), b / "ffmpeg");
  EXPECT_EQ(find_ffmpeg_in(c.string() + ":" + a.string(), {fixed1, fixed2}), a / "ffmpeg.exe");
  EXPECT_EQ(find_ffmpeg_in(c.string(), {fixed1, fixed2}), std::nullopt);
  make(fixed2);
  EXPECT_EQ(find_ffmpeg_in(std::nullopt, {fixed1, fixed2}), fixed2);
  make(fixed1);
  EXPECT_EQ(find_ffmpeg_in(c.string(), {fixed1, fixed2}), fixed1);
  EXPECT_EQ(find_ffmpeg_in(std::string("\xff") + ":" + b.string(), {fixed1}), fixed1);  // not UTF-8
}

}  // namespace
}  // namespace halcyra::scrcpy_stream
