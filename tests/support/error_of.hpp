// The user's text of a call that fails with util::Error; "(no error)" when it does not fail.
#pragma once

#include <functional>
#include <string>

#include "util/error.hpp"

namespace halcyra::testing {

inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace halcyra::testing
