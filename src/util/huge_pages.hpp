// A hint that a large buffer about to be filled be backed by huge pages, where the system gives
// them on request (transparent huge pages in "madvise" mode): filling tens of megabytes of fresh
// memory 4 KiB at a time costs more in page faults than the copying itself.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace halcyra::util {

// Covers the whole 2 MiB pages inside [data, data + bytes); a hint only, so a system without
// huge pages, or a refusal, changes nothing. Call it before the room is written.
inline void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The same for the string's room (its capacity).
inline void advise_huge_pages(std::string& buffer) {
  advise_huge_pages(buffer.data(), buffer.capacity());
}

}  // namespace halcyra::util
