// Built into both the program and the window host module, which loads with no access to the
// program's own symbols.
#include "platform/desktop/window_host.hpp"

namespace halcyra::platform {

std::string origin_of(std::string_view uri) {
  std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::size_t path = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path));
}

}  // namespace halcyra::platform
