// git's answers read as git writes them: repositories built with git in the states of git's own
// test scripts (names git allows but its human forms quote or cut, a linked worktree, a
// submodule, a remote whose name holds "/", sha256 objects, deleted object files), and each read
// command's answer compared with what git's NUL-separated or porcelain output says.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "util/text.hpp"

namespace halcyra::testing {
namespace {

namespace fs = std::filesystem;

// The records of git's output ended by `end` (NUL for -z output, else line feeds); an empty
// last one dropped.
std::vector<std::string> records_of(const std::string& text, char end = '\0') {
  std::vector<std::string> records(1);
  for (char c : text) {
    if (c == end)
      records.emplace_back();
    else
      records.back() += c;
  }
  if (records.back().empty()) records.pop_back();
  return records;
}

std::set<std::string> texts_at(const json::Json& list, const char* key) {
  std::set<std::string> texts;
  for (const json::Json& item : list) texts.insert(item[key].get<std::string>());
  return texts;
}

// A file or object path's object file, for damaging the store.
fs::path object_file(const GitRepo& repo, const std::string& name) {
  std::string id = repo.git({"rev-parse", name});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return repo.root() / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
}

class PorcelainReads : public SuiteGitTest {
 protected:
  json::Json quick(const std::string& name, json::Json args = json::Json::object()) {
    return call(name, std::move(args));
  }
  TempDir others_;
};

// The names of git's funny-names and worktree scripts, each read back as git lists it.
TEST_F(PorcelainReads, OddNamesComeBackAsGitWritesThem) {
  const std::vector<std::string> names = {"a:b.txt",         "tab\there.txt",  "quo\"te.txt",
                                          "back\\slash.txt", "line\nfeed.txt", "plain.txt",
                                          "中文 名.txt"};
  for (const std::string& name : names) repo_.write(name, "needle\n");
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "one || two"});
  const std::string odd = trimmed(repo_.git({"rev-parse", "HEAD"}));
  repo_.git({"branch", "a,b"});
  repo_.git({"tag", "t,comma"});
  repo_.git({"symbolic-ref", "refs/heads/symbolic-one", "refs/heads/main"});

  // A linked worktree in a folder whose name holds a line feed, locked with a UTF-8 reason.
  const fs::path linked = fs::canonical(others_.path()) / "linked\nfolder";
  const std::string reason = "正在使用: 外部磁盘";
  repo_.git({"worktree", "add", "-q", "-b", "in-worktree", linked.string()});
  repo_.git({"worktree", "lock", "--reason", reason, linked.string()});

  // A submodule at "libs/x (y)".
  const fs::path sub = fs::canonical(others_.path()) / "sub";
  fs::create_directories(sub);
  GitRepo::run_in(sub, {"init", "-q", "-b", "main"});
  GitRepo::run_in(sub, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q",
                        "--allow-empty", "-m", "s"});
  repo_.git(
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "libs/x (y)"});
  repo_.git({"commit", "-q", "-m", "submodule"});

  // Six remotes: two with URLs, one whose name holds "/" beside its prefix's, one with an
  // empty URL, one with none and one with a push URL only.
  repo_.git({"remote", "add", "origin", "https://example.com/o.git"});
  repo_.git({"remote", "add", "team", "https://example.com/t.git"});
  repo_.git({"remote", "add", "team/a", "https://example.com/ta.git"});
  repo_.git({"config", "remote.empty.url", ""});
  repo_.git({"config", "remote.nourl.fetch", "+refs/heads/*:refs/remotes/nourl/*"});
  repo_.git({"config", "remote.pushonly.pushurl", "https://example.com/p.git"});
  repo_.git({"update-ref", "refs/remotes/team/a/main", odd});
  repo_.git({"update-ref", "refs/remotes/team/x", odd});
  repo_.git({"update-ref", "refs/remotes/origin/feature/y", odd});

  {
    SCOPED_TRACE("grep");
    std::set<std::string> expected(names.begin(), names.end());
    for (const std::string& name : records_of(repo_.git({"grep", "-z", "-l", "needle"})))
      EXPECT_TRUE(expected.count(name)) << name;
    for (const char* rev : {"", "HEAD"}) {
      json::Json args = {{"query", "needle"}, {"ignoreCase", false}};
      args["rev"] = *rev ? json::Json(rev) : json::Json(nullptr);
      json::Json hits = call("zulkGitGrep", args);
      EXPECT_EQ(texts_at(hits, "path"), expected) << rev;
      for (const json::Json& hit : hits) EXPECT_EQ(hit["line"], 1);
    }
  }
  {
    SCOPED_TRACE("worktrees");
    std::vector<std::string> listed;
    for (const std::string& record :
         records_of(repo_.git({"worktree", "list", "--porcelain", "-z"})))
      if (record.rfind("worktree ", 0) == 0) listed.push_back(record.substr(9));
    json::Json trees = call("zulkGitWorktreeList", json::Json::object());
    ASSERT_EQ(trees.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(trees[i]["path"], listed[i]);
    EXPECT_EQ(trees[1]["path"], linked.string());
    EXPECT_EQ(trees[1]["lockReason"], reason);
    EXPECT_EQ(trees[1]["branch"], "in-worktree");
  }
  {
    SCOPED_TRACE("submodules");
    json::Json modules = call("zulkGitSubmoduleList", json::Json::object());
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0]["path"], "libs/x (y)");
    EXPECT_EQ(modules[0]["url"], sub.string());
    EXPECT_EQ(modules[0]["hash"], trimmed(GitRepo::run_in(sub, {"rev-parse", "HEAD"})));
  }
  {
    SCOPED_TRACE("branches");
    std::set<std::string> expected;
    for (const std::string& line :
         records_of(repo_.git({"for-each-ref", "--format=%(refname:strip=2)", "refs/heads"}), '\n'))
      expected.insert(line);
    json::Json listed = quick("zulkGitBranches");
    EXPECT_EQ(texts_at(listed["branches"], "name"), expected);
    EXPECT_EQ(listed["currentBranch"], "main");
  }
  {
    SCOPED_TRACE("log and history");
    const std::vector<std::string> parents =
        util::split_ascii_whitespace(repo_.git({"log", "-1", "--format=%P", odd}));
    const std::vector<std::string> short_parents =
        util::split_ascii_whitespace(repo_.git({"log", "-1", "--format=%p", odd}));
    auto check_refs = [&](const json::Json& refs) {
      std::set<std::string> got;
      for (const json::Json& ref : refs) got.insert(ref.get<std::string>());
      EXPECT_TRUE(got.count("a,b")) << refs.dump();
      EXPECT_TRUE(got.count("tag: t,comma")) << refs.dump();
      for (const char* piece : {"a", "b", "t", "comma", "tag: t"}) EXPECT_FALSE(got.count(piece));
    };
    bool seen = false;
    const json::Json log = quick("zulkGitLog");
    for (const json::Json& commit : log["commits"]) {
      if (commit["hash"] != odd) continue;
      seen = true;
      EXPECT_EQ(commit["message"], "one || two");
      EXPECT_EQ(commit["parents"].get<std::vector<std::string>>(), short_parents);
      check_refs(commit["refs"]);
    }
    EXPECT_TRUE(seen);
    seen = false;
    const json::Json page = call("zulkGitHistory", {{"query", json::Json::object()}});
    for (const json::Json& commit : page["commits"]) {
      if (commit["hash"] != odd) continue;
      seen = true;
      EXPECT_EQ(commit["subject"], "one || two");
      EXPECT_EQ(commit["parents"].get<std::vector<std::string>>(), parents);
      check_refs(commit["refs"]);
    }
    EXPECT_TRUE(seen);
  }
  {
    SCOPED_TRACE("refs");
    std::map<std::string, std::pair<std::string, std::string>> remote;
    const json::Json refs = call("zulkGitRefs", json::Json::object());
    for (const json::Json& b : refs["remote"])
      remote[b["name"].get<std::string>()] = {b["remote"].get<std::string>(),
                                              b["branch"].get<std::string>()};
    EXPECT_EQ(remote, (std::map<std::string, std::pair<std::string, std::string>>{
                          {"origin/feature/y", {"origin", "feature/y"}},
                          {"team/a/main", {"team/a", "main"}},
                          {"team/x", {"team", "x"}}}));
  }
  {
    SCOPED_TRACE("remotes");
    json::Json remotes = call("zulkGitRemotes", json::Json::object());
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const json::Json& r : remotes)
      got[r["name"].get<std::string>()] = {r["fetchUrl"].get<std::string>(),
                                           r["pushUrl"].get<std::string>()};
    EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, std::string>>{
                       {"empty", {"", ""}},
                       {"nourl", {"", ""}},
                       {"origin", {"https://example.com/o.git", "https://example.com/o.git"}},
                       {"pushonly", {"", "https://example.com/p.git"}},
                       {"team", {"https://example.com/t.git", "https://example.com/t.git"}},
                       {"team/a", {"https://example.com/ta.git", "https://example.com/ta.git"}}}));
  }
  repo_.git({"worktree", "unlock", linked.string()});
  repo_.git({"worktree", "remove", "--force", linked.string()});
}

// A store missing objects, as git's tests damage one (an object file deleted): every read that
// needs the object fails with git's words, and a path the revision does not hold is still "no
// such file".
TEST_F(PorcelainReads, AMissingObjectIsAFailureWithGitsWords) {
  repo_.commit_file("f.txt", "one\n", "first");
  repo_.commit_file("g.txt", "two\n", "second");
  repo_.commit_file("h.txt", "three\n", "third");
  fs::remove(object_file(repo_, "HEAD:h.txt"));
  fs::remove(object_file(repo_, "HEAD~1"));

  const std::string blob_error = reject("zulkGitReadBlob", {{"rev", "HEAD"}, {"path", "h.txt"}});
  EXPECT_NE(blob_error.find("HEAD:h.txt"), std::string::npos) << blob_error;
  EXPECT_EQ(call("zulkGitReadBlob", {{"rev", "HEAD"}, {"path", "nope.txt"}}),
            json::Json({{"exists", false}, {"isBinary", false}, {"content", ""}}));

  GitOutcome count = git_outcome(repo_.root(), {"rev-list", "--count", "HEAD"});
  ASSERT_FALSE(count.ok);
  json::Json log = call("zulkGitLog", json::Json::object());
  EXPECT_EQ(log["success"], false);
  EXPECT_EQ(log["commits"], json::Json::array());
  EXPECT_EQ(log["error"], trimmed(count.out));
  EXPECT_NE(log["error"].get<std::string>().find("Could not read"), std::string::npos);

  EXPECT_NE(reject("zulkGitHistory", {{"query", json::Json::object()}}).find("Could not read"),
            std::string::npos);

  // The same commands on a branch without commits answer an empty history, as before.
  GitRepo fresh;
  fresh.init();
  InvokeResult empty = app_.invoke("zulkGitLog", {{"repoPath", fresh.root_text()}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value["success"], true);
  EXPECT_EQ(empty.value["total"], 0);
}

// The root commit's files, a stash's untracked files and a range diff from nothing, in a
// repository of each object format: the same answers, hashes of the repository's own length.
TEST_F(PorcelainReads, Sha256RepositoriesAnswerAsSha1Ones) {
  for (const char* format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    git_ok(root, {"init", "-q", "-b", "main", std::string("--object-format=") + format});
    git_ok(root, {"config", "user.name", "Tester"});
    git_ok(root, {"config", "user.email", "tester@example.com"});
    write_text(root / "f.txt", "content\n");
    write_text(root / "d/g.txt", "more\n");
    git_ok(root, {"add", "-A"});
    git_ok(root, {"commit", "-q", "-m", "root"});
    const std::string head = trimmed(git_ok(root, {"rev-parse", "HEAD"}));
    const std::string empty = trimmed(git_ok(root, {"hash-object", "-t", "tree", "/dev/null"}));
    EXPECT_EQ(head.size(), std::string(format) == "sha1" ? 40u : 64u);

    auto on = [&](const std::string& name, json::Json args) {
      args["repoPath"] = root.string();
      InvokeResult result = app_.invoke(name, args);
      EXPECT_TRUE(result.ok) << name << ": " << result.error;
      return result.value;
    };
    json::Json info = on("zulkGitCommitInfo", {{"hash", head}});
    EXPECT_EQ(info["base"], empty);
    EXPECT_EQ(texts_at(info["files"], "path"), (std::set<std::string>{"d/g.txt", "f.txt"}));

    json::Json diff =
        on("zulkGitDiffText",
           {{"request",
             {{"path", "f.txt"}, {"mode", "range"}, {"base", nullptr}, {"target", "HEAD"}}}});
    EXPECT_NE(diff["diff"].get<std::string>().find("+content"), std::string::npos);

    write_text(root / "new.txt", "untracked\n");
    write_text(root / "f.txt", "changed\n");
    on("zulkGitStashSave", {{"options", {{"includeUntracked", true}}}});
    json::Json stash = on("zulkGitStashFiles", {{"reference", "stash@{0}"}});
    EXPECT_EQ(texts_at(stash["untracked"], "path"), std::set<std::string>{"new.txt"});
    EXPECT_EQ(texts_at(stash["files"], "path"), std::set<std::string>{"f.txt"});
  }
}

// A submodule's conflict resolved "ours" or "theirs" stages that side's commit, as git's merge
// tools do, and the repository passes git fsck.
TEST_F(PorcelainReads, ASubmoduleConflictResolvedEitherWayStagesThatSide) {
  const fs::path sub = fs::canonical(others_.path()) / "sub";
  fs::create_directories(sub);
  GitRepo::run_in(sub, {"init", "-q", "-b", "main"});
  // s2 and s3 both grow from s1, so neither side's commit merges the other's.
  std::vector<std::string> commits;
  for (const char* message : {"s1", "s2", "s3"}) {
    if (commits.size() == 2) GitRepo::run_in(sub, {"checkout", "-q", "-b", "alt", commits[0]});
    GitRepo::run_in(sub, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q",
                          "--allow-empty", "-m", message});
    commits.push_back(trimmed(GitRepo::run_in(sub, {"rev-parse", "HEAD"})));
  }
  GitRepo::run_in(sub, {"checkout", "-q", "main"});
  repo_.commit_file("top.txt", "t\n", "top");
  repo_.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "m"});
  const fs::path module = repo_.root() / "m";
  GitRepo::run_in(module, {"checkout", "-q", commits[0]});
  repo_.git({"add", "m"});
  repo_.git({"commit", "-q", "-m", "at s1"});
  repo_.git({"branch", "other"});
  GitRepo::run_in(module, {"checkout", "-q", commits[1]});
  repo_.git({"add", "m"});
  repo_.git({"commit", "-q", "-m", "to s2"});
  repo_.git({"checkout", "-q", "other"});
  GitRepo::run_in(module, {"checkout", "-q", commits[2]});
  repo_.git({"add", "m"});
  repo_.git({"commit", "-q", "-m", "to s3"});
  repo_.git({"checkout", "-q", "main"});
  GitRepo::run_in(module, {"checkout", "-q", commits[1]});

  for (const auto& [strategy, side] : {std::pair<const char*, std::size_t>{"ours", 1},
                                       std::pair<const char*, std::size_t>{"theirs", 2}}) {
    SCOPED_TRACE(strategy);
    EXPECT_FALSE(git_outcome(repo_.root(), {"merge", "-q", "--no-edit", "other"}).ok);
    ASSERT_NE(repo_.git({"ls-files", "-u", "--", "m"}), "");
    call("zulkGitResolveConflict", {{"path", "m"}, {"strategy", strategy}, {"content", nullptr}});
    EXPECT_EQ(repo_.git({"ls-files", "-s", "--", "m"}), "160000 " + commits[side] + " 0\tm\n");
    EXPECT_TRUE(git_outcome(repo_.root(), {"fsck", "--no-progress"}).ok);
    repo_.git({"merge", "--abort"});
    GitRepo::run_in(module, {"checkout", "-q", commits[1]});
  }
}

// The smaller texts: each as git says it, or what the command did.
TEST_F(PorcelainReads, TextsTellWhatHappened) {
  {
    SCOPED_TRACE("discard all with nothing tracked");
    repo_.write("a.txt", "a\n");
    repo_.write("d/b.txt", "b\n");
    json::Json done = quick("zulkGitDiscardAll");
    EXPECT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(repo_.git({"status", "--porcelain", "-uall"}), "");
  }
  {
    SCOPED_TRACE("discard paths names only what it removed");
    repo_.commit_file("t.txt", "t\n", "first");
    repo_.write("u.txt", "u\n");
    json::Json done = call("zulkGitDiscardPaths",
                           {{"paths", json::Json::array()}, {"untracked", {"t.txt", "u.txt"}}});
    EXPECT_EQ(done["removedUntracked"], json::Json({"u.txt"}));
    EXPECT_TRUE(fs::exists(repo_.root() / "t.txt"));
    EXPECT_FALSE(fs::exists(repo_.root() / "u.txt"));
  }
  {
    SCOPED_TRACE("a message filter is plain text");
    repo_.commit_file("t.txt", "t2\n", "fix[1] the thing");
    json::Json page = call("zulkGitHistory", {{"query", {{"message", "fix[1"}}}});
    ASSERT_EQ(page["commits"].size(), 1u);
    EXPECT_EQ(page["commits"][0]["subject"], "fix[1] the thing");
  }
  {
    SCOPED_TRACE("a locked stash save");
    repo_.write("t.txt", "dirty\n");
    const fs::path lock = repo_.root() / ".git" / "index.lock";
    write_text(lock, "");
    const std::string text = reject("zulkGitStashSave", {{"options", json::Json::object()}});
    EXPECT_EQ(text, "fatal: Unable to create '" + lock.string() + "': File exists.");
    fs::remove(lock);
    repo_.git({"checkout", "--", "t.txt"});
  }
  {
    SCOPED_TRACE("a revert continue git refuses");
    repo_.commit_file("r.txt", "1\n", "r1");
    repo_.commit_file("r.txt", "2\n", "r2");
    const std::string r2 = head();
    repo_.commit_file("r.txt", "3\n", "r3");
    EXPECT_FALSE(git_outcome(repo_.root(), {"revert", "--no-edit", r2}).ok);
    repo_.git({"checkout", "--ours", "--", "r.txt"});
    repo_.git({"add", "r.txt"});
    GitOutcome git_says = git_outcome(repo_.root(), {"revert", "--continue"});
    ASSERT_FALSE(git_says.ok);
    ASSERT_NE(git_says.out.find("nothing to commit"), std::string::npos) << git_says.out;
    const std::string text = reject("zulkGitOperationControl", {{"action", "continue"}});
    EXPECT_NE(text.find("nothing to commit"), std::string::npos) << text;
    repo_.git({"revert", "--abort"});
  }
}

}  // namespace
}  // namespace halcyra::testing
