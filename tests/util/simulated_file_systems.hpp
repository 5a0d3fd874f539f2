// The file systems the atomic writer's tests run over: one with unnamed files, one without them
// and one without them or extended attributes (marks), simulated in this process.
#pragma once

#include "util/files.hpp"

namespace halcyra::util::testing {

struct FileSystem {
  const char* name;
  detail::RefusedByFileSystem refused;
  bool named() const { return refused.unnamed_files; }
  bool marks() const { return !refused.extended_attributes; }
};

inline constexpr FileSystem kFileSystems[] = {
    {"unnamed files", {}},
    {"no unnamed files", {.unnamed_files = true}},
    {"neither unnamed files nor marks", {.unnamed_files = true, .extended_attributes = true}},
};

// The replacements of this process and of the children it forks act as on the file system
// while the guard lives.
struct Simulated {
  explicit Simulated(const FileSystem& fs) { detail::simulate_refusals_for_tests(fs.refused); }
  ~Simulated() { detail::simulate_refusals_for_tests({}); }
  Simulated(const Simulated&) = delete;
  Simulated& operator=(const Simulated&) = delete;
};

}  // namespace halcyra::util::testing
