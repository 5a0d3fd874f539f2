#include "features/agent_tools/text_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "features/agent_tools/file_support.hpp"
#include "features/agent_tools/snapshot_text.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/huge_pages.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBinarySniffBytes = 1024;
constexpr std::size_t kLineBuffer = 8192;
constexpr std::size_t kNotebookRenderMaxBytes = 262144;

[[noreturn]] void fail_read(int error_number) {
  throw util::Error(std::string(kQueryFailed) + "文件读取失败: " +
                    util::os_error_text(error_number));
}

bool looks_binary(std::string_view sniff, bool any_zero) {
  if (any_zero) return true;
  if (sniff.empty()) return false;
  std::size_t control = 0;
  for (unsigned char c : sniff)
    if (c < 32 && c != 9 && c != 10 && c != 13) ++control;
  return static_cast<double>(control) / static_cast<double>(sniff.size()) > 0.05;
}

[[noreturn]] void fail_binary(const fs::path& path) {
  throw util::Error(std::string(kQueryFailed) + "文件包含二进制内容，无法按文本读取: " +
                    util::path_text(path));
}

struct Window {
  std::int64_t start = 1;  // P
  std::int64_t skip = 0;
  std::optional<std::int64_t> end;  // exclusive, when a limit is given
  bool selected(std::int64_t i) const { return i >= skip && (!end || i < *end); }
};

Window window_of(std::optional<std::int64_t> start_line, std::optional<std::int64_t> limit) {
  Window w;
  w.start = !start_line ? 1 : (*start_line > 0 ? *start_line : 0);
  w.skip = w.start >= 1 ? w.start - 1 : 0;
  if (limit) {
    std::int64_t count = *limit >= 2 ? *limit : 1;
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
    w.end = w.skip > max - count ? max : w.skip + count;
  }
  return w;
}

class Descriptor {
 public:
  explicit Descriptor(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) fail_read(errno);
  }
  ~Descriptor() { ::close(fd_); }
  int get() const { return fd_; }
  // One read request; returns the byte count.
  std::size_t read_some(char* buffer, std::size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail_read(errno);
    }
  }

 private:
  int fd_;
};

TextReadOutcome read_whole(const fs::path& path, const Window& window,
                           std::optional<std::int64_t> limit, bool keep_bytes) {
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const util::FileError& e) {
    fail_read(e.error_number());
  }
  bool any_zero = std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
  if (looks_binary(std::string_view(bytes).substr(0, kBinarySniffBytes), any_zero))
    fail_binary(path);
  TextReadOutcome out;
  std::string text = to_valid_utf8_fast(std::move(bytes), &out.lossy);
  std::string_view view(text);
  std::int64_t index = 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos < view.size()) {
    std::size_t end = view.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = view.substr(pos);
      pos = view.size();
    } else {
      line = view.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      while (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      first = false;
    }
    if (window.selected(index)) {
      if (out.num_lines) out.content += '\n';
      out.content.append(line);
      ++out.num_lines;
    }
    ++index;
  }
  out.total_lines = index;
  out.start_line = window.start == 0 ? 1 : window.start;
  if (!limit && window.start <= 1) {
    out.full_text = std::move(text);
  } else if (keep_bytes && !out.lossy) {
    // Valid text is the file's bytes as they are.
    out.raw_bytes = std::move(text);
    out.raw_bytes_utf8 = true;
  }
  return out;
}

// A large file's bytes in one string, its room asked for in huge pages (page faults cost more
// than the read itself).
std::string read_large_file(const fs::path& path) {
  Descriptor file(path);
  struct stat st {};
  std::string bytes;
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    util::advise_huge_pages(bytes);
  }
  char buffer[65536];
  while (std::size_t n = file.read_some(buffer, sizeof buffer)) bytes.append(buffer, n);
  return bytes;
}

// One line of the window into the outcome: a CR before its LF dropped, a byte-order mark
// dropped from the first line, invalid UTF-8 replaced.
void add_window_line(std::string& line, std::int64_t index, TextReadOutcome& out) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (index == 0 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  bool replaced = false;
  std::string decoded = to_valid_utf8_fast(line, &replaced);
  if (replaced) out.lossy = true;
  if (out.num_lines) out.content += '\n';
  out.content += decoded;
  ++out.num_lines;
}

// The window's lines of bytes already in memory, as the streamed road takes them: line ends
// LF or CR LF, a byte-order mark dropped from the first line, invalid UTF-8 replaced. Stops at
// the window's end; answers the count of lines walked.
std::int64_t take_window(std::string_view all, const Window& window, TextReadOutcome& out) {
  std::string line;
  std::int64_t index = 0;
  std::size_t pos = 0;
  while (pos < all.size() && !(window.end && index >= *window.end)) {
    std::size_t feed = all.find('\n', pos);
    std::string_view bytes_of_line =
        feed == std::string_view::npos ? all.substr(pos) : all.substr(pos, feed - pos);
    pos = feed == std::string_view::npos ? all.size() : feed + 1;
    if (window.selected(index)) {
      line.assign(bytes_of_line);
      add_window_line(line, index, out);
    }
    ++index;
  }
  return index;
}

// The outcome of a large file read in one piece whose line feeds were counted and whose bytes
// were checked for ASCII on the way: only the window's lines are walked.
TextReadOutcome kept_outcome(const fs::path& path, SnapshotText bytes, const SnapshotScan& scan,
                             const Window& window) {
  std::string_view all = bytes.view();
  std::string_view sniff = all.substr(0, kBinarySniffBytes);
  if (looks_binary(sniff, sniff.find('\0') != std::string_view::npos)) fail_binary(path);
  TextReadOutcome out;
  const std::int64_t walked = take_window(all, window, out);
  // Every line: one per line feed, and an unterminated last one.
  const auto lines =
      static_cast<std::int64_t>(scan.line_feeds) + (!all.empty() && all.back() != '\n');
  out.total_lines = std::max(walked, lines);
  out.start_line = window.start == 0 ? 1 : window.start;
  out.raw_bytes_utf8 = scan.ascii || util::is_valid_utf8(all);
  out.raw_bytes = std::move(bytes);
  return out;
}

// A large file read in one piece by several readers that count its lines and check for ASCII
// as they go; a file whose size changed meanwhile is read again by one reader.
TextReadOutcome read_kept(const fs::path& path, const Window& window) {
  SnapshotScan scan;
  std::optional<SnapshotText> bytes;
  try {
    bytes = read_file_snapshot_bytes(path, scan);
  } catch (const util::FileError& e) {
    fail_read(e.error_number());
  }
  if (!bytes) {
    std::string plain = read_large_file(path);
    scan.line_feeds = count_line_feeds(plain, scan.ascii);
    bytes = SnapshotText(std::move(plain));
  }
  return kept_outcome(path, std::move(*bytes), scan, window);
}

TextReadOutcome read_streaming(const fs::path& path, const Window& window) {
  {
    Descriptor sniff(path);
    char buffer[kBinarySniffBytes] = {};
    std::size_t n = sniff.read_some(buffer, sizeof buffer);
    std::string_view got(buffer, n);
    if (looks_binary(got, got.find('\0') != std::string_view::npos)) fail_binary(path);
  }
  Descriptor file(path);
  TextReadOutcome out;
  std::string pending;
  std::int64_t index = 0;
  auto take_line = [&](std::string& line) {
    if (window.selected(index)) add_window_line(line, index, out);
    ++index;
  };
  std::string buffer(kLineBuffer, '\0');
  bool line_open = false;  // bytes of an unfinished line were read
  for (;;) {
    std::size_t n = file.read_some(buffer.data(), buffer.size());
    if (n == 0) break;
    std::string_view chunk(buffer.data(), n);
    std::size_t pos = 0;
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos;
         nl = chunk.find('\n', pos)) {
      // Lines outside the window are only counted, never copied.
      if (window.selected(index)) pending.append(chunk.substr(pos, nl - pos));
      take_line(pending);
      pending.clear();
      line_open = false;
      pos = nl + 1;
    }
    if (pos < chunk.size()) {
      if (window.selected(index)) pending.append(chunk.substr(pos));
      line_open = true;
    }
  }
  if (line_open) take_line(pending);
  out.total_lines = index;
  out.start_line = window.start == 0 ? 1 : window.start;
  return out;
}

}  // namespace

TextReadOutcome read_text_lines(const fs::path& path, std::uint64_t size,
                                std::optional<std::int64_t> start_line,
                                std::optional<std::int64_t> limit, bool keep_bytes) {
  Window window = window_of(start_line, limit);
  if (size > kStreamingReadBytes)
    return keep_bytes ? read_kept(path, window) : read_streaming(path, window);
  return read_whole(path, window, limit, keep_bytes);
}

std::string json_value_text(const json::Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    for (const auto& element : value) out += json_value_text(element);
    return out;
  }
  return json::dump(value);
}

namespace {

json::Json cell_json(const NotebookCell& cell) {
  json::Json object = json::Json::object();
  object["cell_type"] = cell.cell_type;
  object["source"] = cell.source;
  object["output"] = cell.output;
  return object;
}

}  // namespace

NotebookRead read_notebook(const fs::path& path) {
  NotebookRead out;
  try {
    out.raw_text = util::read_file(path);
  } catch (const util::FileError& e) {
    fail_read(e.error_number());
  }
  if (!util::is_valid_utf8(out.raw_text))
    throw util::Error(std::string(kQueryFailed) + "文件读取失败: stream did not contain valid UTF-8");
  json::Json document;
  try {
    document = json::parse(out.raw_text);
  } catch (const json::ParseError& e) {
    throw util::Error(std::string(kQueryFailed) + "Notebook JSON 解析失败: " + e.what());
  }
  const json::Json* cells = document.is_object() ? json::find_member(document, "cells") : nullptr;
  if (!cells || !cells->is_array())
    throw util::Error(std::string(kQueryFailed) + "Notebook 缺少 cells 字段");
  json::Json rendered = json::Json::array();
  for (const auto& element : *cells) {
    NotebookCell cell;
    const json::Json* type =
        element.is_object() ? json::find_member(element, "cell_type") : nullptr;
    cell.cell_type = type && type->is_string() ? type->get<std::string>() : "unknown";
    const json::Json* source = element.is_object() ? json::find_member(element, "source") : nullptr;
    cell.source = source ? json_value_text(*source) : "";
    const json::Json* outputs =
        element.is_object() ? json::find_member(element, "outputs") : nullptr;
    if (outputs && outputs->is_array()) {
      for (const auto& output : *outputs) {
        const json::Json* text = output.is_object() ? json::find_member(output, "text") : nullptr;
        std::string piece = text ? json_value_text(*text) : "";
        auto trimmed = util::trim_unicode(piece);
        if (trimmed.empty()) continue;
        if (!cell.output.empty()) cell.output += '\n';
        cell.output.append(trimmed);
      }
    }
    rendered.push_back(cell_json(cell));
    out.cells.push_back(std::move(cell));
  }
  out.cells_json = json::dump_pretty(rendered);
  if (out.cells_json.size() > kNotebookRenderMaxBytes) {
    throw util::Error(std::string(kQueryFailed) + "Notebook 渲染结果大小 " +
                      format_byte_size(out.cells_json.size()) + " 超过限制 " +
                      format_byte_size(kNotebookRenderMaxBytes) +
                      "。请使用更小的 Notebook，或先用命令行 JSON 工具提取所需的单元格后再读取。");
  }
  if (auto refusal = check_token_budget(out.cells_json)) throw util::Error(*refusal);
  return out;
}

}  // namespace halcyra::agent_tools
