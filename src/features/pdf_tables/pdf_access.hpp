// Byte access to local PDF files for the viewer, which loads a document piece by piece: the
// file's size, an HTTP Range header resolved against it, and the bytes of one range. Every
// call names the file by its absolute path; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::pdf_tables {

struct PdfFileInfoReply {
  bool success = false;
  std::int64_t file_size = 0;
  std::optional<std::string> error;
};

struct PdfRangeReply {
  bool success = false;
  std::int32_t status_code = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t file_size = 0;
  std::int64_t content_length = 0;
  std::optional<std::string> error;
};

struct PdfChunkReply {
  bool success = false;
  json::Json buffer;  // the bytes as a JSON array's text in pieces (json::raw_json_pieces), or null
  std::int64_t bytes_read = 0;
  std::optional<std::string> error;
};

// The most bytes one chunk reply may carry. A reply costs its text once, written a block of
// the file at a time and sent in those pieces: 2 to 4 characters a byte, so at most 4 times
// the bytes (a 256 MiB chunk of zeros about 2 times, 512 MiB).
inline constexpr std::int64_t kMaxChunkBytes = 256ll << 20;

PdfFileInfoReply pdf_file_info(const std::string& path);
PdfRangeReply pdf_resolve_range(const std::string& path, const std::optional<std::string>& header);
// The range of a file of `size` bytes that the header asks for (status 200 or 206), or the
// failure reply (404, 416).
PdfRangeReply resolve_byte_range(std::int64_t size, const std::optional<std::string>& header);
PdfChunkReply pdf_read_chunk(const std::string& path, std::int64_t offset, std::int64_t length);

}  // namespace halcyra::pdf_tables

HALCYRA_RECORD(halcyra::pdf_tables::PdfFileInfoReply, "PdfFileInfoReply",
               field("success", &T::success), field("file_size", &T::file_size),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::pdf_tables::PdfRangeReply, "PdfRangeReply", field("success", &T::success),
               field("status_code", &T::status_code), field("start", &T::start),
               field("end", &T::end), field("file_size", &T::file_size),
               field("content_length", &T::content_length), field("error", &T::error));
HALCYRA_RECORD(halcyra::pdf_tables::PdfChunkReply, "PdfChunkReply", field("success", &T::success),
               field("buffer", &T::buffer), field("bytes_read", &T::bytes_read),
               field("error", &T::error));
