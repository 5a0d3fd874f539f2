#include "tests/support/temp_dir.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/files.hpp"

namespace halcyra::testing {

namespace fs = std::filesystem;

namespace {

// The run's record of the tests' temporaries (a file ctest names in HALCYRA_TEST_TEMPORARIES_LOG,
// read by scripts/check-suite-temporaries after the last test): one line per event, its fields
// KIND, WHAT, PID, PROGRAM and TEST apart by tabs; KIND "made" for a folder made here (WHAT its
// path), "start" and "end" for a test's run (WHAT the wall clock in seconds). Each line is one
// append, whole beside other processes' lines. Nothing is written outside ctest.
void record(const char* kind, const std::string& what) {
  const char* log = std::getenv("HALCYRA_TEST_TEMPORARIES_LOG");
  if (!log || !*log) return;
  std::string test = "(before or after its tests)";
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  const std::string line = std::string(kind) + "\t" + what + "\t" + std::to_string(::getpid()) +
                           "\t" + program_invocation_short_name + "\t" + test + "\n";
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string wall_clock() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration<double>(now).count());
}

// When each test ran, so that the check can name the tests that ran when something no record
// names was left.
class RunRecord : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { record("start", wall_clock()); }
  void OnTestEnd(const ::testing::TestInfo&) override { record("end", wall_clock()); }
};
[[maybe_unused]] const bool run_recorded =
    (::testing::UnitTest::GetInstance()->listeners().Append(new RunRecord), true);

// Every test process keeps the records of its temporaries in a recovery folder of its own. The
// program's is its data folder's; a test that sets none would share the machine user's
// fallback with every other test process, whose sweeps (a tree copy, an extraction) then take
// the temporaries this one's killed writers left before the test looks at them. Set before the
// first test runs (a test environment: after every static object is made).
//
// The folder holds the records ("records") and the folders of the test programs this one
// starts again (a helper run, a death test's child), which find it in kRecoveryVariable: those
// are often killed and remove nothing, so theirs go with this one's.
constexpr const char* kRecoveryVariable = "HALCYRA_TEST_RECOVERY_FOLDER";

fs::path& own_records() {
  static fs::path folder;
  return folder;
}

class OwnRecoveryFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* above = std::getenv(kRecoveryVariable);
    std::error_code ec;
    bool nested = above && *above && fs::is_directory(above, ec);
    // (One the program started again as another user may not enter is passed over.)
    std::string pattern = (fs::path(nested ? above : "") / "halcyra-test-recovery-XXXXXX").string();
    if (!nested || !::mkdtemp(pattern.data())) {
      nested = false;
      pattern = (fs::temp_directory_path() / "halcyra-test-recovery-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) return;
    }
    folder_ = pattern;
    if (!nested) record("made", pattern);
    ::setenv(kRecoveryVariable, pattern.c_str(), 1);
    own_records() = folder_ / "records";
    ::mkdir(own_records().c_str(), 0700);
    util::set_older_copies_folder(own_records());
  }
  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};
[[maybe_unused]] ::testing::Environment* const own_recovery_folder =
    ::testing::AddGlobalTestEnvironment(new OwnRecoveryFolder);

}  // namespace

// Right in the run's own temporary folder (ctest's: HALCYRA_SUITE_TMPDIR) a folder's name is six
// random characters alone, the run's folder saying whose it is, so that its paths are no longer
// than "/tmp/halcyra-test-XXXXXX" (the sockets of children started below it have little room);
// anywhere else "halcyra-test-XXXXXX".
TempDir::TempDir() {
  const fs::path parent = fs::temp_directory_path();
  const char* run = std::getenv("HALCYRA_SUITE_TMPDIR");
  const bool in_run = run && *run && fs::path(run).lexically_normal() == parent.lexically_normal();
  std::string pattern = (parent / (in_run ? "XXXXXX" : "halcyra-test-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  record("made", pattern);
}

void use_own_recovery_folder() {
  util::set_older_copies_folder(own_records());
}

void keep_temporaries_in(const fs::path& folder) {
  if (::setenv("TMPDIR", folder.c_str(), 1) != 0)
    throw std::runtime_error("TMPDIR: " + std::string(std::strerror(errno)));
}

namespace {

// Gives the owner every right on each folder below (a test may have narrowed one to show a
// refusal), so that what is in them can go.
void open_folders(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

}  // namespace

// A process the test started may still be writing into the folder while it ends (a back end
// shutting down, a server's last log line), so one pass can find a new entry in a folder it
// has just emptied: the removal goes on until the folder is gone, for a few seconds.
TempDir::~TempDir() {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::error_code ec;
  for (int pass = 0;; ++pass) {
    ec.clear();
    fs::remove_all(path_, ec);
    std::error_code gone;
    if (!fs::exists(fs::symlink_status(path_, gone))) return;
    if (std::chrono::steady_clock::now() >= until) break;
    if (pass == 0) open_folders(path_);
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "the test folder %s could not be removed: %s\n", path_.c_str(),
               ec ? ec.message().c_str() : "something kept writing into it");
}

}  // namespace halcyra::testing
