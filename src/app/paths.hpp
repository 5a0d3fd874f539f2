// Where the back end keeps its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halcyra::app {

// The data folder: --data-dir, else HALCYRA_DATA_DIR, else $XDG_DATA_HOME/<identifier>,
// else ~/.local/share/<identifier>. Answers none when no home folder is known either.
std::optional<std::filesystem::path> default_data_dir(const std::string& identifier);

class Paths {
 public:
  explicit Paths(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path log_dir() const { return data_dir_ / "logs"; }
  std::filesystem::path log_file() const { return log_dir() / "ferrowind.log"; }

 private:
  std::filesystem::path data_dir_;
};

// The user's home folder: HOME when set, else USERPROFILE; an empty value, or neither,
// gives "/". Read from the environment on every call.
std::filesystem::path home_dir();

}  // namespace halcyra::app
