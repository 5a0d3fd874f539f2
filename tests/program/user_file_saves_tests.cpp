// Every command that saves a user's file, run by the built program: killed at the moment the
// save opens its file, on a full disk, and over a file with a mode of its own or behind a link,
// the file holds its old or its new version whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_services_env.hpp"

extern char** environ;

namespace halcyra::program {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

struct Outcome {
  int code = -1;  // the exit code; -1 when the program was killed
  std::string output;  // standard output, then standard error
};

// One command that saves content to a path, and what it answers when the disk is full.
struct SaveCommand {
  std::string name;
  std::function<Json(const std::string& path, const std::string& content)> args;
  std::string full_disk;
};

class UserFileSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& folder : {home_, data_, files_, scratch_}) fs::create_directories(folder);
    // The note commands save only inside a registered note folder.
    dialog_.choose(files_.string());
    ASSERT_EQ(invoke("notes_open_folder", Json::object()).code, 0);
  }

  // The program's environment: its own HOME and XDG folders, the dialog stand-in on PATH.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_")) out.push_back(text);
    }
    out.push_back("HOME=" + home_.string());
    out.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    out.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
    out.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
    return out;
  }

  // Starts `ferrowind invoke NAME -` with the arguments on standard input.
  pid_t start(const std::string& name, const Json& args) {
    static int serial = 0;
    const std::string tag = std::to_string(++serial);
    write_file(scratch_ / ("in-" + tag), json::dump(args));
    last_output_ = scratch_ / ("out-" + tag);
    std::vector<std::string> env = environment();
    const std::vector<std::string> argv = {FERROWIND_EXE, "invoke",     name,
                                           "-",           "--data-dir", data_.string()};
    pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open((scratch_ / ("in-" + tag)).c_str(), O_RDONLY);
      int out = ::open(last_output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args_c, env_c;
      for (const auto& a : argv) args_c.push_back(const_cast<char*>(a.c_str()));
      for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
      args_c.push_back(nullptr);
      env_c.push_back(nullptr);
      ::execve(FERROWIND_EXE, args_c.data(), env_c.data());
      ::_exit(127);
    }
    return pid;
  }

  Outcome finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(last_output_)};
  }

  Outcome invoke(const std::string& name, const Json& args) { return finish(start(name, args)); }

  // Starts the save and kills it when it opens or creates the file or a file beside it;
  // answers whether it was killed before it ended by itself.
  bool save_killed_at_open(const SaveCommand& command, const fs::path& file,
                           const std::string& content) {
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(::inotify_add_watch(watch, file.parent_path().c_str(), IN_OPEN | IN_CREATE), 0);
    pid_t pid = start(command.name, command.args(file.string(), content));
    const std::string name = file.filename().string();
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!killed && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          ::close(watch);
          return false;  // reaped: ended without opening the file
        }
        continue;
      }
      alignas(inotify_event) char buffer[4096];
      ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (char* at = buffer; n > 0 && at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        std::string seen = event->len ? event->name : "";
        if (seen == name || seen.starts_with("." + name + ".tmp-")) {
          ::kill(pid, SIGKILL);
          killed = true;
          break;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    finish(pid);
    return killed;
  }

  void clear_files() {
    for (const auto& entry : fs::directory_iterator(files_)) fs::remove_all(entry.path());
  }

  // The commands that save a user's file; export_canvas_project saves a canvas whose data is
  // the content, to the path the save dialog answers.
  std::vector<SaveCommand> commands() {
    auto plain = [](const char* path_key, const char* content_key) {
      return [=](const std::string& path, const std::string& content) {
        return Json{{path_key, path}, {content_key, content}};
      };
    };
    return {
        {"save_file", plain("filePath", "fileContent"),
         "IO error: No space left on device (os error 28)"},
        {"replace_file_content", plain("filePath", "newContent"),
         "IO error: No space left on device (os error 28)"},
        {"write_text_file", plain("path", "content"),
         "写入文件失败: No space left on device (os error 28)"},
        {"zulkNoteFsWriteContent", plain("filePath", "content"),
         R"x("error":"No space left on device (os error 28)")x"},
        {"zulkWriteFileContent", plain("filePath", "content"),
         R"x("error":"No space left on device (os error 28)")x"},
        {"export_canvas_project",
         [this](const std::string& path, const std::string& content) {
           dialog_.choose(path);
           return Json{{"id", canvas_holding(content)}};
         },
         "写入导出文件失败: No space left on device (os error 28)"},
    };
  }

  // A canvas whose export is exactly content: made with a scratch export of a canvas whose data
  // is the content (the export's text is the canvas's detail).
  std::string canvas_holding(const std::string& content) {
    auto known = canvases_.find(content);
    if (known != canvases_.end()) return known->second.first;
    Outcome made = invoke("create_canvas_project", Json{{"name", "Plan"}, {"data", content}});
    Json reply = json::parse(made.output.substr(0, made.output.find('\n')));
    std::string id = reply["id"].get<std::string>();
    canvases_[content] = {id, ""};
    return id;
  }

  // What a whole new version of the file holds: the content, or for the canvas export the
  // text a successful export of the same canvas writes.
  std::string new_version(const SaveCommand& command, const std::string& content) {
    if (command.name != "export_canvas_project") return content;
    std::string id = canvas_holding(content);
    auto& text = canvases_[content].second;
    if (text.empty()) {
      const fs::path probe = scratch_ / "probe.json";
      dialog_.choose(probe.string());
      EXPECT_EQ(invoke(command.name, Json{{"id", id}}).code, 0);
      text = read_file(probe);
    }
    return text;
  }

  testing::TempDir root_;
  fs::path home_ = root_.path() / "home", data_ = root_.path() / "data",
           files_ = root_.path() / "files", scratch_ = root_.path() / "scratch";
  testing::StandInDisplay display_;
  testing::StubDialog dialog_{root_.path()};
  fs::path last_output_;
  std::map<std::string, std::pair<std::string, std::string>> canvases_;
};

TEST_F(UserFileSaves, KilledAsTheSaveOpensItsFileTheOldOrNewVersionIsWhole) {
  // Large enough that an in-place write is still going when the kill lands.
  const std::string old_text(4 << 20, 'o'), content(4 << 20, 'n');
  for (const SaveCommand& command : commands()) {
    const std::string whole_new = new_version(command, content);
    for (int round = 0; round < 2; ++round) {
      const fs::path file = files_ / "note.md";
      write_file(file, old_text);
      const bool killed = save_killed_at_open(command, file, content);
      const std::string text = read_file(file);
      EXPECT_TRUE(text == old_text || text == whole_new)
          << command.name << " round " << round << (killed ? " (killed)" : " (ended)")
          << ": the file holds " << text.size() << " bytes";
      clear_files();
    }
  }
}

// The program killed at several moments of a write that streams into the user's folder (a text
// save, a copy node, a download node, a database dump, a PNG stitch, an SFTP download, an SFTP
// upload): as its new file is made, part-way, and well into it. The file holds its old version
// or the whole new one, and nothing else is in the folder, hidden names included: the new
// content has no name until it is whole, or (on an SFTP server, which has no unnamed files)
// its temporary goes at the program's next meeting with that server.
TEST_F(UserFileSaves, KilledAtAnyMomentOfAWriteTheFolderHoldsNothingNew) {
  const std::string old_text = "the user's own version\n";
  const std::string content(48 << 20, 'n');
  const fs::path source = scratch_ / "source.bin";
  write_file(source, content);
  const fs::path file = files_ / "note.md";
  // A workflow whose one node copies the source over the file.
  const Json position = {{"x", 0}, {"y", 0}};
  const Json workflow = {
      {"id", "wf-copy-kill"},
      {"name", "Copy"},
      {"updatedAt", "2026-01-01T00:00:00+00:00"},
      {"nodes", Json::array({{{"id", "s"}, {"kind", "start"}, {"position", position}},
                             {{"id", "c"},
                              {"kind", "copyFile"},
                              {"position", position},
                              {"config", {{"source", source.string()}, {"target", file.string()}}}},
                             {{"id", "e"}, {"kind", "end"}, {"position", position}}})},
      {"edges", Json::array({{{"id", "e1"}, {"source", "s"}, {"target", "c"}, {"sourceHandle", nullptr}},
                             {{"id", "e2"}, {"source", "c"}, {"target", "e"}, {"sourceHandle", nullptr}}})}};
  ASSERT_EQ(invoke("rpa_save_workflow", Json{{"workflow", workflow}}).code, 0);
  // A writer of the file in a folder (empty: the files folder; the SFTP upload's is the test
  // sshd's, a local path on this machine), and the call the program's next start makes there
  // first, when the writer's leftovers go at the next meeting.
  struct Writer {
    const char* name;
    std::string command;
    Json args;
    fs::path folder = {};
    std::optional<std::pair<std::string, Json>> next_start = std::nullopt;
  };
  // A loopback server that gives the content a MiB at a time, for a downloadFile node.
  httplib::Server server;
  server.Get("/big", [&content](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(2ms);
                               const std::size_t n = std::min<std::size_t>(1 << 20, content.size() - offset);
                               return sink.write(content.data() + offset, n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });
  Json download = workflow;
  download["id"] = "wf-download-kill";
  download["nodes"][1] = {{"id", "c"},
                          {"kind", "downloadFile"},
                          {"position", position},
                          {"config", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/big"},
                                      {"path", file.string()},
                                      {"timeoutMs", 60000}}}};
  ASSERT_EQ(invoke("rpa_save_workflow", Json{{"workflow", download}}).code, 0);
  std::vector<Writer> writers = {
      {"write_text_file", "write_text_file", Json{{"path", file.string()}, {"content", content}}},
      {"copyFile", "rpa_run_workflow", Json{{"id", "wf-copy-kill"}, {"headless", true}}},
      {"downloadFile", "rpa_run_workflow", Json{{"id", "wf-download-kill"}, {"headless", true}}},
  };
  // A dump of an SQLite database of 25 MiB of blobs, written as text under a new name.
  const fs::path database = scratch_ / "blobs.db";
  ASSERT_EQ(std::system(("sqlite3 '" + database.string() +
                         "' 'CREATE TABLE t (x BLOB); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                         "SELECT i + 1 FROM c WHERE i < 400) INSERT INTO t SELECT randomblob(65536) "
                         "FROM c;'")
                            .c_str()),
            0);
  Outcome made = invoke("db_client_create_connection",
                        Json{{"payload", {{"name", "blobs"}, {"type", "sqlite"}, {"host", database.string()}}}});
  ASSERT_EQ(made.code, 0) << made.output;
  const Json connection = json::parse(made.output.substr(0, made.output.find('\n')));
  writers.push_back({"dump", "db_client_dump_database",
                     Json{{"connectionId", connection["data"]["id"]},
                          {"dbName", "main"},
                          {"outputDir", files_.string()},
                          {"mode", ""}}});
  // The stitch of three PNGs of noise (2000 × 2000, stored without compression) into the file.
  const fs::path png = scratch_ / "noise.png";
  ASSERT_EQ(std::system(("python3 -c 'import os, struct, zlib\n"
                         "def chunk(kind, data):\n"
                         "    body = kind + data\n"
                         "    return struct.pack(\">I\", len(data)) + body + struct.pack(\">I\", zlib.crc32(body))\n"
                         "rows = b\"\".join(b\"\\0\" + os.urandom(8000) for _ in range(2000))\n"
                         "open(\"" + png.string() + "\", \"wb\").write(b\"\\x89PNG\\r\\n\\x1a\\n\" + "
                         "chunk(b\"IHDR\", struct.pack(\">IIBBBBB\", 2000, 2000, 8, 6, 0, 0, 0)) + "
                         "chunk(b\"IDAT\", zlib.compress(rows, 0)) + chunk(b\"IEND\", b\"\"))'")
                            .c_str()),
            0);
  writers.push_back({"stitch", "officeFileStitchPngVerticalToFile",
                     Json{{"req", {{"chunkPaths", {png.string(), png.string(), png.string()}},
                                   {"outputPath", file.string()}}}}});
  // An SFTP download from the test sshd, when it runs (scripts/test-services).
  auto env = testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
  const std::string remote = "/tmp/halcyra-kill-" + std::to_string(::getpid()) + ".bin";
  const fs::path remote_folder = "/tmp/halcyra-kill-" + std::to_string(::getpid());
  if (!env["SSH_TEST_PORT"].empty()) {
    const Json host = {{"name", "kill"},
                       {"host", env["SSH_TEST_HOST"]},
                       {"port", std::stoi(env["SSH_TEST_PORT"])},
                       {"username", env["SSH_TEST_USER"]},
                       {"authKind", "key"},
                       {"keyPath", env["SSH_TEST_ED25519_KEY"]}};
    Outcome saved = invoke("ssh_save_host", Json{{"host", host}});
    ASSERT_EQ(saved.code, 0) << saved.output;
    const std::string id = json::parse(saved.output.substr(0, saved.output.find('\n'))).get<std::string>();
    Outcome up = invoke("ssh_sftp_upload",
                        Json{{"hostId", id}, {"localPath", source.string()}, {"remotePath", remote}});
    ASSERT_EQ(up.code, 0) << up.output;
    writers.push_back({"SFTP download", "ssh_sftp_download",
                       Json{{"hostId", id}, {"remotePath", remote}, {"localPath", file.string()}}});
    // An SFTP upload of the content over the file in a folder of the server, met again by a
    // listing at the next start.
    Outcome made_folder =
        invoke("ssh_sftp_mkdir", Json{{"hostId", id}, {"path", remote_folder.string()}});
    ASSERT_EQ(made_folder.code, 0) << made_folder.output;
    writers.push_back({"SFTP upload", "ssh_sftp_upload",
                       Json{{"hostId", id},
                            {"localPath", source.string()},
                            {"remotePath", (remote_folder / "note.md").string()}},
                       remote_folder,
                       std::pair{std::string("ssh_sftp_list"),
                                 Json{{"hostId", id}, {"path", remote_folder.string()}}}});
  }
  // How far the writer's new file has got: its unnamed file, or a hidden temporary beside the
  // file (an SFTP server has no unnamed files); -1 while there is neither.
  auto written = [](const fs::path& folder, pid_t pid) {
    long long size = testing::unnamed_file_size(folder, pid);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      const auto bytes = fs::file_size(it->path(), size_ec);
      if (!size_ec && it->path().filename().string().starts_with(".note.md.tmp-"))
        size = std::max(size, static_cast<long long>(bytes));
    }
    return size;
  };
  for (const Writer& writer : writers) {
    const fs::path folder = writer.folder.empty() ? files_ : writer.folder;
    const fs::path file = folder / "note.md";
    for (long long moment : {0LL, 1LL << 20, 24LL << 20}) {
      SCOPED_TRACE(std::string(writer.name) + " killed at " + std::to_string(moment) + " bytes");
      write_file(file, old_text);
      // The server's file is its login's, as the login's own uploads leave it: one of root's
      // would be refused to the login before anything is written.
      if (const passwd* login = ::getpwnam(env["SSH_TEST_USER"].c_str());
          !writer.folder.empty() && login && ::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), login->pw_uid, login->pw_gid), 0);
      }
      const pid_t pid = start(writer.command, writer.args);
      bool reached = false;
      for (auto until = std::chrono::steady_clock::now() + 60s;
           !reached && std::chrono::steady_clock::now() < until;) {
        reached = written(folder, pid) >= moment;
        siginfo_t info{};
        if (!reached && ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                 WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
          break;  // ended by itself first
        if (!reached) std::this_thread::sleep_for(1ms);
      }
      ::kill(pid, SIGKILL);
      finish(pid);
      if (writer.next_start) {
        Outcome met = invoke(writer.next_start->first, writer.next_start->second);
        EXPECT_EQ(met.code, 0) << met.output;
      }
      const std::string text = read_file(file);
      EXPECT_TRUE(text == old_text || text == content) << text.size() << " bytes";
      // The kernel's copy may outrun the look; a write of the program's own never does.
      EXPECT_TRUE(reached || std::string(writer.name) == "copyFile");
      // A writer that ended by itself first may have left its whole new file (a dump's own).
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
      if (reached) {
        EXPECT_EQ(names, std::vector<std::string>{"note.md"});
      }
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    }
  }
  std::error_code ignored;
  fs::remove(remote, ignored);  // the test sshd is this machine's
  fs::remove_all(remote_folder, ignored);
  server.stop();
  serving.join();
}

TEST_F(UserFileSaves, AFullDiskFailsTheSaveAndKeepsTheOldVersion) {
  const std::string old_text(48 * 1024, 'o'), content(64 * 1024, 'n');
  std::vector<SaveCommand> table = commands();
  for (const SaveCommand& command : table) (void)command.args("", content);  // canvases made
  std::string report = testing::run_on_own_tmpfs(files_, "8m", [&] {
    std::string out;
    for (const SaveCommand& command : table) {
      const fs::path file = files_ / "report.txt";
      write_file(file, old_text);
      testing::fill_disk(files_);
      Outcome run = invoke(command.name, command.args(file.string(), content));
      if (run.output.find(command.full_disk) == std::string::npos)
        out += command.name + " answered: " + run.output + "\n";
      if (read_file(file) != old_text) out += command.name + " changed the old version\n";
      for (const auto& entry : fs::directory_iterator(files_)) {
        const std::string name = entry.path().filename().string();
        if (name != "report.txt" && name != "filler") out += command.name + " left " + name + "\n";
      }
      clear_files();
    }
    return out.empty() ? std::string("ok") : out;
  });
  if (report.starts_with(testing::kNoPrivateMount)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

// An append that the disk cuts short is undone: the file keeps its earlier length, so a retry
// adds the text once and no partial tail stays.
TEST_F(UserFileSaves, AnAppendThatFailsForSpaceIsCutBack) {
  const std::string old_text(900, 'o');
  std::string report = testing::run_on_own_tmpfs(files_, "8m", [&] {
    std::string out;
    const fs::path file = files_ / "log.txt";
    write_file(file, old_text);
    testing::fill_disk(files_);
    // Room for part of the text is made, so the append fails part-way.
    ::truncate((files_ / "filler").c_str(),
               static_cast<off_t>(fs::file_size(files_ / "filler") - (64u << 10)));
    for (int attempt = 0; attempt < 2; ++attempt) {
      Outcome run = invoke("append_text_file",
                           Json{{"path", file.string()}, {"content", std::string(1u << 20, 'a')}});
      if (run.output.find("追加文件内容失败: No space left on device (os error 28)") ==
          std::string::npos)
        out += "answered: " + run.output + "\n";
      if (read_file(file) != old_text)
        out += "the file holds " + std::to_string(fs::file_size(file)) + " bytes\n";
    }
    return out.empty() ? std::string("ok") : out;
  });
  if (report.starts_with(testing::kNoPrivateMount)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

TEST_F(UserFileSaves, AFilesModeAndALinkedTargetSurviveASave) {
  for (const SaveCommand& command : commands()) {
    const fs::path real = files_ / "real.sh", link = files_ / "link.sh";
    write_file(real, "old");
    ::chmod(real.c_str(), 0750);
    fs::create_symlink("real.sh", link);
    Outcome run = invoke(command.name, command.args(link.string(), "new text"));
    EXPECT_EQ(run.code, 0) << command.name << ": " << run.output;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << command.name;
    EXPECT_EQ(read_file(real), new_version(command, "new text")) << command.name;
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << command.name;
    clear_files();
  }
}

TEST_F(UserFileSaves, APathThatNamesAFolderFailsBeforeAnythingIsMade) {
  Outcome run = invoke("save_file", Json{{"filePath", (files_ / "made" / "").string()},
                                     {"fileContent", "x"}});
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.output.find("IO error: Is a directory (os error 21)"), std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(files_ / "made"));
  Outcome lookup = invoke("get_file_by_path", Json{{"filePath", (files_ / "made" / "").string()}});
  EXPECT_EQ(lookup.output.substr(0, 4), "null") << lookup.output;
}

}  // namespace
}  // namespace halcyra::program
