#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "features/gitignore/work.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::gitignore {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

// A base folder with a catalogue and templates of the test's own.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Json languages = json::Json::array();
    auto add = [&](const std::string& name, std::vector<std::string> terms) {
      languages.push_back({{"name", name},
                           {"displayName", name + "!"},
                           {"fileName", name + ".gitignore"},
                           {"searchTerms", terms}});
    };
    add("zeta", {"react"});
    add("Alpha", {"reactnative"});
    add("beta", {"react-dom"});
    add("Node", {"Node"});
    add("gamma", {"re"});
    for (int i = 0; i < 12; ++i) add("x" + std::to_string(i), {"reactor"});
    write_file(dir_.path() / "data/gitignore-languages.json",
               json::dump(json::Json{{"version", "1"},
                                     {"generatedAt", "now"},
                                     {"totalLanguages", 99},
                                     {"languages", languages}}));
    write_file(dir_.path() / "gitignore-templates/Node.gitignore", "\n\n node_modules/\n\n");
    write_file(dir_.path() / "gitignore-templates/Rust.gitignore", "/target/\n");
    base_ = dir_.path();
  }
  std::vector<std::string> names(const GitIgnoreSearchResponse& r) {
    std::vector<std::string> out;
    for (const auto& l : *r.data) out.push_back(l.name);
    return out;
  }
  TempDir dir_;
  BaseDir base_;
};

TEST_F(Catalogue, SearchRanksExactThenPrefixThenName) {
  auto all = get_supported_languages(base_);
  EXPECT_EQ(all.total, 99);
  EXPECT_EQ(all.data->size(), 17u);
  EXPECT_EQ(
      json::dump(json::encode(all.data->at(0))),
      R"({"name":"zeta","displayName":"zeta!","fileName":"zeta.gitignore","searchTerms":["react"]})");

  auto r = search_languages(base_, "  REACT ");
  ASSERT_TRUE(r.success);
  auto found = names(r);
  ASSERT_EQ(found.size(), 10u);
  // "react" exactly; then terms starting with it (Alpha, beta, x0…); "gamma"'s "re" is
  // inside the query and matches too, but ranks by name among the rest.
  EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 4),
            (std::vector<std::string>{"zeta", "Alpha", "beta", "x0"}));
  EXPECT_EQ(names(search_languages(base_, "reactnative")).front(), "Alpha");
  EXPECT_TRUE(names(search_languages(base_, "node")).empty());  // terms are not lower-cased
  EXPECT_EQ(search_languages(base_, " ").data->size(), 17u);
}

TEST_F(Catalogue, BrokenCataloguesAreReported) {
  write_file(dir_.path() / "data/gitignore-languages.json",
             R"({"version":"1","generatedAt":"x","languages":[]})");
  auto r = get_supported_languages(base_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Failed to parse languages data: missing field `totalLanguages`");
  EXPECT_EQ(r.total, std::nullopt);
  write_file(dir_.path() / "data/gitignore-languages.json", "{");
  EXPECT_EQ(search_languages(base_, "x").error->rfind("Failed to parse languages data: ", 0), 0u);
  EXPECT_EQ(get_supported_languages(std::nullopt).error, "gitignore templates directory not found");
}

TEST_F(Catalogue, CreateWritesSectionsAndKeepsEarlierContent) {
  TempDir project;
  write_file(project.path() / ".gitignore", "\nmine.txt\n\n");
  auto r = create_gitignore(base_, project.path().string(), {"Node", "Missing", "Node", "../Rust"});
  ASSERT_TRUE(r.success) << *r.error;
  EXPECT_EQ(r.processed_languages, (std::vector<std::string>{"Node", "Node"}));
  ASSERT_EQ(r.failed_languages->size(), 2u);
  EXPECT_EQ(r.failed_languages->at(0).error, "Template file not found: Missing.gitignore");
  EXPECT_EQ(r.failed_languages->at(1).error, "Template file not found: ../Rust.gitignore");
  EXPECT_EQ(r.has_existing_content, true);
  std::string text = read_file(project.path() / ".gitignore");
  std::size_t header_end = text.find("# Languages: Node, Node\n");
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_EQ(text.rfind("# Created by Quentaro\n# Generated on ", 0), 0u);
  EXPECT_EQ(
      text.substr(header_end),
      "# Languages: Node, Node\n# === Node ===\nnode_modules/\n\n# === Node ===\nnode_modules/\n"
      "\n\n# === Previous Content ===\nmine.txt");

  // A second run keeps the whole first result below a new marker.
  auto again = create_gitignore(base_, project.path().string(), {"Rust"});
  EXPECT_EQ(again.failed_languages, std::nullopt);
  std::string second = read_file(project.path() / ".gitignore");
  EXPECT_NE(second.find("# === Previous Content ===\n# Created by Quentaro"), std::string::npos);
}

TEST_F(Catalogue, CreateRefusesWithoutLosingAnything) {
  TempDir project;
  write_file(project.path() / ".gitignore", "keep\xff\n");
  struct Case {
    std::string path;
    std::vector<std::string> languages;
    std::string error;
  };
  const Case cases[] = {
      {"  ", {"Node"}, "Project path and language list cannot be empty"},
      {project.path().string(), {}, "Project path and language list cannot be empty"},
      {(project.path() / ".gitignore").string(),
       {"Node"},
       "Project path does not exist: " + (project.path() / ".gitignore").string()},
      {project.path().string(),
       {"Node"},
       "Failed to read existing .gitignore: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = create_gitignore(base_, c.path, c.languages);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
  }
  write_file(project.path() / ".gitignore", "keep\n");
  auto none = create_gitignore(base_, project.path().string(), {"Nope"});
  EXPECT_EQ(none.error, "No valid template files found");
  EXPECT_EQ(none.failed_languages->size(), 1u);
  EXPECT_EQ(read_file(project.path() / ".gitignore"), "keep\n");
}

// An earlier .gitignore that is no regular file (a named pipe, a link to a device) or larger
// than what is kept of it is refused at once, with the file layer's text, and left as it was.
TEST_F(Catalogue, CreateRefusesAnEarlierFileThatIsNoRegularFileOrTooLarge) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Failed to read existing .gitignore: 不是普通文件（命名管道）"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Failed to read existing .gitignore: 不是普通文件（字符设备）"},
      {"sparse file of 1 GiB",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, std::uintmax_t{1} << 30);
       },
       "Failed to read existing .gitignore: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    const fs::path earlier = project.path() / ".gitignore";
    c.make(earlier);
    const fs::file_status before = fs::symlink_status(earlier);
    auto r = create_gitignore(base_, project.path().string(), {"Node"});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(fs::symlink_status(earlier).type(), before.type());
    if (fs::is_regular_file(fs::symlink_status(earlier))) {
      EXPECT_EQ(fs::file_size(earlier), std::uintmax_t{1} << 30);
    }
  }
}

TEST(GitignoreCommands, ShippedCatalogueAnswers) {
  TestApp t(false);
  auto all = t.invoke("gitignoreGetSupportedLanguages");
  ASSERT_EQ(all.value["success"], true) << all.dump();
  EXPECT_EQ(all.value["total"], all.value["data"].size());
  auto python = t.invoke("gitignoreSearchLanguages", {{"query", "Python"}});
  EXPECT_EQ(python.value["data"][0]["name"], "Python");
  // Every catalogue entry has its template.
  for (const auto& language : all.value["data"]) {
    auto made = t.invoke("gitignoreCreateFile", {{"projectPath", t.data_dir().string()},
                                                 {"selectedLanguages", {language["name"]}}});
    EXPECT_EQ(made.value["success"], true) << language["name"];
  }
}

}  // namespace
}  // namespace halcyra::gitignore
