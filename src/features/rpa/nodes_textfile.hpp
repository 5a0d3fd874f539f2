// Text files in a chosen encoding (WHATWG labels, strict both ways), files as Base64 and data
// URLs, and Base64 back to a file; every file at most 32 MiB, read and written on the blocking
// pool.
#pragma once

#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"
#include "net/http/charset.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_text_file_nodes(RpaExecutionContext& context, const RpaNode& node);

// The encoding of an "encoding" parameter (blank: UTF-8); "不支持的编码：" + text.
net::http::TextEncoding rpa_encoding_param(std::string_view text);
// The whole file at most 32 MiB: "读取 <path> 失败：<reason>", else too_large.
std::string rpa_read_limited_file(const std::string& path, const char* too_large);
// Text encoded strictly: "文本里有 <name> 无法表示的字符".
std::string rpa_encode_text(std::string_view text, const net::http::TextEncoding& encoding);
// Bytes decoded by their byte-order mark (dropped) or else the encoding; none when malformed.
std::optional<std::string> rpa_decode_text(std::string_view bytes,
                                           const net::http::TextEncoding& encoding);

}  // namespace halcyra::rpa
