// The reply records of the working-tree, history, stash and worktree commands, and the
// parsers that read them from git's fixed output formats. Every key is always written; an
// absent optional value is written as null. ReflogEntry and its parser live in
// zulk_git/suite/reflog.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/zulk_git/suite/reflog.hpp"

namespace halcyra::zulk_git::suite {

// The --format of every commit list, given with "-z": ten fields, each NUL-ended (read with
// internal::FieldRecords), so a subject holding any text keeps its own fields.
inline constexpr const char* kCommitLogFormat =
    "--format=%H%x00%h%x00%P%x00%an%x00%ae%x00%aI%x00%cn%x00%cI%x00%D%x00%s";
inline constexpr std::size_t kCommitLogFields = 10;
// The stash list's --format, given with "-z": four NUL-ended fields a stash.
inline constexpr const char* kStashListFormat = "--format=%gd%x00%H%x00%gs%x00%cI";

struct CommitSummary {
  std::string hash;
  std::string short_hash;
  std::vector<std::string> parents;
  std::string author;
  std::string email;
  std::string date;
  std::string committer;
  std::string committer_date;
  std::vector<std::string> refs;
  std::string subject;
};

struct FileChange {
  std::string path;
  std::optional<std::string> orig_path;
  std::string status;
  std::optional<std::int64_t> additions;
  std::optional<std::int64_t> deletions;
  bool binary = false;
};

struct ResetPreview {
  std::string target;
  std::vector<CommitSummary> dropped;
  std::uint64_t dirty_files = 0;
};

struct ConflictVersions {
  std::optional<std::string> base;
  std::optional<std::string> ours;
  std::optional<std::string> theirs;
  std::optional<std::string> working;
  bool is_binary = false;
};

struct OperationResult {
  std::string output;
  bool conflicts = false;
  std::optional<std::string> previous_head;
};

struct ConflictOutput {
  std::string output;
  bool conflicts = false;
};

struct TreeEntry {
  std::string name;
  std::string path;
  std::string kind;  // dir, submodule or file
  std::optional<std::int64_t> size;
};

struct DiffText {
  std::string diff;
  bool is_binary = false;
};

struct BlobContent {
  bool exists = false;
  bool is_binary = false;
  std::string content;
};

struct DiscardResult {
  std::string patch;
  std::vector<std::string> removed_untracked;
};

struct StashEntry {
  std::string reference;
  std::uint64_t index = 0;
  std::string hash;
  std::string message;
  std::string date;
};

struct GrepMatch {
  std::string path;
  std::int64_t line = 0;
  std::string text;
};

struct WorktreeEntry {
  std::string path;
  std::optional<std::string> head;
  std::optional<std::string> branch;
  bool bare = false;
  bool detached = false;
  bool locked = false;
  std::optional<std::string> lock_reason{};
  bool prunable = false;
  bool is_main = false;
  bool is_current = false;
};

struct CommitResult {
  std::string hash;
  std::optional<std::string> previous_head;
  std::string output;
};

struct HistoryPage {
  std::vector<CommitSummary> commits;
  bool has_more = false;
};

struct DroppedStash {
  std::string hash;
  std::string message;
};

struct StashFiles {
  std::vector<FileChange> files;
  std::vector<FileChange> untracked;
  std::string base;
};

struct CommitInfo {
  CommitSummary commit;
  std::string body;
  std::vector<FileChange> files;
  std::string base;
};

struct CommitContext {
  std::string stat;
  std::string patch;
  bool truncated = false;
  std::vector<std::string> recent_subjects;
  std::string branch;
};

struct CompareResult {
  std::vector<CommitSummary> ahead;
  std::vector<CommitSummary> behind;
  std::vector<FileChange> files;
  std::optional<std::string> merge_base;
};

// ---- parsers ---------------------------------------------------------------------------

std::vector<CommitSummary> parse_commit_summaries(std::string_view output);
// A decimal signed 64-bit number (an optional sign, then digits only); none otherwise.
std::optional<std::int64_t> parse_i64(std::string_view text);
// A name-status letter's word: added, copied, deleted, renamed, typechange, conflicted,
// else modified.
std::string file_change_status(char letter);
// A NUL or U+FFFD among the first 8000 characters.
bool fails_text_test(std::string_view text);
// True when a line of the diff begins with "Binary files " or "GIT binary patch".
bool diff_is_binary(std::string_view diff);
// `git ls-tree -z --long` output, directories first, then by lower-cased name.
std::vector<TreeEntry> parse_tree_entries(std::string_view output);
std::vector<StashEntry> parse_stash_list(std::string_view output);
// The hits of `git grep -z -n --full-name`, read a line of output at a time: a hit is "name NUL
// number NUL text", its name written as it is (a line feed in it spans lines, a colon or a
// tab stays), "REVISION:" before it when a revision is searched; the text is cut to 400
// characters.
class GrepHits {
 public:
  explicit GrepHits(std::string revision) : revision_(std::move(revision)) {}
  // One line of the output, its line feed removed: the hit it completes, if any.
  std::optional<GrepMatch> take(std::string_view line);

 private:
  std::string revision_;
  std::string pending_;
};
// The hits of a whole output, at most limit.
std::vector<GrepMatch> parse_grep_lines(std::string_view output, const std::string& revision,
                                        std::size_t limit);
// `git worktree list --porcelain -z`: NUL-ended attributes in blocks closed by an empty one (a
// block still open when the next begins is dropped), paths and lock reasons as written,
// "refs/heads/" taken off branches; is_current is left for the caller (it needs the disk).
std::vector<WorktreeEntry> parse_worktree_blocks(std::string_view output);
// The patch cut at the byte limit (24000 without max_bytes, else max_bytes within
// 2000..200000) on a character boundary; the flag says whether it was cut.
std::pair<std::string, bool> limit_patch(std::string_view patch,
                                         std::optional<std::uint64_t> max_bytes);
// The first count characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace halcyra::zulk_git::suite

HALCYRA_RECORD(halcyra::zulk_git::suite::CommitSummary, "CommitSummary", field("hash", &T::hash),
               field("shortHash", &T::short_hash), field("parents", &T::parents),
               field("author", &T::author), field("email", &T::email), field("date", &T::date),
               field("committer", &T::committer), field("committerDate", &T::committer_date),
               field("refs", &T::refs), field("subject", &T::subject));
HALCYRA_RECORD(halcyra::zulk_git::suite::FileChange, "FileChange", field("path", &T::path),
               field("origPath", &T::orig_path), field("status", &T::status),
               field("additions", &T::additions), field("deletions", &T::deletions),
               field("binary", &T::binary));
HALCYRA_RECORD(halcyra::zulk_git::suite::ResetPreview, "ResetPreview", field("target", &T::target),
               field("dropped", &T::dropped), field("dirtyFiles", &T::dirty_files));
HALCYRA_RECORD(halcyra::zulk_git::suite::ConflictVersions, "ConflictVersions",
               field("base", &T::base), field("ours", &T::ours), field("theirs", &T::theirs),
               field("working", &T::working), field("isBinary", &T::is_binary));
HALCYRA_RECORD(halcyra::zulk_git::suite::OperationResult, "OperationResult",
               field("output", &T::output), field("conflicts", &T::conflicts),
               field("previousHead", &T::previous_head));
HALCYRA_RECORD(halcyra::zulk_git::suite::ConflictOutput, "ConflictOutput",
               field("output", &T::output), field("conflicts", &T::conflicts));
HALCYRA_RECORD(halcyra::zulk_git::suite::TreeEntry, "TreeEntry", field("name", &T::name),
               field("path", &T::path), field("kind", &T::kind), field("size", &T::size));
HALCYRA_RECORD(halcyra::zulk_git::suite::DiffText, "DiffText", field("diff", &T::diff),
               field("isBinary", &T::is_binary));
HALCYRA_RECORD(halcyra::zulk_git::suite::BlobContent, "BlobContent", field("exists", &T::exists),
               field("isBinary", &T::is_binary), field("content", &T::content));
HALCYRA_RECORD(halcyra::zulk_git::suite::DiscardResult, "DiscardResult", field("patch", &T::patch),
               field("removedUntracked", &T::removed_untracked));
HALCYRA_RECORD(halcyra::zulk_git::suite::StashEntry, "StashEntry",
               field("reference", &T::reference), field("index", &T::index),
               field("hash", &T::hash), field("message", &T::message), field("date", &T::date));
HALCYRA_RECORD(halcyra::zulk_git::suite::GrepMatch, "GrepMatch", field("path", &T::path),
               field("line", &T::line), field("text", &T::text));
HALCYRA_RECORD(halcyra::zulk_git::suite::WorktreeEntry, "WorktreeEntry", field("path", &T::path),
               field("head", &T::head), field("branch", &T::branch), field("bare", &T::bare),
               field("detached", &T::detached), field("locked", &T::locked),
               field("lockReason", &T::lock_reason), field("prunable", &T::prunable),
               field("isMain", &T::is_main), field("isCurrent", &T::is_current));
HALCYRA_RECORD(halcyra::zulk_git::suite::CommitResult, "CommitResult", field("hash", &T::hash),
               field("previousHead", &T::previous_head), field("output", &T::output));
HALCYRA_RECORD(halcyra::zulk_git::suite::HistoryPage, "HistoryPage", field("commits", &T::commits),
               field("hasMore", &T::has_more));
HALCYRA_RECORD(halcyra::zulk_git::suite::DroppedStash, "DroppedStash", field("hash", &T::hash),
               field("message", &T::message));
HALCYRA_RECORD(halcyra::zulk_git::suite::StashFiles, "StashFiles", field("files", &T::files),
               field("untracked", &T::untracked), field("base", &T::base));
HALCYRA_RECORD(halcyra::zulk_git::suite::CommitInfo, "CommitInfo", field("commit", &T::commit),
               field("body", &T::body), field("files", &T::files), field("base", &T::base));
HALCYRA_RECORD(halcyra::zulk_git::suite::CommitContext, "CommitContext", field("stat", &T::stat),
               field("patch", &T::patch), field("truncated", &T::truncated),
               field("recentSubjects", &T::recent_subjects), field("branch", &T::branch));
HALCYRA_RECORD(halcyra::zulk_git::suite::CompareResult, "CompareResult", field("ahead", &T::ahead),
               field("behind", &T::behind), field("files", &T::files),
               field("mergeBase", &T::merge_base));
