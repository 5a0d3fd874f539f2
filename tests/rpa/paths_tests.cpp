#include <gtest/gtest.h>

#include "rpa/paths.hpp"

namespace halcyra::rpa {
namespace {

TEST(PathDotExtension, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\docs\\Report.DOCX", ".docx"}, {"archive.tar.GZ", ".gz"}, {"notes", ""},
      {"C:\\dir.d\\notes", ""},           {"/a/dir.d/notes", ""},     {".gitignore", ""},
      {"file.", "."},                     {"Über.ÄBC", ".Äbc"},       {"/x/y.txt/", ".txt"},
      {"..", ""},                          {"", ""},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(path_dot_extension(path), extension) << path;
}

}  // namespace
}  // namespace halcyra::rpa
