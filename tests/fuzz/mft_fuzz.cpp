// Fuzz target: the NTFS master-file-table reader and the tree built from what it reads.
// The input is a boot sector followed by the bytes placed where that boot sector says the
// table starts, so that mutations reach the table instead of the megabytes before it; the rest
// of the volume reads as zeros.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "features/cleanup/mft.hpp"
#include "util/error.hpp"

namespace {

using halcyra::cleanup::ScanNode;

std::uint64_t little(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Where the rest of the input goes: the table's place, when it lies within 64 MiB.
std::uint64_t table_offset(const std::uint8_t* boot) {
  constexpr std::uint64_t kMostBytes = 64u << 20;
  std::uint64_t cluster = little(boot + 11, 2) * boot[13], offset = 0;
  if (__builtin_mul_overflow(little(boot + 48, 8), cluster, &offset) || offset < 512 ||
      offset > kMostBytes)
    return 512;
  return offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 512) return 0;
  int fd = ::memfd_create("volume", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t offset = table_offset(data);
  bool written = ::pwrite(fd, data, 512, 0) == 512 &&
                 ::pwrite(fd, data + 512, size - 512, static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(size - 512) &&
                 ::ftruncate(fd, static_cast<off_t>(offset + (size - 512) + 65536)) == 0;
  if (written) {
    std::atomic<bool> cancel{false};
    if (auto entries = halcyra::cleanup::read_master_file_table_fd(fd, &cancel)) {
      for (bool apparent : {false, true}) {
        halcyra::cleanup::ScanProgress progress;
        halcyra::cleanup::ScanTree tree =
            halcyra::cleanup::build_mft_tree("/volume", *entries, apparent, apparent, progress, cancel);
      }
    }
  }
  ::close(fd);
  return 0;
}
