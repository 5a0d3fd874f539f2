// Getting the data folder ready before anything is opened in it (defined in paths.cpp, beside
// the folder's default).
#pragma once

#include <filesystem>
#include <stdexcept>

namespace halcyra::app {

// A data folder that cannot be used; the text names the path and the reason.
struct DataDirError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Makes the data folder ready before anything opens it: absolute and written one way (a
// trailing slash or ".." is the same folder), made owner-only with its missing parents, and
// checked to be a folder this process may write in. Throws DataDirError otherwise.
std::filesystem::path prepare_data_dir(const std::filesystem::path& given);

}  // namespace halcyra::app
