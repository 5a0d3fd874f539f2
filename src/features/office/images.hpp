// Pictures the office editor holds as data URLs, scaled to an exact size and encoded again as
// PNG, JPEG or WebP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::office {

struct OfficeFileResizeImageRequest {
  std::string source_data_url;
  std::int64_t target_width = 0;
  std::int64_t target_height = 0;
  std::optional<std::int64_t> quality;
  std::optional<std::string> format;
};

struct ImageResizeReply {
  bool success = false;
  std::optional<std::string> image_data;
  std::optional<std::string> mime_type;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> error;
};

// Every failure comes back inside the reply.
ImageResizeReply resize_image_request(const OfficeFileResizeImageRequest& request);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::OfficeFileResizeImageRequest, "OfficeFileResizeImageRequest",
               field("sourceDataUrl", &T::source_data_url),
               field("targetWidth", &T::target_width), field("targetHeight", &T::target_height),
               field("quality", &T::quality), field("format", &T::format));
HALCYRA_RECORD(halcyra::office::ImageResizeReply, "ImageResizeReply",
               field("success", &T::success), field("imageData", &T::image_data),
               field("mimeType", &T::mime_type), field("width", &T::width),
               field("height", &T::height), field("sizeBytes", &T::size_bytes),
               field("error", &T::error));
