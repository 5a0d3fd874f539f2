// The file family on real folders: branches, path parts and their refusals, writing,
// appending, reading and hashing, copies and moves into folders, deletion that never follows a
// link, listings with patterns, waiting and watching, and the file trigger's one event per
// burst.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "features/rpa/file_trigger.hpp"
#include "features/rpa/runner.hpp"
#include "ipc/path_arguments.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using json::Json;

class FileNodes : public testing::RpaNodeTest {
 protected:
  FileNodes() : RpaNodeTest("exec-files", "wf-files01") {}
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  // Writes a file, making its folders first.
  static void put(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    util::write_file(path, bytes);
  }
  halcyra::testing::TempDir dir_;
};

TEST_F(FileNodes, BranchesAndPathParts) {
  put(at("a.txt"), "x");
  fs::create_directories(at("sub"));
  auto branch = [&](const std::string& kind, const std::string& path) {
    try {
      auto out = rpa_execute_node(ctx_, testing::node("n", kind, {{"path", path}}));
      return out.message + " | " + out.handle.value_or("");
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  };
  EXPECT_EQ(branch("fileExists", at("a.txt")), at("a.txt") + " 存在 | true");
  EXPECT_EQ(branch("fileExists", at("none")), at("none") + " 不存在 | false");
  EXPECT_EQ(branch("fileExists", ""), "failed: 路径不能为空");
  EXPECT_EQ(branch("folderExists", at("a.txt")), at("a.txt") + " 不是文件夹 | false");
  EXPECT_EQ(branch("folderExists", at("sub")), at("sub") + " 是文件夹 | true");
  fs::create_symlink(at("gone"), at("broken"));
  EXPECT_EQ(branch("fileExists", at("broken")), at("broken") + " 不存在 | false");

  EXPECT_EQ(out("pathParts", {{"path", "/dir/archive.tar.gz"}}),
            (Json{{"parent", "/dir"}, {"name", "archive.tar.gz"}, {"stem", "archive.tar"},
                  {"extension", "gz"}}));
  EXPECT_EQ(out("pathParts", {{"path", "/home/.bashrc"}}),
            (Json{{"parent", "/home"}, {"name", ".bashrc"}, {"stem", ".bashrc"},
                  {"extension", ""}}));
  EXPECT_EQ(out("pathParts", {{"path", "/"}}), "failed: 路径没有名称");
  EXPECT_EQ(out("pathParts", {{"path", std::string(4001, 'a')}}), "failed: 路径不合法");
  EXPECT_EQ(out("pathParts", {{"path", "/a\x01" "b"}}), "failed: 路径不合法");
  EXPECT_EQ(out("pathParts", {{"path", "/a\xc2\x85" "b"}}), "failed: 路径不合法");  // U+0085

  EXPECT_EQ(out("pathJoin", {{"path", "/dir"}, {"name", "f.txt"}}), "/dir/f.txt");
  EXPECT_EQ(out("pathJoin", {{"path", "/dir"}, {"name", "/abs"}}), "/abs");
  EXPECT_EQ(out("pathJoin", {{"path", std::string(4001, 'a')}, {"name", ""}}),
            "failed: 名称不能为空");  // both read before either is checked
  EXPECT_EQ(out("pathJoin", {{"path", std::string(4001, 'a')}, {"name", "x"}}),
            "failed: 路径不合法");
  EXPECT_EQ(out("pathJoin", {{"path", "/" + std::string(3000, 'a')}, {"name", std::string(1500, 'b')}}),
            "failed: 路径过长");

  EXPECT_EQ(out("absPath", {{"path", "no/such/thing"}}),
            (fs::current_path() / "no/such/thing").string());
  fs::create_symlink(at("sub"), at("link"));
  EXPECT_EQ(out("absPath", {{"path", at("link")}}), fs::canonical(at("sub")).string());
}

TEST_F(FileNodes, WriteAppendReadAndHash) {
  std::string path = at("deep/er/notes.txt");
  EXPECT_EQ(run("writeTextFile", {{"path", path}, {"text", "abc"}}), "已写入 " + path);
  EXPECT_EQ(run("writeTextFile", {{"path", path}, {"text", "abc"}}), "已写入 " + path);
  EXPECT_EQ(util::read_file(path), "abc");  // truncated, nothing added
  run("writeTextFile", {{"path", path}, {"text", "def"}, {"append", true}});
  EXPECT_EQ(out("readTextFile", {{"path", path}}), "abcdef");
  run("writeTextFile", {{"path", path}, {"text", "abc"}});

  struct Case {
    const char* algorithm;
    const char* digest;
  };
  const Case cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"MD5", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"md5 ", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out("fileHash", {{"path", path}, {"algorithm", c.algorithm}}), c.digest)
        << c.algorithm;
  EXPECT_EQ(out("fileHash", {{"path", at("none")}}),
            "failed: 打开 " + at("none") + " 失败：No such file or directory (os error 2)");

  put(at("latin1.txt"), "caf\xe9");
  EXPECT_EQ(out("readTextFile", {{"path", at("latin1.txt")}}).get<std::string>().rfind(
                "failed: 读取 " + at("latin1.txt") + " 失败：", 0),
            0u);
  put(at("bom.txt"), "\xef\xbb\xbfhi");
  EXPECT_EQ(out("readTextFile", {{"path", at("bom.txt")}}), "\xef\xbb\xbfhi");

  Json info = out("getFileInfo", {{"path", path}});
  EXPECT_EQ(info["path"], path);
  EXPECT_EQ(info["name"], "notes.txt");
  EXPECT_EQ(info["extension"], "txt");
  EXPECT_EQ(info["size"], 3);
  EXPECT_EQ(info["isDir"], false);
  EXPECT_EQ(info["modified"].get<std::string>().size(), 19u);
  EXPECT_EQ(out("getFileInfo", {{"path", at("none")}}).get<std::string>().rfind(
                "failed: 读取 " + at("none") + " 信息失败：", 0),
            0u);
}

// A path setting is read as a path, whatever its key: the system would read one with a NUL cut
// there ("precious.txt") and overwrite what it names. Refused before anything is touched.
TEST_F(FileNodes, APathSettingWithANulIsRefused) {
  const std::string nul = std::string(1, '\0') + "-copy";
  const std::string cause = std::string(ipc::kNulInPathText);
  struct Case {
    const char* kind;
    Json config;
    const char* key;
  };
  const Case cases[] = {
      {"copyFile", {{"source", at("draft.txt")}, {"target", at("precious.txt") + nul}}, "target"},
      {"moveFile", {{"source", at("draft.txt")}, {"target", at("precious.txt") + nul}}, "target"},
      {"copyFile", {{"source", at("draft.txt") + nul}, {"target", at("precious.txt")}}, "source"},
      {"renameFile", {{"path", at("draft.txt")}, {"newName", "precious.txt" + nul}}, "newName"},
      {"writeTextFile", {{"path", at("precious.txt") + nul}, {"content", "x"}}, "path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    put(at("draft.txt"), "draft");
    put(at("precious.txt"), "precious");
    EXPECT_EQ(run(c.kind, c.config), "failed: " + std::string(c.key) + ": " + cause);
    EXPECT_EQ(util::read_file(at("draft.txt")), "draft");
    EXPECT_EQ(util::read_file(at("precious.txt")), "precious");
  }
}

TEST_F(FileNodes, CopyMoveRenameDelete) {
  put(at("a.txt"), "A");
  fs::create_directories(at("into"));
  EXPECT_EQ(run("copyFile", {{"source", at("a.txt")}, {"target", at("into")}}),
            at("a.txt") + " → " + at("into") + "/a.txt");
  EXPECT_EQ(util::read_file(at("into/a.txt")), "A");
  run("copyFile", {{"source", at("a.txt")}, {"target", at("new/dirs/b.txt")}});
  EXPECT_EQ(util::read_file(at("new/dirs/b.txt")), "A");
  // A folder copied onto an existing one merges into it, replacing files of the same name.
  put(at("tree/x/y.txt"), "Y");
  put(at("copy/tree/old.txt"), "old");
  put(at("copy/tree/x/y.txt"), "stale");
  run("copyFile", {{"source", at("tree")}, {"target", at("copy")}});
  EXPECT_EQ(util::read_file(at("copy/tree/x/y.txt")), "Y");
  EXPECT_EQ(util::read_file(at("copy/tree/old.txt")), "old");

  run("moveFile", {{"source", at("tree")}, {"target", at("moved")}});
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(util::read_file(at("moved/x/y.txt")), "Y");

  EXPECT_EQ(run("renameFile", {{"path", at("a.txt")}, {"newName", "c\\d.txt"}}),
            "failed: 新名称不能包含路径分隔符");
  EXPECT_EQ(run("renameFile", {{"path", at("a.txt")}, {"newName", "b.txt"}}),
            "已重命名为 " + at("b.txt"));
  EXPECT_TRUE(fs::exists(at("b.txt")));

  // Deleting a link to a folder removes the link, never what is inside the folder.
  put(at("keep/inside.txt"), "safe");
  fs::create_directory_symlink(at("keep"), at("keeplink"));
  EXPECT_EQ(run("deleteFile", {{"path", at("keeplink")}}), "已删除 " + at("keeplink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("keeplink"))));
  EXPECT_EQ(util::read_file(at("keep/inside.txt")), "safe");
  EXPECT_EQ(run("deleteFile", {{"path", at("moved")}}), "已删除 " + at("moved"));
  EXPECT_FALSE(fs::exists(at("moved")));
  EXPECT_EQ(run("deleteFile", {{"path", at("moved")}}).rfind("failed: 删除 " + at("moved") + " 失败：", 0),
            0u);
  EXPECT_EQ(run("createFolder", {{"path", at("made/two")}}), "已创建 " + at("made/two"));
  EXPECT_EQ(run("createFolder", {{"path", at("made/two")}}), "已创建 " + at("made/two"));
  EXPECT_EQ(run("noSuchFileKind", {}), "failed: 不支持的节点类型：noSuchFileKind");
}

// A move onto another file system (/dev/shm, tmpfs) goes as a rename would: the tree whole at
// the target, links kept as links, the source gone; a file too.
TEST_F(FileNodes, AMoveOntoAnotherFileSystemArrivesWholeAndRemovesTheSource) {
  struct stat here {}, shm {};
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path away = fs::path("/dev/shm") / ("rpa-move-" + dir_.path().filename().string());
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{away};
  put(at("tree/x/y.txt"), "Y");
  fs::create_symlink("x/y.txt", at("tree/link"));
  put(at("single.txt"), "S");
  run("moveFile", {{"source", at("tree")}, {"target", (away / "tree").string()}});
  run("moveFile", {{"source", at("single.txt")}, {"target", (away / "single.txt").string()}});
  EXPECT_EQ(util::read_file(away / "tree" / "x" / "y.txt"), "Y");
  EXPECT_EQ(fs::read_symlink(away / "tree" / "link"), "x/y.txt");
  EXPECT_EQ(util::read_file(away / "single.txt"), "S");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
  EXPECT_FALSE(fs::exists(at("single.txt")));
  // Nothing hidden beside the targets.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(away)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"single.txt", "tree"}));
}

TEST_F(FileNodes, ListingsFollowTheirRules) {
  put(at("list/a.txt"), "");
  put(at("list/b.TXT"), "");
  put(at("list/report.docx"), "");
  fs::create_directories(at("list/x.txt/inner"));
  put(at("list/x.txt/inner/deep.txt"), "");

  Json found = out("listFiles", {{"path", at("list")}, {"pattern", "*.txt"}});
  ASSERT_TRUE(found.is_array()) << found;
  std::vector<std::string> names;
  for (const auto& item : found) names.push_back(item.get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{at("list/a.txt"), at("list/x.txt")}));
  EXPECT_EQ(out("listFiles", {{"path", at("list/a.txt")}}), Json::array());
  EXPECT_EQ(out("listFiles", {{"path", at("nowhere")}}).get<std::string>().rfind(
                "failed: 读取目录失败：", 0),
            0u);

  EXPECT_EQ(out("listOnlyFiles", {{"path", at("list")}, {"pattern", " "}, {"recursive", true}}),
            (Json{at("list/a.txt"), at("list/b.TXT"), at("list/report.docx"),
                  at("list/x.txt/inner/deep.txt")}));
  EXPECT_EQ(out("listOnlyFiles", {{"path", at("list")}, {"pattern", "["}})
                .get<std::string>()
                .rfind("failed: 匹配模式不合法：", 0),
            0u);
  EXPECT_EQ(out("listFolders", {{"path", at("list")}, {"recursive", true}}),
            (Json{at("list/x.txt"), at("list/x.txt/inner")}));
  EXPECT_EQ(out("listFolders", {{"path", at("nowhere")}}), "failed: 目录 " + at("nowhere") + " 不存在");
  EXPECT_EQ(out("fileSearch", {{"path", at("list")}, {"search", "Report"}}), Json::array());
  EXPECT_EQ(out("fileSearch", {{"path", at("list")}, {"search", "port"}}),
            Json{at("list/report.docx")});
  EXPECT_EQ(out("fileSearch", {{"path", at("list")}, {"search", std::string(201, 'a')}}),
            "failed: 查找内容不合法");

  for (int i = 0; i <= 5000; ++i) fs::create_directories(at("many/d" + std::to_string(i)));
  EXPECT_EQ(out("listFolders", {{"path", at("many")}}), "failed: 文件夹过多");
}

TEST_F(FileNodes, WaitAndWatch) {
  EXPECT_EQ(run("waitFile", {{"path", at("absent")}, {"state", "missing"}}),
            at("absent") + " 已消失");
  EXPECT_EQ(run("waitFile", {{"path", at("absent")}, {"state", "Missing"}, {"timeoutMs", 100}}),
            "failed: 等待文件 " + at("absent") + " 超时");
  EXPECT_EQ(run("waitFile", {{"path", at("absent")}, {"timeoutMs", "soon"}}).rfind("failed: ", 0),
            0u);

  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    put(at("appears.txt"), "now");
  });
  EXPECT_EQ(run("waitFile", {{"path", at("appears.txt")}, {"timeoutMs", 5000}}),
            at("appears.txt") + " 已出现");
  later.join();

  EXPECT_EQ(run("watchFile", {{"path", at("absent")}}), "failed: 文件不存在");
  std::thread change([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    put(at("other.txt"), "not the watched file");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    put(at("appears.txt"), "changed");
  });
  EXPECT_EQ(run("watchFile", {{"path", at("appears.txt")}, {"timeoutMs", 5000}}),
            at("appears.txt") + " 已变化");
  change.join();
  EXPECT_EQ(run("watchFile", {{"path", at("appears.txt")}, {"timeoutMs", 500}}),
            "failed: 等待文件 " + at("appears.txt") + " 变化超时");
  // A watched folder that goes away ends the watch: the node says so instead of waiting on.
  std::filesystem::create_directories(at("gone"));
  std::thread remove([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove(at("gone"));
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("watchFile", {{"path", at("gone")}, {"timeoutMs", 20000}}), "failed: 文件监听已断开");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  remove.join();
  stop_.request_stop();
  EXPECT_EQ(run("waitFile", {{"path", at("absent")}, {"timeoutMs", 5000}}), "failed: 流程已停止");
}

TEST_F(FileNodes, FileTriggerSendsOneEventPerBurst) {
  put(at("watched.txt"), "0");
  EXPECT_EQ(run("armFileTrigger", {{"path", at("missing.txt")}, {"workflowId", "wf-x"}}),
            "failed: 路径不存在");
  EXPECT_EQ(run("armFileTrigger", {{"path", at("watched.txt")}, {"workflowId", "wf x"}}),
            "failed: 流程编号不合法");
  EXPECT_EQ(run("armFileTrigger", {{"path", at("watched.txt")}, {"workflowId", std::string(81, 'w')}}),
            "failed: 流程编号不合法");
  EXPECT_EQ(run("armFileTrigger", {{"path", at("watched.txt")}, {"workflowId", " "}}),
            "failed: 子流程 ID不能为空");
  // Arming the same path for the same workflow twice keeps one watch.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run("armFileTrigger", {{"path", at("watched.txt")}, {"workflowId", "wf-trig"}}),
              "已在后台监听 " + at("watched.txt"));
  EXPECT_EQ(RpaFileTriggers::of(app_.app()).armed_count(), 1u);

  auto count_events = [&] {
    int n = 0;
    for (const auto& event : app_.events().events())
      if (event.name == "rpa:file-trigger") {
        EXPECT_EQ(event.payload, "\"wf-trig\"");
        ++n;
      }
    return n;
  };
  for (int i = 1; i <= 3; ++i) put(at("watched.txt"), std::to_string(i));
  ASSERT_TRUE(app_.events().wait_for("rpa:file-trigger").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_events(), 1);
  put(at("unrelated.txt"), "x");
  std::this_thread::sleep_for(RpaFileTriggers::kQuietAfterEvent);
  put(at("watched.txt"), "later");
  for (int i = 0; i < 50 && count_events() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count_events(), 2);
  RpaFileTriggers::of(app_.app()).stop_all();
  EXPECT_EQ(RpaFileTriggers::of(app_.app()).armed_count(), 0u);
}

TEST_F(FileNodes, EncodingsBase64AndDataUrls) {
  // "中文" in GBK, a UTF-16LE file with its mark, a UTF-8 file with its mark.
  put(at("gbk.txt"), "\xd6\xd0\xce\xc4");
  put(at("utf16.txt"), std::string("\xff\xfe\x2d\x4e\x87\x65", 6));
  put(at("bom8.txt"), "\xef\xbb\xbfhi");
  struct Case {
    const char* kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"decodeText", {{"path", at("gbk.txt")}, {"encoding", " GBK "}}, "中文"},
      {"decodeText", {{"path", at("gbk.txt")}, {"encoding", "gb2312"}}, "中文"},
      {"decodeText", {{"path", at("gbk.txt")}}, "failed: 文件不是合法的 UTF-8"},
      {"decodeText", {{"path", at("utf16.txt")}, {"encoding", "gbk"}}, "中文"},
      {"decodeText", {{"path", at("bom8.txt")}, {"encoding", ""}}, "hi"},
      {"decodeText", {{"path", at("gbk.txt")}, {"encoding", "klingon"}}, "failed: 不支持的编码：klingon"},
      {"decodeText", {{"path", at("none.txt")}}, "failed: 读取 " + at("none.txt") + " 失败：No such file or directory (os error 2)"},
      {"decodeText", {{"path", " "}}, "failed: 文件路径不能为空"},
      {"encodeText", {{"path", at("out/x.txt")}, {"encoding", "gbk"}, {"text", "中文"}}, "已写入 " + at("out/x.txt")},
      {"encodeText", {{"path", at("out/e.txt")}, {"encoding", "gbk"}, {"text", "😀"}},
       "failed: 文本里有 GBK 无法表示的字符"},
      {"encodeText", {{"path", at("out/e.txt")}, {"encoding", "gb18030"}, {"text", "😀"}}, "已写入 " + at("out/e.txt")},
      {"encodeText", {{"path", at("out/u.txt")}, {"encoding", "UTF-16LE"}, {"text", "é"}}, "已写入 " + at("out/u.txt")},
      {"encodeText", {{"path", at("out/s.txt")}, {"encoding", "shift_jis"}, {"text", "日本"}}, "已写入 " + at("out/s.txt")},
      {"fileToBase64", {{"path", at("bom8.txt")}}, "77u/aGk="},
      {"dataUrl", {{"path", at("bom8.txt")}}, "data:text/plain;base64,77u/aGk="},
      {"base64ToFile", {{"path", at("b64/pic.JPG")}, {"input", "\n aGVsbG8= \n"}}, "已写入 " + at("b64/pic.JPG")},
      {"base64ToFile", {{"path", at("b64/bad.bin")}, {"input", "not base64"}}, Json()},
      {"base64ToFile", {{"path", at("b64/bad.bin")}, {"input", " "}}, "failed: Base64不能为空"},
  };
  for (const auto& c : cases) {
    Json got = out(c.kind, c.config);
    if (c.expected.is_null())
      EXPECT_EQ(got.get<std::string>().rfind("failed: Base64 解码失败：", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.expected) << c.kind << " " << c.config;
  }
  EXPECT_EQ(util::read_file(at("out/x.txt")), "\xd6\xd0\xce\xc4");
  EXPECT_EQ(util::read_file(at("out/e.txt")), "\x94\x39\xfc\x36");
  EXPECT_EQ(util::read_file(at("out/u.txt")), "\xc3\xa9");  // UTF-16 labels write UTF-8
  EXPECT_EQ(util::read_file(at("out/s.txt")), "\x93\xfa\x96\x7b");
  EXPECT_EQ(util::read_file(at("b64/pic.JPG")), "hello");
  EXPECT_FALSE(fs::exists(at("b64/bad.bin")));
  EXPECT_EQ(out("dataUrl", {{"path", at("b64/pic.JPG")}}), "data:image/jpeg;base64,aGVsbG8=");
  put(at("notes.md"), "x");
  EXPECT_EQ(out("dataUrl", {{"path", at("notes.md")}}), "data:application/octet-stream;base64,eA==");
  {
    std::string exact(33554432, 'a');
    put(at("big.bin"), exact);
    EXPECT_EQ(out("fileToBase64", {{"path", at("big.bin")}}).get<std::string>().size(), 44739244u);
    put(at("big.bin"), exact + "a");
    EXPECT_EQ(out("fileToBase64", {{"path", at("big.bin")}}), "failed: 文件超过 32MB");
    fs::remove(at("big.bin"));
  }

  // listExport: items as texts, separators, appending after a separator, encodings.
  Json items = Json::parse(R"(["a", 1, null, {"k": true}])");
  EXPECT_EQ(run("listExport", {{"list", items}, {"path", at("list/out.txt")}}),
            "已导出 4 项到 " + at("list/out.txt"));
  EXPECT_EQ(util::read_file(at("list/out.txt")), "a\n1\n\n{\"k\":true}");
  run("listExport", {{"list", Json{"x", "y"}}, {"path", at("list/tab.txt")}, {"separator", "\\t"}});
  EXPECT_EQ(util::read_file(at("list/tab.txt")), "x\ty");
  run("listExport", {{"list", Json{"z"}}, {"path", at("list/tab.txt")}, {"separator", ", "}, {"append", true}});
  EXPECT_EQ(util::read_file(at("list/tab.txt")), "x\ty, z");
  run("listExport", {{"list", Json{"n"}}, {"path", at("list/new.txt")}, {"append", true}});
  EXPECT_EQ(util::read_file(at("list/new.txt")), "n");
  run("listExport", {{"list", Json{"中"}}, {"path", at("list/gbk.txt")}, {"encoding", "UTF-8 "}});
  EXPECT_EQ(run("listExport", {{"list", Json{"😀"}}, {"path", at("list/gbk.txt")}, {"encoding", "gbk"}}),
            "failed: 文本里有 GBK 无法表示的字符");
  EXPECT_EQ(run("listExport", {{"list", Json{"x"}}, {"path", at("list/gbk.txt")}, {"encoding", "utf-7"}}),
            "failed: 不支持的编码：utf-7");
  put(at("list/old.txt"), "\xd6\xd0");
  EXPECT_EQ(run("listExport", {{"list", Json{"x"}}, {"path", at("list/old.txt")}, {"append", true}}),
            "failed: 原文件不是合法的 UTF-8");
  Json many = Json::array();
  for (int i = 0; i < 10001; ++i) many.push_back(i);
  EXPECT_EQ(run("listExport", {{"list", many}, {"path", ""}}), "failed: 列表超过 10000 项");
}

}  // namespace
}  // namespace halcyra::rpa
