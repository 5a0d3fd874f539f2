#include "features/zulk_fs/file.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "features/zulk_fs/blank_office.hpp"

namespace halcyra::zulk_fs {

namespace fs = std::filesystem;

namespace {
constexpr const char* kEmptyPath = "filePath 不能为空";

// The bytes of the file for the three reads. Throws util::Error.
std::string read_for(const std::string& file_path) {
  if (file_path.empty()) throw util::Error(kEmptyPath);
  return util::read_file(file_path);
}

// Creates the folder with its ancestors. Throws util::Error.
void make_folders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) util::throw_os_error(ec);
}

// The reply of a write: success with the file's path and name, or the failure's text.
template <class Write>
FileWriteResult write_reply(const std::string& file_path,
                            const std::optional<std::string>& project_id, Write write) {
  FileWriteResult r;
  r.project_id = project_id;
  try {
    if (file_path.empty()) throw util::Error(kEmptyPath);
    write();
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  r.file_path = file_path;
  r.file_name = util::last_component(file_path);
  return r;
}

// The reply of a read: the failure's text, or success with the file's path and name and
// whatever fill adds from the bytes.
template <class Result, class Fill>
Result read_reply(const std::string& file_path, Fill fill) {
  Result r;
  std::string bytes;
  try {
    bytes = read_for(file_path);
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  r.file_path = file_path;
  r.file_name = util::last_component(file_path);
  fill(r, bytes);
  return r;
}
}  // namespace

FileContentResult read_file_content(const std::string& file_path) {
  return read_reply<FileContentResult>(file_path, [](FileContentResult& r, std::string& bytes) {
    r.content = util::to_valid_utf8(bytes);
  });
}

FileBase64Result read_file_base64(const std::string& file_path) {
  return read_reply<FileBase64Result>(file_path, [](FileBase64Result& r, std::string& bytes) {
    r.base64 = util::base64_encode(bytes);
    r.size = static_cast<std::int64_t>(bytes.size());
  });
}

FileBufferResult read_file_buffer(const std::string& file_path) {
  return read_reply<FileBufferResult>(file_path, [](FileBufferResult& r, std::string& bytes) {
    r.buffer = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    r.size = static_cast<std::int64_t>(bytes.size());
  });
}

FileWriteResult write_file_content(const std::string& file_path, const std::string& content,
                                   const std::optional<std::string>& project_id) {
  return write_reply(file_path, project_id, [&] {
    make_folders(fs::path(file_path).parent_path());
    try {
      util::replace_file_atomically(file_path, content);
    } catch (const util::FileError& e) {
      if (e.error_number() == EACCES || e.error_number() == EPERM)
        throw util::Error("权限不足: " + file_path);
      throw;
    }
  });
}

FileWriteResult write_file_base64(const std::string& file_path, const std::string& base64,
                                  const std::optional<std::string>& project_id) {
  return write_reply(file_path, project_id, [&] {
    std::string_view data = base64;
    std::size_t comma = data.find(',');
    if (comma != std::string_view::npos &&
        data.substr(0, comma).find("base64") != std::string_view::npos)
      data = data.substr(comma + 1);
    data = util::trim_unicode(data);
    if (data.empty()) throw util::Error("Base64 内容为空");
    make_folders(fs::path(file_path).parent_path());
    std::string bytes;
    try {
      bytes = util::base64_decode(data);
    } catch (const util::Error& e) {
      throw util::Error(std::string("Base64 解码失败: ") + e.what());
    }
    util::replace_file_atomically(file_path, bytes);
  });
}

FileCreateResult create_file(const std::string& parent_path, const std::string& file_name,
                             const std::optional<std::string>& content,
                             const std::optional<std::string>& project_id) {
  FileCreateResult r;
  r.project_id = project_id;
  try {
    if (parent_path.empty() || !util::path_exists(parent_path)) throw util::Error("父目录不存在");
    fs::path target = fs::path(parent_path) / fs::path(file_name);
    if (util::path_exists(target)) throw util::Error("文件已存在");
    make_folders(target.parent_path());
    std::string extension;
    std::string name = fs::path(file_name).filename().string();
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name != "..")
      extension = util::to_ascii_lower(name.substr(dot + 1));
    std::string bytes;
    if (extension == "docx")
      bytes = blank_docx_bytes();
    else if (extension == "xlsx")
      bytes = blank_xlsx_bytes();
    else if (extension == "pptx")
      bytes = blank_pptx_bytes();
    else
      bytes = content.value_or("");
    util::replace_file_atomically(target, bytes);
    r.file_path = util::path_text(target);
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  return r;
}

}  // namespace halcyra::zulk_fs
