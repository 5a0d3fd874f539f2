#include "platform/desktop/window_host_browser.hpp"

#include "platform/libraries/own_module.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

BrowserWindows& browser_windows() {
#ifdef HALCYRA_WINDOW_HOST_BUILD_DIR
  constexpr const char* build_dir = HALCYRA_WINDOW_HOST_BUILD_DIR;
#else
  constexpr const char* build_dir = nullptr;
#endif
  static const OwnModuleSymbols module("libhalcyra_window_host_gtk.so", build_dir,
                                       {HALCYRA_BROWSER_WINDOWS_NAME}, "window host",
                                       "browser windows are unavailable");
  module.require();
  return *reinterpret_cast<HalcyraBrowserWindows>(module.at(0))();
}

}  // namespace halcyra::platform
