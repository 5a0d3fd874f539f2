// The record of an upload's remote temporaries against the test sshd: a committed upload leaves
// no record, a user's own look-alike file is never touched, and the next session to a server (a
// worker's own or a terminal's) removes what its records name (regular files only) while other
// servers' records and those of uploads running now stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/ssh_client/remote_temporaries.hpp"
#include "features/ssh_client/session.hpp"
#include "features/ssh_client/sftp.hpp"
#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::ssh_client {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> records_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

TEST_F(SshRemoteCommands, TheNextSessionRemovesOnlyWhatTheRecordsOfItsServerName) {
  const std::string dir = remote_dir();
  auto call = [&](const std::string& name, json::Json args) {
    args["hostId"] = host_id_;
    return app_.invoke(name, args);
  };
  ASSERT_TRUE(call("ssh_sftp_mkdir", {{"path", dir}}).ok);
  // The user's own file that only looks like a temporary of the target, never recorded.
  ASSERT_TRUE(exec("echo mine > " + dir + "/.x.tmp-12345678").ok);
  testing::TempDir local;
  std::ofstream(local.path() / "x") << "new";
  auto up = call("ssh_sftp_upload",
                 {{"localPath", (local.path() / "x").string()}, {"remotePath", dir + "/x"}});
  ASSERT_TRUE(up.ok) << up.error;
  RemoteTemporaries& book = RemoteTemporaries::of(app_.app());
  EXPECT_EQ(records_in(book.folder()), std::vector<std::string>{}) << "a committed upload's record";

  // Records as a killed back end leaves them, and one of an upload still running.
  const SshServer same{env_["SSH_TEST_HOST"],
                       static_cast<std::uint16_t>(std::stoi(env_["SSH_TEST_PORT"])),
                       env_["SSH_TEST_USER"]};
  SshServer other = same;
  other.port = static_cast<std::uint16_t>(same.port + 1);
  SshServer someone = same;
  someone.username = "someone-else";
  struct Case {
    const char* what;
    const SshServer& server;
    std::string make;  // the shell command that puts something at the path, if any
    bool running;
    bool file_stays;
    bool record_stays;
  };
  const std::vector<Case> cases = {
      {"a temporary left on this server", same, "echo left >", false, false, false},
      {"a temporary of another port", other, "echo other >", false, true, true},
      {"a temporary of another login", someone, "echo login >", false, true, true},
      {"an upload running now", same, "echo running >", true, true, true},
      {"a folder at a recorded name", same, "mkdir", false, true, false},
      {"a link at a recorded name", same, "ln -s x", false, true, false},
      {"a recorded name that is gone", same, "", false, false, false},
  };
  // The next meeting: a listing on a new session of the host's own worker, or one bound to a
  // terminal (whose session is that of the terminal's connection).
  struct Meeting {
    const char* what;
    json::Json args;
  };
  json::Json shell = {{"sessionId", "t-records"}, {"hostId", host_id_}, {"cols", 0},
                      {"rows", 0}, {"pixelWidth", 0}, {"pixelHeight", 0}};
  const std::vector<Meeting> meetings = {
      {"the host's worker", {{"hostId", host_id_}, {"path", dir}}},
      {"a terminal", {{"hostId", "not-a-host"}, {"path", dir}, {"sessionId", "t-records"}}},
  };
  for (const Meeting& meeting : meetings) {
    SCOPED_TRACE(meeting.what);
    for (const std::string& name : records_in(book.folder())) fs::remove(book.folder() / name);
    std::vector<std::string> paths;
    std::vector<std::optional<RecordedTemporary>> running(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string path = dir + "/.x.tmp-" + std::to_string(10000000 + i);
      const std::string make = cases[i].make.empty() ? "" : " && " + cases[i].make + " " + path;
      ASSERT_TRUE(exec("rm -rf " + path + make).ok) << cases[i].what;
      if (cases[i].running) {
        running[i].emplace(book, cases[i].server, path);
      } else {
        book.release(book.record(cases[i].server, path));
      }
      paths.push_back(path);
    }
    std::ofstream(book.folder() / "broken.json") << "{\"host\": ";
    ASSERT_EQ(records_in(book.folder()).size(), cases.size() + 1);

    SftpWorkers::of(app_.app()).close_all();
    if (meeting.args.contains("sessionId")) {
      auto opened = app_.invoke("ssh_open_shell", shell);
      ASSERT_TRUE(opened.ok) << opened.error;
    }
    auto listing = app_.invoke("ssh_sftp_list", meeting.args);
    ASSERT_TRUE(listing.ok) << listing.error;

    std::size_t stays = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(fs::symlink_status(paths[i]).type() != fs::file_type::not_found,
                cases[i].file_stays)
          << cases[i].what;
      stays += cases[i].record_stays;
    }
    EXPECT_EQ(records_in(book.folder()).size(), stays) << "the unreadable record goes too";
    EXPECT_EQ(testing::read_file(dir + "/.x.tmp-12345678"), "mine\n");
    EXPECT_EQ(testing::read_file(dir + "/x"), "new");
    bool listed_mine = false;
    for (const auto& e : listing.value["entries"]) listed_mine |= e["name"] == ".x.tmp-12345678";
    EXPECT_TRUE(listed_mine);

    // Once the running upload ends its record goes; the others' stay until their server is met.
    for (auto& r : running) {
      if (r) r->done();
    }
    EXPECT_EQ(records_in(book.folder()).size(), stays - 1);
  }
  app_.invoke("ssh_shell_close", {{"sessionId", "t-records"}});
  EXPECT_TRUE(exec("rm -rf " + dir).ok);
}

}  // namespace
}  // namespace halcyra::ssh_client
