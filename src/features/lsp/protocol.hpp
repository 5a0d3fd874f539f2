// The Language Server Protocol messages the back end builds: the initialize request, file URIs,
// the built-in language settings and the answers to a server's requests; and the base
// protocol's framing (Content-Length headers) in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace halcyra::lsp {

inline constexpr std::int64_t kInitRequestId = 1;

// The file URI of a path: backslashes become slashes, every byte outside the unreserved set
// (and "/") is percent-encoded, a drive's colon is kept: "/my ws" → "file:///my%20ws",
// "C:\work" → "file:///C:/work".
std::string path_to_uri(std::string_view path);
// The last name of the path ("/" and "\" both separate, "." ignored), or "workspace" when it
// has none (a root, a drive, a path ending in "..").
std::string workspace_folder_name(std::string_view root);
// The workspace folders answered to a server: [] without a root, else one {uri, name}.
json::Json workspace_folders(const std::optional<std::string>& root);

// The whole initialize request (JSON-RPC envelope included) for a root (none or empty: null).
json::Json build_initialize_params(std::int64_t request_id, const std::optional<std::string>& root);

// The built-in settings of a configuration section ({} for any other).
json::Json settings_for_section(std::string_view section);
// One settings value per item of a workspace/configuration request, by its "section".
json::Json configuration_values(const json::Json& items);
// The "settings" of the didChangeConfiguration notification sent after initialize.
json::Json configuration_notification();
json::Json make_response(const json::Json& id, json::Json result);
json::Json method_not_found_response(const json::Json& id);

// "Content-Length: N\r\n\r\n" and the compact JSON text, ready for one write.
std::string frame_message(const json::Json& message);

// The first usable Content-Length of a header block (name in any case, blanks around the
// value, an optional "+"); other headers are ignored.
std::optional<std::uint64_t> parse_content_length(std::string_view header_block);

// The top-level members of a message that its handling needs, found by a scan of its text
// that builds nothing: each value as its text within the body (valid while the body is).
// Whether the values are well-formed JSON is not looked at.
struct MessageOutline {
  std::optional<std::string_view> id;
  std::optional<std::string_view> method;
  std::optional<std::string_view> params;
  std::optional<std::string_view> error;
};
// The outline of a body; none when the text is not one object.
std::optional<MessageOutline> outline_message(std::string_view body);
// Appends a well-formed JSON text in compact form (the blanks outside its strings dropped).
void append_compact(std::string& out, std::string_view json_text);

// Cuts a server's output into message bodies: bytes are appended as they are read, and the
// complete bodies are taken one after the other; a header block without a usable length ends
// the reading (NoLength: what follows cannot be cut into messages).
class FrameReader {
 public:
  // Bodies above this are refused on their Content-Length, before a byte of them is held
  // (the reader then ends the server's connection). Far above what a server sends a client.
  static constexpr std::uint64_t kMaxBody = 32ull << 20;
  // A header block longer than this without its blank line ends is refused the same way.
  static constexpr std::size_t kMaxHeader = 64 * 1024;
  // The room kept once a body is taken; a larger one is given back.
  static constexpr std::size_t kKeptRoom = 1 << 20;

  void append(std::string_view bytes);
  enum class Next { Body, NeedMore, TooLarge, NoLength };
  // The next complete body in *body, or what is missing.
  Next next(std::string& body);
  // The length the refused message announced (none: its header block was too long).
  std::optional<std::uint64_t> refused_length() const { return refused_length_; }

 private:
  std::optional<std::uint64_t> refused_length_;
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before it are consumed
  std::size_t searched_ =
      0;  // no header end begins in [start_, searched_): only new bytes are scanned
};

}  // namespace halcyra::lsp
