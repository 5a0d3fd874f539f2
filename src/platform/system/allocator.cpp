#include "platform/system/allocator.hpp"

#if defined(HALCYRA_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <string>

// Read by jemalloc when it starts. Free pages go back to the system a second after they were
// last used (instead of ten), and at once as freed pages rather than as pages the system may
// take later, which would still count as resident. Each thread keeps freed blocks of up to
// 64 KiB for reuse (instead of 32 KiB): the SSH library allocates and zeroes a block of one
// packet (just over 32 KiB) for every packet it sends, and a block from the shared heap is
// zeroed by handing its pages back to the system and faulting them in again.
// Pages given back are unmapped (`retain:false`), address space and all. Kept for the arena that
// had them (`retain:true`; an arena per few threads and one for blocks from 8 MiB up), a peak
// under a 4 GiB address-space limit left the whole 4 GiB mapped with 86 MiB resident, and a
// small request of another arena failed after the peak had passed (about 2 GiB stays mapped
// now). The purge, and with it the unmapping, is done by the allocator's background threads,
// not by the thread that frees: done there, it held up a scan of 300,000 files on the
// process's map lock (0.55-0.56x gdu, against 0.47-0.50x with the room kept; 0.48-0.51x with
// the purge in the background, side by side). One such thread, made when the allocator starts,
// serves every arena (the same speed), so the process's threads do not grow as arenas are used.
const char* malloc_conf =
    "dirty_decay_ms:1000,muzzy_decay_ms:0,tcache_max:65536,retain:false,background_thread:true,"
    "max_background_threads:1";
#else
#include <malloc.h>
#endif

namespace halcyra::platform {

void tune_allocator() {
#if !defined(HALCYRA_JEMALLOC)
  // Large buffers (file contents, big replies) get mappings of their own that go back to the
  // system when freed, and heaps give back more than 4 MiB of free space at their end. Left to
  // itself the C library's allocator raises both limits after the first large buffer it frees
  // and then keeps tens of megabytes per thread for good.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void give_back_free_memory() {
#if defined(HALCYRA_JEMALLOC)
  static const std::string purge_all = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  ::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  ::mallctl(purge_all.c_str(), nullptr, nullptr, nullptr, 0);
#else
  ::malloc_trim(0);
#endif
}

std::size_t allocated_bytes() {
#if defined(HALCYRA_JEMALLOC)
  // Blocks this thread freed into its cache count as free, and the totals are brought up to
  // date before they are read.
  ::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  ::mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof allocated;
  if (::mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0;
  return allocated;
#else
  return ::mallinfo2().uordblks;
#endif
}

}  // namespace halcyra::platform
