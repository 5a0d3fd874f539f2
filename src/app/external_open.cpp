#include "app/external_open.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "app/log.hpp"
#include "records/db_client.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::app {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_drive_prefix(std::string_view text) {
  return text.size() >= 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// The scheme of a URL ("file", "https"), or none when the text does not start with one.
std::optional<std::string> url_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return util::to_ascii_lower(text.substr(0, i));
    bool ok = is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return std::nullopt;
}

bool is_special_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ws" ||
         scheme == "wss" || scheme == "ftp";
}

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A URL that names a local file, as a path; none for every other URL. Only a file URL names
// one: without a host (or with "localhost") the decoded path, a drive letter as the first
// segment giving a drive path; with another host a network path. A link of any other scheme
// (the application's own deep links, "ferrowind:///C:/q.sql" too) is a link, never a file.
std::optional<std::string> local_file_from_url(std::string_view text, const std::string& scheme) {
  if (scheme != "file") return std::nullopt;
  std::string rest(text.substr(scheme.size() + 1));
  bool special = is_special_scheme(scheme);
  if (special)
    for (char& c : rest)
      if (c == '\\') c = '/';
  // Query and fragment do not belong to the path.
  std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  std::string host;
  std::string path;
  if (rest.rfind("//", 0) == 0) {
    std::size_t slash = rest.find('/', 2);
    host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    path = slash == std::string::npos ? "" : rest.substr(slash);
  } else {
    path = rest;
  }
  if (special && path.empty() && !host.empty()) path = "/";
  if (path.empty() || path[0] != '/') return std::nullopt;  // not hierarchical
  std::string lower_host = util::to_ascii_lower(host);
  std::vector<std::string_view> segments = split_segments(std::string_view(path).substr(1));
  std::vector<std::string> decoded;
  for (auto segment : segments) {
    std::string d = util::percent_decode(segment);
    if (!util::is_valid_utf8(d)) return std::nullopt;
    decoded.push_back(std::move(d));
  }
  auto join = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < decoded.size(); ++i) {
      out += '/';
      out += decoded[i];
    }
    return out;
  };
  bool local_host = host.empty() || lower_host == "localhost";
  if (local_host && !decoded.empty() && is_drive_prefix(decoded[0]) && decoded[0].size() == 2) {
    return decoded[0] + join(1);
  }
  if (local_host) return join(0);
  return "//" + host + join(0);
}

std::string file_name_of(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return path;
  return name;
}

// The extension in ASCII lower case; a name whose only dot is its first character has none.
std::string extension_of(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return util::to_ascii_lower(name.substr(dot + 1));
}

}  // namespace

std::optional<std::string> path_from_argument(std::string_view argument,
                                              std::optional<std::string_view> working_dir) {
  std::string_view text = util::trim_unicode(argument);
  if (text.empty() || text[0] == '-') return std::nullopt;
  std::string path;
  if (is_drive_prefix(text)) {
    path = std::string(text);
    return util::to_valid_utf8(path);
  }
  if (auto scheme = url_scheme(text)) {
    auto local = local_file_from_url(text, *scheme);
    if (!local) return std::nullopt;
    path = *local;
  } else {
    path = std::string(text);
  }
  bool absolute = !path.empty() && (path[0] == '/' || is_drive_prefix(path));
  if (!absolute && working_dir) {
    path = (std::filesystem::path(std::string(*working_dir)) / path).string();
  }
  return util::to_valid_utf8(path);
}

void handle_external_open(App& app, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  app.windows().show("main");
  app.windows().unminimize("main");
  app.windows().set_focus("main");

  std::vector<std::string> others;
  for (const auto& path : paths) {
    std::string ext = extension_of(path);
    if (ext == "db" || ext == "sqlite" || ext == "sqlite3") {
      app.emit(records::SqliteFileOpened::kEvent,
               json::encode(records::SqliteFileOpened{path, file_name_of(path)}));
    } else if (ext == "sql") {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      std::string error;
      if (!in) {
        error = util::os_error_text(errno);
      } else {
        content << in.rdbuf();
        if (!util::is_valid_utf8(content.str())) error = "stream did not contain valid UTF-8";
      }
      if (!error.empty()) {
        log::error("read external SQL file failed: " + error);
        continue;
      }
      app.emit(records::SqlFileOpened::kEvent,
               json::encode(records::SqlFileOpened{path, content.str(), file_name_of(path)}));
    } else {
      others.push_back(path);
    }
  }
  if (others.empty()) return;
  if (auto queue = app.state<ExternalOpenState>().pending.try_lock_value()) {
    auto& guard = *queue;
    guard->insert(guard->end(), others.begin(), others.end());
  }
  app.emit("external-file-open", json::Json(others));
}

std::vector<std::string> external_open_take_pending(App& app) {
  auto queue = app.state<ExternalOpenState>().pending.try_lock_value();
  if (!queue) return {};
  std::vector<std::string> out = std::move(**queue);
  (*queue)->clear();
  return out;
}

}  // namespace halcyra::app
