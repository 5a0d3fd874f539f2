// A data folder with the main database and one registered note folder "notes" inside a
// scratch folder, beside a sibling "notes2" that is not registered.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "db/database.hpp"
#include "json/json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::note_fs::testing {

using json::Json;
namespace fs = std::filesystem;

class NoteFsFixture : public ::testing::Test {
 public:
  void SetUp() override {
    notes_ = scratch_.path() / "notes";
    sibling_ = scratch_.path() / "notes2";
    fs::create_directories(notes_);
    fs::create_directories(sibling_);
    register_folder(notes_.string());
  }

  void register_folder(const std::string& path) {
    db::with_database([&](db::Connection& c) {
      c.execute("INSERT INTO notes (note_id, note_name, note_path) VALUES (?1, 'n', ?1)", path);
    });
  }

  Json ok(const std::string& name, const Json& args) {
    auto result = app_.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }
  std::string rejection(const std::string& name, const Json& args) {
    auto result = app_.invoke(name, args);
    EXPECT_FALSE(result.ok) << name << " resolved with " << result.dump();
    return result.error;
  }

  std::string in(const std::string& relative) const { return (notes_ / relative).string(); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  halcyra::testing::TestApp app_;
  halcyra::testing::TempDir scratch_;
  fs::path notes_;
  fs::path sibling_;
};

}  // namespace halcyra::note_fs::testing
