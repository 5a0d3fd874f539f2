// Files handed to the application from outside: its own command line and second starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/poison_mutex.hpp"

namespace halcyra::app {

class App;

// The queue of files opened from outside that the front end has not taken yet.
struct ExternalOpenState {
  PoisonMutex<std::vector<std::string>> pending;
};

// One command-line argument as a file path, or none when it names no file (options, empty
// arguments, URLs other than local file URLs). Relative paths are joined onto the working
// directory when one is given.
std::optional<std::string> path_from_argument(std::string_view argument,
                                              std::optional<std::string_view> working_dir = {});

// Routes files by extension: SQLite databases and SQL scripts go to the database client as
// events, all other files are queued and announced with one "external-file-open" event.
void handle_external_open(App& app, const std::vector<std::string>& paths);

// Takes every queued path, oldest first; an empty list when the queue's lock is broken.
std::vector<std::string> external_open_take_pending(App& app);

}  // namespace halcyra::app
