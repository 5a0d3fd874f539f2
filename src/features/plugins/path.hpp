// The path plug-in's base directories, which the fs plug-in resolves relative paths against.
#pragma once

#include <filesystem>
#include <optional>

namespace halcyra::app {
class App;
}

namespace halcyra::plugins {

// A base directory by the framework's number; none for a number it does not know. The
// temporary one (12) is the application's own folder in the system's temporary folder
// (util::own_temporary_folder, made when missing; throws util::FileError when it cannot be).
std::optional<std::filesystem::path> base_directory(app::App& app, int directory);

}  // namespace halcyra::plugins
