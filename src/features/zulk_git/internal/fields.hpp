// Cutting git's machine-readable output into its pieces beyond util::split: NUL-ended
// records read one at a time, and `git config -z` entries.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::zulk_git::internal {

// NUL-ended records in order; a last record without its NUL still counts.
class NulRecords {
 public:
  explicit NulRecords(std::string_view text) : text_(text) {}
  // The next record; false once the text is used up.
  bool next(std::string_view& record);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// One entry of `git config -z` output, "key\nvalue", as (key, value); the value is empty
// when the entry has no line feed.
std::pair<std::string_view, std::string_view> config_entry(std::string_view record);

}  // namespace halcyra::zulk_git::internal
