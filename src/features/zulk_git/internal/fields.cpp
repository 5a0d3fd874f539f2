#include "features/zulk_git/internal/fields.hpp"

#include <algorithm>

namespace halcyra::zulk_git::internal {

bool NulRecords::next(std::string_view& record) {
  if (pos_ >= text_.size()) return false;
  std::size_t end = text_.find('\0', pos_);
  if (end == std::string_view::npos) end = text_.size();
  record = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return true;
}

bool FieldRecords::next(std::vector<std::string_view>& fields) {
  while (pos_ < text_.size()) {
    fields.clear();
    if (end_ == '\0') {
      // A trailing line feed (git ends the output with one) is no record.
      if (text_.substr(pos_).find_first_not_of('\n') == std::string_view::npos) return false;
      while (fields.size() < count_ && pos_ <= text_.size()) {
        std::size_t end = text_.find('\0', pos_);
        if (end == std::string_view::npos) end = text_.size();
        fields.push_back(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
      }
      // A record always starts after a NUL; git's line feed between -z records is dropped.
      if (!fields.empty() && !fields.front().empty() && fields.front().front() == '\n')
        fields.front().remove_prefix(1);
      return fields.size() == count_;
    }
    std::size_t end = text_.find(end_, pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    for (std::size_t start = 0;;) {
      std::size_t sep = line.find('\0', start);
      fields.push_back(line.substr(start, sep == std::string_view::npos ? sep : sep - start));
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
    if (fields.size() == count_) return true;
  }
  return false;
}

std::pair<std::string_view, std::string_view> config_entry(std::string_view record) {
  std::size_t newline = record.find('\n');
  if (newline == std::string_view::npos) return {record, {}};
  return {record.substr(0, newline), record.substr(newline + 1)};
}

std::vector<std::string> config_section_names(std::string_view output, std::string_view prefix) {
  std::vector<std::string> names;
  NulRecords records(output);
  for (std::string_view record; records.next(record);) {
    std::string_view key = config_entry(record).first;
    if (key.substr(0, prefix.size()) != prefix) continue;
    key.remove_prefix(prefix.size());
    std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string name(key.substr(0, dot));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> decoration_refs(std::string_view decoration) {
  std::vector<std::string> refs;
  while (!decoration.empty()) {
    std::size_t sep = decoration.find(", ");
    std::string_view ref = decoration.substr(0, sep);
    if (!ref.empty()) refs.emplace_back(ref);
    if (sep == std::string_view::npos) break;
    decoration.remove_prefix(sep + 2);
  }
  return refs;
}

std::pair<std::string, std::string> split_remote_ref(std::string_view rest,
                                                     const std::vector<std::string>& remotes) {
  std::size_t best = 0;
  for (const std::string& name : remotes)
    if (name.size() > best && rest.size() > name.size() && rest[name.size()] == '/' &&
        rest.substr(0, name.size()) == name)
      best = name.size();
  if (best == 0) best = std::min(rest.find('/'), rest.size());
  return {std::string(rest.substr(0, best)),
          best < rest.size() ? std::string(rest.substr(best + 1)) : std::string()};
}

}  // namespace halcyra::zulk_git::internal
