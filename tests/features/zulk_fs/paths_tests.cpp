#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "features/zulk_fs/paths.hpp"
#include "util/files_tree.hpp"

namespace halcyra::zulk_fs {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

TEST(CopyPath, CopiesFilesAndTreesWithLinksAsLinksButNeverOverwrites) {
  TempDir dir;
  fs::path src = dir.path() / "src";
  write_file(src / "a.txt", "A");
  write_file(src / "sub" / "b.txt", "B");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", src / "link");

  auto tree = copy_path(src.string(), (dir.path() / "deep" / "copy").string());
  EXPECT_TRUE(tree.success) << *tree.error;
  EXPECT_EQ(tree.message, "文件复制成功");
  EXPECT_EQ(read_file(dir.path() / "deep/copy/sub/b.txt"), "B");
  // The link is copied as the link, not as what it points to.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "deep/copy/link")));
  EXPECT_EQ(fs::read_symlink(dir.path() / "deep/copy/link"), dir.path() / "elsewhere");

  // A link given as the source itself is copied as what it leads to.
  auto link = copy_path((src / "link").string(), (dir.path() / "link-copy").string());
  EXPECT_TRUE(link.success) << link.error.value_or("");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.path() / "link-copy")));

  auto onto = copy_path((src / "a.txt").string(), (src / "sub" / "b.txt").string());
  EXPECT_EQ(onto.error, "目标位置已存在同名文件");
  EXPECT_EQ(onto.target_path, (src / "sub" / "b.txt").string());
  EXPECT_EQ(read_file(src / "sub" / "b.txt"), "B");

  EXPECT_EQ(copy_path((src / "a.txt").string(), "").error, "路径不能为空");
  EXPECT_EQ(copy_path((dir.path() / "nope").string(), "x").error, "源文件不存在");
  // A copy into itself would never end; it is refused and leaves nothing behind.
  auto into_itself = copy_path(src.string(), (src / "sub" / "again").string());
  EXPECT_FALSE(into_itself.success);
  EXPECT_FALSE(fs::exists(src / "sub" / "again"));
}

// A link as the source of a copy: the copy is of what it points to, a real folder or file that
// shares nothing with the original, whether the link is relative or absolute; links inside a
// copied folder stay links; a dangling link has nothing to copy.
TEST(CopyPath, ALinkGivenAsTheSourceIsCopiedAsWhatItPointsTo) {
  TempDir dir;
  write_file(dir.path() / "real" / "inner.txt", "I");
  fs::create_symlink("inner.txt", dir.path() / "real" / "inner-link");
  write_file(dir.path() / "file.txt", "F");
  fs::create_directory_symlink("real", dir.path() / "dirlink");
  fs::create_symlink(dir.path() / "file.txt", dir.path() / "absolute");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "absolute-dir");
  fs::create_symlink(dir.path() / "absent", dir.path() / "dangling");

  struct Case {
    const char* source;
    const char* target;
    bool folder;
  } cases[] = {
      {"dirlink", "deep/copy1", true},
      {"absolute-dir", "copy2", true},
      {"absolute", "copy3.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    fs::path target = dir.path() / c.target;
    auto r = copy_path((dir.path() / c.source).string(), target.string());
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.message, "文件复制成功");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
      EXPECT_EQ(read_file(target / "inner.txt"), "I");
      EXPECT_EQ(fs::read_symlink(target / "inner-link"), "inner.txt");
      write_file(target / "inner.txt", "changed");
      EXPECT_EQ(read_file(dir.path() / "real" / "inner.txt"), "I");
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      write_file(target, "changed");
      EXPECT_EQ(read_file(dir.path() / "file.txt"), "F");
    }
  }

  auto dangling = copy_path((dir.path() / "dangling").string(), (dir.path() / "copy4").string());
  EXPECT_FALSE(dangling.success);
  EXPECT_EQ(dangling.error, "源文件不存在");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "copy4")));
  // Into what the link leads to is into the folder itself.
  auto into = copy_path((dir.path() / "dirlink").string(), (dir.path() / "real" / "again").string());
  EXPECT_FALSE(into.success);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "real" / "again")));
}

TEST(CutAndRename, MoveAndReportTheirArguments) {
  TestApp t(false);
  fs::path root = t.data_dir() / "work";
  write_file(root / "f.txt", "F");
  fs::create_directories(root / "folder");

  auto cut = t.invoke("zulkCutFile", {{"sourcePath", (root / "folder").string()},
                                      {"targetPath", (root / "moved" / "folder").string()},
                                      {"updatedFilesCount", 3}});
  EXPECT_EQ(cut.value["success"], true);
  EXPECT_EQ(cut.value["is_directory"], true);
  EXPECT_EQ(cut.value["updated_files_count"], 3);
  EXPECT_EQ(cut.value["message"], "文件剪切成功");
  EXPECT_TRUE(fs::is_directory(root / "moved" / "folder"));

  auto missing = t.invoke("zulkCutFile", {{"sourcePath", (root / "gone").string()},
                                          {"targetPath", (root / "x").string()},
                                          {"updatedFilesCount", 0}});
  EXPECT_EQ(
      missing.dump(),
      R"({"success":false,"source_path":")" + (root / "gone").string() + R"(","target_path":")" +
          (root / "x").string() +
          R"(","updated_files_count":null,"is_directory":null,"message":null,"error":"源文件不存在"})");

  auto rename = t.invoke("zulkRenamePath", {{"oldPath", (root / "f.txt").string()},
                                            {"newPath", (root / "new" / "g.txt").string()},
                                            {"updatedFilesCount", -1}});
  EXPECT_EQ(rename.dump(), R"({"success":true,"old_path":")" + (root / "f.txt").string() +
                               R"(","new_path":")" + (root / "new" / "g.txt").string() +
                               R"(","updated_files_count":-1,"is_directory":false,"error":null})");
  auto same = t.invoke("zulkRenamePath", {{"oldPath", (root / "new").string()},
                                          {"newPath", (root / "new").string()},
                                          {"updatedFilesCount", 0}});
  EXPECT_EQ(same.value["error"], "目标位置已存在同名文件/文件夹");
  EXPECT_EQ(same.value["old_path"], nullptr);

  for (const json::Json& bad : {json::Json(1.5), json::Json(nullptr)}) {
    auto rejected = t.invoke("zulkRenamePath",
                             {{"oldPath", "a"}, {"newPath", "b"}, {"updatedFilesCount", bad}});
    EXPECT_FALSE(rejected.ok);
    EXPECT_EQ(
        rejected.error.rfind("invalid args `updatedFilesCount` for command `zulkRenamePath`", 0),
        0u)
        << rejected.error;
  }
}

// Whether /dev/shm is a file system other than the folder's, for cuts that copy and remove.
bool shm_is_another_file_system(const fs::path& folder) {
  struct stat here {
  }, shm{};
  return ::stat(folder.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
         here.st_dev != shm.st_dev;
}

TEST(CutAndRename, CutAcrossFileSystemsKeepsLinksAndVerifiesBeforeRemoving) {
  TempDir dir;
  if (!shm_is_another_file_system(dir.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  write_file(dir.path() / "tree" / "a" / "b.txt", "B");
  write_file(dir.path() / "outside" / "o.txt", "O");
  fs::create_symlink("a/b.txt", dir.path() / "tree" / "relative");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "tree" / "a" / "absolute");
  fs::create_symlink("no-such-thing", dir.path() / "tree" / "dangling");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "top-link");
  write_file(dir.path() / "single.txt", "S");
  fs::path away = fs::path("/dev/shm") / dir.path().filename();
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{away};

  auto tree = cut_path((dir.path() / "tree").string(), (away / "tree").string(), 2, true);
  auto file =
      cut_path((dir.path() / "single.txt").string(), (away / "single.txt").string(), 1, false);
  auto link = cut_path((dir.path() / "top-link").string(), (away / "top-link").string(), 1, true);
  EXPECT_TRUE(tree.success) << tree.error.value_or("");
  EXPECT_TRUE(file.success) << file.error.value_or("");
  EXPECT_TRUE(link.success) << link.error.value_or("");
  EXPECT_EQ(read_file(away / "tree" / "a" / "b.txt"), "B");
  EXPECT_EQ(read_file(away / "single.txt"), "S");
  EXPECT_EQ(fs::read_symlink(away / "tree" / "relative"), "a/b.txt");
  EXPECT_EQ(fs::read_symlink(away / "tree" / "a" / "absolute"), dir.path() / "outside");
  EXPECT_EQ(fs::read_symlink(away / "tree" / "dangling"), "no-such-thing");
  // A link moved as the link: what it points to stays where it was, untouched.
  EXPECT_EQ(fs::read_symlink(away / "top-link"), dir.path() / "outside");
  EXPECT_EQ(read_file(dir.path() / "outside" / "o.txt"), "O");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "single.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "top-link")));

  // A tree that cannot be copied whole (a named pipe has no copy) stays where it is, and
  // nothing of the attempt is left at the target.
  write_file(dir.path() / "partial" / "a.txt", "A");
  ASSERT_EQ(::mkfifo((dir.path() / "partial" / "pipe").c_str(), 0600), 0);
  auto failed = cut_path((dir.path() / "partial").string(), (away / "partial").string(), 2, true);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(read_file(dir.path() / "partial" / "a.txt"), "A");
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "partial" / "pipe")));
  EXPECT_FALSE(fs::exists(away / "partial"));
}

// A folder cut across file systems whose source changes once the copy is published: the
// changed file stays in the source with its folder, the rest goes, and the answer is a failure
// that says the cut was partial, with the reply's keys as for any failure.
fs::path edited_during_cut;
TEST(CutAndRename, ACutAcrossFileSystemsThatMetAnEditSaysItWasPartial) {
  TempDir dir;
  if (!shm_is_another_file_system(dir.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  write_file(dir.path() / "tree" / "a.txt", "old text");
  write_file(dir.path() / "tree" / "b.txt", "B");
  const fs::path away = fs::path("/dev/shm") / ("partial-" + dir.path().filename().string());
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{away};
  edited_during_cut = dir.path() / "tree" / "a.txt";
  util::detail::set_tree_hook_for_tests([](util::detail::TreeStep step) {
    if (step != util::detail::TreeStep::published) return;
    const int fd = ::open(edited_during_cut.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && ::pwrite(fd, "new text", 8, 0) == 8) ::close(fd);
  });
  const std::string source = (dir.path() / "tree").string(), target = (away / "tree").string();
  auto cut = cut_path(source, target, 2, true);
  util::detail::set_tree_hook_for_tests(nullptr);
  EXPECT_EQ(json::dump(json::encode(cut)),
            json::dump(json::Json{{"success", false},
                                  {"source_path", source},
                                  {"target_path", target},
                                  {"updated_files_count", nullptr},
                                  {"is_directory", nullptr},
                                  {"message", nullptr},
                                  {"error", "剪切只完成了一部分：2 项留在原处（" + source +
                                                "/a.txt），其余已移到目标位置"}}));
  EXPECT_EQ(read_file(dir.path() / "tree" / "a.txt"), "new text");
  EXPECT_FALSE(fs::exists(dir.path() / "tree" / "b.txt"));
  EXPECT_EQ(read_file(away / "tree" / "a.txt"), "old text");
  EXPECT_EQ(read_file(away / "tree" / "b.txt"), "B");
}

TEST(CreateFolders, SubfolderMkdirpAndExists) {
  TempDir dir;
  std::string root = dir.path().string();
  auto nested = create_subfolder(root, "a/b");
  EXPECT_TRUE(nested.success);
  EXPECT_EQ(nested.folder_path, root + "/a/b");
  EXPECT_EQ(create_subfolder(root, "").error, "文件夹已存在");
  EXPECT_EQ(create_subfolder("", "x").error, "父目录不存在");

  // The folder as named: white space at either end is part of its name.
  for (const std::string& name : {std::string("m/n "), std::string("m/n\n"), std::string(" m")}) {
    auto given = make_dir_path(root + "/" + name);
    EXPECT_TRUE(given.success) << name;
    EXPECT_EQ(given.path, root + "/" + name);
    EXPECT_EQ(given.message, "成功创建目录: " + root + "/" + name);
    EXPECT_TRUE(fs::is_directory(dir.path() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "m" / "n"));
  EXPECT_TRUE(make_dir_path(root + "/m/n").success);
  EXPECT_EQ(make_dir_path(" \t").error, "目录路径不能为空");
  write_file(dir.path() / "file", "");
  auto on_file = make_dir_path(root + "/file");
  EXPECT_FALSE(on_file.success);
  EXPECT_EQ(on_file.error->rfind("创建文件夹失败: ", 0), 0u);

  fs::create_symlink(dir.path() / "absent", dir.path() / "dangling");
  struct Case {
    std::string path;
    bool exists;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {root + "/a", true, std::nullopt},
      {root + "/nope", false, "No such file or directory (os error 2)"},
      {root + "/dangling", false, "No such file or directory (os error 2)"},
      {"", false, "filePath 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = check_path_exists(c.path);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.exists, c.exists) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_EQ(r.file_path, c.path);
  }
}

TEST(DeleteFile, ExplainsFailuresWithCodesAndSuggestions) {
  TempDir dir;
  write_file(dir.path() / "gone.txt", "x");
  auto ok = delete_one_file((dir.path() / "gone.txt").string());
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(fs::exists(dir.path() / "gone.txt"));

  auto missing = delete_one_file((dir.path() / "gone.txt").string());
  EXPECT_EQ(
      json::dump(json::encode(missing)),
      R"({"success":false,"file_path":null,"message":null,"error":"文件不存在","suggestion":null,"code":"ENOENT","details":null})");
  EXPECT_EQ(delete_one_file("").error, "filePath 不能为空");

  fs::create_directories(dir.path() / "folder");
  std::string folder = (dir.path() / "folder").string();
  auto is_dir = delete_one_file(folder);
  EXPECT_EQ(is_dir.code, "EISDIR");
  EXPECT_EQ(is_dir.error, "目标是目录而非文件: " + folder);
  EXPECT_EQ(is_dir.suggestion, "请使用删除目录的功能");
  EXPECT_EQ(is_dir.details, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder));

  // A file in a folder the user may not write cannot be removed: EACCES.
  write_file(dir.path() / "locked" / "keep.txt", "k");
  testing::open_up(dir.path());
  fs::permissions(dir.path() / "locked",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::string locked = (dir.path() / "locked" / "keep.txt").string();
  std::string denied =
      testing::run_unprivileged([&] { return json::dump(json::encode(delete_one_file(locked))); });
  EXPECT_EQ(
      denied,
      R"({"success":false,"file_path":null,"message":null,"error":"权限被拒绝: )" + locked +
          R"~(","suggestion":"请检查文件权限，或尝试关闭正在使用该文件的应用程序","code":"EACCES","details":"Permission denied (os error 13)"})~");
  EXPECT_TRUE(fs::exists(locked));
}

TEST(DeleteFolder, ALinkIsRemovedAsTheLinkHoweverItIsWritten) {
  TestApp t(false);
  fs::path root = t.data_dir() / "w";
  for (const std::string form : {"", "/", "/.", "/./", "//"}) {
    write_file(root / "target" / "keep.txt", "k");
    fs::create_directories(root / "in");
    fs::create_directory_symlink(root / "target", root / "in" / "link");
    const std::string path = (root / "in" / "link").string() + form;
    auto r = t.invoke("zulkDeleteFolder", {{"folderPath", path}, {"deletedFilesCount", 1}});
    EXPECT_EQ(r.value["success"], true) << form << ": " << r.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "in" / "link"))) << form;
    EXPECT_EQ(read_file(root / "target" / "keep.txt"), "k") << form;
  }
  // A path that ends in ".." names no entry of its own: refused, nothing touched.
  auto up = delete_folder_tree((root / "in" / "..").string(), 1);
  EXPECT_EQ(up.error, "Invalid argument (os error 22)");
  EXPECT_EQ(read_file(root / "target" / "keep.txt"), "k");
}

TEST(DeleteFile, ADanglingLinkIsRemoved) {
  TempDir dir;
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  auto r = delete_one_file((dir.path() / "dangling").string());
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dangling")));
}

TEST(DeleteFolder, RemovesTreesButNotLinkTargets) {
  TestApp t(false);
  fs::path root = t.data_dir() / "w";
  write_file(root / "tree" / "a" / "b.txt", "b");
  write_file(root / "other" / "keep.txt", "k");
  fs::create_directory_symlink(root / "other", root / "tree" / "link");
  auto r = t.invoke("zulkDeleteFolder",
                    {{"folderPath", (root / "tree").string()}, {"deletedFilesCount", 0}});
  EXPECT_EQ(r.dump(), R"({"success":true,"folder_path":")" + (root / "tree").string() +
                          R"(","deleted_files_count":0,"error":null})");
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(read_file(root / "other" / "keep.txt"), "k");

  EXPECT_EQ(delete_folder_tree((root / "tree").string(), 1).error, "文件夹不存在");
  EXPECT_EQ(delete_folder_tree("", 1).error, "folderPath 不能为空");
  auto file = delete_folder_tree((root / "other" / "keep.txt").string(), 1);
  EXPECT_EQ(file.error, "Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(root / "other" / "keep.txt"));
  auto rejected =
      t.invoke("zulkDeleteFolder", {{"folderPath", "x"}, {"deletedFilesCount", nullptr}});
  EXPECT_FALSE(rejected.ok);
}

}  // namespace
}  // namespace halcyra::zulk_fs
