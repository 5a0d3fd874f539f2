// The path plug-in's base directories, which the fs plug-in resolves relative paths against.
#pragma once

#include <filesystem>
#include <optional>

namespace halcyra::app {
class App;
}

namespace halcyra::plugins {

// A base directory by the framework's number; none for a number it does not know.
std::optional<std::filesystem::path> base_directory(app::App& app, int directory);

}  // namespace halcyra::plugins
