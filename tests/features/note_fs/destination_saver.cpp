// A program that saves a file at a name and takes it back as fast as it can, as a sync client
// or an editor that saves beside a note would: it links its own file at the name (only while
// the name is free), then renames what holds the name aside and removes it. Anything but its own
// file there, or nothing, counts one of its files replaced.
//   destination_saver DESTINATION OWN_FILE STOP_FILE
// Prints "ready" once it has saved and taken back its file, runs until STOP_FILE is there (or
// for a minute at most), then prints "SAVES REPLACED".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* destination = argv[1];
  const std::string own_file = argv[2];
  const std::string aside = own_file + ".aside";
  const char* stop = argv[3];
  struct stat own {};
  if (::stat(own_file.c_str(), &own) != 0) return 2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  long saves = 0, replaced = 0;
  for (long round = 0;; ++round) {
    if (round % 256 == 0 && (::access(stop, F_OK) == 0 || std::chrono::steady_clock::now() > end))
      break;
    if (::link(own_file.c_str(), destination) != 0) continue;  // taken: not ours to touch
    ++saves;
    if (::rename(destination, aside.c_str()) != 0) {
      ++replaced;  // gone: another program took the name over ours and moved on
      continue;
    }
    struct stat taken {};
    if (::lstat(aside.c_str(), &taken) != 0 || taken.st_ino != own.st_ino) ++replaced;
    ::unlink(aside.c_str());
    if (saves == 1) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  std::printf("%ld %ld\n", saves, replaced);
  return 0;
}
