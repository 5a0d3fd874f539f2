#include "features/zulk_git/suite/history.hpp"

#include <algorithm>
#include <chrono>

#include "app/app.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "json/seeded_map.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_git::suite {

namespace {

struct LineCounts {
  std::optional<std::int64_t> additions;
  std::optional<std::int64_t> deletions;
  bool binary = false;
};

// The folder a history page names, as one git run reads it: the work tree's root, when its
// commit-graph was written (none: it has none) and whether HEAD resolves.
struct HistoryRepo {
  std::filesystem::path root;
  std::optional<std::filesystem::file_time_type> graph_written;
  bool has_head = false;
};

// open_suite_repo's probe with the commit-graph files and the HEAD probe after it.
GitArgs history_probe_args() {
  return repo_probe_args({"--git-path", "objects/info/commit-graph", "--git-path",
                          "objects/info/commit-graphs/commit-graph-chain", "--verify", "-q",
                          "HEAD"});
}

// What the probe run in dir tells, with open_suite_repo's refusals.
HistoryRepo history_repo(const GitRunOutput& output, const std::filesystem::path& dir,
                         std::string_view repo_path) {
  HistoryRepo repo;
  repo.root = root_from_probe(output, dir, repo_path);
  std::vector<std::string_view> lines = util::split(output.stdout_text, '\n');
  // rev-parse exits 1, silently, when only HEAD does not resolve (a branch without commits).
  if (lines.size() < 4 || (!output.success && !util::trim_unicode(output.stderr_text).empty())) {
    std::string_view err = util::trim_unicode(output.stderr_text);
    throw util::Error("获取Git仓库根目录失败: " +
                      std::string(err.empty() ? util::trim_unicode(output.stdout_text) : err));
  }
  // The graph is a chain of layers (what the page's upkeep writes) or one file.
  for (std::size_t line : {std::size_t{3}, std::size_t{2}}) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(dir / std::string(lines[line]), ec);
    if (!ec) {
      repo.graph_written = written;
      break;
    }
  }
  repo.has_head = output.success && lines.size() > 4 && !util::trim_unicode(lines[4]).empty();
  return repo;
}

// A page keeps the commit-graph as git's own maintenance does: written when missing, brought up
// to date (an added layer) once it is an hour old.
bool commit_graph_due(const HistoryRepo& repo) {
  using namespace std::chrono_literals;
  return !repo.graph_written ||
         std::filesystem::file_time_type::clock::now() - *repo.graph_written >= 1h;
}

// A page of HEAD's history without filters: its log needs nothing the probe answers, so it runs
// beside the probe, in the folder asked for.
bool is_plain_head_page(const HistoryQuery& query) {
  return !query.all.value_or(false) && (!query.revs || query.revs->empty()) &&
         !trimmed_or_none(query.message) && !trimmed_or_none(query.author) &&
         !trimmed_or_none(query.pickaxe) && !name_or_none(query.path);
}

// Whether the folder's own .git holds a commit-graph: a guess that picks the log run beside the
// probe (either log gives the right page, the guess only how soon).
bool shows_commit_graph(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path info = dir / ".git" / "objects" / "info";
  return std::filesystem::exists(info / "commit-graphs" / "commit-graph-chain", ec) ||
         std::filesystem::exists(info / "commit-graph", ec);
}

// The most commits a page looks through in git's walk order before it falls back to
// --date-order (the skip of a page deep in the history and the page itself).
constexpr std::uint64_t kChainWalkLimit = 10000;

std::uint64_t chain_walk_count(const HistoryQuery& query) {
  return std::uint64_t{query.skip.value_or(0)} + history_page_limit(query) + 1;
}

// Without a commit-graph --date-order reads every commit before its first line. git's plain
// walk of HEAD, which stops after the page, gives the same commits in the same order wherever
// the commits it walked before the page's last each have one parent (then no other commit can
// be the child of any of them), and always with --first-parent, which walks one chain.
GitArgs chain_walk_args(const HistoryQuery& query) {
  GitArgs args = {"--max-count=" + std::to_string(chain_walk_count(query))};
  if (query.first_parent.value_or(false)) args.push_back("--first-parent");
  args.insert(args.end(), {"HEAD", "--"});
  return args;
}

// The page from the plain walk's records; none where a merge leaves the orders free to differ.
std::optional<std::vector<CommitSummary>> chain_page(std::vector<CommitSummary> commits,
                                                     const HistoryQuery& query) {
  if (!query.first_parent.value_or(false)) {
    for (std::size_t i = 0; i + 1 < commits.size(); ++i)
      if (commits[i].parents.size() != 1) return std::nullopt;
  }
  const std::uint64_t skipped = std::min<std::uint64_t>(query.skip.value_or(0), commits.size());
  commits.erase(commits.begin(), commits.begin() + static_cast<std::ptrdiff_t>(skipped));
  return commits;
}

// git log with the record format, then args.
GitArgs log_command(const GitArgs& args) {
  GitArgs full = {"log", "-z", kCommitLogFormat};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace

std::vector<CommitSummary> read_log_records(const std::filesystem::path& root,
                                            const GitArgs& args) {
  return parse_commit_summaries(run_git_checked(root, log_command(args)));
}

std::uint32_t history_page_limit(const HistoryQuery& query) {
  return std::clamp<std::uint32_t>(query.limit.value_or(100), 1, 1000);
}

GitArgs history_log_args(const std::filesystem::path& root, const HistoryQuery& query,
                         bool has_head) {
  GitArgs args = {"--date-order", "--skip=" + std::to_string(query.skip.value_or(0)),
                  "--max-count=" + std::to_string(history_page_limit(query) + 1)};
  if (query.first_parent.value_or(false)) args.push_back("--first-parent");
  if (auto message = trimmed_or_none(query.message)) {
    // A plain text match: "fix[1" is those five characters.
    args.insert(args.end(), {"-i", "--fixed-strings"});
    args.push_back("--grep=" + *message);
  }
  if (auto author = trimmed_or_none(query.author)) args.push_back("--author=" + *author);
  if (auto pickaxe = trimmed_or_none(query.pickaxe)) args.push_back("-S" + *pickaxe);
  if (query.all.value_or(false)) {
    args.insert(args.end(), {"--branches", "--remotes", "--tags"});
    if (has_head) args.push_back("HEAD");
  } else if (!query.revs || query.revs->empty()) {
    args.push_back("HEAD");
  } else {
    // Each revision is checked trimmed and reaches git trimmed.
    for (const std::string& rev : *query.revs) {
      validate_ref_name(rev);
      args.emplace_back(util::trim_unicode(rev));
    }
  }
  args.push_back("--");
  if (auto path = name_or_none(query.path)) args.push_back(validate_path_in_repo(root, *path));
  return args;
}

CommitGraphUpkeep& CommitGraphUpkeep::of(app::App& app) {
  return app.state_or_make<CommitGraphUpkeep>();
}

bool CommitGraphUpkeep::claim(const std::filesystem::path& root) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto [last, first_time] = tried_.try_emplace(root.string(), now);
  if (!first_time && now - last->second < 1h) return false;
  last->second = now;
  return true;
}

void write_commit_graph(const std::filesystem::path& root) {
  try {
    run_git_command(root, {"commit-graph", "write", "--reachable", "--split", "--no-progress"});
  } catch (const util::Error&) {
  }
}

HistoryPage git_history(std::string_view repo_path, const HistoryQuery& query,
                        CommitGraphUpkeep* upkeep,
                        std::optional<std::filesystem::path>* graph_due) {
  const std::filesystem::path dir = resolve_existing_dir(repo_path);
  // A plain page's log runs beside the probe: --date-order where the folder shows a graph to
  // stop by, else the plain walk, kept where it gives the same page.
  const bool plain = is_plain_head_page(query);
  const bool chain =
      plain && chain_walk_count(query) <= kChainWalkLimit && !shows_commit_graph(dir);
  GitRunOutput probe, log;
  if (plain) {
    // The log, the longer run, goes first (on the calling thread).
    std::vector<GitRunOutput> runs = run_git_together(
        dir, {log_command(chain ? chain_walk_args(query) : history_log_args(dir, query, true)),
              history_probe_args()});
    log = std::move(runs[0]);
    probe = std::move(runs[1]);
  } else {
    probe = run_git_command(dir, history_probe_args());
  }
  const HistoryRepo repo = history_repo(probe, dir, repo_path);
  const bool all = query.all.value_or(false);
  if (!repo.has_head && !all) return {};
  GitArgs args = history_log_args(repo.root, query, repo.has_head);
  if (upkeep != nullptr && graph_due != nullptr && commit_graph_due(repo) &&
      upkeep->claim(repo.root))
    *graph_due = repo.root;
  HistoryPage page;
  std::optional<std::vector<CommitSummary>> beside;
  if (plain && log.success) {
    std::vector<CommitSummary> records = parse_commit_summaries(log.stdout_text);
    beside = chain ? chain_page(std::move(records), query) : std::move(records);
  }
  // A failed log beside the probe runs again in the root, which fails with git's own text.
  page.commits = beside ? std::move(*beside) : read_log_records(repo.root, std::move(args));
  const std::size_t limit = history_page_limit(query);
  if (page.commits.size() > limit) {
    page.commits.resize(limit);
    page.has_more = true;
  }
  return page;
}

std::vector<FileChange> join_name_status(std::string_view name_status, std::string_view numstat) {
  json::SeededStringMap<LineCounts> counts;
  std::vector<std::string_view> tokens = util::split(numstat, '\0');
  for (std::size_t i = 0; i < tokens.size();) {
    std::string_view token = tokens[i];
    if (util::trim_unicode(token).empty()) {
      ++i;
      continue;
    }
    std::size_t tab1 = token.find('\t');
    std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : token.find('\t', tab1 + 1);
    std::string_view added = token.substr(0, tab1);
    std::string_view removed = tab1 == std::string_view::npos
                                   ? std::string_view()
                                   : token.substr(tab1 + 1, tab2 == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : tab2 - tab1 - 1);
    std::string_view rest =
        tab2 == std::string_view::npos ? std::string_view() : token.substr(tab2 + 1);
    std::string path;
    if (!rest.empty()) {
      path = rest;
      i += 1;
    } else {
      if (i + 2 < tokens.size()) path = tokens[i + 2];
      i += 3;
    }
    counts[path] = {parse_i64(added), parse_i64(removed), added == "-" && removed == "-"};
  }

  std::vector<FileChange> changes;
  std::vector<std::string_view> parts;
  for (std::string_view piece : util::split(name_status, '\0'))
    if (!piece.empty()) parts.push_back(piece);
  for (std::size_t i = 0; i < parts.size();) {
    char letter = parts[i++][0];
    FileChange change;
    change.status = file_change_status(letter);
    auto next_path = [&]() -> std::string {
      return i < parts.size() ? std::string(parts[i++]) : std::string();
    };
    if (letter == 'R' || letter == 'C') {
      change.orig_path = next_path();
      change.path = next_path();
    } else {
      change.path = next_path();
    }
    if (auto found = counts.find(change.path); found != counts.end()) {
      change.additions = found->second.additions;
      change.deletions = found->second.deletions;
      change.binary = found->second.binary;
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

std::vector<FileChange> parse_diff_name_status(const std::filesystem::path& root,
                                               std::string_view from, std::string_view to) {
  auto run = [&](const char* listing) {
    return run_git_checked(root, {"-c", "core.quotepath=false", "diff", "-M", "--no-ext-diff",
                                  listing, "-z", std::string(from), std::string(to)});
  };
  std::string name_status = run("--name-status");
  std::string numstat = run("--numstat");
  return join_name_status(name_status, numstat);
}

CommitInfo git_commit_info(std::string_view repo_path, std::string_view hash) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string full = resolve_commit(repo.root, hash);
  std::vector<CommitSummary> records = read_log_records(repo.root, {"-1", full, "--"});
  if (records.empty()) throw util::Error("找不到提交 " + std::string(hash));
  CommitInfo info;
  info.commit = std::move(records.front());
  info.body = trim_end(run_git_checked(repo.root, {"log", "-1", "--format=%b", full}));
  info.base = info.commit.parents.empty() ? empty_tree(repo.root) : info.commit.parents.front();
  info.files = parse_diff_name_status(repo.root, info.base, full);
  return info;
}

CompareResult git_compare(std::string_view repo_path, std::string_view base,
                          std::string_view target) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string b = resolve_commit(repo.root, base);
  const std::string t = resolve_commit(repo.root, target);
  CompareResult result;
  result.ahead = read_log_records(repo.root, {"--max-count=500", b + ".." + t, "--"});
  result.behind = read_log_records(repo.root, {"--max-count=500", t + ".." + b, "--"});
  try {
    std::string merge_base(util::trim_unicode(run_git_checked(repo.root, {"merge-base", b, t})));
    if (!merge_base.empty()) result.merge_base = std::move(merge_base);
  } catch (const util::Error&) {
    // no common ancestor
  }
  result.files = parse_diff_name_status(repo.root, result.merge_base.value_or(b), t);
  return result;
}

std::vector<ReflogEntry> git_reflog(std::string_view repo_path,
                                    const std::optional<std::string>& reference,
                                    std::optional<std::uint32_t> limit) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string ref = trimmed_or_none(reference).value_or("HEAD");
  validate_ref_name(ref);
  const std::uint32_t count = std::clamp<std::uint32_t>(limit.value_or(300), 1, 5000);
  GitRunOutput output = run_git_raw(
      repo.root, {"reflog", "show", "--max-count=" + std::to_string(count),
                  "--format=%gd%x1f%H%x1f%h%x1f%gs%x1f%cI%x1e", ref, "--"});
  if (!output.success) return {};
  return parse_reflog_output(output.stdout_text);
}

std::vector<GrepMatch> git_grep(std::string_view repo_path, std::string_view query,
                                bool ignore_case, const std::optional<std::string>& rev,
                                std::optional<std::uint32_t> limit) {
  SuiteRepo repo = open_suite_repo(repo_path);
  if (util::trim_unicode(query).empty()) return {};
  GitArgs args = {"grep", "-z", "-n", "-I", "--full-name", "--no-color", "-F"};
  if (ignore_case) args.push_back("-i");
  args.push_back("-e");
  args.push_back(std::string(query));
  const std::optional<std::string> revision = trimmed_or_none(rev);
  if (revision) {
    validate_ref_name(*revision);
    args.push_back(*revision);
  }
  const std::size_t max_hits = std::clamp<std::uint32_t>(limit.value_or(500), 1, 5000);
  std::vector<GrepMatch> hits;
  GrepHits reader(revision.value_or(""));
  GitLinesOutput output = run_git_lines(repo.root, args, [&](std::string_view line) {
    if (auto hit = reader.take(line)) hits.push_back(std::move(*hit));
    return hits.size() < max_hits;
  });
  // git grep exits 1 without a word when nothing matches.
  if (!output.success && !output.stopped && !util::trim_unicode(output.stderr_text).empty())
    throw util::Error(git_failure_text({"", output.stderr_text, false}));
  return hits;
}

}  // namespace halcyra::zulk_git::suite
