#include "platform/window_host_browser.hpp"

#include <dlfcn.h>

#include <mutex>

#include "platform/own_module.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

BrowserWindows& browser_windows() {
  static std::once_flag once;
  static HalcyraBrowserWindows get = nullptr;
  static std::string failure;
  std::call_once(once, [] {
#ifdef HALCYRA_WINDOW_HOST_BUILD_DIR
    const char* build_dir = HALCYRA_WINDOW_HOST_BUILD_DIR;
#else
    const char* build_dir = nullptr;
#endif
    OwnModule module = load_own_module(
        "libhalcyra_window_host_gtk.so", build_dir,
        [](void* handle) {
          get = reinterpret_cast<HalcyraBrowserWindows>(::dlsym(handle, HALCYRA_BROWSER_WINDOWS_NAME));
          return get != nullptr;
        },
        "window host", "browser windows are unavailable");
    failure = std::move(module.failure);
  });
  if (!get) throw util::Error(failure);
  return *get();
}

}  // namespace halcyra::platform
