// Paths of existing files found in clipboard text.
#include <gtest/gtest.h>

#include <filesystem>

#include "features/system_utils/clipboard.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/url.hpp"

namespace halcyra::system_utils {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(PathExtraction, FindsExistingFilesOnlyOnceInOrder) {
  halcyra::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string a = (root / "My Doc.txt").string();
  const std::string b = (root / "report.pdf").string();
  util::write_file(a, "a");
  util::write_file(b, "b");
  fs::create_directories(root / "folder");
  const std::string folder = (root / "folder").string();
  const std::string encoded_a = "file://" + util::percent_encode(a, true);

  struct Case {
    std::string name;
    std::string text;
    Paths expected;
  };
  const std::vector<Case> cases = {
      {"plain", a, {a}},
      {"double quotes", "  \"" + a + "\"  ", {a}},
      {"single quotes", "'" + a + "'", {a}},
      {"backquotes", "`" + b + "`", {b}},
      {"lone quote: the slash pattern still finds the path", "\"" + a, {a}},
      {"file URL with %20", encoded_a, {a}},
      {"localhost file URL", "file://localhost" + util::percent_encode(a, true), {a}},
      {"file URL of another host", "file://server" + util::percent_encode(a, true), {}},
      {"inside a sentence", "Saved to " + b, {b}},
      {"a word after the path", "Saved to " + b + " today", {}},
      {"duplicates over LF and CR LF", a + "\n" + b + "\r\n" + a + "\r\n\r\n" + b, {a, b}},
      {"NUL characters", std::string("\0", 1) + a + std::string("\0", 1), {a}},
      {"a folder", folder, {}},
      {"a relative path", "docs/a.txt", {}},
      {"blanks", "  \t \n ", {}},
      {"missing file", (root / "none.txt").string(), {}},
      {"drive path", "Saved to C:\\out\\report.pdf", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_paths_from_text(c.text), c.expected);
  }
  // CR LF and LF give the same list.
  EXPECT_EQ(extract_paths_from_text(a + "\r\n" + b), extract_paths_from_text(a + "\n" + b));
}

TEST(PathExtraction, NormalizeAndExistence) {
  EXPECT_EQ(normalize_path_line("  \"x y\"  "), "x y");
  EXPECT_EQ(normalize_path_line("\"'x'\""), "'x'");  // one pair per call
  EXPECT_EQ(normalize_path_line("\""), "\"");
  EXPECT_EQ(normalize_path_line("'a\""), "'a\"");
  EXPECT_FALSE(is_existing_file_path(""));
  EXPECT_FALSE(is_existing_file_path("/"));
  EXPECT_FALSE(is_existing_file_path("etc/hostname"));
  EXPECT_TRUE(is_existing_file_path("/etc/hostname") || !fs::exists("/etc/hostname"));
}

TEST(PathExtraction, MimeTable) {
  EXPECT_EQ(mime_type_for_extension(".md"), "text/markdown");
  EXPECT_EQ(mime_type_for_extension(".jpeg"), "image/jpeg");
  EXPECT_EQ(mime_type_for_extension(".webp"), "image/webp");
  EXPECT_EQ(mime_type_for_extension(".pdf"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_extension(".PNG"), "application/octet-stream");  // already lower-cased
  EXPECT_EQ(mime_type_for_extension(""), "application/octet-stream");
}

}  // namespace
}  // namespace halcyra::system_utils
