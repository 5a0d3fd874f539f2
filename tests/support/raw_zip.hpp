// Zip archives written record by record, for tests that need what a writer library will not
// make: links and folders under any name, two entries of one name, entry and archive comments,
// flags, extra fields and attributes of the tests' own choosing. Entries are stored. And the
// start of an OLE compound file, the older Office format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::testing {

struct RawZipEntry {
  RawZipEntry(std::string name_, std::string data_ = {}, std::uint32_t external_ = 0100644u << 16)
      : name(std::move(name_)), data(std::move(data_)), external(external_) {}
  std::string name;
  std::string data;
  std::uint32_t external = 0100644u << 16;  // Unix mode in the high half: a regular file
  std::uint16_t flags = 0;
  std::string extra;
  std::string comment;
  std::uint16_t time = 0x6000;  // 12:00:00
  std::uint16_t date = 0x5021;  // 2020-01-01
};

inline constexpr std::uint32_t kRawZipLink = 0120777u << 16;
inline constexpr std::uint32_t kRawZipFolder = (040755u << 16) | 0x10;

inline std::uint32_t raw_zip_crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

namespace raw_zip_detail {
inline void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
}  // namespace raw_zip_detail

// The entries as one archive, their offsets counted from `offset_base` (a prefix the caller puts
// in front, when the offsets should count it).
inline std::string raw_zip(const std::vector<RawZipEntry>& entries,
                           std::string_view archive_comment = {}, std::uint64_t offset_base = 0) {
  using raw_zip_detail::put;
  std::string out, directory;
  for (const RawZipEntry& e : entries) {
    const std::uint64_t at = offset_base + out.size();
    const std::uint32_t crc = raw_zip_crc32(e.data);
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, e.flags, 2);
    put(out, 0, 2);  // stored
    put(out, e.time, 2);
    put(out, e.date, 2);
    put(out, crc, 4);
    put(out, e.data.size(), 4);
    put(out, e.data.size(), 4);
    put(out, e.name.size(), 2);
    put(out, e.extra.size(), 2);
    out += e.name;
    out += e.extra;
    out += e.data;
    put(directory, 0x02014b50, 4);
    put(directory, (3u << 8) | 20, 2);  // made on Unix
    put(directory, 20, 2);
    put(directory, e.flags, 2);
    put(directory, 0, 2);
    put(directory, e.time, 2);
    put(directory, e.date, 2);
    put(directory, crc, 4);
    put(directory, e.data.size(), 4);
    put(directory, e.data.size(), 4);
    put(directory, e.name.size(), 2);
    put(directory, e.extra.size(), 2);
    put(directory, e.comment.size(), 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, e.external, 4);
    put(directory, at, 4);
    directory += e.name;
    directory += e.extra;
    directory += e.comment;
  }
  const std::uint64_t directory_at = offset_base + out.size();
  out += directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, directory.size(), 4);
  put(out, directory_at, 4);
  put(out, archive_comment.size(), 2);
  out += archive_comment;
  return out;
}

// The directory records of an archive as stored, each with its local-header offset (field at
// byte 42) set to zero, and the bytes of each entry's local record; for comparing two archives
// entry by entry whatever their places.
struct RawZipRecord {
  std::string name;
  std::string directory_record;  // offset zeroed
  std::string local_record;      // header, name, extra, data (stored or compressed)
};

inline std::uint32_t raw_zip_le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline std::vector<RawZipRecord> raw_zip_records(std::string_view zip) {
  std::vector<RawZipRecord> out;
  std::size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos) return out;
  std::size_t count = raw_zip_le(zip, end + 10, 2);
  std::size_t at = raw_zip_le(zip, end + 16, 4);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t name_len = raw_zip_le(zip, at + 28, 2), extra_len = raw_zip_le(zip, at + 30, 2),
                comment_len = raw_zip_le(zip, at + 32, 2);
    std::size_t len = 46 + name_len + extra_len + comment_len;
    RawZipRecord r;
    r.name = std::string(zip.substr(at + 46, name_len));
    r.directory_record = std::string(zip.substr(at, len));
    for (int k = 0; k < 4; ++k) r.directory_record[42 + k] = '\0';
    std::size_t local = raw_zip_le(zip, at + 42, 4);
    std::size_t compressed = raw_zip_le(zip, at + 20, 4);
    std::size_t local_len = 30 + raw_zip_le(zip, local + 26, 2) + raw_zip_le(zip, local + 28, 2);
    r.local_record = std::string(zip.substr(local, local_len + compressed));
    out.push_back(std::move(r));
    at += len;
  }
  return out;
}

// A compound file's header and one directory sector naming the given streams (kind 2), as an
// older Office file or an encrypted package is laid out.
inline std::string compound_file(const std::vector<std::string>& streams) {
  std::string bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  bytes.resize(512, '\0');
  auto entry = [&](const std::string& name, char kind) {
    std::string record(128, '\0');
    for (std::size_t i = 0; i < name.size(); ++i) record[2 * i] = name[i];
    const std::size_t length = 2 * name.size() + 2;
    record[64] = static_cast<char>(length);
    record[66] = kind;
    bytes += record;
  };
  entry("Root Entry", 5);
  for (const std::string& name : streams) entry(name, 2);
  bytes.resize(1024 + 512, '\0');
  return bytes;
}

}  // namespace halcyra::testing
