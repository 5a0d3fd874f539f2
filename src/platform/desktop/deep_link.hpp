// Deep links: the application's own URL schemes, registered with the desktop as an XDG
// .desktop entry with x-scheme-handler types, so that opening such a URL starts (or, through
// the single instance, reaches) this program with the URL as an argument.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halcyra::platform {

class DeepLinks {
 public:
  DeepLinks(std::vector<std::string> schemes, std::string desktop_id);

  // Writes the .desktop entry under $XDG_DATA_HOME/applications (else
  // ~/.local/share/applications) and makes it the default handler of each scheme when
  // xdg-mime is on PATH. Throws std::runtime_error with the cause.
  void register_all(const std::filesystem::path& executable) const;

  // The arguments that are URLs of one of the schemes, in order.
  std::vector<std::string> urls_in(const std::vector<std::string>& args) const;

  const std::vector<std::string>& schemes() const { return schemes_; }
  std::filesystem::path desktop_file() const;

 private:
  std::vector<std::string> schemes_;
  std::string desktop_id_;
};

// A URL without its query and fragment, as logged.
std::string url_without_query(const std::string& url);

}  // namespace halcyra::platform
