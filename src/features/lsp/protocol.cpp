#include "features/lsp/protocol.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::lsp {

using json::Json;

namespace {

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         std::isalpha(static_cast<unsigned char>(part[0]));
}

Json one_to(int last) {
  Json values = Json::array();
  for (int i = 1; i <= last; ++i) values.push_back(i);
  return values;
}

Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string path_to_uri(std::string_view path) {
  std::string text = util::to_valid_utf8(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string_view rest = text;
  std::string encoded;
  if (rest.size() >= 2 && is_drive(rest.substr(0, 2))) {
    encoded = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  encoded += util::percent_encode(rest, /*keep_slash=*/true);
  return (encoded.starts_with('/') ? "file://" : "file:///") + encoded;
}

std::string workspace_folder_name(std::string_view root) {
  std::string text = util::to_valid_utf8(root);
  std::string_view last;
  bool first = true;
  for (std::string_view part : util::split(text, '/')) {
    for (std::string_view piece : util::split(part, '\\')) {
      bool was_first = first;
      first = false;
      if (piece.empty() || piece == ".") continue;
      if (was_first && is_drive(piece)) continue;
      last = piece;
    }
  }
  if (last.empty() || last == "..") return "workspace";
  return std::string(last);
}

Json workspace_folders(const std::optional<std::string>& root) {
  Json folders = Json::array();
  if (root && !root->empty())
    folders.push_back(
        object_of({{"uri", path_to_uri(*root)}, {"name", workspace_folder_name(*root)}}));
  return folders;
}

Json build_initialize_params(std::int64_t request_id, const std::optional<std::string>& root) {
  bool has_root = root && !root->empty();
  Json root_uri = has_root ? Json(path_to_uri(*root)) : Json(nullptr);
  Json folders = has_root ? workspace_folders(root) : Json(nullptr);
  Json no_dynamic = object_of({{"dynamicRegistration", false}});
  Json workspace = object_of({
      {"configuration", true},
      {"didChangeConfiguration", object_of({{"dynamicRegistration", true}})},
      {"didChangeWatchedFiles", object_of({{"dynamicRegistration", true}})},
      {"symbol", object_of({{"dynamicRegistration", false},
                            {"symbolKind", object_of({{"valueSet", one_to(26)}})}})},
  });
  Json text_document = object_of({
      {"synchronization", object_of({{"dynamicRegistration", false}, {"didSave", true}})},
      {"publishDiagnostics",
       object_of({{"relatedInformation", true},
                  {"tagSupport", object_of({{"valueSet", Json::array({1, 2})}})},
                  {"versionSupport", false}})},
      {"hover", object_of({{"contentFormat", Json::array({"markdown", "plaintext"})},
                           {"dynamicRegistration", false}})},
      {"definition", object_of({{"linkSupport", true}, {"dynamicRegistration", false}})},
      {"references", no_dynamic},
      {"documentSymbol", object_of({{"dynamicRegistration", false},
                                    {"symbolKind", object_of({{"valueSet", one_to(26)}})},
                                    {"hierarchicalDocumentSymbolSupport", true}})},
  });
  Json params = object_of({
      {"processId", nullptr},
      {"clientInfo", object_of({{"name", "Ferrowind"}, {"version", "2.3.0"}})},
      {"rootUri", root_uri},
      {"workspaceFolders", folders},
      {"capabilities", object_of({{"workspace", workspace}, {"textDocument", text_document}})},
      {"initializationOptions",
       object_of({{"handledSchemaProtocols", Json::array({"file", "http", "https"})},
                  {"provideFormatter", true}})},
  });
  return object_of({{"jsonrpc", "2.0"}, {"id", request_id}, {"method", "initialize"},
                    {"params", std::move(params)}});
}

Json settings_for_section(std::string_view section) {
  if (section == "css")
    return object_of({{"validate", true}, {"lint", object_of({{"unknownProperties", "warning"}})}});
  if (section == "less" || section == "scss") return object_of({{"validate", true}});
  if (section == "html")
    return object_of({{"format", object_of({{"enable", true}})},
                      {"validate", object_of({{"scripts", true}, {"styles", true}})}});
  if (section == "json" || section == "jsonc")
    return object_of({{"validate", object_of({{"enable", true}})},
                      {"format", object_of({{"enable", true}})},
                      {"schemas", Json::array()}});
  if (section == "javascript" || section == "typescript")
    return object_of({{"suggest", object_of({{"enabled", true}})},
                      {"validate", object_of({{"enable", true}})}});
  return Json::object();
}

Json configuration_values(const Json& items) {
  Json values = Json::array();
  if (!items.is_array()) return values;
  for (const Json& item : items) {
    const Json* section = item.is_object() ? json::find_member(item, "section") : nullptr;
    values.push_back(
        settings_for_section(section && section->is_string() ? section->get<std::string>() : ""));
  }
  return values;
}

Json configuration_notification() {
  auto script = [] {
    return object_of({{"validate", object_of({{"enable", true}})},
                      {"suggest", object_of({{"enabled", true}})}});
  };
  Json settings = object_of({
      {"json", settings_for_section("json")},
      {"css", settings_for_section("css")},
      {"less", settings_for_section("less")},
      {"scss", settings_for_section("scss")},
      {"html", settings_for_section("html")},
      {"javascript", script()},
      {"typescript", script()},
  });
  return object_of({{"jsonrpc", "2.0"},
                    {"method", "workspace/didChangeConfiguration"},
                    {"params", object_of({{"settings", std::move(settings)}})}});
}

Json make_response(const Json& id, Json result) {
  return object_of({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

Json method_not_found_response(const Json& id) {
  return object_of(
      {{"jsonrpc", "2.0"},
       {"id", id},
       {"error", object_of({{"code", -32601},
                            {"message", "Request not supported by Ferrowind LSP bridge"}})}});
}

std::string frame_message(const Json& message) {
  std::string body = json::dump(message);
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.reserve(frame.size() + body.size());
  frame += body;
  return frame;
}

std::optional<std::uint64_t> parse_content_length(std::string_view header_block) {
  std::string text = util::to_valid_utf8(header_block);
  for (std::string_view line : util::split(text, '\n')) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (util::to_ascii_lower(trim_ascii(line.substr(0, colon))) != "content-length") continue;
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) continue;
    std::uint64_t number = 0;
    bool valid = true;
    for (char c : value) {
      if (c < '0' || c > '9') {
        valid = false;
        break;
      }
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (number > (UINT64_MAX - digit) / 10) {
        valid = false;
        break;
      }
      number = number * 10 + digit;
    }
    if (valid) return number;
  }
  return std::nullopt;
}

// ---- outlines -------------------------------------------------------------------------

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// The end of the string token that begins at `at` (its opening quote): the index past its
// closing quote, npos when it has none.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size();) {
    const std::size_t stop = text.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) return stop;
    if (text[stop] == '"') return stop + 1;
    i = stop + 2;  // an escape and the character it escapes
  }
  return std::string_view::npos;
}

// The end of the value that begins at `at`; npos when it is cut short.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
      const std::size_t stop = text.find_first_of("\"{}[]", i);
      if (stop == std::string_view::npos) return stop;
      const char c = text[stop];
      if (c == '"') {
        i = string_end(text, stop);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return stop + 1;
      }
      i = stop + 1;
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && !is_blank(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']')
    ++i;
  return i == at ? std::string_view::npos : i;
}

// The text of a member's name (a key token with its quotes); escaped names are read as JSON.
std::optional<std::string> key_of(std::string_view token) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  if (token.size() > 256) return std::nullopt;  // no name this reader looks for
  try {
    Json key = json::parse(token);
    if (key.is_string()) return key.get<std::string>();
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<MessageOutline> outline_message(std::string_view body) {
  MessageOutline outline;
  std::size_t at = skip_blanks(body, 0);
  if (at >= body.size() || body[at] != '{') return std::nullopt;
  at = skip_blanks(body, at + 1);
  if (at < body.size() && body[at] == '}') return skip_blanks(body, at + 1) == body.size()
                                                      ? std::optional(outline)
                                                      : std::nullopt;
  for (;;) {
    if (at >= body.size() || body[at] != '"') return std::nullopt;
    const std::size_t key_end = string_end(body, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    std::optional<std::string> key = key_of(body.substr(at, key_end - at));
    at = skip_blanks(body, key_end);
    if (at >= body.size() || body[at] != ':') return std::nullopt;
    at = skip_blanks(body, at + 1);
    const std::size_t end = value_end(body, at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = body.substr(at, end - at);
    // The first of a name given twice, as find_member finds it.
    if (key) {
      if (*key == "id" && !outline.id) outline.id = value;
      else if (*key == "method" && !outline.method) outline.method = value;
      else if (*key == "params" && !outline.params) outline.params = value;
      else if (*key == "error" && !outline.error) outline.error = value;
    }
    at = skip_blanks(body, end);
    if (at < body.size() && body[at] == ',') {
      at = skip_blanks(body, at + 1);
      continue;
    }
    if (at < body.size() && body[at] == '}' && skip_blanks(body, at + 1) == body.size())
      return outline;
    return std::nullopt;
  }
}

void append_compact(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t stop = text.find_first_of("\" \t\r\n", i);
    if (stop == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    out.append(text.substr(i, stop - i));
    if (text[stop] == '"') {
      const std::size_t end = std::min(string_end(text, stop), text.size());
      out.append(text.substr(stop, end - stop));
      i = end;
    } else {
      i = stop + 1;  // a blank outside a string
    }
  }
}

void FrameReader::append(std::string_view bytes) {
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    searched_ -= std::min(searched_, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

FrameReader::Next FrameReader::next(std::string& body) {
  while (buffer_.size() - start_ > 3) {
    std::size_t separator = buffer_.find("\r\n\r\n", std::max(start_, searched_));
    if (separator == std::string::npos) {
      searched_ = buffer_.size() - 3;  // the end may still come across the next read
      if (buffer_.size() - start_ > kMaxHeader) return Next::TooLarge;
      return Next::NeedMore;
    }
    searched_ = separator;
    if (separator - start_ > kMaxHeader) return Next::TooLarge;
    std::string_view header(buffer_.data() + start_, separator - start_);
    std::optional<std::uint64_t> length = parse_content_length(header);
    std::size_t body_start = separator + 4;
    if (!length) return Next::NoLength;
    if (*length > kMaxBody) {
      refused_length_ = length;
      return Next::TooLarge;
    }
    if (buffer_.size() - body_start < *length) {
      // Room for the whole body at once, not a doubling of the buffer as it grows.
      if (buffer_.capacity() < body_start + *length) buffer_.reserve(body_start + *length);
      return Next::NeedMore;
    }
    body.assign(buffer_, body_start, static_cast<std::size_t>(*length));
    start_ = searched_ = body_start + static_cast<std::size_t>(*length);
    if (start_ == buffer_.size() && buffer_.capacity() > kKeptRoom) {
      // A large body's room goes with it.
      std::string().swap(buffer_);
      start_ = searched_ = 0;
    }
    return Next::Body;
  }
  return Next::NeedMore;
}

}  // namespace halcyra::lsp
