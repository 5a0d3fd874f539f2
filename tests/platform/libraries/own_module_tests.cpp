// Modules of our own loaded through their symbols, against a real shared library that every
// machine here has (the C maths library) standing in for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/libraries/own_module.hpp"
#include "tests/support/error_of.hpp"

namespace halcyra::platform {
namespace {

constexpr const char* kFolder = "/lib/x86_64-linux-gnu";
constexpr const char* kLibrary = "libm.so.6";

using testing::error_of;

std::string require_failure(const OwnModuleSymbols& module) {
  return error_of([&] { module.require(); });
}

TEST(OwnModuleSymbols, LoadedOnlyWithEverySymbolAndSaysWhyNot) {
  if (!std::filesystem::exists(std::filesystem::path(kFolder) / kLibrary))
    GTEST_SKIP() << "no " << kLibrary << " in " << kFolder;
  OwnModuleSymbols both(kLibrary, kFolder, {"cos", "sqrt"}, "maths", "maths are unavailable");
  ASSERT_TRUE(both.loaded()) << both.failure();
  EXPECT_NE(both.at(0), nullptr);
  EXPECT_NE(both.at(1), nullptr);
  EXPECT_NE(both.at(0), both.at(1));
  EXPECT_EQ(require_failure(both), "(no error)");

  OwnModuleSymbols partial(kLibrary, kFolder, {"cos", "no_such_symbol_here"}, "maths",
                           "maths are unavailable");
  EXPECT_FALSE(partial.loaded());
  EXPECT_EQ(partial.at(0), nullptr);
  EXPECT_EQ(require_failure(partial), std::string("maths are unavailable: cannot load ") +
                                          kLibrary + " (" + kFolder + "/" + kLibrary +
                                          " is not a maths module of this version)");

  OwnModuleSymbols missing("libhalcyra_no_such_module.so", nullptr, {"x"}, "test",
                           "tests are unavailable");
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.failure().rfind("tests are unavailable: cannot load "
                                    "libhalcyra_no_such_module.so (not found in ",
                                    0),
            0u)
      << missing.failure();
}

}  // namespace
}  // namespace halcyra::platform
