#include "features/zulk_git/internal/fields.hpp"

namespace halcyra::zulk_git::internal {

bool NulRecords::next(std::string_view& record) {
  if (pos_ >= text_.size()) return false;
  std::size_t end = text_.find('\0', pos_);
  if (end == std::string_view::npos) end = text_.size();
  record = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return true;
}

std::pair<std::string_view, std::string_view> config_entry(std::string_view record) {
  std::size_t newline = record.find('\n');
  if (newline == std::string_view::npos) return {record, {}};
  return {record.substr(0, newline), record.substr(newline + 1)};
}

}  // namespace halcyra::zulk_git::internal
