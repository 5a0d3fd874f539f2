// A shared library loaded the first time one of its functions is called, for libraries that
// most runs of the program never use: a start then neither maps nor relocates them (nor what
// they depend on). Each such library has a file of forwarding definitions that stand in for
// the functions our code calls: here lazy_curl.cpp, lazy_icu.cpp, lazy_x11.cpp, lazy_pq.cpp,
// lazy_mariadb.cpp, lazy_hiredis.cpp, lazy_ssh.cpp, lazy_archive.cpp, lazy_xml2.cpp,
// lazy_gumbo.cpp and lazy_openssl.cpp (libcrypto and libssl); beside their one user
// features/tables/lazy_spreadsheet.cpp and features/rpa/lazy_mongo.cpp. A few users look up
// their functions themselves: image_codec.cpp (libpng), jpeg_encoder.cpp (libjpeg),
// x11_connection.cpp (Xlib's extensions), features/scrcpy/otg.cpp (libusb).
#pragma once

#include <dlfcn.h>

namespace halcyra::platform {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The function of that name as type F; null when the library or the name is missing.
  template <class F>
  F function(const char* name) const {
    return handle_ ? reinterpret_cast<F>(::dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;  // never closed: forwarded calls may run until the process ends
};

}  // namespace halcyra::platform

// The library's function `name` with the type of our declaration of it, looked up once. A
// name a header renames with a macro (ICU's versioned names) is looked up as renamed.
#define HALCYRA_LAZY_NAME_TEXT(name) #name
#define HALCYRA_LAZY_NAME(name) HALCYRA_LAZY_NAME_TEXT(name)
#define HALCYRA_LAZY_FUNCTION(library, name)                                                  \
  ([]() -> decltype(&::name) {                                                               \
    static const auto found = (library).function<decltype(&::name)>(HALCYRA_LAZY_NAME(name)); \
    return found;                                                                            \
  }())
