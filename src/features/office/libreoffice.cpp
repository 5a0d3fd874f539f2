#include "features/office/libreoffice.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "app/exit.hpp"
#include "app/out_of_memory.hpp"
#include "features/office/files.hpp"
#include "db/database.hpp"
#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "platform/system/digest.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::office {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExecutableKey = "libreoffice_executable_path";
constexpr const char* kInstallKey = "libreoffice_install_path";
constexpr const char* kArchiveKey = "libreoffice_archive_path";
constexpr const char* kDefaultDownloadHost = "https://downloadarchive.documentfoundation.org";
constexpr const char* kDownloadPath =
    "/libreoffice/old/24.8.4.2/deb/x86_64/LibreOffice_24.8.4.2_Linux_x86-64_deb.tar.gz";

// Settings: a failed read is "not set" (a failed allocation excepted), a failed write is lost.
std::optional<std::string> kv_store_get(const std::string& key) {
  try {
    return db::with_database([&](db::Connection& db) {
      return db.query_optional_value<std::string>("SELECT value FROM kv_store WHERE key = ?1", key);
    });
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

void kv_store_set(const std::string& key, const std::string& value) {
  try {
    db::with_database([&](db::Connection& db) {
      return db.execute("INSERT OR REPLACE INTO kv_store (key, value) VALUES (?1, ?2)", key, value);
    });
  } catch (...) {
  }
}

void kv_store_delete(const std::string& key) {
  try {
    db::with_database(
        [&](db::Connection& db) { return db.execute("DELETE FROM kv_store WHERE key = ?1", key); });
  } catch (...) {
  }
}

bool path_is_there(const fs::path& path) {
  return util::path_exists(path);
}

// A private run folder for one LibreOffice run's user profile: two runs sharing a profile hand
// jobs to each other or end without output. It holds the run's temporary folder (TMPDIR, where
// LibreOffice makes its "lu*.tmp") and its settings (HOME, the XDG folders) too, so what the run
// leaves goes with it: removed after the run, and by the next start after a kill of the back
// end and its children; and nothing of it lands in the user's own folders.
class PrivateProfile {
 public:
  PrivateProfile() {
    try {
      folder_.emplace("lo");
      profile_ = folder_->profile();
    } catch (const util::FileError& e) {
      error_ = e.error_number();
      error_text_ = e.what();
      folder_.reset();
    }
  }
  // The switch that points soffice at the profile; none when the folder could not be made.
  std::vector<std::string> switches() const {
    if (!folder_) return {};
    return {"-env:UserInstallation=" + profile_url()};
  }
  // The profile's file URL, absolute and percent-encoded (the run folder's path is absolute).
  std::string profile_url() const { return "file://" + util::percent_encode(profile_.native(), true); }
  // A private folder for the run's output, inside the run folder: the conversion writes there,
  // never beside the user's files, and only its result is then put in place. Throws
  // util::Error when it cannot be made.
  fs::path output_folder() const {
    if (!folder_) throw util::Error("创建临时目录失败：" + error_text_);
    fs::path inner = folder_->path() / "out";
    if (::mkdir(inner.c_str(), 0700) != 0 && errno != EEXIST)
      throw util::Error("创建临时目录失败：" + util::os_error_text(errno));
    return inner;
  }
  // Points the run's temporary folder and settings inside the run folder; throws as
  // output_folder does.
  void give_run(platform::ChildOptions& options) const {
    if (!folder_) throw util::Error("创建临时目录失败：" + error_text_);
    try {
      folder_->give_settings(options);
    } catch (const util::FileError& e) {
      throw util::Error("创建临时目录失败：" + util::os_error_text(e.error_number()));
    }
  }

 private:
  std::optional<platform::ChildRunFolder> folder_;
  fs::path profile_;
  int error_ = ENOSPC;
  std::string error_text_ = util::os_error_text(ENOSPC);
};

// LibreOffice's single-instance pipe for a run of this profile URL: a socket it makes in the
// machine's /tmp whatever TMPDIR says, "OSL_PIPE_<uid>_SingleOfficeIPC_" and the MD5 of the URL
// as UTF-16 (little-endian), each byte in hexadecimal without a leading zero; for a user the
// system has no passwd entry for (a container's arbitrary uid) it leaves the uid out,
// "OSL_PIPE_SingleOfficeIPC_". LibreOffice removes it as it ends; a run killed with the back end
// leaves it, a new name every run.
std::string pipe_path_of(const std::string& url, bool user_known) {
  std::string utf16;
  for (const char c : url) {  // the URL is ASCII: percent-encoded
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  const std::string digest = platform::md5_hex(utf16);
  std::string hash;
  for (std::size_t i = 0; i + 1 < digest.size(); i += 2) {
    if (digest[i] != '0') hash.push_back(digest[i]);
    hash.push_back(digest[i + 1]);
  }
  return user_known ? "/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_SingleOfficeIPC_" + hash
                    : "/tmp/OSL_PIPE_SingleOfficeIPC_" + hash;
}

// Whether the system names the running user (a passwd entry for its uid).
bool user_has_entry() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc;
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // A look-up that failed for another reason than a missing entry keeps the usual name.
  return found != nullptr || (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM);
}

// The run's pipe recorded among the temporaries a kill would leave before LibreOffice starts,
// so the next start removes it by that record (util::remove_recorded_temporaries), and what a
// run that was itself killed left removed as it ends; a name's form alone is never taken.
class RecordedOfficePipe {
 public:
  explicit RecordedOfficePipe(std::string path) : path_(std::move(path)) {
    try {
      util::record_temporary_to_come(path_);
      recorded_ = true;
    } catch (const util::FileError&) {
      // Only not proved the program's: the run goes on.
    }
  }
  ~RecordedOfficePipe() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(path_.c_str());
    if (recorded_) util::forget_temporary(path_);
  }
  RecordedOfficePipe(const RecordedOfficePipe&) = delete;
  RecordedOfficePipe& operator=(const RecordedOfficePipe&) = delete;

 private:
  std::string path_;
  bool recorded_ = false;
};

// The office program itself where the found `soffice` is the launcher script of an installed
// LibreOffice ("program/soffice" beside "program/soffice.bin"): run straight, it is the back
// end's own child and gets its death signal, so a SIGKILL of the back end ends it at once (the
// launcher's oosplash dies so, but the soffice.bin it starts converts on for as long as it
// takes). Otherwise the program as found.
std::string office_program(const std::string& found) {
  fs::path program(found);
  if (found.find('/') == std::string::npos) {
    auto on_path = platform::find_on_path(found);
    if (!on_path) return found;
    program = *on_path;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(program, ec);
  if (ec || resolved.filename() != "soffice") return found;
  fs::path binary = resolved.parent_path() / "soffice.bin";
  return ::access(binary.c_str(), X_OK) == 0 ? util::path_text(binary) : found;
}

// What soffice.bin answers when it must be started again (its first start on a new profile);
// the launcher starts it again then, and so does run_soffice.
constexpr int kRestartRequested = 81;

// One LibreOffice run with the run folder's temporary folder and settings. A raised stop (the back end's end) kills its whole tree as the time limit does.
platform::ChildResult run_soffice(std::vector<std::string> argv, const PrivateProfile& profile,
                                  int stop_fd) {
  RecordedOfficePipe pipe(pipe_path_of(profile.profile_url(), user_has_entry()));
  platform::ChildOptions options;
  argv[0] = office_program(argv[0]);
  options.argv = std::move(argv);
  options.group = platform::ChildOptions::Group::NewSession;
  options.keep_reasons_past_limit = true;
  options.output_limit = platform::kReasonsOutputLimit;
  profile.give_run(options);
  // As the launcher sets it.
  options.env.emplace_back("SAL_ENABLE_FILE_LOCKING", "1");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLibreOfficeTimeLimit);
  for (int start = 0;; ++start) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    platform::ChildResult result = platform::run_child_to_end(
        options, std::nullopt, std::max(left, std::chrono::milliseconds(1)), stop_fd);
    if (result.exit_code != kRestartRequested || start > 0 || result.stopped || result.timed_out)
      return result;
  }
}

std::string stopped_text() { return "程序正在退出，转换已停止"; }

// The time limit's failure, with what LibreOffice said before it was ended.
std::string timed_out_text(const platform::ChildResult& result) {
  return platform::time_limit_failure_text(kLibreOfficeTimeLimit, result.stderr_bytes,
                                           result.stdout_bytes);
}

std::string output_extension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string libreoffice_pipe_path(const std::string& profile_url) {
  return pipe_path_of(profile_url, user_has_entry());
}

std::string libreoffice_pipe_path(const std::string& profile_url, bool user_known) {
  return pipe_path_of(profile_url, user_known);
}

std::string libreoffice_download_url() {
  const char* base = std::getenv("HALCYRA_LIBREOFFICE_URL");
  std::string host = base && *base ? std::string(base) : std::string(kDefaultDownloadHost);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + kDownloadPath;
}

void libreoffice_record_installation(const std::string& install, const std::string& executable,
                                     const std::string& archive) {
  kv_store_set(kInstallKey, install);
  kv_store_set(kExecutableKey, executable);
  kv_store_set(kArchiveKey, archive);
}

void libreoffice_forget_installation() {
  kv_store_delete(kInstallKey);
  kv_store_delete(kExecutableKey);
  kv_store_delete(kArchiveKey);
}

fs::path libreoffice_runtime_dir(app::App& app) {
  fs::path folder = app.paths().data_dir() / "libreoffice-runtime";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

std::optional<std::string> libreoffice_find_in_folder(const fs::path& folder) {
  for (const fs::path& candidate :
       {folder / "LibreOffice.app" / "Contents" / "MacOS" / "soffice", folder / "soffice"})
    if (path_is_there(candidate)) return util::path_text(candidate);
  // The unpacked Linux release: opt/libreoffice<version>/program/soffice, the first by name.
  std::error_code ec;
  std::vector<fs::path> programs;
  for (const auto& entry : fs::directory_iterator(folder / kLibreOfficeInstallFolder / "opt", ec))
    if (path_is_there(entry.path() / "program" / "soffice"))
      programs.push_back(entry.path() / "program" / "soffice");
  if (programs.empty()) return std::nullopt;
  std::sort(programs.begin(), programs.end());
  return util::path_text(programs.front());
}

std::optional<std::string> libreoffice_find_system() {
  for (const char* candidate : {"/Applications/LibreOffice.app/Contents/MacOS/soffice",
                                "/usr/bin/soffice", "/usr/local/bin/soffice"})
    if (path_is_there(candidate)) return std::string(candidate);
  return std::nullopt;
}

std::optional<std::string> libreoffice_locate_executable(app::App& app) {
  if (auto saved = kv_store_get(kExecutableKey); saved && path_is_there(*saved)) return saved;
  if (auto found = libreoffice_find_in_folder(libreoffice_runtime_dir(app))) {
    kv_store_set(kExecutableKey, *found);
    return found;
  }
  return libreoffice_find_system();
}

LibreOfficeStatus libreoffice_status(app::App& app) {
  fs::path runtime = libreoffice_runtime_dir(app);
  auto executable = kv_store_get(kExecutableKey);
  auto install = kv_store_get(kInstallKey);
  auto archive = kv_store_get(kArchiveKey);
  LibreOfficeStatus status;
  status.download_url = libreoffice_download_url();
  status.download =
      LibreOfficeDownloadInfo{kLibreOfficeVersion, kLibreOfficeFileName, status.download_url};
  if (executable && path_is_there(*executable)) {
    status.installed = true;
    status.executable_path = *executable;
    status.install_path = install.value_or("");
    status.archive_path = archive.value_or("");
    status.version = kLibreOfficeVersion;
    status.source = "saved";
  } else if (auto found = libreoffice_find_in_folder(runtime)) {
    kv_store_set(kExecutableKey, *found);
    kv_store_set(kInstallKey, util::path_text(runtime));
    status.installed = true;
    status.executable_path = *found;
    status.install_path = util::path_text(runtime);
    status.archive_path = archive.value_or("");
    status.version = kLibreOfficeVersion;
    status.source = "saved";
  } else if (auto system = libreoffice_find_system()) {
    status.installed = true;
    status.executable_path = *system;
    status.source = "system";
  } else {
    status.source = "missing";
  }
  return status;
}

namespace {

// Whether the output path names the input document: the same file through any name (a link,
// another spelling of its folder, a second hard link), or, for an output not there yet, the
// same path once both are made absolute and normal.
bool names_same_file(const fs::path& input, const fs::path& output) {
  struct stat in {}, out {};
  if (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0)
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
  auto normal = [](const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (ec) absolute = path.lexically_normal();
    fs::path resolved = fs::weakly_canonical(absolute, ec);  // links in its folders followed
    return ec ? absolute : resolved;
  };
  return normal(input) == normal(output);
}

}  // namespace

void libreoffice_convert_word(const fs::path& input, const fs::path& output, int stop_fd) {
  if (!path_is_there(input)) throw util::Error("Word 文件不存在");
  try {
    util::refuse_special_file(input);  // a pipe or a device, before LibreOffice starts
  } catch (const util::FileError& e) {
    throw util::Error(e.what());
  }
  std::string extension = util::to_ascii_lower(output_extension(output));
  std::string format;
  if (extension == "pdf" || extension == "txt" || extension == "docx" || extension == "odt")
    format = extension;
  else if (extension == "html")
    format = "html:XHTML Writer File";
  else
    throw util::Error("输出格式只支持 pdf/html/txt/docx/odt");
  if (!output.has_relative_path()) throw util::Error("输出目录无效");
  if (names_same_file(input, output)) throw util::Error("输出路径不能是要转换的 Word 文件本身");

  try {
    // Even its version look starts the office program, which reads its desktop settings: it
    // runs in a run folder of its own too.
    PrivateProfile probe_run;
    platform::ChildOptions probe;
    probe_run.give_run(probe);
    probe.argv = {"libreoffice", "--version"};
    probe.keep_reasons_past_limit = true;
    probe.output_limit = platform::kReasonsOutputLimit;
    auto result = platform::run_child_to_end(std::move(probe), std::nullopt,
                                             std::chrono::milliseconds(kLibreOfficeTimeLimit),
                                             stop_fd);
    if (result.stopped)
      throw platform::ChildStoppedError("LibreOffice 转换失败，" + stopped_text(), "LibreOffice",
                                        result.stderr_bytes, result.stdout_bytes);
    if (result.timed_out) throw util::Error("LibreOffice 无法运行，请检查安装：" + timed_out_text(result));
    if (result.exit_code != 0)
      throw util::Error("LibreOffice 无法运行，请检查安装：" +
                        platform::exit_failure_text(result.stderr_bytes, result.stdout_bytes,
                                                    result.exit_code));
  } catch (const std::system_error&) {
    throw util::Error(
        "未找到 LibreOffice，请安装后重试：macOS 可用 brew install --cask libreoffice；"
        "Windows 请安装 LibreOffice 并加入 PATH");
  }

  // LibreOffice writes into a scratch folder of its own, so neither the input (a DOCX
  // converted to DOCX) nor a file of the user's under the generated name (report.pdf beside
  // report.docx) is ever written over; only the output path is replaced, whole.
  PrivateProfile profile;
  const fs::path scratch = profile.output_folder();
  std::vector<std::string> argv{"libreoffice"};
  for (auto& s : profile.switches()) argv.push_back(s);
  for (const std::string& a :
       {std::string("--headless"), std::string("--convert-to"), format, std::string("--outdir"),
        util::path_text(scratch), util::path_text(input)})
    argv.push_back(a);
  platform::ChildResult result;
  try {
    result = run_soffice(std::move(argv), profile, stop_fd);
  } catch (const std::system_error& e) {
    throw util::Error(std::string("启动 LibreOffice 失败：") + util::os_error_text(e.code()));
  } catch (const util::Error& e) {
    throw util::Error(std::string("启动 LibreOffice 失败：") + e.what());
  }
  if (result.stopped)
    throw platform::ChildStoppedError("LibreOffice 转换失败，" + stopped_text(), "LibreOffice",
                                      result.stderr_bytes, result.stdout_bytes);
  if (result.timed_out) throw util::Error("LibreOffice 转换失败，" + timed_out_text(result));
  if (result.exit_code != 0)
    throw util::Error("LibreOffice 转换失败，退出码 " + std::to_string(result.exit_code) + "：" +
                      platform::exit_failure_text(result.stderr_bytes, result.stdout_bytes,
                                                  result.exit_code));

  std::string stem = input.filename().string();
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  fs::path generated = scratch / (stem + "." + extension);
  if (!path_is_there(generated)) throw util::Error("LibreOffice 未生成目标文件");
  try {
    util::copy_file_atomically(generated, output);
  } catch (const util::FileError& e) {
    throw util::Error("移动转换结果失败：" + util::os_error_text(e.error_number()));
  }
}

PresentationPdfReply convert_presentation_to_pdf(app::App& app, std::string_view input_path) {
  PresentationPdfReply reply;
  auto fail = [&](std::string text) {
    reply.error = std::move(text);
    return reply;
  };
  std::string given = office_named_path(input_path);
  if (given.empty()) return fail("inputPath 不能为空");
  fs::path document(given);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) return fail("文件不存在: " + given);
  try {
    util::refuse_special_file(given);  // a pipe or a device, before LibreOffice starts
  } catch (const util::FileError& e) {
    return fail(e.what());
  }
  auto executable = libreoffice_locate_executable(app);
  if (!executable) {
    reply.missing_libre_office = true;
    return fail("LibreOffice 未安装");
  }
  fs::path folder = document.has_relative_path() ? document.parent_path() : fs::path(".");
  if (folder.empty()) folder = ".";  // a bare file name lies in the working folder
  std::string base = util::path_text(document.filename());
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot != 0) base.resize(dot);
  if (base.empty() || !util::is_valid_utf8(document.filename().string())) base = "output";
  fs::path pdf = folder / (base + ".pdf");

  auto succeed = [&](bool cached) {
    reply.success = true;
    reply.cached = cached;
    reply.file_path = util::path_text(pdf);
    reply.file_name = base + ".pdf";
    reply.mime_type = "application/pdf";
    reply.file_url = "file://" + *reply.file_path;
    return reply;
  };
  struct stat pdf_st {};
  if (::stat(pdf.c_str(), &pdf_st) == 0 &&
      (pdf_st.st_mtim.tv_sec > st.st_mtim.tv_sec || (pdf_st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                                                     pdf_st.st_mtim.tv_nsec >= st.st_mtim.tv_nsec)))
    return succeed(true);

  // Converted in a scratch folder, then the PDF beside the document is replaced whole: a
  // conversion that fails or is killed leaves an earlier PDF as it was.
  PrivateProfile profile;
  fs::path scratch;
  try {
    scratch = profile.output_folder();
  } catch (const util::Error& e) {
    return fail(std::string("执行 LibreOffice 失败: ") + e.what());
  }
  std::vector<std::string> argv{*executable};
  for (auto& s : profile.switches()) argv.push_back(s);
  for (const std::string& a :
       {std::string("--headless"), std::string("--convert-to"), std::string("pdf"),
        std::string("--outdir"), util::path_text(scratch), util::path_text(document)})
    argv.push_back(a);
  platform::ChildResult result;
  try {
    result = run_soffice(std::move(argv), profile, app::exit_stop(app).fd);
  } catch (const std::system_error& e) {
    return fail(std::string("执行 LibreOffice 失败: ") + util::os_error_text(e.code()));
  } catch (const std::exception& e) {
    return fail(std::string("执行 LibreOffice 失败: ") + app::failure_text(e));
  }
  if (result.stopped) return fail("LibreOffice 转换失败: " + stopped_text());
  if (result.timed_out) return fail("LibreOffice 转换失败: " + timed_out_text(result));
  if (result.exit_code != 0)
    return fail("LibreOffice 转换失败: " +
                platform::exit_failure_text(result.stderr_bytes, result.stdout_bytes,
                                            result.exit_code));
  // LibreOffice names its result after the document's stem; the scratch folder holds nothing
  // else.
  std::string stem = document.filename().string();
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  const fs::path generated = scratch / (stem + ".pdf");
  if (::stat(generated.c_str(), &pdf_st) != 0) return fail("转换完成但未找到输出 PDF 文件");
  try {
    util::copy_file_atomically(generated, pdf);
  } catch (const util::FileError& e) {
    return fail(std::string("保存 PDF 失败: ") + util::os_error_text(e.error_number()));
  }
  return succeed(false);
}

}  // namespace halcyra::office
