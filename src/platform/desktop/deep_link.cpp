#include "platform/desktop/deep_link.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/process/child_process.hpp"
#include "util/text.hpp"

namespace halcyra::platform {

namespace {
std::filesystem::path applications_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "applications";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("no home directory found");
  return std::filesystem::path(home) / ".local" / "share" / "applications";
}

// Quotes a path for the Exec key of a desktop entry.
std::string exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

DeepLinks::DeepLinks(std::vector<std::string> schemes, std::string desktop_id)
    : schemes_(std::move(schemes)), desktop_id_(std::move(desktop_id)) {}

std::filesystem::path DeepLinks::desktop_file() const {
  return applications_dir() / (desktop_id_ + ".desktop");
}

void DeepLinks::register_all(const std::filesystem::path& executable) const {
  if (schemes_.empty()) return;
  std::filesystem::path file = desktop_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error(ec.message());
  std::string mime;
  for (const auto& s : schemes_) mime += "x-scheme-handler/" + s + ";";
  std::ofstream out(file, std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Halcyra\n"
      << "Exec=" << exec_quote(executable.string()) << " %u\n"
      << "Terminal=false\n"
      << "NoDisplay=true\n"
      << "MimeType=" << mime << "\n";
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
  if (find_on_path("xdg-mime")) {
    for (const auto& s : schemes_) {
      auto result =
          run_capture({"xdg-mime", "default", desktop_id_ + ".desktop", "x-scheme-handler/" + s});
      if (result.exit_code != 0)
        throw std::runtime_error("xdg-mime failed: " + util::to_valid_utf8(result.stderr_text));
    }
  }
}

std::vector<std::string> DeepLinks::urls_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    for (const auto& s : schemes_) {
      if (util::starts_with_ascii_case_insensitive(arg, s + ":")) {
        out.push_back(arg);
        break;
      }
    }
  }
  return out;
}

std::string url_without_query(const std::string& url) {
  std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

}  // namespace halcyra::platform
