// The office editor's direct file work: open a file for editing, save text or base64 bytes,
// test for a file, read an image as a data URL, and pick a free path for a new document.
// Each runs as blocking work and reports its failures inside its reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace halcyra::office {

struct OfficeFileOpenReply {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> content;
  std::optional<std::string> error;
};

struct OfficeFileSaveReply {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> error;
};

struct OfficeImageReadReply {
  bool success = false;
  std::optional<std::string> image_path;
  std::optional<std::string> file_name;
  std::optional<std::string> image_data;
  std::optional<std::string> error;
};

// The file's text, a Word document's HTML, or a notice naming a kind the editor cannot edit.
// A path as the user gave it, never trimmed ("report.docx " is another file than
// "report.docx"); empty when it is white space alone, which every command refuses as no path.
std::string office_named_path(std::string_view raw);

OfficeFileOpenReply open_office_file_by_path(std::string_view path);
// Writes the text's bytes; Word documents must be saved as bytes.
OfficeFileSaveReply save_office_utf8_file(std::string_view path, std::string_view content);
// Decodes base64 (a data-URL prefix up to "base64," is dropped) and writes the bytes.
OfficeFileSaveReply save_office_base64_file(std::string_view path, std::string_view base64);
// True when the trimmed path names an existing regular file (links followed).
bool office_file_is_file(std::string_view path);
OfficeImageReadReply read_office_image_data_url(std::string_view path);
// "data:<type>;base64,<bytes>" of an image file, its type from the extension. Throws
// util::Error with the reason.
std::string read_image_as_data_url(std::string_view path);

// The path an export writes: the trimmed text, which must be absolute, its extension made
// `extension` (kept when it already matches ignoring ASCII case), its folder created. Throws
// util::Error with the reason.
std::filesystem::path resolve_output_file_path(std::string_view output_path,
                                               std::string_view extension);

struct OfficeFileSavePdfBufferRequest {
  std::string output_path;
  std::vector<std::uint8_t> buffer;
};

// Writes PDF bytes the front end made itself.
OfficeFileSaveReply save_pdf_buffer(const OfficeFileSavePdfBufferRequest& request);

// A path in `folder` for a new document named `file_name` that does not exist yet: the name
// itself, else "stem 2.ext" up to "stem 9999.ext". The folder is created. Throws
// app::CommandError with the reason.
std::string office_file_new_path(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::OfficeFileOpenReply, "OfficeFileOpenReply",
               field("success", &T::success), field("filePath", &T::file_path),
               field("fileName", &T::file_name), field("content", &T::content),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::office::OfficeFileSaveReply, "OfficeFileSaveReply",
               field("success", &T::success), field("filePath", &T::file_path),
               field("fileName", &T::file_name), field("error", &T::error));
HALCYRA_RECORD(halcyra::office::OfficeImageReadReply, "OfficeImageReadReply",
               field("success", &T::success), field("imagePath", &T::image_path),
               field("fileName", &T::file_name), field("imageData", &T::image_data),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::office::OfficeFileSavePdfBufferRequest, "OfficeFileSavePdfBufferRequest",
               field("outputPath", &T::output_path), field("buffer", &T::buffer));
