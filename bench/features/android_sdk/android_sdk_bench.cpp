// Unpacking a 150 MB zip of 3,000 files (shaped like the emulator archive: many small files,
// a few large ones, exec bits) with the SDK extraction, against `unzip -q` on the same archive.
// Median of 5 interleaved rounds. Goal: at most 1.2 times unzip's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/timing.hpp"
#include "features/android_sdk/extract.hpp"
#include "platform/system/archive.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

using bench::median;
using bench::seconds_of;

int main() {
  testing::TempDir dir;
  fs::path archive = dir.path() / "emulator.zip";
  {
    std::mt19937 random(7);
    platform::ZipWriter zip;
    std::string chunk;
    std::uint64_t total = 0;
    for (int i = 0; i < 3000; ++i) {
      // Twenty 5 MB files, the rest about 17 KB; half random bytes, half text, so the archive
      // compresses like binaries do.
      std::size_t size = i < 20 ? (5u << 20) : 17000;
      chunk.resize(size);
      for (std::size_t b = 0; b < size; ++b)
        chunk[b] = b % 2 ? static_cast<char>(random()) : static_cast<char>('a' + b % 26);
      total += size;
      zip.add_file("emulator/lib" + std::to_string(i % 40) + "/file" + std::to_string(i), chunk,
                   i % 7 ? 0644 : 0755);
    }
    util::replace_file_atomically(archive, zip.finish());
    std::printf("archive: %.1f MB unpacked, %.1f MB on disk\n", double(total) / 1e6,
                double(fs::file_size(archive)) / 1e6);
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < 5; ++round) {
    fs::path a = dir.path() / "ours", b = dir.path() / "unzip";
    fs::remove_all(a);
    fs::remove_all(b);
    ours.push_back(seconds_of([&] { android_sdk::extract_zip_to_dir(archive, a); }));
    std::string command = "unzip -q '" + archive.string() + "' -d '" + b.string() + "'";
    theirs.push_back(seconds_of([&] {
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "unzip failed\n");
    }));
  }
  double o = median(ours), t = median(theirs);
  std::printf("extract_zip_to_dir: %.3f s   unzip -q: %.3f s   ratio %.2f (goal <= 1.2)\n", o, t,
              o / t);
  return 0;
}
