// What the office editor prepares before an export: the printable page around the document's
// HTML, the export work folder, and a base name safe in a file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace halcyra::office {

struct OfficeFilePrepareExportRequest {
  std::string html;
  std::optional<std::int64_t> page_width;
  std::optional<std::int64_t> page_height;
  std::optional<bool> paged;
  std::optional<bool> single_png;
};

struct ExportPageReply {
  bool success = false;
  std::optional<std::string> html;
  std::optional<std::string> error;
};

struct ExportTempDirReply {
  bool success = false;
  std::optional<std::string> temp_dir;
  std::optional<std::string> error;
};

// The whole export page. Throws util::Error "HTML 内容为空" for blank HTML.
std::string build_export_page(const OfficeFilePrepareExportRequest& request);

// The base name without the characters a file name may not hold (NUL and control characters
// made "_"), at most 240 bytes cut on a character's boundary; "document" when nothing is left.
std::string sanitize_base_name(std::optional<std::string_view> base_name);

// <userDataDir>/tmp/office-export, created. Throws util::Error with the reason.
std::string prepare_export_temp_dir(std::string_view user_data_dir);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::OfficeFilePrepareExportRequest, "OfficeFilePrepareExportRequest",
               field("html", &T::html), field("pageWidth", &T::page_width),
               field("pageHeight", &T::page_height), field("paged", &T::paged),
               field("singlePng", &T::single_png));
HALCYRA_RECORD(halcyra::office::ExportPageReply, "ExportPageReply", field("success", &T::success),
               field("html", &T::html), field("error", &T::error));
HALCYRA_RECORD(halcyra::office::ExportTempDirReply, "ExportTempDirReply",
               field("success", &T::success), field("tempDir", &T::temp_dir),
               field("error", &T::error));
