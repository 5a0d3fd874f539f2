#include "features/zulk_git/ops/show.hpp"

#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::ops {

namespace {

bool names_absent_file(const std::string& text) {
  for (const char* phrase : {"does not exist in", "unknown revision", "exists on disk, but not in"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace

GitShowResult show_file_at(const std::string& repo_path, const std::string& file_path,
                           const std::optional<std::string>& ref) {
  try {
    if (ref) refuse_option_like("引用", *ref);
    std::filesystem::path root = open_repository(repo_path);
    const std::string rel = suite::validate_path_in_repo(root, file_path);
    std::string revision = ref ? *ref : std::string("HEAD");
    // A blank revision is the index: its stage 0, whatever the name begins with.
    std::string object = is_blank(revision) ? suite::index_object(rel) : revision + ":" + rel;
    GitRunOutput out = suite::run_git_command(root, {"show", object});
    GitShowResult result;
    if (out.success) {
      result.success = true;
      if (out.stdout_text.find('\0') != std::string::npos) {
        result.is_binary = true;
        result.message = "Binary file";
      } else {
        result.content = std::move(out.stdout_text);
        result.is_binary = false;
      }
      return result;
    }
    std::string text = failure_text(out);
    if (!names_absent_file(text)) return GitShowResult::fail(std::move(text));
    result.success = true;
    result.content = std::string();
    result.exists = false;
    return result;
  } catch (const util::Error& e) {
    return GitShowResult::fail(e.what());
  }
}

}  // namespace halcyra::zulk_git::ops
