// Whether a LibreOffice run makes its single-instance pipe at a given name, for the tests of the
// name a run records before it starts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process/child_process.hpp"

namespace halcyra::office {

// Starts `options` (soffice, or a program that runs it) in a session of its own, waits at most
// 30 s for a socket at `pipe` while the run lasts, then ends the run and removes the socket;
// true when the socket was made.
inline bool run_makes_pipe(platform::ChildOptions options, const std::string& pipe) {
  options.group = platform::ChildOptions::Group::NewSession;
  options.discard_output = true;
  platform::ChildProcess office = platform::ChildProcess::spawn(options);
  bool made = false;
  for (int i = 0; i < 600 && !made && !office.try_wait(); ++i) {
    struct stat st {};
    made = ::lstat(pipe.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  office.kill_tree();
  ::unlink(pipe.c_str());
  return made;
}

}  // namespace halcyra::office
