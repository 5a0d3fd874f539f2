// Whole-file reads and writes of the explorer and editor, and creation of new files.
// Every worker answers its reply record, failures included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::zulk_fs {

struct FileContentResult {
  bool success = false;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> error;
};

struct FileBase64Result {
  bool success = false;
  std::optional<std::string> base64;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> size;
  std::optional<std::string> error;
};

struct FileBufferResult {
  bool success = false;
  std::optional<std::vector<std::uint8_t>> buffer;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> size;
  std::optional<std::string> error;
};

struct FileWriteResult {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> project_id;
  std::optional<std::string> error;
};

struct FileCreateResult {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> project_id;
  std::optional<std::string> error;
};

FileContentResult read_file_content(const std::string& file_path);
FileBase64Result read_file_base64(const std::string& file_path);
FileBufferResult read_file_buffer(const std::string& file_path);
FileWriteResult write_file_content(const std::string& file_path, const std::string& content,
                                   const std::optional<std::string>& project_id);
FileWriteResult write_file_base64(const std::string& file_path, const std::string& base64,
                                  const std::optional<std::string>& project_id);
FileCreateResult create_file(const std::string& parent_path, const std::string& file_name,
                             const std::optional<std::string>& content,
                             const std::optional<std::string>& project_id);

}  // namespace halcyra::zulk_fs

HALCYRA_RECORD(halcyra::zulk_fs::FileContentResult, "FileContentResult",
               field("success", &T::success), field("content", &T::content),
               field("file_path", &T::file_path), field("file_name", &T::file_name),
               field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::FileBase64Result, "FileBase64Result",
               field("success", &T::success), field("base64", &T::base64),
               field("file_path", &T::file_path), field("file_name", &T::file_name),
               field("size", &T::size), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::FileBufferResult, "FileBufferResult",
               field("success", &T::success), field("buffer", &T::buffer),
               field("file_path", &T::file_path), field("file_name", &T::file_name),
               field("size", &T::size), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::FileWriteResult, "FileWriteResult", field("success", &T::success),
               field("file_path", &T::file_path), field("file_name", &T::file_name),
               field("project_id", &T::project_id), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::FileCreateResult, "FileCreateResult",
               field("success", &T::success), field("file_path", &T::file_path),
               field("project_id", &T::project_id), field("error", &T::error));
