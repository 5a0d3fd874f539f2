// A working tree's state from one `git status --porcelain=v1 -z --branch` run: the branch
// header and the staged, unstaged and conflicted lists, bounded at 5000 entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace halcyra::zulk_git::suite {

struct GitStatusEntry {
  std::string path;
  std::optional<std::string> orig_path;  // the source of a rename or copy
  std::string status;                    // added, copied, deleted, renamed, typechange, ...
  std::string code;                      // the two status characters, index column first
};

struct GitStatusSummary {
  std::vector<GitStatusEntry> staged;
  std::vector<GitStatusEntry> unstaged;
  std::vector<GitStatusEntry> conflicted;
  bool truncated = false;
};

struct GitBranchHeader {
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  bool detached = false;
  bool has_commits = true;
};

struct PorcelainStatus {
  std::optional<GitBranchHeader> header;
  GitStatusSummary summary;
};

inline constexpr std::size_t kStatusEntryLimit = 5000;

// Runs git in root and parses its output; throws util::Error when git fails.
PorcelainStatus parse_porcelain_status(const std::filesystem::path& root);
// The parsing alone, for output already read.
PorcelainStatus parse_porcelain_output(std::string_view output);
GitBranchHeader parse_branch_header(std::string_view record);
// A signed 64-bit decimal with an optional sign; 0 for anything else.
std::int64_t parse_i64_or_zero(std::string_view text);

}  // namespace halcyra::zulk_git::suite

HALCYRA_RECORD(halcyra::zulk_git::suite::GitStatusEntry, "GitStatusEntry", field("path", &T::path),
               field("origPath", &T::orig_path), field("status", &T::status),
               field("code", &T::code));

HALCYRA_RECORD(halcyra::zulk_git::suite::GitStatusSummary, "GitStatusSummary",
               field("staged", &T::staged), field("unstaged", &T::unstaged),
               field("conflicted", &T::conflicted), field("truncated", &T::truncated));
