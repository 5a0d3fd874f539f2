// The reply records of the refs, remotes, git-flow, submodule, subtree and large-file
// listings, and the parsers that read them from git's output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/zulk_git/suite/options.hpp"

namespace halcyra::zulk_git::suite {

// The for-each-ref format of the ref listing: a line a ref, its nine fields NUL-separated.
inline constexpr const char* kRefListFormat =
    "--format=%(refname)%00%(objectname)%00%(upstream:short)%00%(upstream:track)%00%(HEAD)%00"
    "%(contents:subject)%00%(creatordate:iso-strict)%00%(objecttype)%00%(*objectname)";

struct LocalBranch {
  std::string name;
  std::string hash;
  std::optional<std::string> upstream;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  bool gone = false;
  bool is_current = false;
  std::string subject;
  std::string date;
};

struct RemoteBranch {
  std::string name;
  std::string remote;
  std::string branch;
  std::string hash;
  std::string subject;
  std::string date;
};

struct TagEntry {
  std::string name;
  std::string hash;
  std::string target;
  bool annotated = false;
  std::string subject;
  std::string date;
};

struct RefList {
  std::vector<LocalBranch> local;
  std::vector<RemoteBranch> remote;
  std::vector<TagEntry> tags;
};

struct RemoteEntry {
  std::string name;
  std::string fetch_url;
  std::string push_url;
};

struct FlowBranch {
  std::string kind;
  std::string name;
  std::string branch;
};

struct FlowState {
  FlowConfig config;
  std::vector<FlowBranch> active;
};

struct SubmoduleEntry {
  std::string name;
  std::string path;
  std::string url;
  std::optional<std::string> branch;
  std::string hash;
  std::string state;
  std::optional<std::string> describe;
};

struct SubtreeEntry {
  std::string prefix;
  std::string remote;
  std::string branch;
  bool exists = false;
};

struct LfsFile {
  std::string oid;
  std::string path;
  bool downloaded = false;
  std::optional<std::string> size;
};

struct LfsState {
  bool available = false;
  std::optional<std::string> version;
  bool installed = false;
  std::vector<std::string> patterns;
  std::vector<LfsFile> files;
};

// Section name -> its settings, from `git config -f .gitmodules -z --get-regexp ^submodule\.`.
using SubmoduleSettings = std::map<std::string, std::map<std::string, std::string>>;

// The refs of kRefListFormat's output; a remote-tracking ref is filed under the longest of the
// configured remote names it starts with (`remotes`: the config's remote sections), so the
// branches of a remote "team/a" are its own.
RefList parse_ref_list(std::string_view output, const std::vector<std::string>& remotes = {});
// Every remote section of `git config -z --get-regexp '^remote\.'` output, sorted by name:
// its first url, its last pushurl (else its last url), each empty where the section has none.
std::vector<RemoteEntry> parse_remote_list(std::string_view output);
// Branches (one name per line) that carry a flow prefix of the configuration.
std::vector<FlowBranch> flow_branches(const FlowConfig& config, std::string_view branch_lines);
SubmoduleSettings parse_gitmodules_settings(std::string_view output);
std::vector<SubmoduleEntry> parse_submodule_status(std::string_view output,
                                                   const SubmoduleSettings& settings);
// From `git config --local -z --get-regexp ^ferrowind-subtree\.`, sorted by prefix;
// exists is left for the caller.
std::vector<SubtreeEntry> parse_subtree_config(std::string_view output);
std::vector<std::string> lfs_patterns(std::string_view gitattributes);
std::vector<LfsFile> parse_lfs_files(std::string_view output);

}  // namespace halcyra::zulk_git::suite

HALCYRA_RECORD(halcyra::zulk_git::suite::LocalBranch, "LocalBranch", field("name", &T::name),
               field("hash", &T::hash), field("upstream", &T::upstream), field("ahead", &T::ahead),
               field("behind", &T::behind), field("gone", &T::gone),
               field("isCurrent", &T::is_current), field("subject", &T::subject),
               field("date", &T::date));
HALCYRA_RECORD(halcyra::zulk_git::suite::RemoteBranch, "RemoteBranch", field("name", &T::name),
               field("remote", &T::remote), field("branch", &T::branch), field("hash", &T::hash),
               field("subject", &T::subject), field("date", &T::date));
HALCYRA_RECORD(halcyra::zulk_git::suite::TagEntry, "TagEntry", field("name", &T::name),
               field("hash", &T::hash), field("target", &T::target),
               field("annotated", &T::annotated), field("subject", &T::subject),
               field("date", &T::date));
HALCYRA_RECORD(halcyra::zulk_git::suite::RefList, "RefList", field("local", &T::local),
               field("remote", &T::remote), field("tags", &T::tags));
HALCYRA_RECORD(halcyra::zulk_git::suite::RemoteEntry, "RemoteEntry", field("name", &T::name),
               field("fetchUrl", &T::fetch_url), field("pushUrl", &T::push_url));
HALCYRA_RECORD(halcyra::zulk_git::suite::FlowBranch, "FlowBranch", field("kind", &T::kind),
               field("name", &T::name), field("branch", &T::branch));
HALCYRA_RECORD(halcyra::zulk_git::suite::FlowState, "FlowState", field("config", &T::config),
               field("active", &T::active));
HALCYRA_RECORD(halcyra::zulk_git::suite::SubmoduleEntry, "SubmoduleEntry", field("name", &T::name),
               field("path", &T::path), field("url", &T::url), field("branch", &T::branch),
               field("hash", &T::hash), field("state", &T::state), field("describe", &T::describe));
HALCYRA_RECORD(halcyra::zulk_git::suite::SubtreeEntry, "SubtreeEntry", field("prefix", &T::prefix),
               field("remote", &T::remote), field("branch", &T::branch),
               field("exists", &T::exists));
HALCYRA_RECORD(halcyra::zulk_git::suite::LfsFile, "LfsFile", field("oid", &T::oid),
               field("path", &T::path), field("downloaded", &T::downloaded),
               field("size", &T::size));
HALCYRA_RECORD(halcyra::zulk_git::suite::LfsState, "LfsState", field("available", &T::available),
               field("version", &T::version), field("installed", &T::installed),
               field("patterns", &T::patterns), field("files", &T::files));
