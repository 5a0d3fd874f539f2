#include <gtest/gtest.h>

#include <filesystem>

#include "features/rpa/elements.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/support/damaged_copies.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TestApp;
using json::Json;

class Elements : public testing::RpaCommandTest {
 protected:
  Json save(const Json& element) {
    return value_of("rpa_save_element", {{"element", element}});
  }
  Json list() {
    return value_of("rpa_list_elements");
  }
  fs::path file() { return app_.data_dir() / "rpa" / "elements.json"; }
};

TEST_F(Elements, SaveNormalisesAndRenamesBySelector) {
  EXPECT_EQ(list(), Json::array());
  Json first = save({{"id", ""}, {"name", "  "}, {"selector", " #login "}, {"tag", "BUTTON"}});
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["name"], "BUTTON");
  EXPECT_EQ(first["selector"], "#login");
  Json unnamed = save({{"id", " "}, {"name", ""}, {"selector", ".x"}, {"tag", " "}});
  EXPECT_EQ(unnamed["name"], "元素");
  // Same selector: renamed in place, keeps its id even when another is sent.
  Json renamed = save({{"id", "other"}, {"name", "登录"}, {"selector", "#login"}, {"tag", "a"}});
  EXPECT_EQ(renamed["id"], first["id"]);
  Json all = list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["selector"], ".x");  // newest first
  EXPECT_EQ(all[1]["name"], "登录");
  EXPECT_EQ(all[1]["tag"], "a");
  EXPECT_EQ(util::read_file(file()), json::dump_pretty(all));

  std::string name80, name81;
  for (int i = 0; i < 80; ++i) name80 += "名";
  name81 = name80 + "名";
  save({{"id", "n"}, {"name", name80}, {"selector", "#n"}, {"tag", ""}});
  EXPECT_EQ(error_of("rpa_save_element", {{"element", {{"id", "n"}, {"name", name81}, {"selector", "#m"}, {"tag", ""}}}}),
            "元素名称不能超过 80 个字符");
  EXPECT_EQ(error_of("rpa_save_element", {{"element", {{"id", "n"}, {"name", "x"}, {"selector", "  "}, {"tag", ""}}}}),
            "元素选择器不能为空");
}

TEST_F(Elements, DeleteAndDamagedFile) {
  ASSERT_TRUE(app_.invoke("rpa_delete_element", {{"id", "none"}}).ok);
  EXPECT_EQ(util::read_file(file()), "[]");
  save({{"id", "a"}, {"name", "A"}, {"selector", "#a"}, {"tag", ""}});
  save({{"id", "b"}, {"name", "B"}, {"selector", "#b"}, {"tag", ""}});
  ASSERT_TRUE(app_.invoke("rpa_delete_element", {{"id", "a"}}).ok);
  EXPECT_EQ(list().size(), 1u);

  // A library that cannot be read (cut short by a crash, edited into something else, not
  // UTF-8) is kept aside under a name of its own and read as empty; saving works again.
  const std::string whole = util::read_file(file());
  const std::string damaged[] = {whole.substr(0, whole.size() / 2),
                                 R"([{"id":"a","name":"A","selector":"#a"}])", "[\xff]"};
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    const std::size_t before = halcyra::testing::damaged_copies(file()).size();
    util::write_file(file(), bytes);
    EXPECT_EQ(list(), Json::array());
    const auto copies = halcyra::testing::damaged_copies(file());
    ASSERT_EQ(copies.size(), before + 1);
    EXPECT_EQ(util::read_file(copies.back()), bytes);
    EXPECT_FALSE(fs::exists(file()));
    save({{"id", "c"}, {"name", "C"}, {"selector", "#c"}, {"tag", ""}});
    EXPECT_EQ(list().size(), 1u);
  }
}

}  // namespace
}  // namespace halcyra::rpa
