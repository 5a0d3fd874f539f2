#include "features/rpa/nodes_textfile.hpp"

#include <sys/stat.h>
#include <cerrno>

#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "json/json.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

constexpr std::uint64_t kLimit = 33554432;

std::string mime_of(const std::string& path) {
  std::string extension = path_dot_extension(path);
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".pdf") return "application/pdf";
  if (extension == ".json") return "application/json";
  if (extension == ".txt") return "text/plain";
  if (extension == ".xml") return "application/xml";
  return "application/octet-stream";
}

void write_replacing(const std::string& path, std::string_view bytes) {
  rpa_ensure_parent_dir(path);
  try {
    util::replace_file_atomically(path, bytes);
  } catch (const util::FileError& e) {
    throw util::Error("写入 " + path + " 失败：" + e.what());
  } catch (const util::Error& e) {
    throw util::Error("写入 " + path + " 失败：" + e.what());
  }
}

}  // namespace

net::http::TextEncoding rpa_encoding_param(std::string_view text) {
  if (util::trim_unicode(text).empty()) return *net::http::text_encoding_for_label("utf-8");
  auto encoding = net::http::text_encoding_for_label(text);
  if (!encoding) throw util::Error("不支持的编码：" + std::string(text));
  return *encoding;
}

std::string rpa_read_limited_file(const std::string& path, const char* too_large) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw util::Error("读取 " + path + " 失败：" + util::os_error_text(errno));
  if (static_cast<std::uint64_t>(info.st_size) > kLimit) throw util::Error(too_large);
  try {
    return util::read_file(path, kLimit);  // a pipe or a device is refused at the open
  } catch (const util::FileError& e) {
    if (e.error_number() == EFBIG) throw util::Error(too_large);  // grew since
    throw util::Error("读取 " + path + " 失败：" + e.what());
  }
}

std::string rpa_encode_text(std::string_view text, const net::http::TextEncoding& encoding) {
  auto bytes = net::http::encode_text_strict(text, encoding);
  if (!bytes) throw util::Error("文本里有 " + std::string(encoding.name) + " 无法表示的字符");
  return std::move(*bytes);
}

std::optional<std::string> rpa_decode_text(std::string_view bytes,
                                           const net::http::TextEncoding& encoding) {
  net::http::TextEncoding chosen = encoding;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    chosen = *net::http::text_encoding_for_label("utf-8");
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    chosen = *net::http::text_encoding_for_label("utf-16le");
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    chosen = *net::http::text_encoding_for_label("utf-16be");
    bytes.remove_prefix(2);
  }
  return net::http::decode_text_strict(bytes, chosen);
}

RpaNodeOutput rpa_text_file_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "path", "文件路径"));
  if (kind == "decodeText" || kind == "encodeText") {
    net::http::TextEncoding encoding =
        rpa_encoding_param(rpa_text_param(context, node, "encoding"));
    if (kind == "decodeText") {
      std::string text = rpa_run_blocking(context, [path, encoding] {
        std::string bytes = rpa_read_limited_file(path, "文本超过 32MB");
        auto decoded = rpa_decode_text(bytes, encoding);
        if (!decoded) throw util::Error("文件不是合法的 " + std::string(encoding.name));
        return std::move(*decoded);
      });
      return rpa_write_output(context, node, std::move(text));
    }
    std::string text = rpa_text_param(context, node, "text");
    rpa_run_blocking(context, [path, text = std::move(text), encoding] {
      write_replacing(path, rpa_encode_text(text, encoding));
      return 0;
    });
    return rpa_node_output_from_message("已写入 " + path);
  }
  if (kind == "fileToBase64" || kind == "dataUrl") {
    bool data_url = kind == "dataUrl";
    std::string text = rpa_run_blocking(context, [path, data_url] {
      std::string encoded = util::base64_encode(rpa_read_limited_file(path, "文件超过 32MB"));
      return data_url ? "data:" + mime_of(path) + ";base64," + encoded : encoded;
    });
    return rpa_write_output(context, node, std::move(text));
  }
  if (kind == "base64ToFile") {
    std::string input = rpa_required_text_param(context, node, "input", "Base64");
    rpa_run_blocking(context, [path, input = std::move(input)] {
      std::string bytes;
      try {
        bytes = util::base64_decode(input);
      } catch (const util::Error& e) {
        throw util::Error(std::string("Base64 解码失败：") + e.what());
      }
      if (bytes.size() > kLimit) throw util::Error("文件超过 32MB");
      write_replacing(path, bytes);
      return 0;
    });
    return rpa_node_output_from_message("已写入 " + path);
  }
  throw util::Error("不支持的节点类型：" + kind);
}

}  // namespace halcyra::rpa
