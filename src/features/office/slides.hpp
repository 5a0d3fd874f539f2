// Slide exports: the slide HTML written with a header naming the export and its sources.
#pragma once

#include "features/office/files.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace halcyra::office {

struct OfficeFilePrepareSlideRequest {
  std::string html;
  std::vector<std::string> source_paths;
  std::string html_path;
  std::string output_path;
  std::optional<std::string> base_name;
};

struct SlideInputReply {
  bool success = false;
  std::optional<std::string> html_path;
  std::optional<std::string> output_path;
  std::uint64_t page_count = 0;
  std::optional<std::string> error;
};

struct OfficeFileSaveSlideImagesRequest {
  std::vector<std::string> chunk_paths;
  std::string output_path;
  std::optional<std::string> base_name;
  std::optional<std::string> mode;
};

// Writes the slide HTML for an export of `kind` ("image" or "PDF") and prepares the output's
// folder; every failure comes back inside the reply.
SlideInputReply prepare_slide_html(const OfficeFilePrepareSlideRequest& request,
                                   std::string_view kind);

// Saves the rendered slide images: a zip of stored "<base>_0001.png"… entries (mode 644, one
// UTC time), or with mode "long-png" one PNG stitched top to bottom. The result replaces its
// file only once it is complete.
OfficeFileSaveReply save_slide_images(const OfficeFileSaveSlideImagesRequest& request);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::OfficeFilePrepareSlideRequest, "OfficeFilePrepareSlideRequest",
               field("html", &T::html), field("sourcePaths", &T::source_paths),
               field("htmlPath", &T::html_path), field("outputPath", &T::output_path),
               field("baseName", &T::base_name));
HALCYRA_RECORD(halcyra::office::OfficeFileSaveSlideImagesRequest,
               "OfficeFileSaveSlideImagesRequest", field("chunkPaths", &T::chunk_paths),
               field("outputPath", &T::output_path), field("baseName", &T::base_name),
               field("mode", &T::mode));
HALCYRA_RECORD(halcyra::office::SlideInputReply, "SlideInputReply", field("success", &T::success),
               field("htmlPath", &T::html_path), field("outputPath", &T::output_path),
               field("pageCount", &T::page_count), field("error", &T::error));
