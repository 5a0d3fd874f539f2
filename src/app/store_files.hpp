// The data folder's store files (the JSON documents beside the database): one that cannot be
// read is set aside before anything replaces it, and the temporaries that interrupted atomic
// replacements left behind are swept at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace halcyra::app {

// Renames the store file to "NAME.damaged-<UTC time>" beside it ("-2", "-3"… after the time
// when that name is taken; an earlier copy is never replaced), each file beside it named
// NAME + one of the companion suffixes (a database's "-wal", "-shm") to the copy's name + that
// suffix first, the file itself last, so a crash between the moves never leaves a log beside a
// file it does not belong to; a companion that cannot be moved keeps everything in place and
// throws. Logs a warning naming the copy and says the same on standard error, so whoever
// started the program sees it too; answers the copy's path. The caller then reads the store as
// empty or as its defaults, and its next write makes a new file. Throws util::FileError when
// the file cannot be moved: the caller must then not write over it.
std::filesystem::path set_aside_damaged_store(const std::filesystem::path& file,
                                              std::initializer_list<const char*> companions = {});

// set_aside_damaged_store, except that a file no longer there is no failure.
void set_aside_unless_gone(const std::filesystem::path& file);

// The text of a store file: none when there is no such file. Throws util::FileError when it
// cannot be read (access, I/O): then it is left as it is.
std::optional<std::string> read_store_text(const std::filesystem::path& file);

// Reads a store file through parse (text → T, throwing std::exception for text it cannot
// take): none when there is no file; a file whose text is not UTF-8 or that parse refuses (cut
// short by a crash, edited by hand) is set aside (set_aside_damaged_store) and answers none too,
// so the caller starts from its defaults and its next save makes a new file. Throws
// util::FileError when the file cannot be read or cannot be set aside; a file another caller
// set aside first counts as gone.
template <class T, class Parse>
std::optional<T> read_store_or_set_aside(const std::filesystem::path& file, Parse&& parse) {
  std::optional<std::string> text = read_store_text(file);
  if (!text) return std::nullopt;
  if (util::is_valid_utf8(*text)) {
    try {
      return std::optional<T>(parse(std::string_view(*text)));
    } catch (const std::exception&) {
    }
  }
  set_aside_unless_gone(file);
  return std::nullopt;
}

// Removes, anywhere below the folder (links not followed), the named temporaries of atomic
// replacements that carry the program's mark (util::is_replacement_temporary_file) and were
// last changed at least min_age ago: a younger
// one may belong to a write still running in another process. Logs how many went; failures
// are skipped. Answers the count.
std::size_t sweep_interrupted_replacements(const std::filesystem::path& folder,
                                           std::chrono::seconds min_age = std::chrono::minutes(1));

// What the start does before anything reads the user's files, in the older copies' folder
// (util::older_copies_folder()): saves in place that a kill interrupted get their older content
// back (util::restore_interrupted_saves_in_place), and the named temporaries the program recorded
// in the user's folders (a program's output left hidden by a killed back end's child) go
// (util::remove_recorded_temporaries). Logs each restore, each copy kept and each file removed.
void recover_interrupted_writes();

}  // namespace halcyra::app
