#include "features/zulk_git/suite/config.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

std::map<std::string, std::string> read_git_config_values(const std::filesystem::path& root,
                                                          std::string_view scope_option) {
  std::map<std::string, std::string> values;
  for (std::string_view key : kAllowedConfigKeys) {
    try {
      GitRunOutput output =
          run_git_raw(root, {"config", std::string(scope_option), "--get", std::string(key)});
      if (output.success)
        values.emplace(std::string(key), std::string(util::trim_unicode(output.stdout_text)));
    } catch (const util::Error&) {
      // git could not run: the key is left out
    }
  }
  return values;
}

GitConfigValues git_config_read(std::string_view repo_path) {
  const std::filesystem::path root = resolve_repo_root(repo_path);
  ensure_repo_path_exists(root, repo_path);
  GitConfigValues values;
  values.local = read_git_config_values(root, "--local");
  values.global = read_git_config_values(root, "--global");
  for (std::string_view key : kAllowedConfigKeys) values.allowed_keys.emplace_back(key);
  return values;
}

void write_git_config_value(std::string_view repo_path, std::string_view scope,
                            std::string_view key, const std::optional<std::string>& value) {
  const std::filesystem::path root = resolve_repo_root(repo_path);
  ensure_repo_path_exists(root, repo_path);
  if (std::find(kAllowedConfigKeys.begin(), kAllowedConfigKeys.end(), key) ==
      kAllowedConfigKeys.end())
    throw util::Error("不允许修改配置项: " + std::string(key));
  std::string scope_option;
  if (scope == "local")
    scope_option = "--local";
  else if (scope == "global")
    scope_option = "--global";
  else
    throw util::Error("未知的配置范围: " + std::string(scope));

  std::string_view trimmed = value ? util::trim_unicode(*value) : std::string_view();
  if (!trimmed.empty()) {
    for (std::size_t pos = 0; pos < trimmed.size();)
      if (is_control_character(util::decode_utf8(trimmed, pos))) throw util::Error("配置值无效");
    run_git_checked(root, {"config", scope_option, std::string(key), std::string(trimmed)});
    return;
  }
  GitRunOutput output = run_git_raw(root, {"config", scope_option, "--unset", std::string(key)});
  if (output.success || util::trim_unicode(output.stderr_text).empty()) return;
  throw util::Error(git_failure_text(output));
}

}  // namespace halcyra::zulk_git::suite
