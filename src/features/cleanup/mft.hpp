// The NTFS master-file-table reader: for the root of an NTFS volume whose device the process
// may read, every name of the volume is taken from the table in large sequential reads and
// the tree is built from the parent references, without opening a single folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/cleanup/scan_tree.hpp"
#include "features/cleanup/state.hpp"

namespace halcyra::cleanup {

struct MftEntry {
  std::string name;
  std::uint64_t parent = 0;
  std::uint64_t record = 0;
  std::uint64_t allocated = 0;
  std::uint64_t length = 0;
  std::uint64_t modified = 0;
  bool is_dir = false;
  bool hidden = false;
};

// Checks and undoes the update-sequence protection of one record in place.
bool apply_fixup(unsigned char* record, std::size_t size);

// One run of a non-resident attribute, in bytes from the start of the volume.
struct MftRun {
  std::uint64_t offset = 0;  // 0 for a sparse run
  std::uint64_t length = 0;
  bool sparse = false;
};

// The runs of a run list; none when the list is malformed: a field wider than 8 bytes, an
// empty run, a start before the volume, or runs that reach past volume_bytes or add up to
// more than it.
std::optional<std::vector<MftRun>> decode_mft_runs(const unsigned char* list, std::size_t size,
                                                   std::uint64_t cluster,
                                                   std::uint64_t volume_bytes);

// The names of the NTFS volume readable through fd (a device or an image file); none when it
// is not NTFS, cannot be read whole, or cancel was set while reading. Everything it reads is
// bounded by the volume's size.
std::optional<std::vector<MftEntry>> read_master_file_table_fd(
    int fd, const std::atomic<bool>* cancel = nullptr);

// The volume mounted exactly at root, when it is NTFS and its device opens for reading.
std::optional<std::vector<MftEntry>> read_master_file_table(
    const std::string& root, const std::atomic<bool>* cancel = nullptr);

// Throws util::Error "已取消扫描" when cancelled.
ScanTree build_mft_tree(const std::string& root, const std::vector<MftEntry>& entries,
                        bool apparent_size, bool include_hidden, ScanProgress& progress,
                        const std::atomic<bool>& cancel);

}  // namespace halcyra::cleanup
