// The built-in application configuration: the one source of the product's name, version,
// identifier, windows and plug-in settings.
#pragma once

#include <string>
#include <vector>

namespace halcyra::config {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  double width;
  double height;
  double min_width;
  double min_height;
  bool center;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
};

const AppConfig& app_config();

}  // namespace halcyra::config
