// The material the suite takes from Debian's source packages (the servers' regression suites,
// other programs' workbooks and documents, git's own test scripts): scripts/real-material fetches
// it once into a cache outside the clone, one folder a package named PACKAGE-VERSION that holds
// only the package's test-data folders at their paths in the source tree, and a file
// PACKAGE.unavailable in place of the folder when the archive could not be reached. ctest names
// the cache in HALCYRA_REAL_MATERIAL (tests/test_home.cmake.in). A skip's reason starts
// "real-material: ", as the tests' lines of counts do, so that `make test` prints them all
// after the run (tests/README.md).
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace halcyra::testing {

struct RealMaterial {
  std::filesystem::path folder;  // empty when the package is not in the cache
  std::string missing;           // why it is not, for the skip
};

// The cache's folder of `package` ("postgresql-15", "libreoffice", …): the newest complete one
// (a folder is complete once it holds ".complete", written last by the fetch).
inline RealMaterial real_material(std::string_view package) {
  namespace fs = std::filesystem;
  const char* root_text = std::getenv("HALCYRA_REAL_MATERIAL");
  if (root_text == nullptr || *root_text == '\0') {
    return {{}, "real-material: " + std::string(package) +
                    " skipped: HALCYRA_REAL_MATERIAL is not set (run the tests through ctest)"};
  }
  fs::path root(root_text);
  std::error_code ec;
  fs::path found;
  std::string prefix = std::string(package) + "-";
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // "postgresql-15" must not take "postgresql-15-foo-1.0": the rest is a version (a digit first).
    if (!std::isdigit(static_cast<unsigned char>(name[prefix.size()]))) continue;
    if (!fs::exists(it->path() / ".complete", ec)) continue;
    if (found.empty() || name > found.filename().string()) found = it->path();
  }
  if (!found.empty()) return {found, {}};
  std::ifstream reason(root / (std::string(package) + ".unavailable"));
  std::string why((std::istreambuf_iterator<char>(reason)), std::istreambuf_iterator<char>());
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (why.empty()) why = "not fetched (run scripts/real-material)";
  return {{}, "real-material: " + std::string(package) + " skipped: " + why};
}

}  // namespace halcyra::testing

// Declares `var` (a std::filesystem::path) as the package's folder, or skips the test with why
// it is missing.
#define REAL_MATERIAL_OR_SKIP(var, package)                                  \
  ::halcyra::testing::RealMaterial var##_material =                          \
      ::halcyra::testing::real_material(package);                            \
  if (var##_material.folder.empty()) GTEST_SKIP() << var##_material.missing; \
  const std::filesystem::path var = var##_material.folder
