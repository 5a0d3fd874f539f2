// Making commits with the advanced options, the HEAD commit's message, and the bounded
// context of the staged changes from which a commit message is written. The message reaches
// git on standard input only. Block; throw util::Error with the text the front end gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/results.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

// "commit", "-F", "-" and the flags in their fixed order.
GitArgs commit_args(const CommitOptions& options);
CommitResult commit_advanced(internal::StatusCache& cache, std::string_view repo_path,
                             const CommitOptions& options);
std::string head_message(std::string_view repo_path);
CommitContext commit_context(std::string_view repo_path, std::optional<std::uint64_t> max_bytes);

}  // namespace halcyra::zulk_git::suite
