// History pages with their filters, one commit in detail, and the file-change reader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "features/zulk_git/suite/history.hpp"

namespace halcyra::zulk_git::suite {
namespace {

using testing::SuiteGitTest;

class HistoryTest : public SuiteGitTest {
 protected:
  json::Json history(json::Json query) { return call("zulkGitHistory", {{"query", query}}); }
  static std::vector<std::string> subjects(const json::Json& page) {
    std::vector<std::string> out;
    for (const auto& commit : page["commits"]) out.push_back(commit["subject"]);
    return out;
  }
  void three_commits() {
    repo_.commit_file("a.txt", "1\n", "first");
    repo_.commit_file("b.txt", "2\n", "Second: fix");
    repo_.commit_file("a.txt", "3\n", "third");
  }
};

TEST_F(HistoryTest, EmptyRepositoryAnswersAnEmptyPage) {
  const json::Json empty = {{"commits", json::Json::array()}, {"hasMore", false}};
  EXPECT_EQ(history(json::Json::object()), empty);
  EXPECT_EQ(history({{"all", true}}), empty);
}

TEST_F(HistoryTest, PagesCountOneExtraCommitForHasMore) {
  three_commits();
  struct Case {
    json::Json query;
    std::vector<std::string> subjects;
    bool has_more;
  };
  const std::vector<Case> cases = {
      {json::Json::object(), {"third", "Second: fix", "first"}, false},
      {{{"limit", 2}}, {"third", "Second: fix"}, true},
      {{{"limit", 3}}, {"third", "Second: fix", "first"}, false},
      {{{"limit", 0}}, {"third"}, true},
      {{{"skip", 1}, {"limit", 1}}, {"Second: fix"}, true},
      {{{"message", "  second "}}, {"Second: fix"}, false},
      {{{"message", "   "}}, {"third", "Second: fix", "first"}, false},
      {{{"path", "a.txt"}}, {"third", "first"}, false},
      // The name as given: " a.txt " is another file, with no history.
      {{{"path", " a.txt "}}, {}, false},
      {{{"path", " \n"}}, {"third", "Second: fix", "first"}, false},
      {{{"author", "nobody"}}, {}, false},
      {{{"revs", {"HEAD~1"}}}, {"Second: fix", "first"}, false},
      // Revisions padded with blanks reach git trimmed.
      {{{"revs", {" HEAD~1 "}}}, {"Second: fix", "first"}, false},
      {{{"revs", {"\tHEAD~2", " main\n"}}}, {"third", "Second: fix", "first"}, false},
      {{{"all", true}, {"revs", {"-bad"}}}, {"third", "Second: fix", "first"}, false},
  };
  for (const auto& c : cases) {
    json::Json page = history(c.query);
    EXPECT_EQ(subjects(page), c.subjects) << c.query.dump();
    EXPECT_EQ(page["hasMore"].get<bool>(), c.has_more) << c.query.dump();
  }
}

// A page keeps a commit-graph in the repository (git's order needs one to stop early), written
// after the page is answered; with it, and with commits made after it, the pages are what they
// were. Folders that are not a
// work tree are refused with the same texts as every other command.
TEST_F(HistoryTest, APageKeepsACommitGraphThatChangesNoPage) {
  three_commits();
  const std::filesystem::path info = repo_.root() / ".git" / "objects" / "info";
  auto has_graph = [&] {
    return std::filesystem::exists(info / "commit-graph") ||
           std::filesystem::exists(info / "commit-graphs" / "commit-graph-chain");
  };
  ASSERT_FALSE(has_graph());
  const json::Json first = history({{"all", true}});
  for (int i = 0; i < 200 && !has_graph(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(has_graph());
  EXPECT_EQ(subjects(first), (std::vector<std::string>{"third", "Second: fix", "first"}));
  EXPECT_EQ(history({{"all", true}}), first);
  repo_.commit_file("c.txt", "4\n", "fourth");  // not in the graph yet
  EXPECT_EQ(subjects(history({{"skip", 0}, {"limit", 2}})),
            (std::vector<std::string>{"fourth", "third"}));

  testing::GitRepo plain;
  const std::string refusal = " 不是一个有效的Git仓库，请先初始化Git仓库或检查路径";
  EXPECT_EQ(
      reject("zulkGitHistory", {{"repoPath", plain.root_text()}, {"query", json::Json::object()}}),
      "\"" + plain.root_text() + "\"" + refusal);
  const std::string git_dir = (repo_.root() / ".git").string();
  EXPECT_EQ(reject("zulkGitHistory", {{"repoPath", git_dir}, {"query", json::Json::object()}}),
            "\"" + git_dir + "\"" + refusal);
  EXPECT_EQ(
      reject("zulkGitHistory", {{"repoPath", "/no/such/dir"}, {"query", json::Json::object()}}),
      "目录不存在: /no/such/dir");
}

// A page of HEAD's history runs its log beside the probe, in the folder asked for; without a
// commit-graph it may be read in git's plain walk, which stops after the page. Asked from the
// root or a subfolder, with and without a graph, every page is git's --date-order page, also
// where a merge comes first. Here dates run against the order: the plain walk shows `base`
// before its child `m1`.
TEST_F(HistoryTest, PagesAreGitsDateOrderWithAndWithoutAGraph) {
  repo_.write("a.txt", "base\n");
  repo_.git({"add", "a.txt"});
  repo_.git_at({"commit", "-q", "-m", "base"}, 500);
  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("side/s.txt", "s\n");
  repo_.git({"add", "side/s.txt"});
  repo_.git_at({"commit", "-q", "-m", "s1"}, 600);
  repo_.git({"checkout", "-q", "main"});
  repo_.write("a.txt", "m1\n");
  repo_.git_at({"commit", "-q", "-am", "m1"}, 200);
  repo_.git_at({"merge", "-q", "--no-ff", "-m", "merge", "side"}, 700);
  repo_.write("a.txt", "c1\n");
  repo_.git_at({"commit", "-q", "-am", "c1"}, 300);
  repo_.write("a.txt", "c2\n");
  repo_.git_at({"commit", "-q", "-am", "c2"}, 800);
  auto hashes = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"log", "--format=%H"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> out;
    std::string text = repo_.git(all);
    for (std::size_t at = 0; at < text.size(); at += 41) out.push_back(text.substr(at, 40));
    return out;
  };
  ASSERT_NE(hashes({}), hashes({"--date-order"}));  // the orders do differ here

  struct Case {
    json::Json query;
    std::vector<std::string> date_order_args;
  };
  const std::vector<Case> cases = {
      {json::Json::object(), {"--max-count=101"}},
      {{{"limit", 1}}, {"--max-count=2"}},
      {{{"limit", 2}}, {"--max-count=3"}},  // the merge is the one extra commit
      {{{"skip", 1}, {"limit", 2}}, {"--skip=1", "--max-count=3"}},
      {{{"skip", 3}, {"limit", 2}}, {"--skip=3", "--max-count=3"}},
      {{{"firstParent", true}}, {"--first-parent", "--max-count=101"}},
      {{{"firstParent", true}, {"skip", 2}, {"limit", 2}},
       {"--first-parent", "--skip=2", "--max-count=3"}},
  };
  const std::filesystem::path info = repo_.root() / ".git" / "objects" / "info";
  for (const bool graph : {false, true}) {
    if (graph) repo_.git({"commit-graph", "write", "--reachable"});
    ASSERT_EQ(std::filesystem::exists(info / "commit-graph"), graph);
    for (const std::string& folder : {repo_.root_text(), repo_.root_text() + "/side"}) {
      for (const Case& c : cases) {
        const std::string where = c.query.dump() + (graph ? " with a graph in " : " in ") + folder;
        std::vector<std::string> args = c.date_order_args;
        args.insert(args.begin(), "--date-order");
        std::vector<std::string> expected = hashes(args);
        const HistoryQuery query = json::decode<HistoryQuery>(c.query);
        const std::size_t limit = history_page_limit(query);
        const HistoryPage page = git_history(folder, query);
        std::vector<std::string> got;
        for (const CommitSummary& commit : page.commits) got.push_back(commit.hash);
        EXPECT_EQ(page.has_more, expected.size() > limit) << where;
        if (expected.size() > limit) expected.resize(limit);
        EXPECT_EQ(got, expected) << where;
      }
    }
  }
}

TEST_F(HistoryTest, ArgumentsFollowTheQuery) {
  HistoryQuery query;
  EXPECT_EQ(history_log_args(repo_.root(), query, true),
            GitArgs({"--date-order", "--skip=0", "--max-count=101", "HEAD", "--"}));
  query.limit = 5000;
  query.author = "ann";
  query.pickaxe = " needle ";
  query.first_parent = true;
  query.all = true;
  EXPECT_EQ(history_log_args(repo_.root(), query, false),
            GitArgs({"--date-order", "--skip=0", "--max-count=1001", "--first-parent",
                     "--author=ann", "-Sneedle", "--branches", "--remotes", "--tags", "--"}));
}

TEST_F(HistoryTest, RecordsCarryParentsRefsAndRefusalsNameTheValue) {
  three_commits();
  repo_.git({"tag", "v1"});
  json::Json page = history({{"limit", 1}});
  const json::Json& top = page["commits"][0];
  EXPECT_EQ(top["refs"], json::Json({"HEAD -> main", "tag: v1"}));
  EXPECT_EQ(top["parents"].size(), 1u);
  EXPECT_EQ(top["hash"], head());
  EXPECT_EQ(top["author"], "Tester");
  EXPECT_EQ(top["email"], "tester@example.com");

  EXPECT_EQ(reject("zulkGitHistory", {{"query", {{"revs", {"HEAD", "-bad"}}}}}), "非法引用: -bad");
  EXPECT_EQ(reject("zulkGitHistory", {{"query", {{"path", "../x"}}}}), "文件不在仓库内: ../x");
  EXPECT_NE(reject("zulkGitHistory", {{"query", {{"revs", {"nosuchbranch"}}}}}).find("nosuchbranch"),
            std::string::npos);
}

TEST_F(HistoryTest, CommitInfoOfARootCommitAndOfARename) {
  repo_.commit_file("a.txt", "1\n2\n", "first");
  const std::string root_commit = head();
  repo_.git({"mv", "a.txt", "b c.txt"});
  repo_.write("pic.bin", std::string("\0\1", 2));
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "move\n\n  body line\n\n"});

  json::Json first = call("zulkGitCommitInfo", {{"hash", root_commit.substr(0, 8)}});
  EXPECT_EQ(first["commit"]["hash"], root_commit);
  EXPECT_EQ(first["body"], "");
  EXPECT_EQ(first["base"], trimmed(repo_.git({"hash-object", "-t", "tree", "/dev/null"})));
  EXPECT_EQ(first["files"], json::Json::parse(R"([{"path":"a.txt","origPath":null,
      "status":"added","additions":2,"deletions":0,"binary":false}])"));

  json::Json second = call("zulkGitCommitInfo", {{"hash", "HEAD"}});
  EXPECT_EQ(second["body"], "  body line");
  EXPECT_EQ(second["base"], root_commit);
  EXPECT_EQ(second["files"], json::Json::parse(R"([
      {"path":"b c.txt","origPath":"a.txt","status":"renamed","additions":0,"deletions":0,"binary":false},
      {"path":"pic.bin","origPath":null,"status":"added","additions":null,"deletions":null,"binary":true}])"));

  EXPECT_EQ(reject("zulkGitCommitInfo", {{"hash", "nothing"}}), "无法解析提交: nothing");
}

TEST(FileChanges, NameStatusAndCountsAreJoinedByPath) {
  using namespace std::string_literals;
  const std::string name_status = "M\0a.txt\0R087\0old\0new\0T\0link\0X\0odd\0"s;
  const std::string numstat = "3\t1\ta.txt\0" "2\t2\t\0old\0new\0" "-\t-\tlink\0"s;
  std::vector<FileChange> changes = join_name_status(name_status, numstat);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].status, "modified");
  EXPECT_EQ(changes[0].additions, 3);
  EXPECT_EQ(changes[1].status, "renamed");
  EXPECT_EQ(changes[1].orig_path, "old");
  EXPECT_EQ(changes[1].path, "new");
  EXPECT_EQ(changes[1].deletions, 2);
  EXPECT_EQ(changes[2].status, "typechange");
  EXPECT_TRUE(changes[2].binary);
  EXPECT_FALSE(changes[2].additions.has_value());
  EXPECT_EQ(changes[3].status, "modified");
  EXPECT_FALSE(changes[3].additions.has_value());
  EXPECT_FALSE(changes[3].binary);
}

}  // namespace
}  // namespace halcyra::zulk_git::suite

namespace halcyra::zulk_git::suite {
namespace {

class CompareTest : public testing::SuiteGitTest {};

TEST_F(CompareTest, CompareReflogAndGrep) {
  repo_.commit_file("a.txt", "needle one\nhay\n", "first");
  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.commit_file("b.txt", "Needle two\n", "side work");
  repo_.git({"checkout", "-q", "main"});
  repo_.commit_file("c.txt", "x\n", "main work");

  json::Json compare = call("zulkGitCompare", {{"base", "main"}, {"target", "side"}});
  ASSERT_EQ(compare["ahead"].size(), 1u);
  EXPECT_EQ(compare["ahead"][0]["subject"], "side work");
  ASSERT_EQ(compare["behind"].size(), 1u);
  EXPECT_EQ(compare["behind"][0]["subject"], "main work");
  EXPECT_EQ(compare["mergeBase"], trimmed(repo_.git({"merge-base", "main", "side"})));
  ASSERT_EQ(compare["files"].size(), 1u);
  EXPECT_EQ(compare["files"][0]["path"], "b.txt");
  EXPECT_EQ(reject("zulkGitCompare", {{"base", "main"}, {"target", "nosuch"}}),
            "无法解析提交: nosuch");

  json::Json reflog = call("zulkGitReflog", {{"reference", nullptr}, {"limit", 2}});
  ASSERT_EQ(reflog.size(), 2u);
  EXPECT_EQ(reflog[0]["selector"], "HEAD@{0}");
  EXPECT_EQ(reflog[0]["action"], "commit");
  EXPECT_EQ(reflog[0]["message"], "main work");
  EXPECT_EQ(call("zulkGitReflog", {{"reference", "refs/heads/nothing"}}), json::Json::array());
  EXPECT_EQ(reject("zulkGitReflog", {{"reference", "-x"}}), "非法引用: -x");

  json::Json hits = call("zulkGitGrep", {{"query", "needle"}, {"ignoreCase", false}});
  EXPECT_EQ(hits, json::Json::parse(R"([{"path":"a.txt","line":1,"text":"needle one"}])"));
  json::Json in_side =
      call("zulkGitGrep", {{"query", "needle"}, {"ignoreCase", true}, {"rev", " side "}});
  EXPECT_EQ(in_side.size(), 2u);
  EXPECT_EQ(call("zulkGitGrep", {{"query", "needle"}, {"ignoreCase", true}, {"rev", "side"},
                                 {"limit", 1}}).size(),
            1u);
  EXPECT_EQ(call("zulkGitGrep", {{"query", "absent text"}, {"ignoreCase", false}}),
            json::Json::array());
  EXPECT_EQ(call("zulkGitGrep", {{"query", "  "}, {"ignoreCase", false}}), json::Json::array());
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
