#include "features/zulk_git/suite/flow.hpp"

#include "util/error.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/operation.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"
#include "features/zulk_git/suite/status.hpp"

namespace halcyra::zulk_git::suite {

namespace {

// A configuration value git would store as typed: no control or white-space character.
bool plain_config_value(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    char32_t c = util::decode_utf8(value, pos);
    if (is_control_character(c) || util::is_unicode_whitespace(c)) return false;
  }
  return true;
}

// Switches to target and merges branch into it; the label names the step in the texts.
void merge_flow_branch(const std::filesystem::path& root, const std::string& target,
                       const std::string& branch, bool squash, const std::string& label) {
  try {
    run_git_checked(root, {"checkout", target});
  } catch (const util::Error& e) {
    throw util::Error(label + "：切换到 " + target + " 失败：" + e.what());
  }
  GitArgs merge = squash ? GitArgs{"merge", "--squash", branch}
                         : GitArgs{"merge", "--no-ff", "--no-edit", branch};
  if (run_git_conflict_aware(root, merge).conflicts)
    throw util::Error(label + "：合并 " + branch + " 到 " + target +
                      " 时出现冲突，请解决冲突后继续，并手动完成剩余步骤");
  if (squash) run_git_noninteractive_with_input(root, {"commit", "-F", "-"}, "Squashed " + branch);
}

std::string merged_line(const std::string& branch, const std::string& target) {
  return "已合并 " + branch + " → " + target;
}

// The flow branch of a kind and a name, checked as a branch name.
std::string flow_branch_of(const std::filesystem::path& root, const FlowConfig& settings,
                           std::string_view kind, std::string_view name) {
  std::string branch = flow_prefix_for_kind(settings, kind) + std::string(util::trim_unicode(name));
  validate_branch_name(root, branch);
  return branch;
}

FlowConfig initialized_config(const std::filesystem::path& root) {
  FlowConfig settings = read_flow_config(root);
  if (!settings.initialized) throw util::Error("请先初始化 Git Flow");
  return settings;
}

}  // namespace

std::optional<std::string> git_config_get_local(const std::filesystem::path& root,
                                                std::string_view key) {
  try {
    GitRunOutput output = run_git_command(root, {"config", "--local", "--get", std::string(key)});
    if (output.success) return std::string(util::trim_unicode(output.stdout_text));
  } catch (const util::Error&) {
  }
  return std::nullopt;
}

bool local_branch_exists(const std::filesystem::path& root, std::string_view name) {
  try {
    return run_git_command(root, {"show-ref", "--verify", "--quiet",
                                  "refs/heads/" + std::string(name)})
        .success;
  } catch (const util::Error&) {
    return false;
  }
}

FlowConfig read_flow_config(const std::filesystem::path& root) {
  std::optional<std::string> main = git_config_get_local(root, "gitflow.branch.master");
  std::optional<std::string> develop = git_config_get_local(root, "gitflow.branch.develop");
  std::string default_main = "main";
  if (!local_branch_exists(root, "main") && local_branch_exists(root, "master"))
    default_main = "master";
  FlowConfig config;
  config.initialized = main && develop;
  config.main_branch = main.value_or(default_main);
  config.develop_branch = develop.value_or("develop");
  config.feature_prefix = git_config_get_local(root, "gitflow.prefix.feature").value_or("feature/");
  config.bugfix_prefix = git_config_get_local(root, "gitflow.prefix.bugfix").value_or("bugfix/");
  config.release_prefix = git_config_get_local(root, "gitflow.prefix.release").value_or("release/");
  config.hotfix_prefix = git_config_get_local(root, "gitflow.prefix.hotfix").value_or("hotfix/");
  config.support_prefix = git_config_get_local(root, "gitflow.prefix.support").value_or("support/");
  config.version_tag_prefix = git_config_get_local(root, "gitflow.prefix.versiontag").value_or("");
  return config;
}

const std::string& flow_prefix_for_kind(const FlowConfig& settings, std::string_view kind) {
  if (kind == "feature") return settings.feature_prefix;
  if (kind == "bugfix") return settings.bugfix_prefix;
  if (kind == "release") return settings.release_prefix;
  if (kind == "hotfix") return settings.hotfix_prefix;
  if (kind == "support") return settings.support_prefix;
  throw util::Error("未知的 Git Flow 类型: " + std::string(kind));
}

void flow_init(std::string_view repo_path, const FlowConfig& config) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_branch_name(repo.root, config.main_branch);
  validate_branch_name(repo.root, config.develop_branch);
  if (config.main_branch == config.develop_branch) throw util::Error("主分支与开发分支不能相同");
  if (!read_head_hash(repo.root)) throw util::Error("仓库还没有任何提交，请先创建初始提交");
  if (!local_branch_exists(repo.root, config.main_branch))
    run_git_checked(repo.root, {"branch", config.main_branch, "HEAD"});
  if (!local_branch_exists(repo.root, config.develop_branch))
    run_git_checked(repo.root, {"branch", config.develop_branch, config.main_branch});
  const std::pair<const char*, const std::string*> settings[] = {
      {"gitflow.branch.master", &config.main_branch},
      {"gitflow.branch.develop", &config.develop_branch},
      {"gitflow.prefix.feature", &config.feature_prefix},
      {"gitflow.prefix.bugfix", &config.bugfix_prefix},
      {"gitflow.prefix.release", &config.release_prefix},
      {"gitflow.prefix.hotfix", &config.hotfix_prefix},
      {"gitflow.prefix.support", &config.support_prefix},
      {"gitflow.prefix.versiontag", &config.version_tag_prefix}};
  for (const auto& [key, value] : settings) {
    if (!plain_config_value(*value)) throw util::Error("配置值无效: " + std::string(key));
    run_git_checked(repo.root, {"config", "--local", key, *value});
  }
}

FlowState flow_state(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  FlowState state;
  state.config = read_flow_config(repo.root);
  state.active = flow_branches(
      state.config,
      run_git_checked(repo.root, {"for-each-ref", "--format=%(refname:short)", "refs/heads"}));
  return state;
}

std::string flow_start(internal::StatusCache& cache, std::string_view repo_path,
                       std::string_view kind, std::string_view name,
                       const std::optional<std::string>& base) {
  SuiteRepo repo = open_suite_repo(repo_path);
  FlowConfig settings = initialized_config(repo.root);
  std::string branch = flow_branch_of(repo.root, settings, kind, name);
  std::string start = trimmed_or_none(base).value_or(
      kind == "hotfix" || kind == "support" ? settings.main_branch : settings.develop_branch);
  validate_ref_name(start);
  run_git_checked(repo.root, {"checkout", "-b", branch, start});
  drop_quick_status(cache, repo);
  return branch;
}

std::string flow_finish(internal::StatusCache& cache, std::string_view repo_path,
                        const FlowFinishOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  FlowConfig settings = initialized_config(repo.root);
  std::string branch = flow_branch_of(repo.root, settings, options.kind, options.name);
  if (!local_branch_exists(repo.root, branch)) throw util::Error("分支不存在: " + branch);
  GitStatusSummary status = parse_porcelain_status(repo.root).summary;
  bool dirty = !status.staged.empty() || !status.conflicted.empty();
  for (const GitStatusEntry& entry : status.unstaged) dirty = dirty || entry.status != "untracked";
  if (dirty) throw util::Error("工作区存在未提交的修改，请先提交或贮藏");

  std::vector<std::string> report;
  const std::string& kind = options.kind;
  if (kind == "feature" || kind == "bugfix") {
    merge_flow_branch(repo.root, settings.develop_branch, branch, options.squash.value_or(false),
                      "合并到开发分支");
    report.push_back(merged_line(branch, settings.develop_branch));
  } else if (kind == "release" || kind == "hotfix") {
    merge_flow_branch(repo.root, settings.main_branch, branch, false, "合并到主分支");
    report.push_back(merged_line(branch, settings.main_branch));
    std::string tag = settings.version_tag_prefix + std::string(util::trim_unicode(options.name));
    validate_tag_name(repo.root, tag);
    std::string message = trimmed_or_none(options.tag_message).value_or(tag);
    try {
      run_git_noninteractive_with_input(repo.root, {"tag", "-a", tag, "-F", "-"}, message);
    } catch (const util::Error& e) {
      throw util::Error(std::string("创建标签失败：") + e.what());
    }
    report.push_back("已创建标签 " + tag);
    merge_flow_branch(repo.root, settings.develop_branch, branch, false, "回合并到开发分支");
    report.push_back(merged_line(branch, settings.develop_branch));
  } else {
    throw util::Error("support 分支为长期分支，无需完成");
  }
  if (!options.keep_branch.value_or(false)) {
    run_git_checked(repo.root, {"branch", "-D", branch});
    report.push_back("已删除 " + branch);
  }
  drop_quick_status(cache, repo);
  std::string text;
  for (const std::string& line : report) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace halcyra::zulk_git::suite
