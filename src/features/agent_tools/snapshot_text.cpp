#include "features/agent_tools/snapshot_text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/files.hpp"
#include "util/huge_pages.hpp"
#include "util/unique_fd.hpp"
#include "util/parallel.hpp"

namespace halcyra::agent_tools {

SnapshotText::SnapshotText(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  bytes_ = *held;
  owner_ = std::move(held);
}

// Line feeds in the bytes, and whether every byte is ASCII, in one pass: the lines of a large
// file past the window are only counted, and its snapshot must be valid UTF-8.
std::size_t count_line_feeds(std::string_view bytes, bool& ascii) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  std::size_t count = 0;
  unsigned char high = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i any = zero;
  auto add_up = [&](__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  };
  // Two blocks of 16 a step on counters of their own, so neither waits on the other; per-byte
  // counters are added up before they can wrap (255 steps).
  while (end - p >= 32) {
    __m128i first = zero, second = zero;
    for (int step = 0; step < 255 && end - p >= 32; ++step, p += 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      first = _mm_sub_epi8(first, _mm_cmpeq_epi8(a, feed));
      second = _mm_sub_epi8(second, _mm_cmpeq_epi8(b, feed));
      any = _mm_or_si128(any, _mm_or_si128(a, b));
    }
    add_up(first);
    add_up(second);
  }
  if (_mm_movemask_epi8(any) != 0) high = 0x80;
#endif
  for (; p < end; ++p) {
    count += *p == '\n';
    high |= static_cast<unsigned char>(*p);
  }
  ascii = high < 0x80;
  return count;
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kChunk = std::size_t{256} << 10;  // read, then counted while in cache
constexpr std::size_t kBytesPerReader = std::size_t{8} << 20;
constexpr std::size_t kPiece = kHugePage;  // what a reader takes at a time
constexpr unsigned kMostReaders = 4;

// Anonymous memory of its own, released when the last holder goes.
struct Mapping {
  void* base = MAP_FAILED;
  std::size_t length = 0;
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, length);
  }
};

}  // namespace

std::optional<SnapshotText> read_file_snapshot_bytes(const std::filesystem::path& path,
                                                     SnapshotScan& scan) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw util::FileError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw util::FileError(errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  scan = {};
  if (size == 0) return SnapshotText();
  // Room from a 2 MiB boundary on, so every page of it can be a huge one.
  auto mapping = std::make_shared<Mapping>();
  mapping->length = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  mapping->base = ::mmap(nullptr, mapping->length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping->base == MAP_FAILED) throw util::FileError(errno);
  const auto start = reinterpret_cast<std::uintptr_t>(mapping->base);
  char* bytes = reinterpret_cast<char*>((start + kHugePage - 1) & ~(kHugePage - 1));
  util::advise_huge_pages(bytes, mapping->length - kHugePage);

  // The readers take pieces of whole 2 MiB pages (so no two fault in one page) from a common
  // counter until none are left: a reader that the system starts late takes fewer, and the
  // others do not wait for it.
  const unsigned readers = static_cast<unsigned>(
      std::clamp<std::size_t>(size / kBytesPerReader, 1, kMostReaders));
  const std::size_t pieces = (size + kPiece - 1) / kPiece;
  std::atomic<std::size_t> next{0};
  struct Part {
    std::size_t line_feeds = 0;
    bool ascii = true;
    bool whole = true;  // every piece was read to its end
    int error = 0;
  };
  std::vector<Part> parts(readers);
  auto read_pieces = [&](unsigned r) {
    Part& part = parts[r];
    for (std::size_t piece = next++; piece < pieces; piece = next++) {
      std::size_t at = piece * kPiece;
      const std::size_t end = std::min(size, at + kPiece);
      while (at < end) {
        const ssize_t n =
            ::pread(fd.get(), bytes + at, std::min(kChunk, end - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          part.error = errno;
          return;
        }
        if (n == 0) {
          part.whole = false;
          return;
        }
        bool ascii = true;
        part.line_feeds +=
            count_line_feeds(std::string_view(bytes + at, static_cast<std::size_t>(n)), ascii);
        part.ascii = part.ascii && ascii;
        at += static_cast<std::size_t>(n);
      }
    }
  };
  util::run_on_threads(readers, read_pieces);
  for (const Part& part : parts) {
    if (part.error != 0) throw util::FileError(part.error);
    if (!part.whole) return std::nullopt;
    scan.line_feeds += part.line_feeds;
    scan.ascii = scan.ascii && part.ascii;
  }
  // A file that grew while it was read is read again the plain way too.
  char probe = 0;
  if (::pread(fd.get(), &probe, 1, static_cast<off_t>(size)) > 0) return std::nullopt;
  return SnapshotText(std::move(mapping), std::string_view(bytes, size));
}

}  // namespace halcyra::agent_tools
