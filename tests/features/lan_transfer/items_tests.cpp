// The items a send takes: MIME types and size labels, and the files and folders the user picks.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "features/lan_transfer/items.hpp"
#include "tests/features/lan_transfer/lan_transfer_fixture.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::lan_transfer {
namespace {

using test::write_file;
using testing::TestApp;
namespace fs = std::filesystem;

TEST(Items, MimeTypesAndSizeLabels) {
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"PHOTO.JPEG", "image/jpeg"}, {"notes.MD", "text/plain"},
           {"movie.MKV", "video/x-matroska"}, {"archive.tar.gz", "application/octet-stream"},
           {".png", "image/png"}, {"README", "application/octet-stream"}})
    EXPECT_EQ(mimetype_of_path(name), type) << name;
  for (auto [size, label] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1280, "1.2 KB"}, {1792, "1.8 KB"},
           {5ull << 30, "5120.0 MB"}})
    EXPECT_EQ(size_label(size), label) << size;
}

TEST(Items, PickedFilesAndFolders) {
  TestApp app(false);
  testing::StubDialog dialog(app.data_dir());
  EXPECT_EQ(app.invoke("local_transfer_pick_files").dump(), "[]");
  EXPECT_EQ(app.invoke("local_transfer_pick_folder").dump(), "[]");

  auto root = app.data_dir() / "pick";
  write_file(root / "a.PNG", "1234");
  write_file(root / "deep" / "er" / "b.txt", "x");
  fs::create_directories(root / "empty");
  dialog.choose((root / "a.PNG").string());
  auto file = app.invoke("local_transfer_pick_files");
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.value.size(), 1u);
  EXPECT_EQ(file.value[0]["name"], "a.PNG");
  EXPECT_EQ(file.value[0]["type"], "file");
  EXPECT_EQ(file.value[0]["mime"], "image/png");
  EXPECT_EQ(file.value[0]["detail"], "image/png");
  EXPECT_EQ(file.value[0]["sizeLabel"], "4 B");
  EXPECT_TRUE(file.value[0]["text"].is_null());

  dialog.choose(root.string());
  auto folder = app.invoke("local_transfer_pick_folder");
  ASSERT_TRUE(folder.ok) << folder.error;
  std::set<std::string> names;
  for (const auto& item : folder.value) {
    EXPECT_EQ(item["type"], "folder");
    EXPECT_EQ(item["detail"], "文件夹内文件");
    names.insert(item["name"]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.PNG", "deep/er/b.txt"}));
  EXPECT_EQ(app.invoke("local_transfer_pick_files").error, "选择的路径不是文件");
  dialog.choose((root / "empty").string());
  EXPECT_EQ(app.invoke("local_transfer_pick_folder").error, "空文件夹没有可发送的文件");
}

}  // namespace
}  // namespace halcyra::lan_transfer
