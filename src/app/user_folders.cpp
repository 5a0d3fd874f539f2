#include "app/user_folders.hpp"

#include <string>
#include <system_error>

#include "app/paths.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::app {

std::filesystem::path user_download_dir() {
  namespace fs = std::filesystem;
  const fs::path home = home_dir();
  std::error_code ec;
  auto is_folder = [&ec](const fs::path& p) { return !p.empty() && fs::is_directory(p, ec); };
  platform::CaptureResult named = platform::run_capture({"xdg-user-dir", "DOWNLOAD"});
  if (named.exit_code == 0) {
    fs::path folder(std::string(util::trim_unicode(named.stdout_text)));
    if (folder.is_absolute() && folder.lexically_normal() != home.lexically_normal() &&
        is_folder(folder))
      return folder;
  }
  if (is_folder(home / "Downloads")) return home / "Downloads";
  throw util::Error("xdg-user-dir DOWNLOAD names no folder and " + (home / "Downloads").string() +
                    " does not exist");
}

}  // namespace halcyra::app
