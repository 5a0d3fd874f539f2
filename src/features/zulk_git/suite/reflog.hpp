// Reading the output of `git reflog show --format=%gd%x1f%H%x1f%h%x1f%gs%x1f%cI%x1e`: one
// record per entry, fields split by U+001F, each record ended by U+001E and a line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace halcyra::zulk_git::suite {

// One reflog entry; every text copied from git's output unchanged.
struct ReflogEntry {
  std::string selector;    // %gd, e.g. HEAD@{0}
  std::string hash;        // %H
  std::string short_hash;  // %h
  std::string action;      // %gs before the first ": " (the whole subject when there is none)
  std::string message;     // %gs after the first ": "
  std::string date;        // %cI, strict ISO 8601 as git prints it
};

// The entries in git's order; records with fewer than five fields are skipped.
std::vector<ReflogEntry> parse_reflog_output(std::string_view output);

// One record without its separator; none when it has fewer than five fields. Fields after
// the fifth are ignored.
std::optional<ReflogEntry> parse_reflog_record(std::string_view record);

}  // namespace halcyra::zulk_git::suite

HALCYRA_RECORD(halcyra::zulk_git::suite::ReflogEntry, "ReflogEntry",
               field("selector", &T::selector), field("hash", &T::hash),
               field("shortHash", &T::short_hash), field("action", &T::action),
               field("message", &T::message), field("date", &T::date));
