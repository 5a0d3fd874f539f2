// The material of Debian's source packages as the tests find it (tests/support/real_material.hpp):
// on a cache of the test's own, which folder a package's tests get and why they skip; and on the
// real cache (label real-material), every package fetched by scripts/real-material holds the
// folders and files its tests read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/real_material.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::testing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Points HALCYRA_REAL_MATERIAL at a cache of the test's own, and back after.
class RealMaterialLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HALCYRA_REAL_MATERIAL")) old_ = old;
    setenv("HALCYRA_REAL_MATERIAL", cache().c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      setenv("HALCYRA_REAL_MATERIAL", old_->c_str(), 1);
    } else {
      unsetenv("HALCYRA_REAL_MATERIAL");
    }
  }
  fs::path cache() const { return dir_.path() / "cache"; }

  TempDir dir_;
  std::optional<std::string> old_;
};

TEST_F(RealMaterialLookup, TheNewestCompleteFolderOfThePackageItself) {
  write_file(cache() / "postgresql-15-15.19/.complete", "version 15.19-0+deb12u1\n");
  write_file(cache() / "postgresql-15-15.20/.complete", "");
  // Being extracted (no ".complete" yet), and another package whose name starts the same.
  fs::create_directories(cache() / "postgresql-15-15.21/src");
  write_file(cache() / "postgresql-15-extra-9.0/.complete", "");
  RealMaterial found = real_material("postgresql-15");
  EXPECT_EQ(found.folder, cache() / "postgresql-15-15.20");
  EXPECT_EQ(found.missing, "");
}

TEST_F(RealMaterialLookup, AMissingPackageGivesTheReasonTheFetchLeft) {
  write_file(cache() / "git.unavailable",
             "apt-get source failed: E: Failed to fetch http://deb.debian.org/x  Temporary "
             "failure resolving 'deb.debian.org'\n");
  fs::create_directories(cache() / "sqlite3-3.40.1/test");  // never completed
  struct Case {
    const char* package;
    std::string missing;
  } cases[] = {
      {"git", "real-material: git skipped: apt-get source failed: E: Failed to fetch "
              "http://deb.debian.org/x  Temporary failure resolving 'deb.debian.org'"},
      {"sqlite3", "real-material: sqlite3 skipped: not fetched (run scripts/real-material)"},
  };
  for (const Case& c : cases) {
    RealMaterial found = real_material(c.package);
    EXPECT_TRUE(found.folder.empty()) << c.package;
    EXPECT_EQ(found.missing, c.missing);
  }
  unsetenv("HALCYRA_REAL_MATERIAL");
  EXPECT_EQ(real_material("git").missing,
            "real-material: git skipped: HALCYRA_REAL_MATERIAL is not set (run the tests through "
            "ctest)");
}

// What each package's tests read first; a fetch that cut the wrong folders fails here.
struct Package {
  const char* name;
  std::vector<const char*> paths;
};

// The case's name in ctest's list (stable from build to build).
void PrintTo(const Package& package, std::ostream* os) { *os << package.name; }

class RealMaterialPackage : public ::testing::TestWithParam<Package> {};

TEST_P(RealMaterialPackage, HoldsTheFoldersItsTestsRead) {
  const Package& package = GetParam();
  REAL_MATERIAL_OR_SKIP(folder, package.name);
  for (const char* path : package.paths) {
    EXPECT_TRUE(fs::exists(folder / path)) << folder / path;
  }
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename() != ".complete") ++files;
  }
  EXPECT_GT(files, 100u);
  std::cout << "real-material: " << package.name << " (" << folder.filename().string()
            << "): " << files << " files\n";
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RealMaterialPackage,
    ::testing::Values(
        Package{"postgresql-15",
                {"src/test/regress/parallel_schedule", "src/test/regress/sql/create_table.sql",
                 "src/test/regress/expected/create_table.out"}},
        Package{"mariadb",
                {"mysql-test/main/create.test", "mysql-test/main/create.result",
                 "mysql-test/std_data"}},
        Package{"libreoffice",
                {"sc/qa/unit/data/xlsx", "sc/qa/unit/data/ods", "sc/qa/unit/data/contentCSV",
                 "sw/qa/extras/ooxmlexport/data", "sw/qa/extras/ooxmlimport/data",
                 "sw/qa/extras/ww8export/data"}},
        Package{"git", {"t/test-lib.sh", "t/t0000-basic.sh"}},
        Package{"sqlite3", {"test/tester.tcl", "test/select1.test"}},
        Package{"openssh", {"regress/test-exec.sh", "regress/sftp.sh"}}),
    [](const ::testing::TestParamInfo<Package>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace halcyra::testing
