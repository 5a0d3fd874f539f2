// The note file operations through their commands: the path checks, the refusal of paths
// outside the registered note folders, content, creation, rename, move, copy and deletion.
#include <sys/stat.h>

#include "features/note_fs/ops.hpp"
#include "features/note_fs/paths.hpp"
#include "tests/features/note_fs/note_fs_fixture.hpp"

namespace halcyra::note_fs::testing {
namespace {

using NoteFiles = NoteFsFixture;

TEST(NotePathCheck, KeepsTheNameAndRefusesEmptyAndParentComponents) {
  struct Case {
    const char* text;
    const char* path;   // the path as given, or null
    const char* error;  // the failure, or null
  };
  const Case cases[] = {
      {"", nullptr, kEmptyPath},
      {" \t\u3000 ", nullptr, kEmptyPath},
      {"..", nullptr, kParentReference},
      {"/notes/../etc", nullptr, kParentReference},
      {"/notes\\..\\etc", nullptr, kParentReference},
      {"/notes/a/..", nullptr, kParentReference},
      {"..\\x", nullptr, kParentReference},
      {"/notes/.../a", "/notes/.../a", nullptr},
      {"/notes/a..b/..c", "/notes/a..b/..c", nullptr},
      // The name as given: white space at either end is part of it.
      {"  /notes/./a.md \u00a0", "  /notes/./a.md \u00a0", nullptr},
      {"/notes/a.md\n", "/notes/a.md\n", nullptr},
      {"/notes/.. ", "/notes/.. ", nullptr},
      // After the verbatim prefix only "\" separates.
      {"\\\\?\\C:\\x/../y", "\\\\?\\C:\\x/../y", nullptr},
  };
  for (const Case& c : cases) {
    PathCheck check = check_note_path(c.text);
    if (c.path) {
      EXPECT_EQ(check.path.value_or("<none>"), c.path) << c.text;
    } else {
      EXPECT_FALSE(check) << c.text;
      EXPECT_EQ(check.error, c.error) << c.text;
    }
  }
}

TEST(NoteCopyName, NumbersBeforeTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {{"plan.md", "plan_copy1.md"},
                                                       {"Makefile", "Makefile_copy1"},
                                                       {".env", ".env_copy1"},
                                                       {"data.tar.gz", "data.tar_copy1.gz"},
                                                       {"notes.", "notes_copy1"}};
  for (auto [name, copy] : cases) EXPECT_EQ(copy_name(name, 1), copy) << name;
}

TEST_F(NoteFiles, CheckTextsComeFirstThenEveryCommandRefusesOutsideTheNoteFolders) {
  EXPECT_EQ(ok("zulkNoteFsReadContent", {{"filePath", "  "}})["error"], kEmptyPath);
  EXPECT_EQ(ok("zulkNoteFsWriteContent", {{"filePath", in("a/../b")}, {"content", ""}})["error"],
            kParentReference);

  write(sibling_ / "secret.md", "s");
  write(scratch_.path() / "loose" / "x.md", "x");
  const std::string outside[] = {(sibling_ / "secret.md").string(),  // name extends the folder
                                 (scratch_.path() / "loose" / "x.md").string(),
                                 (scratch_.path() / "top.md").string(),
                                 "relative.md"};
  const char* refused = kOutsideNoteFolder;
  for (const std::string& path : outside) {
    EXPECT_EQ(ok("zulkNoteFsReadContent", {{"filePath", path}})["error"], refused) << path;
    EXPECT_EQ(ok("zulkNoteFsWriteContent", {{"filePath", path}, {"content", "w"}})["error"],
              refused);
    EXPECT_EQ(ok("zulkNoteFsAppendContent", {{"filePath", path}, {"content", "w"}})["error"],
              refused);
    EXPECT_EQ(ok("zulkNoteFsFileExists", {{"filePath", path}}), false) << path;
    EXPECT_EQ(ok("zulkNoteFsDeleteFile", {{"filePath", path}})["error"], refused);
    EXPECT_EQ(ok("zulkNoteFsListCustomFolders", {{"notePath", path}})["error"], refused);
    EXPECT_EQ(ok("zulkNoteFsRenameFile", {{"oldPath", path}, {"newPath", in("stolen.md")}})
                  ["error"],
              refused);
    EXPECT_EQ(ok("zulkNoteFsMoveFile", {{"sourcePath", path}, {"targetFolderPath", in("")}})
                  ["error"],
              refused);
    EXPECT_EQ(ok("zulkNoteFsCopyProjectFile", {{"sourcePath", path}, {"targetFolderPath", in("")}})
                  ["error"],
              refused);
  }
  EXPECT_EQ(ok("zulkNoteFsDeleteFolder", {{"folderPath", sibling_.string()}})["error"], refused);
  EXPECT_EQ(ok("zulkNoteFsCreateFolder", {{"folderPath", (sibling_ / "new").string()}})["error"],
            refused);
  EXPECT_EQ(ok("zulkNoteFsCreateFile",
               {{"parentPath", sibling_.string()}, {"fileName", "a.md"}, {"content", ""}})
                ["error"],
            refused);
  // Into the sibling from inside: the target folder is checked too.
  write(notes_ / "mine.md", "m");
  EXPECT_EQ(ok("zulkNoteFsMoveFile",
               {{"sourcePath", in("mine.md")}, {"targetFolderPath", sibling_.string()}})["error"],
            refused);
  // A link inside the note folder that leads out is not a way out.
  fs::create_symlink(sibling_ / "secret.md", notes_ / "escape.md");
  EXPECT_EQ(ok("zulkNoteFsReadContent", {{"filePath", in("escape.md")}})["error"], refused);
  EXPECT_EQ(ok("zulkNoteFsWriteContent", {{"filePath", in("escape.md")}, {"content", "w"}})
                ["error"],
            refused);

  EXPECT_EQ(read(sibling_ / "secret.md"), "s");
  EXPECT_TRUE(fs::exists(scratch_.path() / "loose" / "x.md"));
  EXPECT_TRUE(fs::exists(notes_ / "mine.md"));
  EXPECT_FALSE(fs::exists(sibling_ / "new"));
  EXPECT_FALSE(fs::exists(sibling_ / "a.md"));
  EXPECT_FALSE(fs::exists(notes_ / "stolen.md"));
}

TEST_F(NoteFiles, ContentIsWrittenAsNamedAndReadBackUnchanged) {
  std::string path = in("deep/er/note.md");
  Json written = ok("zulkNoteFsWriteContent", {{"filePath", path}, {"content", "a\r\nb"}});
  EXPECT_EQ(json::dump(written), R"({"success":true,"filePath":")" + path + R"(","error":null})");
  EXPECT_EQ(read(path), "a\r\nb");
  // The name as given: white space at its end names another file; note.md is left as it was.
  for (const std::string& padded : {path + " ", path + "\t"}) {
    Json other = ok("zulkNoteFsWriteContent", {{"filePath", padded}, {"content", "other"}});
    EXPECT_EQ(other["filePath"], padded);
    EXPECT_EQ(read(padded), "other");
  }
  EXPECT_EQ(read(path), "a\r\nb");
  ok("zulkNoteFsAppendContent", {{"filePath", path}, {"content", "\r\nc"}});
  Json content = ok("zulkNoteFsReadContent", {{"filePath", path}});
  EXPECT_EQ(json::dump(content), R"({"success":true,"content":"a\r\nb\r\nc","filePath":")" +
                                     path + R"(","error":null})");

  write(notes_ / "utf16.txt", std::string("\xff\xfe" "a\0", 4));
  EXPECT_EQ(ok("zulkNoteFsReadContent", {{"filePath", in("utf16.txt")}})["error"],
            "stream did not contain valid UTF-8");
  EXPECT_EQ(ok("zulkNoteFsReadContent", {{"filePath", in("deep")}})["error"], kNotAFile);
  Json missing = ok("zulkNoteFsReadContent", {{"filePath", in("none.md")}});
  EXPECT_EQ(missing["error"], "No such file or directory (os error 2)");
  EXPECT_TRUE(missing["content"].is_null());
  EXPECT_EQ(ok("zulkNoteFsFileExists", {{"filePath", in("deep")}}), true);
  EXPECT_EQ(ok("zulkNoteFsFileExists", {{"filePath", in("none.md")}}), false);
}

TEST_F(NoteFiles, CopiesTakeTheFirstFreeNumberedName) {
  write(notes_ / "plan.md", "p");
  write(notes_ / "data.tar.gz", "d");
  for (const char* expected : {"plan_copy1.md", "plan_copy2.md"}) {
    Json copy =
        ok("zulkNoteFsCopyProjectFile", {{"sourcePath", in("plan.md")}, {"targetFolderPath", in("")}});
    EXPECT_EQ(copy["fileName"], expected);
    EXPECT_EQ(read(notes_ / expected), "p");
  }
  EXPECT_EQ(ok("zulkNoteFsCopyProjectFile",
               {{"sourcePath", in("data.tar.gz")}, {"targetFolderPath", in("")}})["fileName"],
            "data.tar_copy1.gz");
  // Into a missing folder: it is made; the copy keeps the plain name.
  Json copy = ok("zulkNoteFsCopyProjectFile",
                 {{"sourcePath", in("plan.md")}, {"targetFolderPath", in("archive/2024")}});
  EXPECT_EQ(copy["targetPath"], in("archive/2024/plan.md"));
  EXPECT_EQ(ok("zulkNoteFsCopyProjectFile", {{"sourcePath", in("archive")}, {"targetFolderPath", in("")}})
                ["error"],
            "暂不支持复制文件夹");
  // A pipe has no copy (and opening it would wait for a writer): refused, nothing made.
  ASSERT_EQ(::mkfifo((notes_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(ok("zulkNoteFsCopyProjectFile", {{"sourcePath", in("pipe")}, {"targetFolderPath", in("")}})
                ["error"],
            "Operation not supported (os error 95)");
  EXPECT_FALSE(fs::exists(notes_ / "pipe_copy1"));

  // A project's file may be copied in; its folder is registered as the project's path.
  fs::path project = scratch_.path() / "project";
  write(project / "src.md", "s");
  db::with_database([&](db::Connection& c) {
    c.execute("INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'p', ?1)",
              project.string());
  });
  EXPECT_EQ(ok("zulkNoteFsCopyProjectFile",
               {{"sourcePath", (project / "src.md").string()}, {"targetFolderPath", in("")}})
                ["fileName"],
            "src.md");
  // ... but nothing may be written there.
  EXPECT_EQ(ok("zulkNoteFsCopyProjectFile",
               {{"sourcePath", in("plan.md")}, {"targetFolderPath", project.string()}})["error"],
            kOutsideNoteFolder);
}

TEST_F(NoteFiles, RenameAndMoveKeepTheirOrderOfChecks) {
  write(notes_ / "a.md", "a");
  fs::create_directories(notes_ / "dir");
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"zulkNoteFsRenameFile", {{"oldPath", in("none")}, {"newPath", in("x")}}, "源文件不存在"},
      {"zulkNoteFsRenameFolder", {{"oldPath", in("none")}, {"newPath", in("x")}}, "源文件夹不存在"},
      {"zulkNoteFsRenameFile", {{"oldPath", in("dir")}, {"newPath", in("x")}}, "源路径是文件夹"},
      {"zulkNoteFsRenameFolder", {{"oldPath", in("a.md")}, {"newPath", in("x")}}, "源路径不是文件夹"},
      {"zulkNoteFsRenameFile", {{"oldPath", in("a.md")}, {"newPath", in("a.md")}}, "目标文件已存在"},
      {"zulkNoteFsMoveFile", {{"sourcePath", in("dir")}, {"targetFolderPath", in("x")}},
       "源路径是文件夹，请使用移动文件夹功能"},
      {"zulkNoteFsMoveFile", {{"sourcePath", in("a.md")}, {"targetFolderPath", in("")}},
       "目标位置已存在同名文件"},
  };
  for (const Case& c : cases) {
    Json reply = ok(c.command, c.args);
    EXPECT_EQ(reply["error"], c.error) << c.command << " " << json::dump(c.args);
    EXPECT_EQ(reply["success"], false);
  }
  Json renamed = ok("zulkNoteFsRenameFile", {{"oldPath", in("a.md")}, {"newPath", in("sub/b.md")}});
  EXPECT_EQ(json::dump(renamed), R"({"success":true,"oldPath":")" + in("a.md") +
                                     R"(","newPath":")" + in("sub/b.md") +
                                     R"(","message":"文件重命名成功","error":null})");
  Json moved = ok("zulkNoteFsMoveFile", {{"sourcePath", in("sub/b.md")}, {"targetFolderPath", in("dir")}});
  EXPECT_EQ(moved["targetPath"], in("dir/b.md"));
  EXPECT_EQ(moved["fileName"], "b.md");
  EXPECT_EQ(read(notes_ / "dir" / "b.md"), "a");
}

// The entry names and stored sizes of a zip, in central-directory order.
std::vector<std::pair<std::string, std::uint32_t>> zip_entries(const std::string& zip) {
  auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip.at(at + i));
    return v;
  };
  std::size_t end = zip.size() - 22;
  std::size_t at = le(end + 16, 4);
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < le(end + 10, 2); ++i) {
    std::uint32_t name_length = le(at + 28, 2);
    out.emplace_back(zip.substr(at + 46, name_length), le(at + 24, 4));
    at += 46 + name_length + le(at + 30, 2) + le(at + 32, 2);
  }
  return out;
}

TEST_F(NoteFiles, CreationWritesTextBytesAndOfficePackagesWithoutOverwriting) {
  Json made = ok("zulkNoteFsCreateFile",
                 {{"parentPath", in("new")}, {"fileName", "sub\\dir/a.md"}, {"content", "x"}});
  EXPECT_EQ(json::dump(made), R"({"success":true,"filePath":")" + in("new/a.md") + R"(","error":null})");
  EXPECT_FALSE(fs::exists(notes_ / "new" / "sub"));
  EXPECT_EQ(ok("zulkNoteFsCreateFile", {{"parentPath", in("new")}, {"fileName", "a.md"}, {"content", "y"}})
                ["error"],
            "文件已存在");
  EXPECT_EQ(read(notes_ / "new" / "a.md"), "x");
  for (const char* name : {"", "  ", "..", "a/.."})
    EXPECT_EQ(ok("zulkNoteFsCreateFile", {{"parentPath", in("")}, {"fileName", name}, {"content", ""}})
                  ["error"],
              "文件名不能为空")
        << name;
  EXPECT_EQ(ok("zulkNoteFsCreateFile", {{"parentPath", " "}, {"fileName", "a"}, {"content", ""}})["error"],
            "父路径不能为空，请提供有效的目录路径");

  ok("zulkNoteFsCreateBinaryFile", {{"parentPath", in("")}, {"fileName", "b.bin"}, {"buffer", {0, 255, 7}}});
  EXPECT_EQ(read(notes_ / "b.bin"), std::string("\0\xff\x07", 3));
  for (Json bad : {Json(256), Json(-1), Json(1.5)})
    rejection("zulkNoteFsCreateBinaryFile",
              {{"parentPath", in("")}, {"fileName", "c.bin"}, {"buffer", {bad}}});
  EXPECT_FALSE(fs::exists(notes_ / "c.bin"));

  ok("zulkNoteFsCreateFile", {{"parentPath", in("")}, {"fileName", "Report.DOCX"}, {"content", "ignored"}});
  std::vector<std::pair<std::string, std::uint32_t>> docx = {
      {"[Content_Types].xml", 440}, {"_rels/.rels", 302}, {"word/document.xml", 376}};
  EXPECT_EQ(zip_entries(read(notes_ / "Report.DOCX")), docx);
  ok("zulkNoteFsCreateFile", {{"parentPath", in("")}, {"fileName", "deck.pptx"}, {"content", ""}});
  auto pptx = zip_entries(read(notes_ / "deck.pptx"));
  ASSERT_EQ(pptx.size(), 11u);
  EXPECT_EQ(pptx.front(), std::make_pair(std::string("[Content_Types].xml"), 976u));
  EXPECT_EQ(pptx.back(), std::make_pair(std::string("ppt/theme/theme1.xml"), 1932u));
  ok("zulkNoteFsCreateFile", {{"parentPath", in("")}, {"fileName", "book.xlsx"}, {"content", ""}});
  EXPECT_EQ(read(notes_ / "book.xlsx").substr(0, 2), "PK");
  // Only the name's own extension counts: ".docx" has none, "a.doc" is text.
  ok("zulkNoteFsCreateFile", {{"parentPath", in("")}, {"fileName", ".docx"}, {"content", "t"}});
  EXPECT_EQ(read(notes_ / ".docx"), "t");
}

TEST_F(NoteFiles, DeletionRemovesLinksNotWhatTheyLeadTo) {
  write(sibling_ / "keep" / "k.md", "k");
  write(notes_ / "dir" / "inner" / "f.md", "f");
  fs::create_directory_symlink(sibling_ / "keep", notes_ / "dir" / "link");
  fs::permissions(notes_ / "dir" / "inner" / "f.md", fs::perms::owner_read);

  EXPECT_EQ(ok("zulkNoteFsDeleteFolder", {{"folderPath", in("dir/inner/f.md")}})["error"], kNotAFolder);
  // The folder as named: "dir " is another folder, which is not there; dir stays.
  EXPECT_EQ(ok("zulkNoteFsDeleteFolder", {{"folderPath", in("dir") + " "}})["success"], false);
  EXPECT_TRUE(fs::exists(notes_ / "dir"));
  Json deleted = ok("zulkNoteFsDeleteFolder", {{"folderPath", in("dir")}});
  EXPECT_EQ(json::dump(deleted), R"({"success":true,"folderPath":")" + in("dir") + R"(","error":null})");
  EXPECT_FALSE(fs::exists(notes_ / "dir"));
  EXPECT_EQ(read(sibling_ / "keep" / "k.md"), "k");
  EXPECT_EQ(ok("zulkNoteFsDeleteFile", {{"filePath", in("dir")}})["error"],
            "No such file or directory (os error 2)");

  // A folder given to the file deletion goes with its content.
  write(notes_ / "d2" / "x.md", "x");
  EXPECT_EQ(ok("zulkNoteFsDeleteFile", {{"filePath", in("d2")}})["success"], true);
  EXPECT_FALSE(fs::exists(notes_ / "d2"));
  EXPECT_EQ(ok("zulkNoteFsCreateFolder", {{"folderPath", in("a/b/c")}})["folderPath"], in("a/b/c"));
  EXPECT_TRUE(fs::is_directory(notes_ / "a" / "b" / "c"));
}

}  // namespace
}  // namespace halcyra::note_fs::testing
