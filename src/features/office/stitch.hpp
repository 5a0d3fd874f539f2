// Page images joined one below the other into one tall PNG: into memory from base64 chunks, or
// into a file from chunk files, both holding one decoded chunk at a time (every chunk's size
// read from its header and their canvas counted against its budget first). A chunk may be of
// any format the shared codec reads (by content in memory, by extension from a file); the
// result is always an RGBA PNG.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::office {

struct OfficeFileStitchPngRequest {
  std::vector<std::string> chunks_base64;
};

struct OfficeFileStitchPngFilesRequest {
  std::vector<std::string> chunk_paths;
  std::string output_path;
};

struct StitchPngReply {
  bool success = false;
  std::optional<std::string> base64;
  std::optional<std::string> error;
};

struct StitchPngFileReply {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> error;
};

// The largest canvas the in-memory stitch makes: 1 GiB of RGBA pixels, all its chunks' sizes
// (from their headers) counted before the first is decoded.
inline constexpr std::uint64_t kMaxStitchCanvasBytes = std::uint64_t(1) << 30;

// Both answer every failure inside the reply.
StitchPngReply stitch_png_base64_chunks(const std::vector<std::string>& chunks);
StitchPngFileReply stitch_png_vertical(const OfficeFileStitchPngFilesRequest& request);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::OfficeFileStitchPngRequest, "OfficeFileStitchPngRequest",
               field("chunksBase64", &T::chunks_base64));
HALCYRA_RECORD(halcyra::office::OfficeFileStitchPngFilesRequest, "OfficeFileStitchPngFilesRequest",
               field("chunkPaths", &T::chunk_paths), field("outputPath", &T::output_path));
HALCYRA_RECORD(halcyra::office::StitchPngReply, "StitchPngReply", field("success", &T::success),
               field("base64", &T::base64), field("error", &T::error));
HALCYRA_RECORD(halcyra::office::StitchPngFileReply, "StitchPngFileReply",
               field("success", &T::success), field("filePath", &T::file_path),
               field("error", &T::error));
