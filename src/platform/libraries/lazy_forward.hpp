// Forwarding definitions for a library loaded on first use (see lazy_library.hpp): each
// stands in for one of the library's functions, looks it up once and calls it, or answers the
// given failure value when the library cannot be loaded.
#pragma once

#include "platform/libraries/lazy_library.hpp"

// ret name(params) forwarding to library's name, or `fail` without the library.
#define HALCYRA_FORWARD(library, ret, name, params, args, fail) \
  ret name params {                                             \
    auto halcyra_forward_ = HALCYRA_LAZY_FUNCTION(library, name);              \
    return halcyra_forward_ ? halcyra_forward_ args : fail;                                   \
  }
#define HALCYRA_FORWARD_VOID(library, name, params, args) \
  void name params {                                      \
    if (auto halcyra_forward_ = HALCYRA_LAZY_FUNCTION(library, name)) halcyra_forward_ args; \
  }

// In a file of forwarding definitions for one library: `lib()`, that library, and FWD / FWD_VOID,
// the two forms above over it.
#define HALCYRA_LAZY_LIBRARY(soname)                                 \
  namespace {                                                        \
  const halcyra::platform::LazyLibrary& lib() {                      \
    static const halcyra::platform::LazyLibrary library(soname);     \
    return library;                                                  \
  }                                                                  \
  }
#define FWD(ret, name, params, args, fail) HALCYRA_FORWARD(lib(), ret, name, params, args, fail)
#define FWD_VOID(name, params, args) HALCYRA_FORWARD_VOID(lib(), name, params, args)
