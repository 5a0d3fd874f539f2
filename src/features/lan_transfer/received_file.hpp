// Where an upload's bytes go. The folders of the announced name are opened one by one beneath
// the destination without following links, so a link already in the destination cannot lead a
// name outside it. The bytes are written to a temporary file of that folder; only when every
// write and the close succeeded is it moved to a free name, never replacing a file, so a
// failed or cut-off upload leaves nothing under its name and parallel uploads of one name
// each keep their own file. A file of more than one block is written on a thread of its own
// while the next blocks arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/chunk_writer.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::lan_transfer {

class ReceivedFile {
 public:
  // Opens (making the missing ones) the folders of relative beneath destination. Throws
  // util::Error with the system's text, having removed the folders it made.
  ReceivedFile(const std::filesystem::path& destination, const std::filesystem::path& relative);
  // Removes the temporary file, and the folders made for it that are still empty, unless the
  // upload was kept.
  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  // Creates the temporary file. Throws util::Error with the system's text.
  void create();
  // Writes every byte: the first block at once, the next ones as the writer thread gets to
  // them. Throws util::Error with the system's text, for a write behind at the latest by keep.
  void write(const char* data, std::size_t size);
  // Closes the file and gives it the announced name, or "name (1).ext", "name (2).ext", ...
  // when that is taken. Answers the path it got. Throws util::Error with the system's text.
  std::filesystem::path keep();

 private:
  // The folders made for this file, each with its parent open, removed (when still empty,
  // deepest first) unless the upload was kept: a failed upload leaves no empty folders.
  struct MadeFolders {
    std::vector<std::pair<util::UniqueFd, std::string>> made;
    bool kept = false;
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders();
  };

  MadeFolders made_;              // first: it goes after the folders' descriptors
  std::filesystem::path folder_;  // the folder's path, for the answer
  std::string name_;              // the announced file name
  util::UniqueFd dir_;
  util::UniqueFd file_;
  // The temporary opened once more and locked (flock) until it is renamed or removed, so that
  // no sweep takes it meanwhile, the moment between its close and its rename included.
  util::UniqueFd held_;
  std::string temporary_;  // the temporary file's name in the folder, empty when none
  std::uint64_t written_ = 0;  // the bytes handed to write so far
  std::unique_ptr<util::ChunkWriter> behind_;  // from the second block on
};

// Removes the temporary files that uploads cut short by a crash left in folder and every
// sub-folder of it (links not entered): only files a record of the program's own names as
// themselves (util::record_temporary, made by create), never one by its name's form alone,
// only those held by no upload (each is locked while it is written, in whatever process), and
// only those untouched for at least min_age (the server's start: any age). Answers how many
// went; errors leave files in place. (The start of the program removes them by their records
// too.)
std::size_t sweep_abandoned_parts(const std::filesystem::path& folder,
                                  std::chrono::seconds min_age);

}  // namespace halcyra::lan_transfer
