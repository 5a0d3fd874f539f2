// A shared library loaded the first time one of its functions is called, for libraries that
// most runs of the program never use: a start then neither maps nor relocates them (nor what
// they depend on). Each such library has a file of forwarding definitions that stand in for
// the functions our code calls: lazy_*.cpp here (libcurl, ICU, Xlib, libpq, libmariadb,
// hiredis, libssh, libarchive, libxml2, gumbo, OpenSSL's libcrypto and libssl, ALSA, stb,
// libwebp, the Brotli decoder, PCRE2), src/features/tables/lazy_spreadsheet.cpp and
// src/features/rpa/lazy_mongo.cpp. A few are looked up in place by their one user (libpng,
// libjpeg-turbo, the screen copy's X libraries, libusb).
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
