// The path a node acts on: the blanks the author typed around a path setting go, but a name a
// placeholder brings in (a listing's entry, a variable) is used to its last byte, so "x " is
// never "x"; and a named pipe, a socket or a device at a node's path is refused at once, with
// no worker left reading it and the engine free for the next run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "features/rpa/nodes_archive.hpp"
#include "features/rpa/nodes_file.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/workflow.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::edge;
using testing::node;

std::string bytes_at(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return "(none)";
  if (fs::is_directory(path, ec)) return "(folder)";
  return util::read_file(path);
}

class NodePaths : public testing::RpaNodeTest {
 protected:
  NodePaths() : RpaNodeTest("exec-paths", "wf-paths01") {}
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  void put(const std::string& name, const std::string& bytes) const {
    util::write_file(at(name), bytes);
  }
  // A sparse file of that size: long to read through, nothing on the disk.
  void put_sparse(const std::string& name, off_t size) const {
    util::UniqueFd fd(::open(at(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  }
  halcyra::testing::TempDir dir_;
};

// Each node kind that takes a path, given the twin through a placeholder: it acts on the twin,
// and the plain name ("x", "y") stays byte for byte; typed, the author's blank goes.
TEST_F(NodePaths, APlaceholdersNameIsActedOnAndItsPlainTwinIsLeft) {
  struct Case {
    std::string kind;
    Json config;  // "${p}" is the twin of "x", "${q}" the twin of "y"
    // What the twin of "x" or "y" holds afterwards (or "(none)"), and the node's own answer
    // when it is a value.
    std::string twin_x, twin_y;
    std::function<void(const std::string&, const Json&)> check = {};
  };
  for (const std::string suffix : {" ", "\t", "\n"}) {
    const std::vector<Case> cases = {
        {"deleteFile", {{"path", "${p}"}}, "(none)", "(none)"},
        {"writeTextFile", {{"path", "${p}"}, {"text", "new"}}, "new", "(none)"},
        {"writeTextFile", {{"path", "${p}"}, {"text", "+"}, {"append", true}}, "twin+", "(none)"},
        {"readTextFile", {{"path", "${p}"}}, "twin", "(none)",
         [](const std::string&, const Json& out) { EXPECT_EQ(out, Json("twin")); }},
        {"fileHash", {{"path", "${p}"}, {"algorithm", "md5"}}, "twin", "(none)",
         [](const std::string&, const Json& out) {
           EXPECT_EQ(out, Json("f8a6d9182acfae3133fd1f1153f67707"));  // md5("twin")
         }},
        {"copyFile", {{"source", "${p}"}, {"target", "${q}"}}, "twin", "twin"},
        {"moveFile", {{"source", "${p}"}, {"target", "${q}"}}, "(none)", "twin"},
        {"renameFile", {{"path", "${p}"}, {"newName", "${n}"}}, "(none)", "(none)"},
        {"createFolder", {{"path", "${q}"}}, "twin", "(folder)"},
        {"listExport", {{"path", "${p}"}, {"list", Json::array({"a", "b"})}}, "a\nb", "(none)"},
        {"encodeText", {{"path", "${p}"}, {"text", "enc"}}, "enc", "(none)"},
        {"fileToBase64", {{"path", "${p}"}}, "twin", "(none)",
         [](const std::string&, const Json& out) { EXPECT_EQ(out, Json("dHdpbg==")); }},
        {"zipCompress", {{"source", "${p}"}, {"target", "${q}"}}, "twin", "(zip)"},
        {"fileHashCompare", {{"source", "${p}"}, {"target", "${p}"}, {"algorithm", "md5"}},
         "twin", "(none)",
         [](const std::string&, const Json& out) {
           EXPECT_EQ(out["equal"], Json(true));
           EXPECT_EQ(out["source"], Json("f8a6d9182acfae3133fd1f1153f67707"));
         }},
        {"sqliteExecute", {{"path", "${q}"}, {"sql", "create table t(a)"}}, "twin", "(db)"},
    };
    // Through a placeholder the node acts on the twin ("x" + suffix) and leaves "x"; typed,
    // the author's trailing blank goes and it acts on "x", leaving the twin: the same case
    // with the two names' roles swapped.
    for (const bool typed : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + (typed ? " typed" : " by a placeholder") + " with the suffix " +
                     json::dump(Json(suffix)));
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        auto acted = [&](const std::string& name) { return typed ? name : name + suffix; };
        auto other = [&](const std::string& name) { return typed ? name + suffix : name; };
        put(other("x"), "plain x");
        put(other("y"), "plain y");
        put(acted("x"), "twin");
        const std::string twin_x = at("x").string() + suffix;
        const std::string twin_y = at("y").string() + suffix;
        ctx_.variables["p"] = twin_x;
        ctx_.variables["q"] = twin_y;
        ctx_.variables["n"] = "renamed" + suffix;
        Json config = c.config;
        if (typed) {
          for (auto& [key, value] : config.items()) {
            if (value == Json("${p}")) value = twin_x;
            if (value == Json("${q}")) value = twin_y;
            if (value == Json("${n}")) value = "renamed" + suffix;
          }
        }
        std::string message;
        auto value = stored_out(c.kind, config, message);
        EXPECT_EQ(message.rfind("failed: ", 0), std::string::npos) << message;
        EXPECT_EQ(bytes_at(at(other("x"))), "plain x");
        EXPECT_EQ(bytes_at(at(other("y"))), "plain y");
        EXPECT_FALSE(fs::exists(at(other("renamed"))));
        const fs::path acted_y = at(acted("y"));
        if (c.twin_y == "(zip)" || c.twin_y == "(db)") {
          EXPECT_TRUE(fs::is_regular_file(acted_y));
          EXPECT_GT(fs::file_size(acted_y), 0u);
        } else {
          EXPECT_EQ(bytes_at(acted_y), c.twin_y);
        }
        EXPECT_EQ(bytes_at(at(acted("x"))), c.twin_x);
        if (c.kind == "renameFile") {
          EXPECT_EQ(bytes_at(at(acted("renamed"))), "twin");
        }
        if (c.check && value) c.check(message, *value);
      }
    }
  }
}

// The image, QR, table and workbook nodes given their files in the folder "d " through
// placeholders: they read and write there, and the same names in "d" stay byte for byte.
TEST_F(NodePaths, ImageAndTableNodesActOnTheFolderAPlaceholderNames) {
  platform::RgbaImage image;
  image.width = image.height = 8;
  image.pixels.assign(8 * 8 * 4, static_cast<char>(200));
  const std::string picture = platform::encode_png(image);
  struct Case {
    std::string kind;
    Json config;
    bool writes;  // the output "y.png" (or "t.csv") in "d " is made
  };
  const std::vector<Case> cases = {
      {"imageResize", {{"path", "${p}"}, {"outputPath", "${q}"}, {"width", 4}, {"height", 4}}, true},
      {"imageGrayscale", {{"path", "${p}"}, {"outputPath", "${q}"}}, true},
      {"imageRotate", {{"path", "${p}"}, {"outputPath", "${q}"}, {"angle", 90}}, true},
      {"imageWatermark", {{"path", "${p}"}, {"source", "${p}"}, {"outputPath", "${q}"}}, true},
      {"imageInfo", {{"path", "${p}"}}, false},
      {"qrGenerate", {{"text", "twin"}, {"outputPath", "${q}"}}, true},
      {"tableExport", {{"data", Json::array({{{"a", "1"}}})}, {"path", "${t}"}}, true},
      {"writeCsv", {{"data", Json::array({{{"a", "1"}}})}, {"path", "${t}"}}, true},
      {"readCsv", {{"path", "${t}"}}, true},
      {"writeExcel", {{"data", Json::array({{{"a", "1"}}})}, {"path", "${w}"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(dir_.path());
    fs::create_directories(at("d"));
    fs::create_directories(at("d "));
    put("d/x.png", picture);
    put("d /x.png", picture);
    put("d/y.png", "plain y");
    put("d/t.csv", "plain t");
    put("d /t.csv", "a\ntwin\n");
    put("d/w.xlsx", "plain w");
    ctx_.variables["p"] = at("d /x.png").string();
    ctx_.variables["q"] = at("d /y.png").string();
    ctx_.variables["t"] = at("d /t.csv").string();
    ctx_.variables["w"] = at("d /w.xlsx").string();
    std::string message;
    stored_out(c.kind, c.config, message);
    EXPECT_EQ(message.rfind("failed: ", 0), std::string::npos) << message;
    EXPECT_EQ(bytes_at(at("d/x.png")), picture);
    EXPECT_EQ(bytes_at(at("d/y.png")), "plain y");
    EXPECT_EQ(bytes_at(at("d/t.csv")), "plain t");
    EXPECT_EQ(bytes_at(at("d/w.xlsx")), "plain w");
    const std::string made = c.kind == "writeExcel"              ? "d /w.xlsx"
                             : c.kind.find("Csv") != std::string::npos ||
                                       c.kind == "tableExport" ? "d /t.csv"
                                                               : "d /y.png";
    if (c.writes) {
      EXPECT_TRUE(fs::is_regular_file(at(made)));
    }
    if (c.kind == "readCsv") {
      EXPECT_NE(json::dump(ctx_.variables["out"]).find("twin"), std::string::npos);
    }
  }
}

// The author's own blanks around a typed setting go, as always; a placeholder inside them keeps
// what it brings in; a path that resolves to white space alone is no path.
TEST_F(NodePaths, TypedBlanksGoAndAPlaceholdersStay) {
  put("d.txt", "plain");
  put("d.txt ", "twin");
  ctx_.variables["name"] = "d.txt ";
  ctx_.variables["dir"] = dir_.path().string();
  ctx_.variables["blank"] = " \t";
  EXPECT_EQ(out("readTextFile", {{"path", "  " + at("d.txt").string() + " \t"}}), Json("plain"));
  EXPECT_EQ(out("readTextFile", {{"path", "  ${dir}/${name}"}}), Json("twin"));
  EXPECT_EQ(out("readTextFile", {{"path", "${dir}/${name}\n"}}), Json("twin"));
  EXPECT_EQ(run("deleteFile", {{"path", "${dir}/${name}"}}),
            "已删除 " + at("d.txt ").string());
  EXPECT_EQ(bytes_at(at("d.txt")), "plain");
  EXPECT_EQ(bytes_at(at("d.txt ")), "(none)");
  for (const char* kind : {"deleteFile", "readTextFile", "fileHash", "writeTextFile"})
    EXPECT_EQ(run(kind, {{"path", "${blank}"}}), "failed: 路径不能为空") << kind;
  EXPECT_EQ(run("listExport", {{"path", "${blank}"}, {"list", Json::array()}}),
            "failed: 文件路径不能为空");
}

// The workflow of the report: a listing of "* " then a delete of each listed path removes the
// entries listed, and the files whose names lack the blank stay.
TEST_F(NodePaths, AListingsNamesAreDeletedAndTheirTwinsStay) {
  for (const char* name : {"report.txt", "data.csv", "report.txt ", "data.csv "})
    put(name, std::string("bytes of ") + name);
  RpaWorkflow wf;
  wf.id = "wf-listdel1";
  wf.name = "List and delete";
  wf.updatedAt = "2026-01-01T00:00:00+00:00";
  wf.nodes = {node("s", "start"),
              node("l", "listFiles",
                   {{"path", dir_.path().string()}, {"pattern", "* "}, {"outputVariable", "files"}}),
              node("f", "foreach", {{"list", "${files}"}, {"itemVariable", "item"}}),
              node("d", "deleteFile", {{"path", "${item}"}}), node("e", "end")};
  wf.edges = {edge("s", "l"), edge("l", "f"), edge("f", "d", "body"), edge("d", "f"),
              edge("f", "e", "done")};
  RpaExecutionContext run_context{app_.app(), "exec-listdel", wf.id, stop_.get_token(), {},
                                  std::nullopt};
  EXPECT_EQ(rpa_run_execution({}, std::string("s"), run_context, wf), RpaFlow::Stop);
  Json listed = run_context.variables.at("files");
  ASSERT_EQ(listed.size(), 2u) << json::dump(listed);
  EXPECT_FALSE(fs::exists(at("report.txt ")));
  EXPECT_FALSE(fs::exists(at("data.csv ")));
  EXPECT_EQ(bytes_at(at("report.txt")), "bytes of report.txt");
  EXPECT_EQ(bytes_at(at("data.csv")), "bytes of data.csv");
}

// Through the engine: a run whose append meets a pipe nobody reads ends (failed) within 10 s,
// and so does one that hashes /dev/zero; a plain run afterwards completes, never refused
// "已有 RPA 流程正在运行".
TEST_F(NodePaths, ARunMeetingAPipeEndsAndTheNextRunCompletes) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  auto workflow = [](std::string id, RpaNode action) {
    RpaWorkflow wf;
    wf.id = std::move(id);
    wf.name = "Special files";
    wf.updatedAt = "2026-01-01T00:00:00+00:00";
    wf.nodes = {node("s", "start"), std::move(action), node("e", "end")};
    wf.edges = {edge("s", "a"), edge("a", "e")};
    return wf;
  };
  auto finish = [&](const std::string& id) {
    value_of("rpa_run_workflow", {{"id", id}, {"headless", false}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Json status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = value_of("rpa_get_execution_status");
      if (status["workflowId"] == Json(id) && status["phase"] != Json("running") &&
          status["phase"] != Json("stopping"))
        return status["phase"];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json("still " + json::dump(status));
  };
  const std::vector<RpaWorkflow> special = {
      workflow("wf-pipeapp", node("a", "writeTextFile", {{"path", at("pipe").string()},
                                                         {"text", "x"},
                                                         {"append", true},
                                                         {"timeoutMs", 2000}})),
      workflow("wf-zerohsh", node("a", "fileHash", {{"path", "/dev/zero"}, {"timeoutMs", 2000}})),
      workflow("wf-pipehsh", node("a", "fileHash", {{"path", at("pipe").string()}})),
  };
  for (const RpaWorkflow& wf : special) {
    SCOPED_TRACE(wf.id);
    value_of("rpa_save_workflow", {{"workflow", json::encode(wf)}});
    EXPECT_EQ(finish(wf.id), Json("failed"));
  }
  RpaWorkflow plain = testing::linear_workflow("wf-plain001");
  value_of("rpa_save_workflow", {{"workflow", json::encode(plain)}});
  EXPECT_EQ(finish("wf-plain001"), Json("completed"));
  struct stat info {};
  ASSERT_EQ(::lstat(at("pipe").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Every node that reads or writes a path, at a named pipe nobody opens, a device and a link to
// /dev/zero: refused with the file layer's text within moments, and the entry left as it was.
TEST_F(NodePaths, APipeOrADeviceIsRefusedByEveryNodeThatReadsOrWrites) {
  auto special = halcyra::testing::make_pipe_and_device(at("pipe"), at("device"));
  ASSERT_FALSE(special.empty());
  fs::create_symlink("/dev/zero", at("zero-link"));
  put("plain.txt", "plain");
  struct Target {
    fs::path path;
    std::string kind_text;
  };
  std::vector<Target> targets;
  for (const auto& s : special) targets.push_back({s.entry, s.kind});
  targets.push_back({at("zero-link"), "不是普通文件（字符设备）"});
  targets.push_back({"/dev/zero", "不是普通文件（字符设备）"});
  const std::vector<std::pair<std::string, std::function<Json(const std::string&)>>> nodes = {
      {"readTextFile", [](const std::string& p) { return Json{{"path", p}}; }},
      {"writeTextFile",
       [](const std::string& p) { return Json{{"path", p}, {"text", "x"}, {"append", true}}; }},
      {"writeTextFile", [](const std::string& p) { return Json{{"path", p}, {"text", "x"}}; }},
      {"fileHash", [](const std::string& p) { return Json{{"path", p}}; }},
      {"fileHashCompare",
       [this](const std::string& p) {
         return Json{{"source", p}, {"target", at("plain.txt").string()}};
       }},
      {"copyFile",
       [this](const std::string& p) {
         return Json{{"source", p}, {"target", at("copy.txt").string()}};
       }},
      {"zipCompress",
       [this](const std::string& p) {
         return Json{{"source", p}, {"target", at("out.zip").string()}};
       }},
      {"listExport",
       [](const std::string& p) {
         return Json{{"path", p}, {"list", Json::array({"a"})}, {"append", true}};
       }},
      {"decodeText", [](const std::string& p) { return Json{{"path", p}}; }},
      {"fileToBase64", [](const std::string& p) { return Json{{"path", p}}; }},
      {"sqliteQuery", [](const std::string& p) { return Json{{"path", p}, {"sql", "select 1"}}; }},
      {"mediaProbe", [](const std::string& p) { return Json{{"path", p}}; }},
      {"imageInfo", [](const std::string& p) { return Json{{"path", p}}; }},
      {"qrDecode", [](const std::string& p) { return Json{{"path", p}}; }},
      {"dataUrl", [](const std::string& p) { return Json{{"path", p}}; }},
      {"fileDiff",
       [this](const std::string& p) {
         return Json{{"source", p}, {"target", at("plain.txt").string()}};
       }},
      {"base64ToFile", [](const std::string& p) { return Json{{"path", p}, {"input", "aGk="}}; }},
      {"encodeText", [](const std::string& p) { return Json{{"path", p}, {"text", "x"}}; }},
      {"mediaConvert",
       [this](const std::string& p) {
         return Json{{"path", p}, {"outputPath", at("out.mp4").string()}};
       }},
  };
  for (const Target& target : targets) {
    for (const auto& [kind, config] : nodes) {
      SCOPED_TRACE(kind + " at " + target.path.string());
      const auto start = std::chrono::steady_clock::now();
      std::string answer = run(kind, config(target.path.string()));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      EXPECT_EQ(answer.rfind("failed: ", 0), 0u) << answer;
      EXPECT_NE(answer.find(target.kind_text), std::string::npos) << answer;
    }
  }
  for (const auto& s : special) EXPECT_TRUE(halcyra::testing::kept_as_made(s));
  EXPECT_FALSE(fs::exists(at("copy.txt")));
  EXPECT_FALSE(fs::exists(at("out.zip")));
}

// fileHash of /dev/zero, of a link to it and of a pipe: each fails at once, and afterwards the
// process holds no more threads than before (two at most, the pool's) and burns no core.
TEST_F(NodePaths, AHashOfADeviceOrAPipeLeavesNoThreadOrCoreBehind) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero-link"));
  run("fileHash", {{"path", at("none").string()}});  // the pool's first worker, made beforehand
  const std::size_t threads_before = thread_count();
  for (int round = 0; round < 2; ++round) {
    for (const fs::path& path : {fs::path("/dev/zero"), at("zero-link"), at("pipe")}) {
      SCOPED_TRACE(path.string());
      std::string answer = run("fileHash", {{"path", path.string()}});
      EXPECT_NE(answer.find("不是普通文件"), std::string::npos) << answer;
    }
  }
  const auto cpu_start = halcyra::testing::cpu_time();
  const auto wall_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto cpu = halcyra::testing::cpu_time() - cpu_start;
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  EXPECT_LT(std::chrono::duration<double>(cpu).count(),
            0.5 * std::chrono::duration<double>(wall).count());
  // A finished run's own threads end just after its answer: give them a moment (bounded) before
  // counting, so only a thread left blocked is counted.
  for (int i = 0; i < 50 && thread_count() > threads_before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(thread_count(), threads_before + 2);
}

// Raises the stop a moment after the work began.
std::jthread stop_soon(std::stop_source& stop) {
  return std::jthread([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
}

// A hash of a large regular file stops at its token between two blocks.
TEST_F(NodePaths, AHashStopsWithItsToken) {
  put_sparse("big", off_t{1} << 36);  // 64 GiB: minutes to hash
  std::stop_source stop;
  std::jthread stopper = stop_soon(stop);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::failure_of([&] { rpa_hash_file(at("big"), "sha256", stop.get_token()); }),
            kRpaStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A copy of a large file and a zip of one (made in pieces, never holding the file whole) stop at
// their token between two pieces, an older file at the target left as it was, and no worker
// goes on.
TEST_F(NodePaths, ACopyAndAZipStopWithTheirTokenAndLeaveTheOlderTarget) {
  put_sparse("big", off_t{1} << 36);  // 64 GiB: long to copy
  put_sparse("zip-big", off_t{2} << 30);  // 2 GiB: seconds to deflate
  struct Case {
    const char* target;
    std::function<void(std::stop_token)> work;
    std::string failure;  // a part of the text the stopped work fails with
  };
  const std::vector<Case> cases = {
      {"copy", [this](std::stop_token t) { rpa_copy_or_move(at("big"), at("copy"), false, t); },
       util::os_error_text(ECANCELED)},
      {"old.zip", [this](std::stop_token t) { rpa_create_zip(at("zip-big"), at("old.zip"), t); },
       kRpaStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    put(c.target, "older");
    std::stop_source stop;
    std::jthread stopper = stop_soon(stop);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = testing::failure_of([&] { c.work(stop.get_token()); });
    EXPECT_NE(text.find(c.failure), std::string::npos) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(bytes_at(at(c.target)), "older");
  }
  // Unstopped, a folder's files go in whole.
  fs::create_directories(at("tree/sub"));
  put("tree/sub/a.txt", "alpha");
  rpa_create_zip(at("tree"), at("tree.zip"));
  std::string back;
  platform::ZipReader zip = platform::ZipReader::from_file(at("tree.zip"));
  EXPECT_TRUE(zip.read("sub/a.txt", back));
  EXPECT_EQ(back, "alpha");
  // An archive made inside the folder it packs holds the folder's files, never its own new
  // content (named beside the target where the file system takes no unnamed file).
  rpa_create_zip(at("tree"), at("tree/self.zip"));
  std::vector<std::string> names;
  for (const platform::ArchiveEntry& entry :
       platform::ZipReader::from_file(at("tree/self.zip")).list())
    names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "sub/a.txt"}));
}

}  // namespace
}  // namespace halcyra::rpa
