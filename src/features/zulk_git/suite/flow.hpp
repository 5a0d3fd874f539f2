// The git-flow branching model: its settings in the gitflow.* keys of the repository's local
// configuration, the state (settings and the flow branches that exist), and the start and
// finish of feature, bugfix, release, hotfix and support branches. Throws util::Error with
// the text the front end gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/ref_results.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

// git config --local --get KEY, trimmed; none when git fails or cannot run.
std::optional<std::string> git_config_get_local(const std::filesystem::path& root,
                                                std::string_view key);
// Whether refs/heads/NAME exists; false when git cannot run.
bool local_branch_exists(const std::filesystem::path& root, std::string_view name);
// The settings with their defaults; never fails.
FlowConfig read_flow_config(const std::filesystem::path& root);
// The prefix of a kind; "未知的 Git Flow 类型: <kind>" for any other text.
const std::string& flow_prefix_for_kind(const FlowConfig& settings, std::string_view kind);

void flow_init(std::string_view repo_path, const FlowConfig& config);
FlowState flow_state(std::string_view repo_path);
// The new flow branch's name.
std::string flow_start(internal::StatusCache& cache, std::string_view repo_path,
                       std::string_view kind, std::string_view name,
                       const std::optional<std::string>& base);
// The report, one line per step.
std::string flow_finish(internal::StatusCache& cache, std::string_view repo_path,
                        const FlowFinishOptions& options);

}  // namespace halcyra::zulk_git::suite
