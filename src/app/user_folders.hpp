// The user's own folders where the desktop names them.
#pragma once

#include <filesystem>

namespace halcyra::app {

// The user's download folder: what `xdg-user-dir DOWNLOAD` names (an answer of the home folder
// itself is the tool's "not configured"), else ~/Downloads; only a folder that exists. Throws
// util::Error naming both when there is none.
std::filesystem::path user_download_dir();

}  // namespace halcyra::app
