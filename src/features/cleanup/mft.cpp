#include "features/cleanup/mft.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

namespace {

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

constexpr std::uint64_t kRecordMask = 0xFFFFFFFFFFFFULL;
constexpr std::uint64_t kRootRecord = 5;

bool read_exact(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf16_name(const unsigned char* p, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = u16(p + 2 * i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      char32_t low = u16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        util::append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    util::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::vector<MftRun>> decode_mft_runs(const unsigned char* list, std::size_t size,
                                                   std::uint64_t cluster,
                                                   std::uint64_t volume_bytes) {
  if (cluster == 0) return std::nullopt;
  std::vector<MftRun> runs;
  std::size_t pos = 0;
  std::int64_t start = 0;  // in clusters
  std::uint64_t total = 0;  // bytes described so far, sparse runs included
  while (pos < size) {
    unsigned char h = list[pos];
    unsigned len_bytes = h & 0x0F, off_bytes = h >> 4;
    if (h == 0) break;
    // A length of 1..8 bytes, an offset of 0..8 bytes: anything else is no run list.
    if (len_bytes == 0 || len_bytes > 8 || off_bytes > 8) return std::nullopt;
    if (size - pos < 1ULL + len_bytes + off_bytes) return std::nullopt;
    std::uint64_t length = 0;
    for (unsigned i = 0; i < len_bytes; ++i)
      length |= static_cast<std::uint64_t>(list[pos + 1 + i]) << (8 * i);
    std::uint64_t bytes = 0;
    if (length == 0 || __builtin_mul_overflow(length, cluster, &bytes) || bytes > volume_bytes ||
        total > volume_bytes - bytes)
      return std::nullopt;
    total += bytes;
    if (off_bytes == 0) {
      runs.push_back({0, bytes, true});
    } else {
      std::uint64_t raw = 0;
      for (unsigned i = 0; i < off_bytes; ++i)
        raw |= static_cast<std::uint64_t>(list[pos + 1 + len_bytes + i]) << (8 * i);
      if (off_bytes < 8 && ((raw >> (8 * off_bytes - 1)) & 1)) raw |= ~0ULL << (8 * off_bytes);
      std::int64_t delta = static_cast<std::int64_t>(raw);
      std::uint64_t offset = 0;
      if (__builtin_add_overflow(start, delta, &start) || start < 0 ||
          __builtin_mul_overflow(static_cast<std::uint64_t>(start), cluster, &offset) ||
          offset > volume_bytes || bytes > volume_bytes - offset)
        return std::nullopt;
      runs.push_back({offset, bytes, false});
    }
    pos += 1 + len_bytes + off_bytes;
  }
  return runs;
}

namespace {

// Walks a record's attributes: calls visit(attribute pointer, length) until the end marker.
template <class Visit>
void for_each_attribute(const unsigned char* record, std::size_t size, std::size_t room,
                        Visit&& visit) {
  std::size_t offset = u16(record + 20);
  while (offset + room <= size) {
    std::uint32_t type = u32(record + offset);
    if (type == 0xFFFFFFFF) return;
    std::uint32_t length = u32(record + offset + 4);
    if (length < 24 || offset + length > size) return;
    if (!visit(record + offset, length)) return;
    offset += length;
  }
}

void parse_record(unsigned char* record, std::size_t size, std::uint64_t number,
                  std::vector<MftEntry>& out) {
  if (!apply_fixup(record, size)) return;
  std::uint16_t flags = u16(record + 22);
  if (!(flags & 0x0001)) return;
  if (u16(record + 20) >= size) return;
  if ((u64(record + 32) & kRecordMask) != 0) return;
  bool have_data = false;
  std::uint64_t data_allocated = 0, data_length = 0;
  for_each_attribute(record, size, 24, [&](const unsigned char* a, std::uint32_t length) {
    if (u32(a) == 0x80 && a[9] == 0) {
      // The sizes lie in the attribute's own header: 64 bytes when non-resident, 24 when not.
      if (length < (a[8] != 0 ? 64u : 24u)) return true;
      have_data = true;
      if (a[8] != 0) {
        data_allocated = u64(a + 40);
        data_length = u64(a + 48);
      } else {
        data_allocated = 0;
        data_length = u32(a + 16);
      }
      return false;
    }
    return true;
  });
  bool first = true;
  for_each_attribute(record, size, 24, [&](const unsigned char* a, std::uint32_t length) {
    if (u32(a) != 0x30 || a[8] != 0) return true;
    std::uint32_t value_length = u32(a + 16);
    std::uint16_t value_offset = u16(a + 20);
    if (static_cast<std::uint64_t>(value_offset) + value_length > length || value_length < 66)
      return true;
    const unsigned char* v = a + value_offset;
    if (v[65] == 2) return true;  // the DOS 8.3 name
    std::uint64_t ticks = u64(v + 16) / 10000000ULL;
    std::uint64_t modified = ticks > 11644473600ULL ? ticks - 11644473600ULL : 0;
    std::size_t units = v[64];
    if (66 + 2 * units > value_length) return true;
    std::string name = utf16_name(v + 66, units);
    if (name == "." || name == "..") return true;
    MftEntry entry;
    entry.name = std::move(name);
    entry.parent = u64(v) & kRecordMask;
    entry.record = number;
    entry.modified = modified;
    std::uint32_t attributes = u32(v + 56);
    entry.hidden = attributes & 0x2;
    entry.is_dir = (flags & 0x0002) || (attributes & 0x10000000);
    if (first) {
      entry.allocated = have_data ? data_allocated : u64(v + 40);
      entry.length = have_data ? data_length : u64(v + 48);
      first = false;
    }
    out.push_back(std::move(entry));
    return true;
  });
}

}  // namespace

bool apply_fixup(unsigned char* record, std::size_t n) {
  if (n < 8 || std::memcmp(record, "FILE", 4) != 0) return false;
  std::uint16_t count = u16(record + 6);
  if (count < 2) return false;
  std::size_t array = u16(record + 4);
  if (array + 2ULL * count > n) return false;
  std::size_t stride = n / (count - 1);
  if (stride < 2) return false;
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t end = i * stride;
    if (end > n) return false;
    if (record[end - 2] != record[array] || record[end - 1] != record[array + 1]) return false;
    record[end - 2] = record[array + 2 * i];
    record[end - 1] = record[array + 2 * i + 1];
  }
  return true;
}

namespace {

// The bytes the descriptor holds: a regular file's size or a block device's; none when unknown.
std::optional<std::uint64_t> readable_bytes(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  std::uint64_t bytes = 0;
  if (S_ISBLK(info.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<MftEntry>> read_master_file_table_fd(int fd,
                                                               const std::atomic<bool>* cancel) {
  unsigned char boot[512] = {};
  if (!read_exact(fd, 0, boot, sizeof boot)) return std::nullopt;
  if (std::memcmp(boot + 3, "NTFS", 4) != 0) return std::nullopt;
  std::uint64_t sector = u16(boot + 11), per_cluster = boot[13];
  if (sector == 0 || per_cluster == 0) return std::nullopt;
  std::uint64_t cluster = sector * per_cluster;
  // Every run, and so every loop below, is bounded by the volume: the size the boot sector
  // gives, or what the device really holds when that is less.
  std::uint64_t volume_bytes = 0;
  if (__builtin_mul_overflow(u64(boot + 40), sector, &volume_bytes) || volume_bytes == 0)
    return std::nullopt;
  if (auto real = readable_bytes(fd)) volume_bytes = std::min(volume_bytes, *real);
  auto clusters_per_record = static_cast<std::int8_t>(boot[64]);
  std::uint64_t record_size = clusters_per_record > 0
                                  ? static_cast<std::uint64_t>(clusters_per_record) * cluster
                                  : (-clusters_per_record >= 63 ? 0 : 1ULL << -clusters_per_record);
  if (record_size < 512 || record_size > 65535) return std::nullopt;
  std::uint64_t mft_start = 0;
  if (__builtin_mul_overflow(u64(boot + 48), cluster, &mft_start) || mft_start > volume_bytes ||
      record_size > volume_bytes - mft_start)
    return std::nullopt;

  std::vector<unsigned char> record0(record_size);
  if (!read_exact(fd, mft_start, record0.data(), record_size)) return std::nullopt;
  if (!apply_fixup(record0.data(), record_size)) return std::nullopt;
  if (u16(record0.data() + 20) >= record_size) return std::nullopt;
  std::vector<MftRun> runs;
  bool found = false;
  for_each_attribute(
      record0.data(), record_size, 24, [&](const unsigned char* a, std::uint32_t length) {
        if (u32(a) == 0x80 && a[8] != 0 && a[9] == 0) {
          if (length < 64) return true;
          std::uint16_t list = u16(a + 32);
          if (list < 64 || list >= length) return true;
          found = true;
          if (auto decoded = decode_mft_runs(a + list, length - list, cluster, volume_bytes))
            runs = std::move(*decoded);
          return false;
        }
        return true;
      });
  if (!found) return std::nullopt;
  bool any_run = false;
  for (const auto& run : runs) any_run = any_run || !run.sparse;
  if (!any_run) return std::nullopt;

  std::vector<MftEntry> entries;
  std::vector<unsigned char> chunk;
  std::uint64_t number = 0;
  for (const auto& run : runs) {
    std::uint64_t run_records = run.length / record_size;
    if (run.sparse) {
      number += run_records;
      continue;
    }
    for (std::uint64_t done = 0; done < run.length;) {
      if (cancel && cancel->load()) return std::nullopt;
      std::uint64_t size = std::min<std::uint64_t>(run.length - done, 256 * record_size);
      std::uint64_t whole = size / record_size;
      chunk.assign(size, 0);
      // A table that cannot be read whole gives no tree: the walk runs instead.
      if (!read_exact(fd, run.offset + done, chunk.data(), size)) return std::nullopt;
      for (std::uint64_t k = 0; k < whole; ++k)
        parse_record(chunk.data() + k * record_size, record_size, number + k, entries);
      number += whole;
      done += size;
    }
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::optional<std::vector<MftEntry>> read_master_file_table(const std::string& root,
                                                            const std::atomic<bool>* cancel) {
  // The device mounted exactly at root with an NTFS file system, from the mount table.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, device;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, base, mount_point, word;
    fields >> id >> parent >> numbers >> base >> mount_point;
    while (fields >> word && word != "-") {
    }
    std::string fstype, source;
    fields >> fstype >> source;
    // ntfs-3g mounts show as "fuseblk" (a device) or "fuse" (an image file); the boot sector
    // decides whether the source really holds NTFS.
    bool ntfs = fstype == "ntfs" || fstype == "ntfs3" || fstype == "fuseblk" || fstype == "fuse";
    if (ntfs && !source.empty() && source.front() == '/' &&
        path_equals(unescape_mount_field(mount_point), root))
      device = unescape_mount_field(source);
  }
  if (device.empty()) return std::nullopt;
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // no right to read the device raw: the walk runs
  auto entries = read_master_file_table_fd(fd, cancel);
  ::close(fd);
  return entries;
}

namespace {

struct MftBuilder {
  std::unordered_map<std::uint64_t, std::vector<const MftEntry*>> by_parent;
  bool apparent, include_hidden;
  ScanProgress& progress;
  const std::atomic<bool>& cancel;

  // Depth first with a stack of its own, so a chain of folders as deep as the table allows
  // needs no deeper call stack. A folder's record is expanded once: a reference cycle or a
  // folder named in several places cannot make the tree grow past the table.
  struct Frame {
    ScanNode* node;
    const std::vector<const MftEntry*>* entries;
    std::size_t next;
    std::size_t path_length;  // of the path before this folder's name was added
  };

  void check_cancel() {
    if (cancel.load()) {
      progress.cancelled.store(true);
      throw util::Error(kCancelledText);
    }
  }

  void build(std::uint64_t root_record, const std::string& root_path, ScanNode& root) {
    std::unordered_set<std::uint64_t> expanded;
    std::string path = root_path;
    std::vector<Frame> stack;
    auto enter = [&](std::uint64_t record, ScanNode& node, std::size_t path_length) {
      check_cancel();
      progress.dirs.fetch_add(1, std::memory_order_relaxed);
      set_scan_current(progress, path);
      auto it = by_parent.find(record);
      if (it == by_parent.end() || !expanded.insert(record).second) {
        path.resize(path_length);
        return;
      }
      stack.push_back({&node, &it->second, 0, path_length});
    };
    enter(root_record, root, path.size());
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.entries->size()) {
        path.resize(frame.path_length);
        stack.pop_back();
        continue;
      }
      const MftEntry* entry = (*frame.entries)[frame.next++];
      if (!include_hidden && (entry->hidden || (!entry->name.empty() && entry->name[0] == '.')))
        continue;
      std::size_t before_name = path.size();
      path = join_path(path, entry->name);
      if (entry->is_dir) {
        // The parent's children do not change while the child's frame is on the stack, so
        // the reference stays good until the frame goes.
        ScanNode* parent = frame.node;
        parent->children.push_back(new_node(entry->name, true, 0, 0, false));
        enter(entry->record, parent->children.back(), before_name);
        continue;
      }
      std::uint64_t size = apparent ? entry->length : entry->allocated;
      std::uint64_t before = progress.files.fetch_add(1, std::memory_order_relaxed);
      progress.bytes.fetch_add(size, std::memory_order_relaxed);
      if (before % 64 == 0) set_scan_current(progress, path);
      frame.node->children.push_back(
          new_node(entry->name, false, size, entry->modified, entry->hidden));
      path.resize(before_name);
    }
  }
};

}  // namespace

ScanTree build_mft_tree(const std::string& root, const std::vector<MftEntry>& entries,
                        bool apparent_size, bool include_hidden, ScanProgress& progress,
                        const std::atomic<bool>& cancel) {
  MftBuilder builder{{}, apparent_size, include_hidden, progress, cancel};
  for (const auto& entry : entries) builder.by_parent[entry.parent].push_back(&entry);
  ScanTree tree;
  tree.root_path = root;
  tree.root = new_node(display_name(root), true, 0, 0, false);
  builder.build(kRootRecord, root, tree.root);
  return tree;
}

}  // namespace halcyra::cleanup
