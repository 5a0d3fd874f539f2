// An upload over a remote file keeps what the file was, as OpenSSH's `sftp put` leaves it: a
// link followed to the file it names, the file's mode, owner and group kept, and a file the
// login may write never refused for a folder it may not add to. Files of other owners are
// made as root, so these tests need root.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "features/ssh_client/older_copies.hpp"
#include "features/ssh_client/sftp.hpp"
#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"

namespace halcyra::ssh_client {
namespace {

namespace fs = std::filesystem;

struct Owned {
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owned&) const = default;
};

Owned owned(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::string describe(const Owned& o) {
  char text[64];
  std::snprintf(text, sizeof text, "%04o %u:%u", o.mode, o.uid, o.gid);
  return text;
}

class SftpUploadTargets : public SshRemoteCommands {
 protected:
  void SetUp() override {
    SshRemoteCommands::SetUp();
    if (IsSkipped()) return;
    login_ = ::getpwnam(env_["SSH_TEST_USER"].c_str());
    if (::geteuid() != 0 || !login_) GTEST_SKIP() << "needs root to make files of other owners";
    if (std::system("command -v sftp >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no OpenSSH sftp client to compare with";
    uid_ = login_->pw_uid;
    gid_ = login_->pw_gid;
    dir_ = remote_dir() + "-targets";
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // A folder of the test's, owned by the login or by root.
  fs::path folder(const std::string& name, bool root_owned) {
    fs::path path = fs::path(dir_) / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), 0755);
    if (!root_owned) {
      EXPECT_EQ(::chown(path.c_str(), uid_, gid_), 0);
    }
    return path;
  }
  // A case's file and its twin for `sftp put`: "app.conf" in the folders NAME-ours and
  // NAME-put, each holding `text` with the mode and owner of `older` (none: no file yet).
  std::vector<fs::path> twin_files(const std::string& name, bool root_folder,
                                   const std::optional<Owned>& older, const std::string& text) {
    std::vector<fs::path> twins;
    for (const char* side : {"-ours", "-put"}) {
      const fs::path file = folder(name + side, root_folder) / "app.conf";
      if (older) {
        testing::write_file(file, text);
        EXPECT_EQ(::chown(file.c_str(), older->uid, older->gid), 0);
        EXPECT_EQ(::chmod(file.c_str(), older->mode), 0);
      }
      twins.push_back(file);
    }
    return twins;
  }
  InvokeResult upload(const fs::path& local, const fs::path& remote) {
    return app_.invoke("ssh_sftp_upload", {{"hostId", host_id_},
                                           {"localPath", local.string()},
                                           {"remotePath", remote.string()}});
  }
  // What OpenSSH's client does with the same upload: true when it succeeded.
  bool sftp_put(const fs::path& local, const fs::path& remote) {
    const fs::path batch = local_.path() / "batch";
    testing::write_file(batch, "put " + local.string() + " " + remote.string() + "\n");
    const std::string command =
        "sftp -q -b " + batch.string() + " -i " + env_["SSH_TEST_ED25519_KEY"] + " -P " +
        env_["SSH_TEST_PORT"] +
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
        env_["SSH_TEST_USER"] + "@" + env_["SSH_TEST_HOST"] + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  const passwd* login_ = nullptr;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string dir_;
  testing::TempDir local_;
};

// Each older file as the upload leaves it, beside a twin that `sftp put` wrote over: the same
// bytes, mode, owner and group, and those the file had.
TEST_F(SftpUploadTargets, AnUploadKeepsTheFilesModeOwnerAndGroupAsSftpPutDoes) {
  struct Case {
    const char* what;
    unsigned mode;
    bool root_file;     // owned by root:root, else by the login
    bool group_100;     // of group 100 (the login is no member of it)
    bool root_folder;   // in a folder owned by root (0755), where the login adds no file
  };
  const Case cases[] = {
      {"0666 root:root", 0666, true, false, false},
      {"0664 of group 100", 0664, false, true, false},
      {"0666 of the login, under its umask", 0666, false, false, false},
      {"0640 of the login", 0640, false, false, false},
      {"0644 of the login in a root-owned folder", 0644, false, false, true},
  };
  const fs::path source = local_.path() / "new.conf";
  testing::write_file(source, "new bytes\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case-" + std::to_string(n++);
    const Owned older{c.mode, c.root_file ? 0 : uid_,
                      c.root_file ? 0 : (c.group_100 ? 100 : gid_)};
    const std::vector<fs::path> twins =
        twin_files(name, c.root_folder, older, "older content, longer than the new\n");
    const Owned was = owned(twins[0]);
    auto ours = upload(source, twins[0]);
    ASSERT_TRUE(ours.ok) << ours.error;
    ASSERT_TRUE(sftp_put(source, twins[1]));
    EXPECT_EQ(testing::read_file(twins[0]), "new bytes\n");
    EXPECT_EQ(testing::read_file(twins[1]), "new bytes\n");
    EXPECT_EQ(describe(owned(twins[0])), describe(owned(twins[1])));
    EXPECT_EQ(describe(owned(twins[0])), describe(was));
    // No temporary stays beside it.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(twins[0].parent_path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

// A link is followed to the file it names, which gets the new bytes while the link stays; a
// link that names nothing, or a folder, is refused with its own text and nothing changes.
TEST_F(SftpUploadTargets, AnUploadThroughALinkReplacesTheFileItNames) {
  const fs::path source = local_.path() / "new.conf";
  testing::write_file(source, "new bytes\n");
  // Each form of link, beside a twin that `sftp put` wrote through: the links stay as they
  // were and the file at their end (0664, of group 100) gets the new bytes, keeping what it was.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it names; the
                                                             // first is uploaded to
    std::string file;  // the file at the end, below the case's folder
  };
  const Case cases[] = {
      {"a relative link", {{"app.conf", "shared.conf"}}, "shared.conf"},
      {"a link to a link", {{"app.conf", "mid.conf"}, {"mid.conf", "shared.conf"}},
       "shared.conf"},
      {"a link into a root-owned folder", {{"app.conf", "etc/shared.conf"}}, "etc/shared.conf"},
      {"an absolute link", {{"app.conf", "ABSOLUTE/shared.conf"}}, "shared.conf"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "links-" + std::to_string(n++);
    for (const char* side : {"-ours", "-put"}) {
      const fs::path at = folder(name + side, false);
      const fs::path file = at / c.file;
      if (file.parent_path() != at) folder(name + side + "/etc", true);
      testing::write_file(file, "shared, older\n");
      ASSERT_EQ(::chown(file.c_str(), uid_, 100), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
      for (const auto& [link, names] : c.links) {
        std::string to = names;
        if (to.rfind("ABSOLUTE", 0) == 0) to = at.string() + to.substr(8);
        fs::create_symlink(to, at / link);
      }
      if (std::string(side) == "-ours") {
        auto up = upload(source, at / c.links.front().first);
        ASSERT_TRUE(up.ok) << up.error;
      } else {
        ASSERT_TRUE(sftp_put(source, at / c.links.front().first));
      }
      for (const auto& [link, names] : c.links) EXPECT_TRUE(fs::is_symlink(at / link)) << link;
      EXPECT_EQ(testing::read_file(file), "new bytes\n") << side;
      EXPECT_EQ(describe(owned(file)), describe(Owned{0664, uid_, 100})) << side;
    }
  }
  const fs::path mine = folder("links", false);

  fs::create_symlink("missing.conf", mine / "dangling.conf");
  EXPECT_EQ(upload(source, mine / "dangling.conf").error,
            "远程链接指向的文件不存在: " + (mine / "dangling.conf").string());
  EXPECT_FALSE(fs::exists(mine / "missing.conf"));
  fs::create_directory(mine / "sub");
  fs::create_symlink("sub", mine / "to-folder.conf");
  EXPECT_EQ(upload(source, mine / "to-folder.conf").error,
            "远程链接指向的不是普通文件: " + (mine / "to-folder.conf").string());
  EXPECT_TRUE(fs::is_empty(mine / "sub"));
}

// What the login may not write is refused once, with its path, as the server refuses
// `sftp put`, and left as it was: a new file in a folder the login may not add to, a file
// there the login may not write. An older file the login may not write in a folder it may
// replace files in (a root-owned file in the login's own folder, the login's own read-only
// file) is replaced through the temporary as uploads always did, though `sftp put` refuses it:
// its mode is kept, and its owner where the server lets the login.
TEST_F(SftpUploadTargets, ARefusedUploadSaysPermissionDeniedOnceWithThePath) {
  const fs::path source = local_.path() / "new.conf";
  testing::write_file(source, "new bytes\n");
  struct Case {
    const char* what;
    bool root_folder;
    std::optional<Owned> older;  // none: no older file
    bool replaced;
  };
  const Case cases[] = {
      {"a new file in a root-owned folder", true, std::nullopt, false},
      {"0644 root:root in the login's folder", false, Owned{0644, 0, 0}, true},
      {"the login's own 0444 file", false, Owned{0444, uid_, gid_}, true},
      {"0644 root:root in a root-owned folder", true, Owned{0644, 0, 0}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "refused-" + std::to_string(n++);
    const std::vector<fs::path> twins =
        twin_files(name, c.root_folder, c.older, "older content\n");
    auto answer = upload(source, twins[0]);
    EXPECT_FALSE(sftp_put(source, twins[1]));
    if (c.replaced) {
      EXPECT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(testing::read_file(twins[0]), "new bytes\n");
      EXPECT_EQ(owned(twins[0]).mode, c.older->mode);
    } else {
      EXPECT_EQ(answer.error, "Permission denied: " + twins[0].string());
      if (c.older) {
        EXPECT_EQ(testing::read_file(twins[0]), "older content\n");
        EXPECT_EQ(describe(owned(twins[0])), describe(*c.older));
      }
    }
    EXPECT_EQ(testing::names_in(twins[0].parent_path()).size(), c.older ? 1u : 0u);
  }
}

// An upload written in place that fails part-way (its local file changes while it is sent)
// puts the older content back and says so; it never answers success with a half file.
TEST_F(SftpUploadTargets, AnInPlaceUploadThatFailsPartWayPutsTheOlderContentBack) {
  const fs::path mine = folder("in-place", false);
  const fs::path target = mine / "team.conf";
  testing::write_file(target, "the team's older content\n");
  ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  const fs::path source = local_.path() / "big.bin";
  testing::write_file(source, std::string(16u << 20, 'n'));
  std::atomic<bool> over{false};
  std::thread changer([&] {
    while (!over) {
      std::ofstream(source, std::ios::binary | std::ios::app) << "x";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto up = upload(source, target);
  over = true;
  changer.join();
  EXPECT_EQ(up.error, "上传中途失败，远程文件已恢复原内容: 本地文件在传输中被修改");
  EXPECT_EQ(testing::read_file(target), "the team's older content\n");
  EXPECT_EQ(describe(owned(target)), describe(Owned{0666, 0, 0}));
  // The older content's local copy goes once the file is whole again.
  std::error_code ec;
  for (fs::directory_iterator it(util::older_copies_folder(), ec), end; !ec && it != end;
       it.increment(ec))
    EXPECT_EQ(it->path().filename().string().find("sftp-older-"), std::string::npos)
        << it->path();
}


// An upload written in place in a back end of its own, killed (SIGKILL) or ended (SIGTERM, the
// end's 300 ms bound then cutting the undo) at random moments while the file is overwritten:
// the older content is kept named for the server and path with its record, the answer of an
// ended one says what the file holds, and once the next session to the server has met the
// file it holds its older bytes or its new ones, with no kept copy left.
TEST_F(SftpUploadTargets, AnInPlaceUploadKilledMidWriteIsPutBackByTheNextSession) {
  const fs::path mine = folder("in-place-killed", false);
  const fs::path target = mine / "team.bin";
  const std::string older(48u << 20, 'o');
  std::string newer(64u << 20, 'n');
  const fs::path source = local_.path() / "newer.bin";
  testing::write_file(source, newer);
  KeptOlderCopies& book = KeptOlderCopies::of(app_.app());
  const fs::path copies = book.folder();
  const json::Json host = testing::ssh_test_saved_host(env_);
  const fs::path answer = local_.path() / "answer";
  std::mt19937 random(158);
  int torn = 0, edited_over_record = 0;
  // In the last rounds the user rewrites the remote file by hand after the kill (another
  // process, before the next session): the next session keeps the user's bytes.
  struct Round {
    int signal;
    bool user_edits;
  };
  for (const Round round : {Round{SIGKILL, false}, Round{SIGKILL, false}, Round{SIGKILL, false},
                            Round{SIGTERM, false}, Round{SIGTERM, false}, Round{SIGKILL, true},
                            Round{SIGKILL, true}}) {
    const int signal = round.signal;
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    SCOPED_TRACE(round.user_edits ? "the user rewrites the file" : "nobody else acts");
    testing::write_file(target, older);
    ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    fs::remove(answer);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const pid_t back_end = ::fork();
    if (back_end == 0) {
      // The back end's end as the program makes it on SIGTERM: the areas' stops, then the exit
      // (its bound, 2 s at most).
      ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
      // Its data folder inside the test's own, which goes with the test: a killed process
      // removes nothing it made.
      testing::keep_temporaries_in(local_.path());
      TestApp killed;
      killed.app().state_or_make<KeptOlderCopies>(copies);
      auto saved = killed.invoke("ssh_save_host", {{"host", host}});
      std::thread([&] {
        int got = 0;
        ::sigwait(&term, &got);
        killed.app().begin_shutdown();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::_exit(3);
      }).detach();
      auto up = killed.invoke("ssh_sftp_upload",
                              {{"hostId", saved.value.get<std::string>()},
                               {"localPath", source.string()},
                               {"remotePath", target.string()}});
      testing::write_file(answer, up.ok ? std::string("ok") : up.error);
      ::_exit(0);
    }
    // Once the file is being overwritten (its first bytes new), a random moment later.
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
      std::ifstream in(target, std::ios::binary);
      char first = 0;
      writing = in.get(first) && first == 'n';
      if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(writing) << "the upload never wrote in place";
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
    ::kill(back_end, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(back_end, &status, 0), back_end);
    const std::string held = testing::read_file(target);
    const bool whole = held == older || held == newer;
    if (fs::exists(answer)) {
      const std::string said = testing::read_file(answer);
      if (said.find("已恢复原内容") != std::string::npos) {
        EXPECT_EQ(held, older) << said;
      }
      if (said == "ok") {
        EXPECT_EQ(held, newer);
      }
      if (said.find("原内容保存在 ") != std::string::npos) {
        EXPECT_NE(said.find((copies / kept_copy_name(SshServer{env_["SSH_TEST_HOST"],
                                                               static_cast<std::uint16_t>(std::stoi(
                                                                   env_["SSH_TEST_PORT"])),
                                                               env_["SSH_TEST_USER"]},
                                                     target.string()))
                                .string()),
                  std::string::npos)
            << said;
      }
    }
    if (!whole) {
      EXPECT_FALSE(testing::names_in(copies).empty()) << "a torn file with no copy";
    }
    torn += !whole;

    const std::string by_hand = "the user's own 31 bytes, typed\n";
    if (round.user_edits) {
      ASSERT_EQ(std::system(("printf \"the user's own 31 bytes, typed\\n\" > " + target.string())
                                .c_str()),
                0);
    }
    const bool recorded = !testing::names_in(copies).empty();

    // The next session to the server.
    SftpWorkers::of(app_.app()).close_all();
    auto listing = app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", mine.string()}});
    ASSERT_TRUE(listing.ok) << listing.error;
    const std::string after = testing::read_file(target);
    if (round.user_edits) {
      EXPECT_EQ(after, by_hand);
      // The record of a torn file is set aside beside its copy, both kept for the user.
      if (recorded) {
        EXPECT_EQ(testing::names_in(copies).size(), 2u);
        ++edited_over_record;
      }
      for (const std::string& name : testing::names_in(copies)) fs::remove(copies / name);
    } else {
      EXPECT_TRUE(after == older || after == newer) << "the file holds " << after.size() << " bytes";
    }
    EXPECT_EQ(testing::names_in(copies), std::vector<std::string>{});
  }
  // The kills met the file torn (else nothing here was put back), and the user's edits came
  // over a file a record still named.
  EXPECT_GT(torn, 0);
  EXPECT_GT(edited_over_record, 0);
}


// The digests an in-place upload records of its new content.
std::vector<std::uint64_t> chunk_digests(const std::string& newer) {
  std::vector<std::uint64_t> digests;
  for (std::size_t at = 0; at < newer.size(); at += kKeptChunk)
    digests.push_back(util::fnv1a_64(std::string_view(newer).substr(at, kKeptChunk)));
  return digests;
}

// What the next session does with kept copies: the older content goes back only over a file
// that is still the mix an upload left (the new content's first chunks, then the older bytes);
// one grown past both contents, or rewritten by the user since, is left as it is with its
// record set aside and its copy kept, both named in the log; one of another server stays; a
// copy with no record (a kill between the two) goes.
TEST_F(SftpUploadTargets, TheNextSessionPutsBackOnlyWhatItsRecordsStillFit) {
  const fs::path mine = folder("kept-copies", false);
  KeptOlderCopies& book = KeptOlderCopies::of(app_.app());
  const fs::path copies = book.ready_folder();
  const SshServer server{env_["SSH_TEST_HOST"],
                         static_cast<std::uint16_t>(std::stoi(env_["SSH_TEST_PORT"])),
                         env_["SSH_TEST_USER"]};
  SshServer other = server;
  other.port = static_cast<std::uint16_t>(server.port + 1);
  // A kept copy as a killed upload leaves it: the copy, and its record.
  auto leave = [&](const SshServer& at, const fs::path& target, const std::string& older,
                   const std::string& newer) {
    const fs::path made = copies / "made";
    testing::write_file(made, older);
    KeptOlderCopies::Kept kept = book.keep(at, target.string(), made, older.size(), newer.size(),
                                           chunk_digests(newer));
    book.release(kept);
  };
  const std::string older(40000, 'o'), newer(50000, 'n');
  const std::string mix = newer.substr(0, kKeptChunk) + older.substr(kKeptChunk);
  const fs::path torn = mine / "torn.conf", cut = mine / "cut.conf", grown = mine / "grown.conf",
                 edited = mine / "edited.conf", theirs = mine / "theirs.conf";
  testing::write_file(torn, mix);
  leave(server, torn, older, newer);
  // A name that is not UTF-8 comes back from the record as its bytes.
  const fs::path latin = mine / "t\xe9rn.conf";
  testing::write_file(latin, mix);
  leave(server, latin, older, newer);
  // An undo cut short after its TRUNC: the older content's first bytes alone.
  testing::write_file(cut, older.substr(0, 1000));
  leave(server, cut, older, newer);
  testing::write_file(grown, std::string(100000, 'g'));
  leave(server, grown, older, newer);
  // The user's own rewrite after the kill, done by another process.
  testing::write_file(edited, mix);
  leave(server, edited, older, newer);
  ASSERT_EQ(std::system(("printf 'the user rewrote this by hand\n' > " + edited.string()).c_str()),
            0);
  testing::write_file(theirs, mix);
  leave(other, theirs, older, newer);
  // Files of another owner the login may write, as an in-place upload finds them.
  for (const fs::path& file : {torn, latin, cut, grown, edited, theirs})
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  testing::write_file(copies / (kept_copy_name(server, (mine / "x").string()) + ".older"), "stray");

  SftpWorkers::of(app_.app()).close_all();
  auto listing = app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", mine.string()}});
  ASSERT_TRUE(listing.ok) << listing.error;
  EXPECT_EQ(testing::read_file(torn), older);
  EXPECT_EQ(testing::read_file(latin), older);
  EXPECT_EQ(testing::read_file(cut), older);
  EXPECT_EQ(testing::read_file(grown), std::string(100000, 'g'));
  EXPECT_EQ(testing::read_file(edited), "the user rewrote this by hand\n");
  EXPECT_EQ(testing::read_file(theirs), mix);
  std::vector<std::string> left = testing::names_in(copies);
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {kept_copy_name(other, theirs.string()) + ".json",
                                       kept_copy_name(other, theirs.string()) + ".older",
                                       kept_copy_name(server, grown.string()) + ".aside",
                                       kept_copy_name(server, grown.string()) + ".older",
                                       kept_copy_name(server, edited.string()) + ".aside",
                                       kept_copy_name(server, edited.string()) + ".older"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // Set aside, they are not looked at again: the next session leaves them as they are.
  SftpWorkers::of(app_.app()).close_all();
  ASSERT_TRUE(app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", mine.string()}}).ok);
  EXPECT_EQ(testing::read_file(edited), "the user rewrote this by hand\n");
  std::vector<std::string> again = testing::names_in(copies);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, expected);
  for (const std::string& name : left) fs::remove(copies / name);
}

}  // namespace
}  // namespace halcyra::ssh_client
