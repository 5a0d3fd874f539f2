#include "features/agent_tools/read_tool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "features/agent_tools/file_support.hpp"
#include "features/agent_tools/media_read.hpp"
#include "features/agent_tools/text_read.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxEditSnapshotBytes = 52428800;
constexpr std::uint64_t kLargeTextFileBytes = 262144;
constexpr std::int64_t kLargeFileLineLimit = 2000;

bool is_image_extension(const std::string& extension) {
  static const std::array<const char*, 7> kImages = {"png", "jpg",  "gif", "bmp",
                                                     "svg", "jpeg", "webp"};
  return std::find(kImages.begin(), kImages.end(), extension) != kImages.end();
}

bool is_binary_extension(const std::string& extension) {
  static const std::array<const char*, 26> kBinary = {
      "a",   "o",   "so",  "gz",  "xz",  "7z",  "exe", "dll",  "bin",  "deb",  "rpm",  "msi",
      "dmg", "pkg", "app", "zip", "tar", "bz2", "rar", "doc",  "xls",  "ppt",  "docx", "xlsx",
      "pptx", "dylib"};
  return std::find(kBinary.begin(), kBinary.end(), extension) != kBinary.end();
}

bool is_device_path(const std::string& text) {
  static const std::array<const char*, 12> kDevices = {
      "/dev/tty",    "/dev/zero",   "/dev/full",   "/dev/fd/0",   "/dev/fd/1",    "/dev/fd/2",
      "/dev/stdin",  "/dev/random", "/dev/stdout", "/dev/stderr", "/dev/urandom", "/dev/console"};
  if (std::find(kDevices.begin(), kDevices.end(), text) != kDevices.end()) return true;
  auto ends_with = [&](std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return text.rfind("/proc/", 0) == 0 &&
         (ends_with("/fd/0") || ends_with("/fd/1") || ends_with("/fd/2"));
}

[[noreturn]] void refuse(const std::string& reason) {
  throw util::Error(std::string(kQueryFailed) + reason);
}

// The path as given (never trimmed: "a.txt " is not "a.txt"), or throws the refusal.
std::string check_read_path(const std::string& file_path) {
  std::string given = util::name_as_given(file_path);
  if (given.empty()) refuse("Read工具需要 file_path 参数");
  if (!is_absolute_path_text(given)) refuse("文件路径必须是绝对路径，不能是相对路径");
  std::string text = util::to_valid_utf8(given);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (is_device_path(text)) refuse("不允许读取设备路径: " + text);
  return given;
}

struct Request {
  fs::path path;
  std::string path_text;
  std::optional<std::int64_t> mtime_ms;
  std::uint64_t size = 0;
  std::int64_t start_line = 1;
  std::int64_t line_limit = 1;
  bool has_limit = false;
  bool ranged() const { return start_line != 1 || has_limit; }
  ViewRange view_range() const {
    return ViewRange{start_line,
                     has_limit ? std::optional<std::int64_t>(line_limit) : std::nullopt};
  }
};

void record_ranged(ReadStateMap& states, const Request& r) {
  if (r.mtime_ms) states.record(r.path_text, *r.mtime_ms, r.view_range(), std::nullopt,
                                ReadStateSource::Read);
}

ReadFileResult base_result(const Request& r, const char* kind) {
  ReadFileResult result;
  result.success = true;
  result.kind = kind;
  result.file_path = r.path_text;
  result.mtime_ms = r.mtime_ms;
  return result;
}

ReadFileResult read_text(ReadStateMap& states, const Request& r) {
  bool large = false;
  TextReadOutcome outcome;
  if (r.ranged()) {
    outcome =
        read_text_lines(r.path, r.size, r.start_line,
                        r.has_limit ? std::optional<std::int64_t>(r.line_limit) : std::nullopt);
  } else {
    if (r.size > kMaxEditSnapshotBytes) {
      refuse("文件大小 " + format_byte_size(r.size) + " 超过 Edit 可处理上限 " +
             format_byte_size(kMaxEditSnapshotBytes) +
             "，无法建立完整编辑快照。请使用 offset/limit 读取局部内容，或拆分该文件后再编辑。");
    }
    large = r.size > kLargeTextFileBytes;
    outcome = large ? read_text_lines(r.path, r.size, 1, kLargeFileLineLimit, true)
                    : read_text_lines(r.path, r.size, 1, std::nullopt);
  }
  std::int64_t returned_lines = outcome.num_lines;
  bool notice = false;
  std::string data = outcome.content;
  if (auto refusal = check_token_budget(data)) {
    if (!large) throw util::Error(*refusal);
    data = "<system-reminder>File is too large to display safely. A full edit snapshot has been "
           "recorded for " +
           r.path_text +
           ". Use Grep or Read with offset/limit to inspect the exact region before "
           "editing.</system-reminder>";
    returned_lines = 1;
    notice = true;
  }
  std::optional<SnapshotText> snapshot;
  if (!r.ranged()) {
    if (outcome.full_text) {
      snapshot = outcome.full_text;
    } else if (outcome.raw_bytes) {
      // The bytes the lines came from, checked as they were read: the file is not read again.
      if (!outcome.raw_bytes_utf8)
        refuse("无法建立完整编辑快照: stream did not contain valid UTF-8");
      snapshot = std::move(outcome.raw_bytes);
      outcome.raw_bytes.reset();
    } else {
      std::string text;
      try {
        text = util::read_file(r.path);
      } catch (const util::FileError& e) {
        refuse(std::string("无法建立完整编辑快照: ") + e.what());
      }
      if (!is_valid_utf8_fast(text))
        refuse("无法建立完整编辑快照: stream did not contain valid UTF-8");
      snapshot = std::move(text);
    }
  }
  if (r.mtime_ms) {
    if (r.ranged()) {
      record_ranged(states, r);
    } else {
      states.record(r.path_text, *r.mtime_ms, std::nullopt, std::move(snapshot),
                    ReadStateSource::Read);
    }
  }
  ReadFileResult result = base_result(r, "text");
  if (outcome.num_lines == 0 && outcome.total_lines == 0) {
    result.message = "文件为空";
  } else if (outcome.num_lines == 0 && outcome.start_line > outcome.total_lines) {
    result.message = "起始行 " + std::to_string(outcome.start_line) + " 超出文件总行数 " +
                     std::to_string(outcome.total_lines);
  } else if (notice) {
    result.message = "查询成功（文件较大，输出已压缩为提示；已记录完整编辑快照，可继续使用 Edit）";
  } else if (outcome.lossy) {
    result.message = "查询成功（已按 UTF-8 宽松解码）";
  } else if (large) {
    result.message = "查询成功（文件较大，仅返回前" + std::to_string(kLargeFileLineLimit) +
                     "行；已记录完整编辑快照，可继续使用 Edit）";
  } else {
    result.message = "查询成功";
  }
  result.data = std::move(data);
  result.original_content = std::move(outcome.full_text);
  result.encoding = outcome.lossy ? "utf8-lossy" : "utf8";
  result.size = static_cast<std::int64_t>(r.size);
  result.start_line = outcome.start_line;
  result.num_lines = returned_lines;
  result.total_lines = outcome.total_lines;
  return result;
}

ReadFileResult read_file_checked(ReadStateMap& states, const std::string& file_path,
                                 std::optional<std::int64_t> offset,
                                 std::optional<std::int64_t> limit,
                                 const std::optional<std::string>& pages) {
  Request r;
  r.path = check_read_path(file_path);
  struct stat st {};
  if (::stat(r.path.c_str(), &st) != 0) refuse("无法访问文件: " + util::os_error_text(errno));
  r.path_text = util::path_text(r.path);
  if (!S_ISREG(st.st_mode)) refuse("路径不是文件: " + r.path_text);
  r.mtime_ms = file_mtime_ms(r.path);
  r.size = static_cast<std::uint64_t>(st.st_size);
  r.start_line = !offset ? 1 : (*offset > 0 ? *offset : 0);
  r.has_limit = limit.has_value();
  r.line_limit = limit && *limit >= 2 ? *limit : 1;

  std::string extension = lowercase_extension(r.path);
  if (extension == "ipynb") {
    NotebookRead notebook = read_notebook(r.path);
    record_ranged(states, r);
    ReadFileResult result = base_result(r, "notebook");
    result.data = notebook.cells_json;
    result.notebook_cells_json = std::move(notebook.cells_json);
    result.original_content = std::move(notebook.raw_text);
    result.encoding = "utf8";
    result.message = "查询成功";
    result.size = static_cast<std::int64_t>(r.size);
    return result;
  }
  if (is_image_extension(extension)) {
    ImageReadResult image = read_image_file(r.path, extension);
    record_ranged(states, r);
    ReadFileResult result = base_result(r, "image");
    result.data = "图像文件: " + r.path_text + " (" + image.media_type + ", " +
                  format_byte_size(image.size) + ")";
    result.encoding = "base64";
    result.base64 = std::move(image.base64);
    result.media_type = std::move(image.media_type);
    if (image.width) result.width = *image.width;
    if (image.height) result.height = *image.height;
    result.size = static_cast<std::int64_t>(image.size);
    result.message = "查询成功";
    return result;
  }
  if (extension == "pdf") {
    if (pages && !util::trim_unicode(*pages).empty())
      refuse("Read 工具暂不支持 PDF 的 pages 参数，请先读取较小的 PDF 文件");
    PdfReadResult pdf = read_pdf_file(r.path);
    record_ranged(states, r);
    ReadFileResult result = base_result(r, "pdf");
    result.data = "PDF 文件: " + r.path_text + " (" + format_byte_size(pdf.size) + ")";
    result.encoding = "base64";
    result.base64 = std::move(pdf.base64);
    result.media_type = std::move(pdf.media_type);
    result.size = static_cast<std::int64_t>(pdf.size);
    result.page_range = pages;
    result.message = "查询成功";
    return result;
  }
  if (is_binary_extension(extension)) refuse("不支持直接读取二进制文件: " + r.path_text);
  return read_text(states, r);
}

}  // namespace

ReadFileResult read_result_error(std::string message) {
  ReadFileResult result;
  result.message = std::move(message);
  return result;
}

ReadFileResult agent_read_file(ReadStateMap& states, const std::string& file_path,
                               std::optional<std::int64_t> offset,
                               std::optional<std::int64_t> limit,
                               const std::optional<std::string>& pages) {
  try {
    return read_file_checked(states, file_path, offset, limit, pages);
  } catch (const util::Error& e) {
    return read_result_error(e.what());
  }
}

}  // namespace halcyra::agent_tools
