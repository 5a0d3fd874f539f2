// The option records the git commands take besides repoPath, read from the command's
// argument with the framework's messages (call.args.get<DiffRequest>("request") gives
// "invalid args `request` for command `zulkGitDiffText`: missing field `path`" and the like).
// Fields are read as given: trimming, defaults and checks belong to the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::zulk_git::suite {

// ---- working tree, history, commit, stash, worktree, merge --------------------------------

struct DiffRequest {  // zulkGitDiffText, argument "request"
  std::string path;
  std::optional<std::string> orig_path;
  std::string mode;  // staged, unstaged, untracked or range
  std::optional<std::string> base;
  std::optional<std::string> target;
  std::optional<bool> binary;
  std::optional<std::uint32_t> context;
};

struct HistoryQuery {  // zulkGitHistory, argument "query"
  std::optional<std::uint32_t> skip;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<std::string>> revs;
  std::optional<bool> all;
  std::optional<std::string> message;
  std::optional<std::string> author;
  std::optional<std::string> pickaxe;
  std::optional<std::string> path;
  std::optional<bool> first_parent;
};

struct CommitOptions {  // zulkGitCommitAdvanced, argument "options"
  std::string message;
  std::optional<bool> amend;
  std::optional<bool> signoff;
  std::optional<bool> no_verify;
  std::optional<bool> allow_empty;
};

struct StashSaveOptions {  // zulkGitStashSave, argument "options"
  std::optional<std::string> message;
  std::optional<bool> include_untracked;
  std::optional<bool> keep_index;
  std::optional<std::vector<std::string>> paths;
};

struct WorktreeAddOptions {  // zulkGitWorktreeAdd, argument "options"
  std::string path;
  std::optional<std::string> branch;
  std::optional<std::string> new_branch;
  std::optional<std::string> start_point;
  std::optional<bool> detach;
};

struct MergeOptions {  // zulkGitMerge, argument "options"
  std::string target;
  std::optional<bool> no_ff;
  std::optional<bool> ff_only;
  std::optional<bool> squash;
  std::optional<std::string> message;
};

// ---- flow, remotes, submodules ------------------------------------------------------------

// zulkGitFlowInit's "config", and the config member of zulkGitFlowState's answer.
struct FlowConfig {
  bool initialized = false;
  std::string main_branch;
  std::string develop_branch;
  std::string feature_prefix;
  std::string bugfix_prefix;
  std::string release_prefix;
  std::string hotfix_prefix;
  std::string support_prefix;
  std::string version_tag_prefix;
};

struct FlowFinishOptions {  // zulkGitFlowFinish, argument "options"
  std::string kind;
  std::string name;
  std::optional<std::string> tag_message;
  std::optional<bool> keep_branch;
  std::optional<bool> squash;
};

struct FetchOptions {  // zulkGitFetch
  std::optional<std::string> remote;
  std::optional<bool> all;
  std::optional<bool> prune;
  std::optional<bool> tags;
};

struct PullOptions {  // zulkGitPull
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<bool> rebase;
  std::optional<bool> ff_only;
  std::optional<bool> autostash;
};

struct PushOptions {  // zulkGitPushAdvanced
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<std::string> remote_branch;
  std::optional<bool> set_upstream;
  std::optional<std::string> force;  // "lease" or "force", exactly
  std::optional<bool> tags;
};

struct SubmoduleUpdateOptions {  // zulkGitSubmoduleUpdate
  std::optional<std::string> path;
  std::optional<bool> init;       // not given counts as true
  std::optional<bool> recursive;  // not given counts as true
  std::optional<bool> remote;
};

}  // namespace halcyra::zulk_git::suite

HALCYRA_RECORD(halcyra::zulk_git::suite::DiffRequest, "DiffRequest", field("path", &T::path),
               field("origPath", &T::orig_path), field("mode", &T::mode), field("base", &T::base),
               field("target", &T::target), field("binary", &T::binary),
               field("context", &T::context));
HALCYRA_RECORD(halcyra::zulk_git::suite::HistoryQuery, "HistoryQuery", field("skip", &T::skip),
               field("limit", &T::limit), field("revs", &T::revs), field("all", &T::all),
               field("message", &T::message), field("author", &T::author),
               field("pickaxe", &T::pickaxe), field("path", &T::path),
               field("firstParent", &T::first_parent));
HALCYRA_RECORD(halcyra::zulk_git::suite::CommitOptions, "CommitOptions",
               field("message", &T::message), field("amend", &T::amend),
               field("signoff", &T::signoff), field("noVerify", &T::no_verify),
               field("allowEmpty", &T::allow_empty));
HALCYRA_RECORD(halcyra::zulk_git::suite::StashSaveOptions, "StashSaveOptions",
               field("message", &T::message), field("includeUntracked", &T::include_untracked),
               field("keepIndex", &T::keep_index), field("paths", &T::paths));
HALCYRA_RECORD(halcyra::zulk_git::suite::WorktreeAddOptions, "WorktreeAddOptions",
               field("path", &T::path), field("branch", &T::branch),
               field("newBranch", &T::new_branch), field("startPoint", &T::start_point),
               field("detach", &T::detach));
HALCYRA_RECORD(halcyra::zulk_git::suite::MergeOptions, "MergeOptions", field("target", &T::target),
               field("noFf", &T::no_ff), field("ffOnly", &T::ff_only), field("squash", &T::squash),
               field("message", &T::message));
HALCYRA_RECORD(halcyra::zulk_git::suite::FlowConfig, "FlowConfig",
               field("initialized", &T::initialized), field("mainBranch", &T::main_branch),
               field("developBranch", &T::develop_branch),
               field("featurePrefix", &T::feature_prefix), field("bugfixPrefix", &T::bugfix_prefix),
               field("releasePrefix", &T::release_prefix), field("hotfixPrefix", &T::hotfix_prefix),
               field("supportPrefix", &T::support_prefix),
               field("versionTagPrefix", &T::version_tag_prefix));
HALCYRA_RECORD(halcyra::zulk_git::suite::FlowFinishOptions, "FlowFinishOptions",
               field("kind", &T::kind), field("name", &T::name),
               field("tagMessage", &T::tag_message), field("keepBranch", &T::keep_branch),
               field("squash", &T::squash));
HALCYRA_RECORD(halcyra::zulk_git::suite::FetchOptions, "FetchOptions", field("remote", &T::remote),
               field("all", &T::all), field("prune", &T::prune), field("tags", &T::tags));
HALCYRA_RECORD(halcyra::zulk_git::suite::PullOptions, "PullOptions", field("remote", &T::remote),
               field("branch", &T::branch), field("rebase", &T::rebase),
               field("ffOnly", &T::ff_only), field("autostash", &T::autostash));
HALCYRA_RECORD(halcyra::zulk_git::suite::PushOptions, "PushOptions", field("remote", &T::remote),
               field("branch", &T::branch), field("remoteBranch", &T::remote_branch),
               field("setUpstream", &T::set_upstream), field("force", &T::force),
               field("tags", &T::tags));
HALCYRA_RECORD(halcyra::zulk_git::suite::SubmoduleUpdateOptions, "SubmoduleUpdateOptions",
               field("path", &T::path), field("init", &T::init), field("recursive", &T::recursive),
               field("remote", &T::remote));
