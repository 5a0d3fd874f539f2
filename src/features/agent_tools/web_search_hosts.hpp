// The fixed hosts of the WebSearch tool: the sites it points to, the domains it blocks and
// prefers, and the search services' addresses (replaceable for tests).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halcyra::agent_tools::web_hosts {

inline constexpr std::string_view kDuckDuckGoHost = "duckduckgo.com";
inline constexpr std::string_view kDuckDuckGoRoot = "https://duckduckgo.com/";
inline constexpr std::string_view kGoogleSearch = "https://www.google.com/search";
inline constexpr std::string_view kWikipediaArticle = "https://en.wikipedia.org/wiki/";

inline constexpr std::array<std::string_view, 4> kBlockedDomains = {
    "example.com", "test.com", "spam-site.com", "unreliable-source.com"};

inline constexpr std::array<std::string_view, 9> kPreferredDomains = {
    "stackoverflow.com", "github.com", "developer.mozilla.org", "docs.python.org", "nodejs.org",
    "react.dev",         "vuejs.org",  "angular.dev",           "typescriptlang.org"};

// Base addresses (scheme and host) of the three sources.
std::string ddg_api_base();
std::string ddg_html_base();
std::string bing_base();

}  // namespace halcyra::agent_tools::web_hosts
