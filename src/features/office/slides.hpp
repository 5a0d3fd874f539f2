// Slide exports: the slide HTML written with a header naming the export and its sources.
#pragma once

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

// Writes the slide HTML for an export of `kind` ("image" or "PDF") and prepares the output's
// folder; every failure comes back inside the reply.
SlideInputReply prepare_slide_html(const OfficeFilePrepareSlideRequest& request,
                                   std::string_view kind);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::OfficeFilePrepareSlideRequest, "OfficeFilePrepareSlideRequest",
               field("html", &T::html), field("sourcePaths", &T::source_paths),
               field("htmlPath", &T::html_path), field("outputPath", &T::output_path),
               field("baseName", &T::base_name));
HALCYRA_RECORD(halcyra::office::SlideInputReply, "SlideInputReply", field("success", &T::success),
               field("htmlPath", &T::html_path), field("outputPath", &T::output_path),
               field("pageCount", &T::page_count), field("error", &T::error));
