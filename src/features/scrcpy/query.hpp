// Lists a device's apps, encoders, displays, cameras or camera sizes by running the scrcpy
// server once in list mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace halcyra::scrcpy {

struct ServerQuery {
  std::optional<std::string> serial;
  std::string kind;
  std::optional<std::string> adb_host;
  std::optional<std::uint16_t> adb_port;
  std::optional<std::string> camera_id;
};

// The server's trimmed output. Throws util::Error with the user's text.
std::string run_server_query(app::App& app, const ServerQuery& query);

}  // namespace halcyra::scrcpy
