#include "features/office/libreoffice_download.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/office/libreoffice.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/download.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::office {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelled = "cancelled";

LibreOfficeDownloadProgress progress_of(const std::string& task_id, const char* type) {
  LibreOfficeDownloadProgress progress;
  progress.task_id = task_id;
  progress.type = type;
  return progress;
}

void emit(app::App& app, const LibreOfficeDownloadProgress& progress) {
  app.emit(kLibreOfficeProgressEvent, json::encode(progress));
}

struct Installed {
  std::string install, executable, archive;
};

// Puts the folder `fresh` at `place` in one step: an install already there is exchanged into
// fresh's name (and goes with the temporary folder), so the runtime never lacks one between.
void swap_into_place(const fs::path& fresh, const fs::path& place) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno == ENOENT && ::rename(fresh.c_str(), place.c_str()) == 0) return;
  throw util::Error("安装 LibreOffice 失败: " + util::os_error_text(errno));
}

// Unpacks the release archive into a new install folder beneath the temporary folder, which
// it answers only once the install came out whole and holds soffice.
void unpack_release(const fs::path& archive, const fs::path& staging) {
  // The archive holds the release's Debian packages; each package's files go beneath the
  // install folder, through the archive layer's checks (no names or links that leave it).
  const fs::path unpacked = staging / "unpack";
  const fs::path install = staging / kLibreOfficeInstallFolder;
  platform::ArchiveLimits limits;
  limits.max_entry_bytes = 1ull << 30;
  limits.max_total_bytes = 4ull << 30;
  try {
    fs::create_directories(unpacked);
    fs::create_directories(install);
    platform::extract_tar_file(archive, unpacked, limits);
    std::vector<fs::path> packages;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked))
      // The desktop-menu package only links a system install into /usr: not for this folder.
      if (entry.is_regular_file() && entry.path().extension() == ".deb" &&
          entry.path().filename().string().find("-debian-menus") == std::string::npos)
        packages.push_back(entry.path());
    std::sort(packages.begin(), packages.end());
    if (packages.empty()) throw util::Error("the archive holds no packages");
    for (const fs::path& package : packages)
      platform::extract_deb_data(package, install, limits);
  } catch (const std::exception& e) {
    throw util::Error(std::string("解压 LibreOffice 失败: ") + app::failure_text(e));
  }
  if (!libreoffice_find_in_folder(staging)) throw util::Error("安装完成但未找到 soffice 可执行文件");
}

// The text of a failed fetch of the release, as its "error" event gives it.
std::string fetch_failure_text(const net::http::DownloadResult& result) {
  using Failure = net::http::DownloadFailure;
  switch (result.failure) {
    case Failure::cancelled:
      return kCancelled;
    case Failure::unreachable:
      return "下载请求失败: " + result.error;
    case Failure::status:
      return "下载请求失败: HTTP " + std::to_string(result.status);
    case Failure::create_file:
      return "创建文件失败: " + result.error;
    case Failure::cut_off:
      return "下载失败: " + result.error;
    default:
      return "写入文件失败: " + result.error;
  }
}

Installed download_and_install(app::App& app, const std::string& task_id, const fs::path& runtime,
                               const std::atomic<bool>& stop) {
  const fs::path archive = runtime / kLibreOfficeFileName;
  // The new install is made here and takes the old one's place only once whole. One task at a
  // time uses the runtime folder, so the name is fixed and whatever an interrupted task left
  // there is cleared first.
  const fs::path staging = runtime / ".installing";
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  fs::remove_all(runtime / "unpack", ignored);  // where earlier releases of this program unpacked
  // Whatever fails, nothing of this download stays: neither its bytes (the download's part
  // file goes with it) nor a half-made install. The archive and install of an earlier success
  // stay as they were.
  struct Leftovers {
    const fs::path& staging;
    ~Leftovers() {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
    }
  } leftovers{staging};

  std::uint64_t written = 0;
  std::optional<std::uint64_t> total;
  net::http::DownloadOptions options;
  options.url = libreoffice_download_url();
  options.target = archive;
  options.set_up = [](net::http::CurlHandle& handle) { handle.set_timeout_ms(3'600'000); };
  options.cancel = &stop;
  options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    written = received;
    total = announced;
    LibreOfficeDownloadProgress progress = progress_of(task_id, "progress");
    progress.stage = "download";
    progress.percent = total && *total ? static_cast<double>(written) / *total * 100.0 : 0.0;
    progress.downloaded_bytes = written;
    progress.total_bytes = total;
    emit(app, progress);
  };
  // The body waits in the part file until installed: a cut-short or refused download is
  // never taken for the archive.
  net::http::Download download(std::move(options));
  net::http::DownloadResult result = download.run();
  if (!result.ok()) throw util::Error(fetch_failure_text(result));

  LibreOfficeDownloadProgress extracting = progress_of(task_id, "progress");
  extracting.stage = "extract";
  extracting.percent = 100.0;
  extracting.downloaded_bytes = written;
  extracting.total_bytes = total;
  emit(app, extracting);

  unpack_release(download.part_path(), staging);
  swap_into_place(staging / kLibreOfficeInstallFolder, runtime / kLibreOfficeInstallFolder);
  if (std::error_code renamed = download.commit())
    throw util::Error("写入文件失败: " + util::os_error_text(renamed));
  std::optional<std::string> found = libreoffice_find_in_folder(runtime);
  if (!found) throw util::Error("安装完成但未找到 soffice 可执行文件");
  const fs::path executable = *found;
  return {util::path_text(runtime), util::path_text(executable), util::path_text(archive)};
}

}  // namespace

std::string libreoffice_new_task_id() {
  thread_local std::mt19937 random(std::random_device{}());
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(random() & 0xFFFF));
  return "libreoffice_" + std::to_string(util::unix_millis()) + "_" + hex;
}

LibreOfficeDownloads& LibreOfficeDownloads::of(app::App& app) {
  return app.state_or_make<LibreOfficeDownloads>();
}

LibreOfficeDownloads::Started LibreOfficeDownloads::start() {
  std::lock_guard lock(mutex_);
  if (running_) return {*running_, nullptr};
  running_ = libreoffice_new_task_id();
  stop_ = std::make_shared<std::atomic<bool>>(false);
  return {*running_, stop_};
}

bool LibreOfficeDownloads::cancel(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  if (!running_ || *running_ != task_id) return false;
  stop_->store(true);
  net::http::CurlHandle::wake_flagged_transfers();
  return true;
}

bool LibreOfficeDownloads::cancel_running() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  stop_->store(true);
  net::http::CurlHandle::wake_flagged_transfers();
  return true;
}

void LibreOfficeDownloads::finish(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  if (running_ && *running_ == task_id) {
    running_.reset();
    stop_.reset();
  }
}

void libreoffice_download_task(app::App& app, const std::string& task_id,
                               const fs::path& runtime, const std::atomic<bool>& stop) {
  LibreOfficeDownloadProgress started = progress_of(task_id, "start");
  started.percent = 0.0;
  started.downloaded_bytes = 0;
  emit(app, started);
  std::optional<Installed> installed;
  std::string failure;
  try {
    installed = download_and_install(app, task_id, runtime, stop);
  } catch (const std::exception& e) {
    failure = app::failure_text(e);
  }
  LibreOfficeDownloads::of(app).finish(task_id);
  if (installed) {
    libreoffice_record_installation(installed->install, installed->executable,
                                    installed->archive);
    LibreOfficeDownloadProgress done = progress_of(task_id, "done");
    done.percent = 100.0;
    done.install_path = installed->install;
    done.executable_path = installed->executable;
    done.archive_path = installed->archive;
    emit(app, done);
  } else if (failure == kCancelled) {
    emit(app, progress_of(task_id, "cancelled"));
  } else {
    LibreOfficeDownloadProgress error = progress_of(task_id, "error");
    error.message = failure;
    emit(app, error);
  }
}

void libreoffice_delete_runtime(app::App& app) {
  // A download still writing into the folder is stopped first.
  LibreOfficeDownloads::of(app).cancel_running();
  const fs::path runtime = libreoffice_runtime_dir(app);
  std::error_code ignored;
  fs::remove_all(runtime, ignored);
  libreoffice_forget_installation();
}

}  // namespace halcyra::office
