// The zip container itself, read from its own records without libarchive: whether a file is
// an Office package (ZipReader::package_from_*), whether a compound file holds an encrypted one,
// and a package written again with its untouched entries copied as they were (rewrite_zip).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/files_open.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform {

namespace {

// ---- the zip container itself -----------------------------------------------------------
//
// What a package's own records say, read without libarchive: where its entries' local records
// and directory records are, so a package can be checked for being one and its untouched
// entries copied as they were.

// The bytes of a zip archive, held in memory or read from a file by offset.
class RawSource {
 public:
  explicit RawSource(std::string_view memory) : memory_(memory), size_(memory.size()) {}
  explicit RawSource(const std::filesystem::path& path) : fd_(util::open_regular_file(path, O_RDONLY)) {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) util::throw_os_error(errno, "Zip error: ");
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  std::uint64_t size() const { return size_; }
  // Exactly n bytes at offset (within the size).
  std::string read(std::uint64_t offset, std::uint64_t n) const {
    if (offset > size_ || n > size_ - offset) throw util::Error("Zip error: a record lies beyond the file's end");
    if (!fd_.valid()) return std::string(memory_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)));
    std::string out(static_cast<std::size_t>(n), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t got = ::pread(fd_.get(), out.data() + done, out.size() - done,
                            static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) util::throw_os_error(errno, "Zip error: ");
      if (got == 0) throw util::Error("Zip error: the file ended while it was read");
      done += static_cast<std::size_t>(got);
    }
    return out;
  }

 private:
  std::string_view memory_;
  util::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xffff));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v & 0xffffffffu));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void append16(std::string& b, std::uint16_t v) {
  b.append(2, '\0');
  put16(b, b.size() - 2, v);
}
void append32(std::string& b, std::uint32_t v) {
  b.append(4, '\0');
  put32(b, b.size() - 4, v);
}
void append64(std::string& b, std::uint64_t v) {
  b.append(8, '\0');
  put64(b, b.size() - 8, v);
}

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// One entry as the central directory records it.
struct CentralRecord {
  std::string name;
  std::string record;                  // the directory record's bytes, as stored
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t local_offset = 0;
  std::optional<std::size_t> zip64_offset_at;  // where in the record a zip64 offset is kept
  std::uint64_t local_span = 0;        // its local record: header, data, descriptor, to the next
};

struct ZipLayout {
  std::vector<CentralRecord> entries;
  std::uint64_t directory_offset = 0;
  std::string comment;
};

[[noreturn]] void not_a_package(const std::string& why) {
  throw PackageError(PackageError::Kind::NotZip, "not a zip package: " + why);
}

constexpr std::string_view kCompoundMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::uint64_t kDirectoryLimit = 64ull << 20;

// Reads the zip64 fields of a directory record's extra data that the fixed fields mark
// (0xFFFFFFFF), in their order: size, compressed size, local offset.
void read_zip64_extra(CentralRecord& e, std::uint32_t size32, std::uint32_t compressed32,
                      std::uint32_t offset32, std::size_t extra_at, std::size_t extra_len) {
  std::string_view r = e.record;
  std::size_t at = extra_at, end = extra_at + extra_len;
  while (at + 4 <= end) {
    std::uint16_t id = le16(r, at), len = le16(r, at + 2);
    std::size_t data = at + 4;
    if (data + len > end) break;
    if (id == 0x0001) {
      std::size_t p = data;
      auto take = [&](std::uint64_t& field, std::optional<std::size_t>* where) {
        if (p + 8 > data + len) not_a_package("entry " + e.name + " has a cut zip64 field");
        if (where) *where = p;
        field = le64(r, p);
        p += 8;
      };
      std::uint64_t ignored = 0;
      if (size32 == 0xffffffffu) take(ignored, nullptr);
      if (compressed32 == 0xffffffffu) take(e.compressed_size, nullptr);
      if (offset32 == 0xffffffffu) take(e.local_offset, &e.zip64_offset_at);
      return;
    }
    at = data + len;
  }
}

bool encrypted_compound(const RawSource& source);

// The archive's own records, checked as a package's: everything not so is refused.
ZipLayout read_layout(const RawSource& source, std::size_t max_entries) {
  const std::uint64_t size = source.size();
  if (size >= kCompoundMagic.size() && source.read(0, kCompoundMagic.size()) == kCompoundMagic) {
    if (encrypted_compound(source))
      throw PackageError(PackageError::Kind::Encrypted,
                         "the document is encrypted (password-protected)");
    throw PackageError(PackageError::Kind::CompoundFile,
                       "not a zip package: an OLE compound file (an older Office format)");
  }
  if (size < kEndSize) not_a_package("the file is too short");
  const std::string head = source.read(0, 4);
  if (le32(head, 0) != kLocalSignature && le32(head, 0) != kEndSignature)
    not_a_package("it does not start with a local header");
  // The end record: the last one whose comment reaches no further than the file.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + 0xffff);
  const std::string tail = source.read(size - tail_size, tail_size);
  std::optional<std::size_t> end_at;
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (le32(tail, at) == kEndSignature && at + kEndSize + le16(tail, at + 20) <= tail.size()) {
      end_at = at;
      break;
    }
  }
  if (!end_at) not_a_package("it has no end record");
  const std::uint64_t end_offset = size - tail_size + *end_at;
  ZipLayout layout;
  layout.comment = tail.substr(*end_at + kEndSize, le16(tail, *end_at + 20));
  std::uint64_t count = le16(tail, *end_at + 10);
  std::uint64_t dir_size = le32(tail, *end_at + 12);
  std::uint64_t dir_offset = le32(tail, *end_at + 16);
  std::uint64_t dir_end = end_offset;  // where the directory must end
  if (le16(tail, *end_at + 4) != 0 || le16(tail, *end_at + 6) != 0 ||
      le16(tail, *end_at + 8) != count)
    not_a_package("it spans several disks");
  if (count == 0xffff || dir_size == 0xffffffffu || dir_offset == 0xffffffffu) {
    if (end_offset < 20) not_a_package("its zip64 end record is missing");
    const std::string locator = source.read(end_offset - 20, 20);
    if (le32(locator, 0) != kZip64LocatorSignature) not_a_package("its zip64 end record is missing");
    const std::uint64_t record_at = le64(locator, 8);
    if (record_at > end_offset - 20 || end_offset - 20 - record_at < 56)
      not_a_package("its zip64 end record is not where its locator says");
    const std::string record = source.read(record_at, 56);
    if (le32(record, 0) != kZip64EndSignature) not_a_package("its zip64 end record is not where its locator says");
    count = le64(record, 32);
    dir_size = le64(record, 40);
    dir_offset = le64(record, 48);
    dir_end = record_at;
  }
  if (dir_offset > dir_end || dir_size != dir_end - dir_offset)
    not_a_package("its central directory is not where its end record says");
  if (dir_size > kDirectoryLimit) throw util::Error("Zip error: the central directory is larger than 64 MiB");
  if (count > max_entries)
    throw util::Error("Zip error: more than " + std::to_string(max_entries) + " entries");
  layout.directory_offset = dir_offset;
  const std::string dir = source.read(dir_offset, dir_size);
  std::set<std::string> names;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kCentralSize > dir.size() || le32(dir, at) != kCentralSignature)
      not_a_package("its central directory is not where its end record says");
    const std::size_t name_len = le16(dir, at + 28), extra_len = le16(dir, at + 30),
                      comment_len = le16(dir, at + 32);
    const std::size_t record_len = kCentralSize + name_len + extra_len + comment_len;
    if (at + record_len > dir.size()) not_a_package("its central directory is cut short");
    CentralRecord e;
    e.record = dir.substr(at, record_len);
    e.name = dir.substr(at + kCentralSize, name_len);
    e.flags = le16(dir, at + 8);
    e.method = le16(dir, at + 10);
    e.compressed_size = le32(dir, at + 20);
    e.local_offset = le32(dir, at + 42);
    read_zip64_extra(e, le32(dir, at + 24), le32(dir, at + 20), le32(dir, at + 42),
                     kCentralSize + name_len, extra_len);
    // Bit 0: encrypted; bit 6: strongly encrypted; method 99: AES.
    if ((e.flags & 0x0001) || (e.flags & 0x0040) || e.method == 99)
      throw PackageError(PackageError::Kind::Encrypted,
                         "the document is encrypted (password-protected)");
    if (!names.insert(e.name).second)
      throw PackageError(PackageError::Kind::DuplicateName,
                         "the package holds two entries named " + e.name);
    layout.entries.push_back(std::move(e));
    at += record_len;
  }
  if (at != dir.size()) not_a_package("its central directory is not where its end record says");
  // Each local record where the directory puts it, in its own span before the next.
  std::vector<CentralRecord*> by_offset;
  for (CentralRecord& e : layout.entries) by_offset.push_back(&e);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const CentralRecord* a, const CentralRecord* b) { return a->local_offset < b->local_offset; });
  if (!by_offset.empty() && by_offset.front()->local_offset != 0)
    not_a_package("its first entry does not start the file");
  for (std::size_t i = 0; i < by_offset.size(); ++i) {
    CentralRecord& e = *by_offset[i];
    const std::uint64_t next = i + 1 < by_offset.size() ? by_offset[i + 1]->local_offset : dir_offset;
    if (e.local_offset > next || next - e.local_offset < kLocalSize)
      not_a_package("entry " + e.name + " overlaps another");
    const std::string local = source.read(e.local_offset, kLocalSize);
    if (le32(local, 0) != kLocalSignature)
      not_a_package("entry " + e.name + " has no local header where its directory record says");
    const std::uint64_t least = kLocalSize + le16(local, 26) + le16(local, 28) + e.compressed_size;
    e.local_span = next - e.local_offset;
    if (least > e.local_span) not_a_package("entry " + e.name + " overlaps another");
  }
  return layout;
}

std::string compound_entry_name(std::string_view name) {
  std::string utf16;
  for (char c : name) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  utf16.append(2, '\0');
  return utf16;
}

// Whether a compound file's directory holds the two streams of an encrypted package. Its
// entries lie at 128-byte steps of the file past the 512-byte header (sectors of 512 or 4,096
// bytes, entries of 128): each is a UTF-16 name, its length in bytes and its kind (2, a stream).
bool encrypted_compound(const RawSource& source) {
  if (source.size() < 512 || source.read(0, kCompoundMagic.size()) != kCompoundMagic) return false;
  static const std::string info = compound_entry_name("EncryptionInfo");
  static const std::string package = compound_entry_name("EncryptedPackage");
  bool has_info = false, has_package = false;
  constexpr std::uint64_t kBlockBytes = 1u << 20;  // whole steps, so no entry is cut
  for (std::uint64_t base = 512; base < source.size(); base += kBlockBytes) {
    const std::string block = source.read(base, std::min(kBlockBytes, source.size() - base));
    for (std::size_t at = 0; at + 128 <= block.size(); at += 128) {
      if (block[at + 66] != 2) continue;
      const std::uint16_t length = le16(block, at + 64);
      if (length == info.size() && block.compare(at, info.size(), info) == 0) has_info = true;
      if (length == package.size() && block.compare(at, package.size(), package) == 0)
        has_package = true;
    }
  }
  return has_info && has_package;
}

}  // namespace

bool is_encrypted_compound_file(std::string_view bytes) {
  return encrypted_compound(RawSource(bytes));
}

bool is_encrypted_compound_file_at(const std::filesystem::path& file) {
  return encrypted_compound(RawSource(file));
}

ZipReader ZipReader::package_from_memory(std::string_view bytes, ArchiveLimits limits) {
  ZipReader reader(bytes, {}, limits);
  reader.check_package();
  return reader;
}

ZipReader ZipReader::package_from_file(std::filesystem::path path, ArchiveLimits limits) {
  ZipReader reader({}, std::move(path), limits);
  reader.check_package();
  return reader;
}

void ZipReader::check_package() {
  ZipLayout layout = path_.empty() ? read_layout(RawSource(memory_), limits_.max_entries)
                                   : read_layout(RawSource(path_), limits_.max_entries);
  package_entries_ = layout.entries.size();
}

namespace {

// One entry made afresh by the writer, as a local record and a directory record to place.
struct MadeEntry {
  std::string local;
  std::string record;
};

MadeEntry made_entry(std::string_view name, std::string_view bytes, std::uint32_t permissions,
                     std::optional<std::int64_t> mtime, bool stored) {
  ZipWriter writer(ZipOptions{stored, std::nullopt});
  writer.add_file(name, bytes, permissions, mtime);
  const std::string archive = writer.finish();
  ZipLayout made = read_layout(RawSource(std::string_view(archive)), 1);
  if (made.entries.size() != 1) throw util::Error("Zip error: the writer made no entry");
  return {archive.substr(0, static_cast<std::size_t>(made.directory_offset)),
          std::move(made.entries.front().record)};
}

// A directory record pointing at its local record's new place.
void place_record(std::string& record, std::optional<std::size_t> zip64_offset_at,
                  std::uint64_t offset, const std::string& name) {
  if (zip64_offset_at) {
    put64(record, *zip64_offset_at, offset);
  } else if (offset >= 0xffffffffu) {
    throw util::Error("Zip error: entry " + name + " would lie beyond 4 GiB of the package");
  } else {
    put32(record, 42, static_cast<std::uint32_t>(offset));
  }
}

}  // namespace

std::string rewrite_zip(ZipReader& source, const ZipChanges& changes) {
  const RawSource raw = source.path_.empty() ? RawSource(source.memory_) : RawSource(source.path_);
  const ZipLayout layout = read_layout(raw, source.limits_.max_entries);
  // Entry types, permission bits and times as the reader tells them.
  std::map<std::string, ArchiveEntry> described;
  for (ArchiveEntry& e : source.list()) described.emplace(e.name, std::move(e));
  // An added name the package holds takes that entry's place.
  std::map<std::string, std::string_view> in_place;
  for (const auto& [name, bytes] : changes.replaced) in_place.emplace(name, bytes);
  std::set<std::string> held;
  for (const CentralRecord& e : layout.entries) held.insert(e.name);
  for (const auto& [name, bytes] : changes.added)
    if (held.count(name)) in_place[name] = bytes;
  std::string out, directory;
  std::uint64_t count = 0;
  auto place_made = [&](const MadeEntry& made, const std::string& name) {
    std::string record = made.record;
    place_record(record, std::nullopt, out.size(), name);
    out += made.local;
    directory += record;
    ++count;
  };
  for (const CentralRecord& e : layout.entries) {
    if (changes.dropped.count(e.name)) continue;
    if (auto it = in_place.find(e.name); it != in_place.end()) {
      const auto d = described.find(e.name);
      if (d != described.end() && !d->second.is_regular)
        throw util::Error("Zip error: " + e.name + " is not a regular file in the package");
      const std::uint32_t permissions =
          d != described.end() && d->second.permissions ? d->second.permissions : 0644;
      place_made(made_entry(e.name, it->second, permissions,
                            d != described.end() ? d->second.mtime : std::nullopt, e.method == 0),
                 e.name);
      continue;
    }
    std::string record = e.record;
    place_record(record, e.zip64_offset_at, out.size(), e.name);
    out += raw.read(e.local_offset, e.local_span);
    directory += record;
    ++count;
  }
  for (const auto& [name, added] : changes.added)
    if (!held.count(name)) place_made(made_entry(name, added, 0644, std::nullopt, false), name);
  for (const auto& [name, replaced] : changes.replaced)
    if (!held.count(name)) place_made(made_entry(name, replaced, 0644, std::nullopt, false), name);
  const std::uint64_t directory_offset = out.size();
  out += directory;
  const bool zip64 = count >= 0xffff || directory.size() >= 0xffffffffu ||
                     directory_offset >= 0xffffffffu;
  if (zip64) {
    const std::uint64_t record_at = out.size();
    append32(out, kZip64EndSignature);
    append64(out, 44);
    append16(out, 45);
    append16(out, 45);
    append32(out, 0);
    append32(out, 0);
    append64(out, count);
    append64(out, count);
    append64(out, directory.size());
    append64(out, directory_offset);
    append32(out, kZip64LocatorSignature);
    append32(out, 0);
    append64(out, record_at);
    append32(out, 1);
  }
  auto clamp16 = [&](std::uint64_t v) { return static_cast<std::uint16_t>(zip64 ? 0xffff : v); };
  auto clamp32 = [&](std::uint64_t v) { return static_cast<std::uint32_t>(zip64 ? 0xffffffffu : v); };
  append32(out, kEndSignature);
  append16(out, 0);
  append16(out, 0);
  append16(out, clamp16(count));
  append16(out, clamp16(count));
  append32(out, clamp32(directory.size()));
  append32(out, clamp32(directory_offset));
  append16(out, static_cast<std::uint16_t>(layout.comment.size()));
  out += layout.comment;
  return out;
}

}  // namespace halcyra::platform
