#include "features/pdf_tables/pdf_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "json/pieces.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/files_open.hpp"

namespace halcyra::pdf_tables {

namespace {

// Each byte's decimal text followed by a comma, made once: 4 bytes per entry, the length in
// the last one's place.
struct ByteEntry {
  char text[4];
  std::uint8_t length;
};
const std::array<ByteEntry, 256>& byte_entries() {
  static const auto table = [] {
    std::array<ByteEntry, 256> t{};
    for (int i = 0; i < 256; ++i) {
      std::string s = std::to_string(i) + ",";
      auto& e = t[static_cast<std::size_t>(i)];
      s.copy(e.text, s.size());
      e.length = static_cast<std::uint8_t>(s.size());
    }
    return t;
  }();
  return table;
}

constexpr const char* kForbidden = "Forbidden: Invalid file path";
constexpr const char* kNotPdf = "Bad Request: Not a PDF file";

struct PathRefusal {
  std::string text;
  std::int32_t status;
};

// Checks 1 to 4: blank, "..", "~", not absolute.
std::optional<PathRefusal> refuse_path(const std::string& path) {
  if (util::trim_unicode(path).empty()) return PathRefusal{"文件路径不能为空", 400};
  if (path.find("..") != std::string::npos) return PathRefusal{kForbidden, 403};
  if (path.find('~') != std::string::npos) return PathRefusal{kForbidden, 403};
  if (path.front() != '/') return PathRefusal{kForbidden, 403};
  return std::nullopt;
}

bool has_pdf_extension(const std::string& path) {
  std::string name = util::last_component(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 3 && util::to_ascii_lower(ext) == "pdf";
}

// Checks 5 and 6; the size of the regular file, or the refusal.
std::optional<PathRefusal> stat_pdf(const std::string& path, const char* not_regular,
                                    std::int64_t& size) {
  if (auto refusal = refuse_path(path)) return refusal;
  if (!has_pdf_extension(path)) return PathRefusal{kNotPdf, 400};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return PathRefusal{"File Not Found: " + util::os_error_text(errno), 404};
  if (util::is_special_file(st.st_mode))  // a pipe, a socket or a device: said as what it is
    return PathRefusal{std::string(not_regular) + ": " + util::NotRegularFileError(st.st_mode).what(),
                       404};
  if (!S_ISREG(st.st_mode)) return PathRefusal{not_regular, 404};
  size = st.st_size;
  return std::nullopt;
}

// A signed 64-bit decimal with an optional "+", after trimming; none for anything else.
std::optional<std::int64_t> parse_number(std::string_view part) {
  std::string_view t = util::trim_unicode(part);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

PdfRangeReply range_failure(std::int32_t status, std::string text, std::int64_t size = 0) {
  PdfRangeReply r;
  r.status_code = status;
  r.file_size = size;
  r.error = std::move(text);
  return r;
}

PdfChunkReply chunk_failure(std::string text) {
  PdfChunkReply r;
  r.buffer = nullptr;
  r.error = std::move(text);
  return r;
}

}  // namespace

PdfFileInfoReply pdf_file_info(const std::string& path) {
  PdfFileInfoReply reply;
  std::int64_t size = 0;
  if (auto refusal = stat_pdf(path, "Not Found", size)) {
    reply.error = refusal->text;
    return reply;
  }
  reply.success = true;
  reply.file_size = size;
  return reply;
}

PdfRangeReply resolve_byte_range(std::int64_t size, const std::optional<std::string>& header) {
  if (size <= 0) return range_failure(404, "文件为空或无法读取文件大小");
  std::int64_t start = 0, end = size - 1;
  std::int32_t status = 200;
  if (header) {
    status = 206;
    const std::string& raw = *header;
    const std::string invalid = "无效的Range请求: " + raw;
    std::string_view range = util::trim_unicode(raw);
    if (util::starts_with_ascii_case_insensitive(range, "bytes=")) range.remove_prefix(6);
    std::vector<std::string_view> parts = util::split(range, '-');
    if (parts.size() == 1) {
      start = parse_number(parts[0]).value_or(0);
    } else if (util::trim_unicode(parts[0]).empty()) {
      auto n = parse_number(parts[1]);
      if (!n || *n < 1) return range_failure(416, invalid, size);
      start = size - *n;
    } else {
      start = parse_number(parts[0]).value_or(0);
      end = parse_number(parts[1]).value_or(size - 1);
    }
    if (start >= size) return range_failure(416, invalid + " (start超出文件大小)", size);
    end = std::clamp<std::int64_t>(end, 0, size - 1);
    if (start < 0) start = 0;
    if (start > end) return range_failure(416, invalid + " (start > end)", size);
  }
  PdfRangeReply reply;
  reply.success = true;
  reply.status_code = status;
  reply.start = start;
  reply.end = end;
  reply.file_size = size;
  reply.content_length = end - start + 1;
  return reply;
}

PdfRangeReply pdf_resolve_range(const std::string& path, const std::optional<std::string>& header) {
  std::int64_t size = 0;
  if (auto refusal = stat_pdf(path, "File Not Found", size))
    return range_failure(refusal->status, refusal->text);
  return resolve_byte_range(size, header);
}


PdfChunkReply pdf_read_chunk(const std::string& path, std::int64_t offset, std::int64_t length) {
  if (auto refusal = refuse_path(path)) return chunk_failure(refusal->text);
  if (offset < 0 || length <= 0) return chunk_failure("无效的offset/length");
  util::UniqueFd file;
  try {
    file = util::open_regular_file(path, O_RDONLY);  // a named pipe or a device refused at once
  } catch (const util::Error& e) {
    return chunk_failure(std::string("打开文件失败: ") + e.what());
  }
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return chunk_failure("打开文件失败: " + util::os_error_text(errno));
  // An offset at or past a regular file's end reads nothing, however far it is: a seek there
  // would be refused past the file system's largest offset (EINVAL at 2^53 on ext4).
  const bool past_end = S_ISREG(st.st_mode) && offset >= st.st_size;
  if (!past_end && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return chunk_failure("seek失败: " + util::os_error_text(errno));
  // Only what the file holds after the offset is reserved, never the length asked for.
  std::int64_t want = length;
  if (S_ISREG(st.st_mode))
    want = std::min<std::int64_t>(length, std::max<std::int64_t>(0, st.st_size - offset));
  if (want > kMaxChunkBytes)
    return chunk_failure("读取失败: the range holds " + std::to_string(want) +
                         " bytes, more than one reply can carry (" +
                         std::to_string(kMaxChunkBytes) + "); ask for a shorter length");
  // Read a block at a time, each block written at once as its part of the array's text, a
  // piece of the reply of its own: the bytes are never held whole beside their text, and the
  // pieces go out as they are, never joined. The reply costs its text (2 to 4 characters a
  // byte) and one block.
  constexpr std::size_t kBlock = 4u << 20;
  const auto& entries = byte_entries();
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::int64_t>(want, kBlock)));
  std::vector<std::vector<std::uint8_t>> pieces;
  std::int64_t filled = 0;
  while (filled < want) {
    const std::size_t asked = static_cast<std::size_t>(std::min<std::int64_t>(want - filled, kBlock));
    ssize_t got = ::read(fd, block.data(), asked);
    if (got < 0) {
      if (errno == EINTR) continue;
      return chunk_failure("读取失败: " + util::os_error_text(errno));
    }
    if (got == 0) break;
    std::size_t length = 1;  // the "[" or the comma before the block
    for (ssize_t i = 0; i < got; ++i) length += entries[block[static_cast<std::size_t>(i)]].length;
    std::vector<std::uint8_t> text(length + 3);  // room for the last entry's whole 4 bytes
    std::uint8_t* at = text.data();
    *at++ = pieces.empty() ? '[' : ',';
    for (ssize_t i = 0; i < got; ++i) {
      const ByteEntry& e = entries[block[static_cast<std::size_t>(i)]];
      std::memcpy(at, e.text, 4);  // the unused tail is overwritten by the next entry
      at += e.length;
    }
    text.resize(length - 1);  // without the block's last comma
    pieces.push_back(std::move(text));
    filled += got;
  }
  file.reset();
  if (pieces.empty()) pieces.push_back({'['});
  pieces.push_back({']'});
  PdfChunkReply reply;
  reply.success = true;
  reply.buffer = json::raw_json_pieces(std::move(pieces));
  reply.bytes_read = filled;
  return reply;
}

}  // namespace halcyra::pdf_tables
