// The one reader of git's machine-readable output: NUL-ended records read one at a time,
// records of a fixed count of NUL-separated fields (`log -z` with %x00 between the fields,
// `for-each-ref` / `branch --format` with %00), `git config -z` entries, decorations and the
// remote a remote-tracking ref belongs to. Every command whose output holds a name, a ref, a
// message or a path reads it through these; git's human forms (quoted paths, `git branch`'s
// markers, `git remote -v`) are never parsed.
#pragma once

#include <string>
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

// Records of `count` NUL-separated fields. With record_end '\0' every field is NUL-ended and a
// record is the next `count` of them (`git log -z --format=a%x00b`, whose -z ends each commit
// with a NUL); with '\n' a record is a line whose fields are NUL-separated (`for-each-ref
// --format=a%00b`), a line with another count of fields being skipped. Fields are views into
// the text.
class FieldRecords {
 public:
  FieldRecords(std::string_view text, std::size_t count, char record_end)
      : text_(text), count_(count), end_(record_end) {}
  bool next(std::vector<std::string_view>& fields);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t count_;
  char end_;
};

// One entry of `git config -z` output, "key\nvalue", as (key, value); the value is empty
// when the entry has no line feed.
std::pair<std::string_view, std::string_view> config_entry(std::string_view record);

// The section names of `git config -z --get-regexp '^PREFIX\.'` output, PREFIX given with its
// dot ("remote."): the text between the prefix and the key's last dot, so a name holding dots
// or slashes ("team/a", "a.b") is whole. In the order first seen, each once.
std::vector<std::string> config_section_names(std::string_view output, std::string_view prefix);

// The refs of a %D decoration ("HEAD -> main, tag: v1, origin/x"), split at ", ": a ref name
// never holds a blank, so "a,b" and "tag: t,comma" stay whole.
std::vector<std::string> decoration_refs(std::string_view decoration);

// The remote a remote-tracking ref (the part after "refs/remotes/") belongs to: the longest of
// the configured names that is followed by "/"; else the part before the first "/". Answers
// (remote, branch).
std::pair<std::string, std::string> split_remote_ref(std::string_view rest,
                                                     const std::vector<std::string>& remotes);

}  // namespace halcyra::zulk_git::internal
