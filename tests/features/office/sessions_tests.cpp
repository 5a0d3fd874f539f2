// The office editing sessions through their commands: the table, its texts and its events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "features/office/sessions.hpp"
#include "features/zulk_fs/blank_office.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using json::Json;

class OfficeSessionTest : public ::testing::Test {
 protected:
  OfficeSessionTest() {
    file_ = (dir_.path() / "report.docx").string();
    util::write_file(file_, "old");
  }

  OfficeApp::Result open(const std::string& kind, const std::string& path) {
    return app_.invoke("office_session_open", {{"request", {{"kind", kind}, {"path", path}}}});
  }
  OfficeApp::Result save(const std::string& id, const std::string& base64, Json path = nullptr) {
    return app_.invoke("office_session_save",
                       {{"request", {{"sessionId", id}, {"base64", base64}, {"path", path}}}});
  }
  std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }

  // The session events seen so far, as "name dirty path".
  std::vector<std::string> session_events() {
    std::vector<std::string> out;
    for (const auto& e : app_.events().events()) {
      if (e.name.rfind("office-session-", 0) != 0) continue;
      Json p = json::parse(e.payload);
      out.push_back(e.name + " " + (p["dirty"].get<bool>() ? "dirty" : "clean") + " " +
                    p["name"].get<std::string>());
    }
    return out;
  }

  testing::TempDir dir_;
  OfficeApp app_;
  std::string file_;
};

TEST_F(OfficeSessionTest, OpenFindsTheLivingSessionByKindAndCanonicalPath) {
  auto empty = app_.invoke("office_session_list");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::array());

  auto first = open("docs", file_);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first.value["kind"], "docs");
  EXPECT_EQ(first.value["path"], canonical(file_));
  EXPECT_EQ(first.value["name"], "report.docx");
  EXPECT_EQ(first.value["dirty"], false);

  // Another spelling of the same file: through a link and with a "..".
  fs::create_directory(dir_.path() / "sub");
  fs::create_symlink(file_, dir_.path() / "link.docx");
  for (const auto& other : {(dir_.path() / "link.docx").string(),
                            (dir_.path() / "sub" / ".." / "report.docx").string()}) {
    auto again = open("docs", other);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["id"], first.value["id"]) << other;
  }

  auto sheet = open("sheets", file_);
  ASSERT_TRUE(sheet.ok);
  EXPECT_NE(sheet.value["id"], first.value["id"]);
  EXPECT_EQ(app_.invoke("office_session_list").value.size(), 2u);
}

// The name as given: a padded name is another file, opened and saved as itself.
TEST_F(OfficeSessionTest, APaddedNameIsThatFileNeverTheTrimmedOne) {
  const std::string padded = (dir_.path() / "t.docx ").string();
  const std::string plain = (dir_.path() / "t.docx").string();
  util::write_file(padded, "padded");
  util::write_file(plain, "plain");
  auto opened = open("docs", padded);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.value["path"], canonical(padded));
  EXPECT_EQ(opened.value["name"], "t.docx ");
  ASSERT_TRUE(save(opened.value["id"], "aGVsbG8=").ok);
  EXPECT_EQ(util::read_file(padded), "hello");
  EXPECT_EQ(util::read_file(plain), "plain");
  // A padded name that is no file is refused, never taken for the trimmed one.
  auto missing = open("docs", " " + plain + "\n");
  EXPECT_EQ(missing.error.rfind("无法打开 Office 文件: ", 0), 0u) << missing.error;
}

TEST_F(OfficeSessionTest, OpenRejectsBadKindsAndPaths) {
  for (const char* kind : {"Docs", "word", ""}) {
    auto r = open(kind, file_);
    EXPECT_FALSE(r.ok) << kind;
    EXPECT_NE(r.error.find("docs"), std::string::npos) << r.error;  // the variants are listed
  }
  EXPECT_EQ(open("docs", " \t ").error, "Office 文件路径不能为空");
  auto missing = open("docs", (dir_.path() / "none.docx").string());
  EXPECT_EQ(missing.error.rfind("无法打开 Office 文件: ", 0), 0u) << missing.error;
  EXPECT_GT(missing.error.size(), std::string("无法打开 Office 文件: ").size());
  EXPECT_EQ(open("pdf", dir_.path().string()).error, "Office 路径不是文件");
  EXPECT_EQ(app_.invoke("office_session_list").value, Json::array());
}

TEST_F(OfficeSessionTest, SaveWritesDecodedBytesAndMovesThePath) {
  std::string id = open("docs", file_).value["id"];
  ASSERT_TRUE(app_.invoke("office_session_set_dirty", {{"sessionId", id}, {"dirty", true}}).ok);

  // No path, null path and a blank path all mean the session's own file.
  for (Json path : {Json(nullptr), Json("   ")}) {
    auto r = save(" " + id + " ", "aGVsbG8=", path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(util::read_file(file_), "hello");
    EXPECT_EQ(r.value["path"], canonical(file_));
    EXPECT_EQ(r.value["dirty"], false);
  }
  auto no_key =
      app_.invoke("office_session_save", {{"request", {{"sessionId", id}, {"base64", "  "}}}});
  ASSERT_TRUE(no_key.ok) << no_key.error;
  EXPECT_EQ(util::read_file(file_), "");  // empty base64: an empty document

  // An explicit path is kept as given, not made canonical.
  std::string other = (dir_.path() / "sub" / ".." / "copy.docx").string();
  fs::create_directory(dir_.path() / "sub");
  auto moved = save(id, "eA==", other);
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value["path"], other);
  EXPECT_EQ(moved.value["name"], "copy.docx");
  EXPECT_EQ(util::read_file(dir_.path() / "copy.docx"), "x");
  // Opening that file again compares canonical paths, so it is a second session.
  EXPECT_NE(open("docs", other).value["id"], Json(id));
}

TEST_F(OfficeSessionTest, FailedSavesLeaveSessionAndFileAlone) {
  std::string id = open("docs", file_).value["id"];
  app_.invoke("office_session_set_dirty", {{"sessionId", id}, {"dirty", true}});
  for (const char* bad : {"aGVs\nbG8=", "aGVsbG8", "data:application/pdf;base64,aGVsbG8="}) {
    auto r = save(id, bad);
    EXPECT_EQ(r.error.rfind("Office 文件数据无效: ", 0), 0u) << bad << " " << r.error;
  }
  auto no_folder = save(id, "aGVsbG8=", (dir_.path() / "none" / "a.docx").string());
  EXPECT_EQ(no_folder.error.rfind("保存 Office 文件失败: ", 0), 0u) << no_folder.error;
  EXPECT_EQ(save("nope", "aGVsbG8=").error, "Office 会话不存在");

  auto list = app_.invoke("office_session_list").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["dirty"], true);
  EXPECT_EQ(list[0]["path"], canonical(file_));
  EXPECT_EQ(util::read_file(file_), "old");
}

TEST_F(OfficeSessionTest, CloseNeedsForceForUnsavedChangesAndEventsFollowEveryChange) {
  std::string id = open("docs", file_).value["id"];
  open("docs", file_);
  app_.invoke("office_session_set_dirty", {{"sessionId", id}, {"dirty", true}});
  save(id, "aGk=");
  auto same = app_.invoke("office_session_set_dirty", {{"sessionId", "\t" + id}, {"dirty", true}});
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.value["dirty"], true);

  EXPECT_EQ(app_.invoke("office_session_close", {{"sessionId", id}}).error, "Office 文件尚未保存");
  EXPECT_EQ(app_.invoke("office_session_close", {{"sessionId", id}, {"force", nullptr}}).error,
            "Office 文件尚未保存");
  EXPECT_EQ(app_.invoke("office_session_close", {{"sessionId", id}, {"force", false}}).error,
            "Office 文件尚未保存");
  auto closed = app_.invoke("office_session_close", {{"sessionId", " " + id}, {"force", true}});
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_TRUE(closed.value.is_null());
  EXPECT_EQ(app_.invoke("office_session_close", {{"sessionId", id}, {"force", true}}).error,
            "Office 会话不存在");
  EXPECT_EQ(app_.invoke("office_session_set_dirty", {{"sessionId", id}, {"dirty", false}}).error,
            "Office 会话不存在");

  ASSERT_TRUE(app_.events().wait_for("office-session-closed"));
  EXPECT_EQ(
      session_events(),
      (std::vector<std::string>{
          "office-session-opened clean report.docx", "office-session-opened clean report.docx",
          "office-session-changed dirty report.docx", "office-session-saved clean report.docx",
          "office-session-changed dirty report.docx", "office-session-closed dirty report.docx"}));

  // A clean session closes without force.
  std::string clean = open("markdown", file_).value["id"];
  EXPECT_TRUE(app_.invoke("office_session_close", {{"sessionId", clean}}).ok);
}

TEST_F(OfficeSessionTest, RequestsReadFromArraysAndABrokenTableRejectsEverything) {
  auto r = app_.invoke("office_session_open", {{"request", Json::array({"slides", file_})}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["kind"], "slides");
  std::string id = r.value["id"];
  EXPECT_TRUE(
      app_.invoke("office_session_save", {{"request", Json::array({id, "aGk=", nullptr})}}).ok);

  OfficeSessions::of(app_.app()).poison_for_test();
  const std::string text = "Office 会话状态锁定失败";
  EXPECT_EQ(app_.invoke("office_session_list").error, text);
  EXPECT_EQ(open("docs", file_).error, text);
  EXPECT_EQ(save(id, "aGk=").error, text);
  EXPECT_EQ(app_.invoke("office_session_close", {{"sessionId", id}}).error, text);
  EXPECT_EQ(app_.invoke("office_session_set_dirty", {{"sessionId", id}, {"dirty", true}}).error,
            text);
}

// Names as an old archive or a Windows share leaves them: a session opened on one through a
// link (the way a name that is not UTF-8 reaches the front end) saves into that very file,
// keyed on its id, while the answer shows the name with U+FFFD; no other file appears.
TEST(OfficeSessionNames, ASaveWritesTheFileOpenedWhateverItsNameBytes) {
  struct Case {
    std::string folder;  // under the sandbox; empty: the sandbox itself
    std::string name;
    std::string shown_name;
  };
  const std::vector<Case> cases = {
      {"", "caf\xe9.docx", "caf\uFFFD.docx"},         // a Latin-1 name
      {"d\xe9p\xf4t", "report.docx", "report.docx"},  // a plain name in a Latin-1 folder
      {"", "report.docx", "report.docx"},
  };
  platform::ZipWriter zip;
  zip.add_file("[Content_Types].xml", "<Types/>");
  zip.add_file("word/document.xml", "<w:document>edited</w:document>");
  const std::string edited = zip.finish();
  const std::string original = zulk_fs::blank_docx_bytes();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    OfficeApp app;
    const fs::path base = fs::canonical(dir.path());
    const fs::path folder = c.folder.empty() ? base : base / c.folder;
    fs::create_directories(folder);
    const fs::path file = folder / c.name;
    util::write_file(file, original);
    util::write_file(base / "other.docx", "other");
    fs::create_symlink(file, base / "opened.docx");
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(base))
        names.push_back(entry.path().lexically_relative(base).string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();

    auto opened =
        app.invoke("office_session_open",
                   {{"request", {{"kind", "docs"}, {"path", (base / "opened.docx").string()}}}});
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.value["name"], c.shown_name);
    EXPECT_EQ(opened.value["path"], util::path_text(file));
    EXPECT_FALSE(opened.value.contains("file"));
    const std::string id = opened.value["id"];

    // Saved as the front end does: without a path, then with the path it was shown.
    for (Json path : {Json(nullptr), opened.value["path"]}) {
      auto saved = app.invoke(
          "office_session_save",
          {{"request",
            {{"sessionId", id}, {"base64", util::base64_encode(edited)}, {"path", path}}}});
      ASSERT_TRUE(saved.ok) << saved.error;
      EXPECT_EQ(saved.value["path"], opened.value["path"]);
      EXPECT_TRUE(util::read_file(file) == edited) << "the file opened holds the edit";
      EXPECT_EQ(util::read_file(base / "other.docx"), "other");
      EXPECT_TRUE(fs::is_symlink(base / "opened.docx"));
      EXPECT_EQ(listing(), before) << "no other file appears";
    }
    // The same file opened again, through another spelling, is the same session.
    fs::create_directory(base / "sub");
    auto again = app.invoke(
        "office_session_open",
        {{"request",
          {{"kind", "docs"}, {"path", (base / "sub" / ".." / "opened.docx").string()}}}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["id"], id);
  }
}

// What lies under a folder, links not followed: "L target", "F content" or "D".
std::map<std::string, std::string> tree_of(const fs::path& base) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().lexically_relative(base).string();
    if (it->is_symlink())
      tree[name] = "L " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[name] = "D";
    else
      tree[name] = "F " + util::read_file(it->path());
  }
  return tree;
}

// A session whose name no longer is the file it opened, or whose file changed meanwhile: the
// save is refused with its reason and writes nothing anywhere; the session keeps its content,
// so a save elsewhere still works, and an unchanged file is saved as before.
TEST(OfficeSessionSaves, ASaveRefusesANameThatIsNoLongerTheFileOpened) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& base)> change;
    std::string refusal;  // the text's start; empty: the save goes through
  };
  auto replace_with = [](const std::string& content) {
    return [content](const fs::path& base) {
      util::write_file(base / "d" / "new", content);
      fs::rename(base / "d" / "new", base / "d" / "r.docx");
    };
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, ""},
      {"replaced by another program's file of the same size", replace_with("old"),
       "Office 文件已被其他程序替换: "},
      {"deleted", [](const fs::path& base) { fs::remove(base / "d" / "r.docx"); },
       "Office 文件已被删除: "},
      {"turned into a link to another file",
       [](const fs::path& base) {
         fs::remove(base / "d" / "r.docx");
         fs::create_symlink(base / "out" / "other.docx", base / "d" / "r.docx");
       },
       "Office 文件已变成链接: "},
      {"changed in place",
       [](const fs::path& base) {
         std::ofstream(base / "d" / "r.docx", std::ios::app) << "more";
       },
       "Office 文件在打开后已被其他程序修改: "},
      {"its folder swapped for a link to another folder",
       [](const fs::path& base) {
         fs::rename(base / "d", base / "d.real");
         fs::create_symlink(base / "out", base / "d");
       },
       "Office 文件所在的文件夹已被替换: "},
      {"its folder moved away and another made in its place",
       [](const fs::path& base) {
         fs::rename(base / "d", base / "d.real");
         fs::create_directory(base / "d");
       },
       "Office 文件所在的文件夹已被替换: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    OfficeApp app;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "d");
    fs::create_directories(base / "out");
    util::write_file(base / "d" / "r.docx", "old");
    util::write_file(base / "out" / "other.docx", "other");
    // The out folder also holds a file of the session's name, which a save by path through a
    // swapped folder would overwrite.
    util::write_file(base / "out" / "r.docx", "outside");
    auto opened = app.invoke("office_session_open",
                             {{"request", {{"kind", "docs"}, {"path", (base / "d" / "r.docx").string()}}}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const std::string id = opened.value["id"];
    c.change(base);
    const auto before = tree_of(base);

    auto saved = app.invoke("office_session_save",
                            {{"request", {{"sessionId", id}, {"base64", util::base64_encode("new")}}}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(saved.ok) << saved.error;
      EXPECT_EQ(util::read_file(base / "d" / "r.docx"), "new");
      // The session took the new file's identity: the next save goes through too.
      auto next = app.invoke("office_session_save",
                             {{"request", {{"sessionId", id}, {"base64", util::base64_encode("newer")}}}});
      ASSERT_TRUE(next.ok) << next.error;
      EXPECT_EQ(util::read_file(base / "d" / "r.docx"), "newer");
      continue;
    }
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.error.rfind(c.refusal, 0), 0u) << saved.error;
    EXPECT_EQ(tree_of(base), before) << "nothing written";
    // Refused again while nothing changes; the content can still go elsewhere.
    EXPECT_FALSE(app.invoke("office_session_save",
                            {{"request", {{"sessionId", id}, {"base64", util::base64_encode("new")}}}})
                     .ok);
    const std::string elsewhere = (base / "copy.docx").string();
    auto copy = app.invoke(
        "office_session_save",
        {{"request", {{"sessionId", id}, {"base64", util::base64_encode("new")}, {"path", elsewhere}}}});
    ASSERT_TRUE(copy.ok) << copy.error;
    EXPECT_EQ(util::read_file(elsewhere), "new");
    EXPECT_EQ(copy.value["path"], elsewhere);
    EXPECT_EQ(util::read_file(base / "out" / "other.docx"), "other");
    EXPECT_EQ(util::read_file(base / "out" / "r.docx"), "outside");
  }
}

// A save to another path writes at that name: a link there is refused, never written through.
TEST(OfficeSessionSaves, ASaveElsewhereNeverWritesThroughALink) {
  testing::TempDir dir;
  OfficeApp app;
  const fs::path base = fs::canonical(dir.path());
  util::write_file(base / "r.docx", "old");
  util::write_file(base / "target.docx", "target");
  fs::create_symlink(base / "target.docx", base / "link.docx");
  auto opened = app.invoke("office_session_open",
                           {{"request", {{"kind", "docs"}, {"path", (base / "r.docx").string()}}}});
  ASSERT_TRUE(opened.ok) << opened.error;
  auto saved = app.invoke("office_session_save",
                          {{"request",
                            {{"sessionId", opened.value["id"]},
                             {"base64", util::base64_encode("new")},
                             {"path", (base / "link.docx").string()}}}});
  EXPECT_EQ(saved.error.rfind("保存 Office 文件失败: ", 0), 0u) << saved.error;
  EXPECT_EQ(util::read_file(base / "target.docx"), "target");
  EXPECT_TRUE(fs::is_symlink(base / "link.docx"));
  EXPECT_EQ(util::read_file(base / "r.docx"), "old");
}

// Saves raced by another program that swaps the session's folder for a link to a folder outside
// and back: each save either writes the file opened or is refused, and the outside folder is
// never written.
TEST(OfficeSessionSaves, AFolderSwappedForALinkNeverLeadsASaveOutside) {
  testing::TempDir dir;
  OfficeApp app;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "d");
  fs::create_directories(base / "out");
  util::write_file(base / "d" / "r.docx", "old");
  util::write_file(base / "out" / "r.docx", "outside");
  const auto outside = tree_of(base / "out");
  auto opened = app.invoke("office_session_open",
                           {{"request", {{"kind", "docs"}, {"path", (base / "d" / "r.docx").string()}}}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const std::string id = opened.value["id"];

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      fs::rename(base / "d", base / "d.real", ec);
      fs::create_symlink(base / "out", base / "d", ec);
      std::this_thread::yield();
      fs::remove(base / "d", ec);
      fs::rename(base / "d.real", base / "d", ec);
      std::this_thread::yield();
    }
  });
  int written = 0;
  for (int i = 0; i < 200; ++i) {
    auto saved = app.invoke("office_session_save",
                            {{"request", {{"sessionId", id}, {"base64", util::base64_encode("v" + std::to_string(i))}}}});
    if (saved.ok) {
      ++written;
    } else {
      EXPECT_EQ(saved.error.rfind("Office 文件", 0), 0u) << saved.error;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(tree_of(base / "out"), outside) << "the outside folder is never written";
  // The file opened holds the last save that went through, and nothing else is left beside it.
  const fs::path real = fs::exists(base / "d.real") ? base / "d.real" : base / "d";
  EXPECT_EQ(tree_of(real).size(), 1u);
  if (written > 0) {
    EXPECT_EQ(util::read_file(real / "r.docx").front(), 'v');
  }
}

}  // namespace
}  // namespace halcyra::office
