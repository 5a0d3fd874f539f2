// The ssh of the back end's git runs. git starts it directly (no shell between them) with
// ssh's own arguments; it asks for SIGKILL when its parent dies and then becomes
// `ssh -o BatchMode=yes …`, so a git that is killed (with the back end that started it, by a
// SIGKILL too) takes its transport with it instead of leaving ssh waiting on a silent peer.
// HALCYRA_GIT_SSH_PROGRAM names another ssh (tests).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::fprintf(stderr, "halcyra-git-ssh: prctl: %s\n", std::strerror(errno));
    return 255;
  }
  // The parent may have gone before the request took hold: nothing is left to serve.
  if (::getppid() != parent) return 255;
  const char* program = std::getenv("HALCYRA_GIT_SSH_PROGRAM");
  if (!program || !*program) program = "ssh";
  std::vector<char*> args;
  args.push_back(const_cast<char*>(program));
  args.push_back(const_cast<char*>("-o"));
  args.push_back(const_cast<char*>("BatchMode=yes"));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp(program, args.data());
  std::fprintf(stderr, "halcyra-git-ssh: %s: %s\n", program, std::strerror(errno));
  return 255;
}
