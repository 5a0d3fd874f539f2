#include "config/app_config.hpp"

#include <cctype>
#include <cstdint>

#include "util/text_parse.hpp"

namespace halcyra::config {

namespace {

bool is_identifier_text(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    if (end == start) return false;  // an empty dot-separated part
    start = end + 1;
  }
  return true;
}

unsigned long long parse_number(const std::string& part, const std::string& whole) {
  if (part.empty() || part.size() > 19) throw ConfigError("invalid version: " + whole);
  for (char c : part)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      throw ConfigError("invalid version: " + whole);
  if (part.size() > 1 && part[0] == '0')
    throw ConfigError("invalid version (leading zero): " + whole);
  return *util::parse_decimal_uint64(part, UINT64_MAX);  // at most 19 digits: it fits
}

}  // namespace

SemVer parse_semver(const std::string& text) {
  SemVer version;
  std::string core = text;
  if (auto plus = core.find('+'); plus != std::string::npos) {
    version.build = core.substr(plus + 1);
    core.resize(plus);
    if (!is_identifier_text(version.build)) throw ConfigError("invalid version: " + text);
  }
  if (auto dash = core.find('-'); dash != std::string::npos) {
    version.pre_release = core.substr(dash + 1);
    core.resize(dash);
    if (!is_identifier_text(version.pre_release)) throw ConfigError("invalid version: " + text);
  }
  auto first = core.find('.');
  auto second = first == std::string::npos ? first : core.find('.', first + 1);
  if (second == std::string::npos || core.find('.', second + 1) != std::string::npos)
    throw ConfigError("invalid version: " + text);
  version.major = parse_number(core.substr(0, first), text);
  version.minor = parse_number(core.substr(first + 1, second - first - 1), text);
  version.patch = parse_number(core.substr(second + 1), text);
  return version;
}

void check_url(const std::string& text) {
  auto colon = text.find("://");
  if (colon == std::string::npos || colon == 0) throw ConfigError("invalid URL: " + text);
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                         c == '.'));
    if (!ok) throw ConfigError("invalid URL: " + text);
  }
  std::string rest = text.substr(colon + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = authority.substr(0, authority.rfind(':'));
  if (host.empty()) throw ConfigError("invalid URL (empty host): " + text);
  if (auto port_colon = authority.rfind(':'); port_colon != std::string::npos) {
    std::string port = authority.substr(port_colon + 1);
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) throw ConfigError("invalid URL: " + text);
    if (!port.empty() && !util::parse_port(port, true))
      throw ConfigError("invalid URL (port): " + text);
  }
}

const json::Json& AppConfig::plugin_settings(const std::string& plugin) const {
  static const json::Json none(nullptr);
  auto it = plugins.find(plugin);
  return it == plugins.end() ? none : *it;
}

AppConfig build_app_config() {
  AppConfig config{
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
      .main_binary_name = "Halcyra",
      .security =
          SecurityConfig{
              .headers = {{"Cross-Origin-Embedder-Policy", "require-corp"},
                          {"Cross-Origin-Opener-Policy", "same-origin"}},
              .asset_protocol_scope = {"**"},
          },
      .build = BuildConfig{.dev_url = "http://localhost:19987/",
                           .frontend_dist = "../frontend/out"},
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
  };
  config.plugins["deep-link"] = {{"desktop", {{"schemes", json::Json::array({"ferrowind"})}}}};
  config.plugins["fs"] = {{"requireLiteralLeadingDot", false}};
  config.plugins["shell"] = {{"open", true}};
  // The two values the framework parses; either failing ends the start-up.
  (void)parse_semver(config.version);
  check_url(config.build.dev_url);
  return config;
}

const AppConfig& app_config() {
  static const AppConfig config = build_app_config();
  return config;
}

}  // namespace halcyra::config
