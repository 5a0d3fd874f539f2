// Reading and writing the fourteen supported git configuration keys, locally or globally.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace halcyra::zulk_git::suite {

inline constexpr std::array<std::string_view, 14> kAllowedConfigKeys{
    "user.name",     "user.email",           "pull.rebase",    "pull.ff",
    "fetch.prune",   "push.autoSetupRemote", "push.default",   "push.followTags",
    "core.autocrlf", "core.ignorecase",      "commit.gpgsign", "rebase.autoStash",
    "merge.ff",      "init.defaultBranch"};

struct GitConfigValues {
  std::map<std::string, std::string> local;  // ascending byte order of the keys
  std::map<std::string, std::string> global;
  std::vector<std::string> allowed_keys;
};

// The supported keys that have a value in the scope ("--local" or "--global"), trimmed.
std::map<std::string, std::string> read_git_config_values(const std::filesystem::path& root,
                                                          std::string_view scope_option);
// Blocking bodies of the two commands; throw util::Error.
GitConfigValues git_config_read(std::string_view repo_path);
// value none or blank removes the key. "不允许修改配置项: <key>", "未知的配置范围: <scope>",
// "配置值无效".
void write_git_config_value(std::string_view repo_path, std::string_view scope,
                            std::string_view key, const std::optional<std::string>& value);

}  // namespace halcyra::zulk_git::suite

HALCYRA_RECORD(halcyra::zulk_git::suite::GitConfigValues, "GitConfigValues",
               field("local", &T::local), field("global", &T::global),
               field("allowedKeys", &T::allowed_keys));
