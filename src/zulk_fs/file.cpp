#include "zulk_fs/file.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/text.hpp"
#include "util/base64.hpp"
#include "zulk_fs/blank_office.hpp"
#include "zulk_fs/util.hpp"

namespace halcyra::zulk_fs {

namespace fs = std::filesystem;

namespace {
constexpr const char* kEmptyPath = "filePath 不能为空";

// Reads the file for the three reads; the error text when it fails.
std::optional<std::string> read_for(const std::string& file_path, std::string& bytes) {
  if (file_path.empty()) return std::string(kEmptyPath);
  if (int error = read_whole_file(file_path, bytes)) return os_text_errno(error);
  return std::nullopt;
}

// Creates the parent folder of the path with its ancestors; the error text on failure.
std::optional<std::string> make_parent(const std::string& file_path) {
  fs::path parent = fs::path(file_path).parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_text(ec);
  return std::nullopt;
}

FileWriteResult write_failure(const std::optional<std::string>& project_id, std::string error) {
  FileWriteResult r;
  r.project_id = project_id;
  r.error = std::move(error);
  return r;
}

FileWriteResult write_success(const std::string& file_path,
                              const std::optional<std::string>& project_id) {
  FileWriteResult r;
  r.success = true;
  r.file_path = file_path;
  r.file_name = last_component(file_path);
  r.project_id = project_id;
  return r;
}
}  // namespace

FileContentResult read_file_content(const std::string& file_path) {
  FileContentResult r;
  std::string bytes;
  if (auto error = read_for(file_path, bytes)) {
    r.error = std::move(error);
    return r;
  }
  r.success = true;
  r.content = util::to_valid_utf8(bytes);
  r.file_path = file_path;
  r.file_name = last_component(file_path);
  return r;
}

FileBase64Result read_file_base64(const std::string& file_path) {
  FileBase64Result r;
  std::string bytes;
  if (auto error = read_for(file_path, bytes)) {
    r.error = std::move(error);
    return r;
  }
  r.success = true;
  r.base64 = util::base64_encode(bytes);
  r.file_path = file_path;
  r.file_name = last_component(file_path);
  r.size = static_cast<std::int64_t>(bytes.size());
  return r;
}

FileBufferResult read_file_buffer(const std::string& file_path) {
  FileBufferResult r;
  std::string bytes;
  if (auto error = read_for(file_path, bytes)) {
    r.error = std::move(error);
    return r;
  }
  r.success = true;
  r.buffer = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  r.file_path = file_path;
  r.file_name = last_component(file_path);
  r.size = static_cast<std::int64_t>(bytes.size());
  return r;
}

FileWriteResult write_file_content(const std::string& file_path, const std::string& content,
                                   const std::optional<std::string>& project_id) {
  if (file_path.empty()) return write_failure(project_id, kEmptyPath);
  if (auto error = make_parent(file_path)) return write_failure(project_id, *error);
  if (int error = write_whole_file(file_path, content)) {
    if (error == EACCES || error == EPERM) return write_failure(project_id, "权限不足: " + file_path);
    return write_failure(project_id, os_text_errno(error));
  }
  return write_success(file_path, project_id);
}

FileWriteResult write_file_base64(const std::string& file_path, const std::string& base64,
                                  const std::optional<std::string>& project_id) {
  if (file_path.empty()) return write_failure(project_id, kEmptyPath);
  std::string_view data = base64;
  std::size_t comma = data.find(',');
  if (comma != std::string_view::npos &&
      data.substr(0, comma).find("base64") != std::string_view::npos)
    data = data.substr(comma + 1);
  data = util::trim_unicode(data);
  if (data.empty()) return write_failure(project_id, "Base64 内容为空");
  if (auto error = make_parent(file_path)) return write_failure(project_id, *error);
  std::string codec_error;
  auto bytes = util::base64_decode(data, codec_error);
  if (!bytes) return write_failure(project_id, "Base64 解码失败: " + codec_error);
  if (int error = write_whole_file(file_path, *bytes))
    return write_failure(project_id, os_text_errno(error));
  return write_success(file_path, project_id);
}

FileCreateResult create_file(const std::string& parent_path, const std::string& file_name,
                             const std::optional<std::string>& content,
                             const std::optional<std::string>& project_id) {
  FileCreateResult r;
  r.project_id = project_id;
  if (parent_path.empty() || !path_exists(parent_path)) {
    r.error = "父目录不存在";
    return r;
  }
  fs::path target = fs::path(parent_path) / fs::path(file_name);
  if (path_exists(target)) {
    r.error = "文件已存在";
    return r;
  }
  if (fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      r.error = os_text(ec);
      return r;
    }
  }
  std::string extension;
  std::string name = fs::path(file_name).filename().string();
  if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name != "..")
    extension = util::to_ascii_lower(name.substr(dot + 1));
  std::string bytes;
  if (extension == "docx") bytes = blank_docx_bytes();
  else if (extension == "xlsx") bytes = blank_xlsx_bytes();
  else if (extension == "pptx") bytes = blank_pptx_bytes();
  else bytes = content.value_or("");
  if (int error = write_whole_file(target, bytes)) {
    r.error = os_text_errno(error);
    return r;
  }
  r.success = true;
  r.file_path = path_text(target);
  return r;
}

}  // namespace halcyra::zulk_fs
