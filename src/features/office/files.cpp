#include "features/office/files.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/errors.hpp"
#include "features/office/word_to_html.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

namespace fs = std::filesystem;

// The largest image file read as a data URL (its base64 text is a third larger again).
constexpr std::uint64_t kMaxDataUrlImageBytes = 100ull << 20;

constexpr std::array<std::string_view, 13> kEditorTextExtensions{
    ".md",  ".js",  ".ts",   ".txt",  ".jsx",  ".tsx", ".css",
    ".xml", ".csv", ".json", ".html", ".scss", ".less"};

bool is_editor_text_extension(std::string_view extension) {
  for (auto e : kEditorTextExtensions)
    if (e == extension) return true;
  return false;
}

std::string system_text(const util::Error& e) {
  if (dynamic_cast<const util::NotRegularFileError*>(&e)) return e.what();  // names its kind
  if (auto* file = dynamic_cast<const util::FileError*>(&e))
    return util::os_error_text(file->error_number());
  return e.what();
}

// The whole file as UTF-8 text; throws util::Error "读取文件失败: ..." otherwise.
std::string read_office_text_file(const std::string& path) {
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const util::Error& e) {
    throw util::Error("读取文件失败: " + system_text(e));
  }
  if (!util::is_valid_utf8(bytes))
    throw util::Error("读取文件失败: stream did not contain valid UTF-8");
  return bytes;
}

// Writes every byte through a temporary file renamed over the target, so a failed save never
// leaves the user's document truncated. Throws util::Error "写入文件失败: ...".
void write_file_bytes(const std::string& path, std::string_view bytes) {
  try {
    util::replace_file_atomically(path, bytes);
  } catch (const util::Error& e) {
    throw util::Error("写入文件失败: " + system_text(e));
  }
}

OfficeFileSaveReply save_failure(std::string text) {
  return {false, std::nullopt, std::nullopt, std::move(text)};
}

OfficeFileSaveReply saved(const std::string& path) {
  return {true, path, util::last_component(path), std::nullopt};
}

}  // namespace

std::string office_named_path(std::string_view raw) { return util::name_as_given(raw); }

OfficeFileOpenReply open_office_file_by_path(std::string_view raw) {
  std::string path = office_named_path(raw);
  if (path.empty()) return {false, std::nullopt, std::nullopt, std::nullopt, "filePath 不能为空"};
  std::string name = util::last_component(path);
  std::string extension = util::path_dot_extension(path);
  std::string content;
  if (is_editor_text_extension(extension)) {
    try {
      content = read_office_text_file(path);
    } catch (const util::Error& e) {
      content = std::string("无法读取文件内容: ") + e.what();
    }
  } else if (extension == ".docx") {
    DocxHtmlResult html = rpa_docx_to_html(path);
    if (html.success)
      content = html.content.value_or("");
    else
      content = "无法读取Word文档: " + html.error.value_or("未知错误");
  } else {
    content = "已打开文件: " + name + "\n文件类型: " + extension + "\n文件路径: " + path +
              "\n\n此文件类型不支持在编辑器中直接编辑。";
  }
  return {true, path, name, std::move(content), std::nullopt};
}

OfficeFileSaveReply save_office_utf8_file(std::string_view raw, std::string_view content) {
  std::string path = office_named_path(raw);
  if (path.empty()) return save_failure("filePath 不能为空");
  if (util::path_dot_extension(path) == ".docx")
    return save_failure("DOCX 保存需要二进制数据，请使用 saveBinary");
  try {
    write_file_bytes(path, content);
  } catch (const util::Error& e) {
    return save_failure(e.what());
  }
  return saved(path);
}

OfficeFileSaveReply save_office_base64_file(std::string_view raw, std::string_view base64) {
  std::string path = office_named_path(raw);
  if (path.empty()) return save_failure("filePath 不能为空");
  std::string_view text = util::trim_unicode(base64);
  if (auto at = text.find("base64,"); at != std::string_view::npos) text.remove_prefix(at + 7);
  std::string bytes;
  try {
    bytes = util::base64_decode(text);
  } catch (const util::Error& e) {
    return save_failure(std::string("base64 解码失败: ") + e.what());
  }
  try {
    write_file_bytes(path, bytes);
  } catch (const util::Error& e) {
    return save_failure(e.what());
  }
  return saved(path);
}

bool office_file_is_file(std::string_view raw) {
  std::string path = office_named_path(raw);
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_image_as_data_url(std::string_view raw) {
  std::string path = office_named_path(raw);
  if (path.empty()) throw util::Error("图片路径不能为空");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw util::Error("图片文件不存在");
  std::string extension = util::path_dot_extension(path);
  std::string_view mime;
  if (extension == ".jpg" || extension == ".jpeg")
    mime = "image/jpeg";
  else if (extension == ".png")
    mime = "image/png";
  else if (extension == ".gif")
    mime = "image/gif";
  else if (extension == ".bmp")
    mime = "image/bmp";
  else if (extension == ".webp")
    mime = "image/webp";
  else if (extension == ".svg")
    mime = "image/svg+xml";
  else
    throw util::Error("不支持的图片格式: " + extension);
  // A data URL travels whole to the page: a file past kMaxDataUrlImageBytes is refused by its
  // size, before any of it is read.
  std::string bytes;
  try {
    bytes = util::read_file(path, kMaxDataUrlImageBytes);
  } catch (const util::FileError& e) {
    if (e.error_number() != EFBIG) throw util::Error("读取图片失败: " + system_text(e));
    char text[160];
    std::snprintf(text, sizeof text, "图片文件过大: %.1f MB，超过 %llu MB 的限制",
                  static_cast<double>(st.st_size) / 1048576.0,
                  static_cast<unsigned long long>(kMaxDataUrlImageBytes >> 20));
    throw util::Error(text);
  } catch (const util::Error& e) {
    throw util::Error("读取图片失败: " + system_text(e));
  }
  return "data:" + std::string(mime) + ";base64," + util::base64_encode(bytes);
}

OfficeImageReadReply read_office_image_data_url(std::string_view raw) {
  std::string path = office_named_path(raw);
  if (path.empty()) return {false, std::nullopt, std::nullopt, std::nullopt, "imagePath 不能为空"};
  try {
    std::string data = read_image_as_data_url(path);
    return {true, path, util::last_component(path), std::move(data), std::nullopt};
  } catch (const util::Error& e) {
    return {false, std::nullopt, std::nullopt, std::nullopt, std::string(e.what())};
  }
}

fs::path resolve_output_file_path(std::string_view output_path, std::string_view extension) {
  fs::path path{office_named_path(output_path)};
  if (!path.is_absolute()) throw util::Error("outputPath 必须是绝对路径");
  std::string current = path.extension().string();
  if (!current.empty()) current.erase(0, 1);
  if (util::to_ascii_lower(current) != util::to_ascii_lower(extension))
    path.replace_extension(std::string(extension));
  if (path.has_relative_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw util::Error("创建输出目录失败: " + util::os_error_text(ec));
  }
  return path;
}

OfficeFileSaveReply save_pdf_buffer(const OfficeFileSavePdfBufferRequest& request) {
  try {
    fs::path path = resolve_output_file_path(request.output_path, "pdf");
    std::string bytes(request.buffer.begin(), request.buffer.end());
    try {
      util::replace_file_atomically(path, bytes);
    } catch (const util::Error& e) {
      throw util::Error("写入 PDF 失败: " + system_text(e));
    }
    std::string text = util::path_text(path);
    return {true, text, util::last_component(text), std::nullopt};
  } catch (const util::Error& e) {
    return save_failure(e.what());
  }
}

std::string office_file_new_path(const fs::path& folder, std::string_view raw) {
  std::string name(util::trim_unicode(raw));
  if (name.empty()) throw app::CommandError("文件名不能为空");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    throw app::CommandError("文件名非法");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw app::CommandError("无法创建保存目录: " + util::os_error_text(ec));
  fs::path file(name);
  std::string stem = file.stem().string();
  std::string extension = file.extension().string();  // with its dot, or empty
  if (stem.empty()) stem = "untitled";
  fs::path candidate = folder / name;
  for (int number = 2; util::path_exists(candidate); ++number) {
    if (number >= 10000) throw app::CommandError("无法生成可用文件名");
    candidate = folder / (stem + " " + std::to_string(number) + extension);
  }
  return util::path_text(candidate);
}

}  // namespace halcyra::office
