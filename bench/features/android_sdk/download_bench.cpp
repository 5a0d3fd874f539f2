// Downloading a 500 MB SDK archive from a loopback server with its SHA-1 checked while it
// streams, against `curl -o` followed by `sha1sum` on the same file from the same server.
// Both programs are started directly, no shell between. Median of 7 interleaved rounds;
// throughput ratio ours / theirs. Goal: at least 0.8.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>

#include "bench/support/timing.hpp"
#include "features/android_sdk/download.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

using bench::seconds_of;
using bench::median;

constexpr std::uint64_t kArchiveBytes = 500ull << 20;

// Writes the archive (a random megabyte repeated) and answers its SHA-1 in lower-case hex.
std::string write_archive(const fs::path& path) {
  std::mt19937_64 random(11);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < kArchiveBytes; written += block.size()) {
    block[0] = static_cast<char>(written >> 20);  // no two megabytes alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(context, block.data(), block.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  util::hex_encode_bytes(std::string_view(reinterpret_cast<const char*>(digest), length), hex);
  return hex;
}

}  // namespace

int main() {
  testing::TempDir dir;
  fs::path served = dir.path() / "served";
  fs::create_directories(served);
  std::string sha1 = write_archive(served / "emulator.zip");
  testing::FakeService server;
  server.on().set_mount_point("/", served.string());
  std::string url = server.start() + "/emulator.zip";
  testing::FreshApp app;

  std::vector<double> ours, theirs;
  for (int round = 0; round < 7; ++round) {
    fs::path mine = dir.path() / "ours.zip", peer = dir.path() / "curl.zip";
    fs::remove(mine);
    fs::remove(peer);
    ours.push_back(seconds_of([&] {
      android_sdk::download_sdk_archive(app.app(), "bench", {{url, sha1}}, mine);
    }));
    theirs.push_back(seconds_of([&] {
      platform::ChildOptions curl;
      curl.argv = {"curl", "-s", "-o", peer.string(), url};
      platform::ChildOptions sum;
      sum.argv = {"sha1sum", peer.string()};
      sum.discard_output = true;
      if (platform::run_child_to_end(curl, std::nullopt).exit_code != 0 ||
          platform::run_child_to_end(sum, std::nullopt).exit_code != 0)
        std::fprintf(stderr, "curl or sha1sum failed\n");
    }));
  }
  double o = median(ours), t = median(theirs);
  double mb = double(kArchiveBytes) / 1e6;
  std::printf("download_sdk_archive: %.3f s (%.0f MB/s)   curl -o + sha1sum: %.3f s (%.0f MB/s)   "
              "throughput ratio %.2f (goal >= 0.8)\n",
              o, mb / o, t, mb / t, t / o);
  return 0;
}
