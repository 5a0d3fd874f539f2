#include "config/app_config.hpp"

namespace halcyra::config {

const AppConfig& app_config() {
  static const AppConfig config{
      .product_name = "Halcyra",
      .version = "2.3.0",
      .identifier = "HalcyraProduct",
      .windows = {WindowConfig{.label = "main",
                               .title = "Halcyra",
                               .url = "index.html",
                               .width = 1200,
                               .height = 800,
                               .min_width = 900,
                               .min_height = 600,
                               .center = true}},
      .deep_link_schemes = {"ferrowind"},
  };
  return config;
}

}  // namespace halcyra::config
