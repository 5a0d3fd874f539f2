#include "features/office/libreoffice_download.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "app/app.hpp"
#include "features/office/libreoffice.hpp"
#include "net/http/curl_transfer.hpp"
#include "platform/child_process.hpp"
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

// A program of the installation's steps: its exit status and error output, or why it could
// not start.
struct StepRun {
  std::optional<std::string> start_error;
  platform::ChildResult result;
};

StepRun run_step(std::vector<std::string> argv) {
  platform::ChildOptions options;
  options.argv = std::move(argv);
  StepRun run;
  try {
    run.result = platform::run_child_to_end(options, std::nullopt, kLibreOfficeTimeLimit);
  } catch (const std::system_error& e) {
    run.start_error = util::os_error_text(e.code());
  }
  return run;
}

struct Installed {
  std::string install, executable, archive;
};

Installed download_and_install(app::App& app, const std::string& task_id, const fs::path& runtime,
                               const std::atomic<bool>& stop) {
  const fs::path archive = runtime / kLibreOfficeFileName;
  const fs::path mount = runtime / "mount";
  fs::path part = archive;
  part += ".part";

  std::unique_ptr<net::http::CurlHandle> handle;
  try {
    handle = std::make_unique<net::http::CurlHandle>();
  } catch (const std::exception& e) {
    throw util::Error(std::string("创建 HTTP 客户端失败: ") + e.what());
  }
  const std::string url = libreoffice_download_url();
  curl_easy_setopt(handle->get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle->get(), CURLOPT_FOLLOWLOCATION, 1L);
  handle->set_timeout_ms(3'600'000);

  // The body goes to "<archive>.part", renamed only once complete: a cut-short download is
  // never taken for the archive.
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (!out) throw util::Error("创建文件失败: " + util::os_error_text(errno));
  std::uint64_t written = 0;
  std::optional<std::uint64_t> total;
  int write_error = 0;
  CURL* curl = handle->get();
  handle->set_body_sink([&](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      write_error = errno ? errno : EIO;
      return false;
    }
    written += piece.size();
    if (!total) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0)
        total = static_cast<std::uint64_t>(length);
    }
    LibreOfficeDownloadProgress progress = progress_of(task_id, "progress");
    progress.stage = "download";
    progress.percent = total && *total ? static_cast<double>(written) / *total * 100.0 : 0.0;
    progress.downloaded_bytes = written;
    progress.total_bytes = total;
    emit(app, progress);
    return true;
  });
  net::http::TransferResult result = handle->perform(&stop);
  if (std::fclose(out) != 0 && !write_error) write_error = errno;
  std::error_code ignored;
  if (stop) {
    fs::remove(part, ignored);
    throw util::Error(kCancelled);
  }
  if (result.code != CURLE_OK && !result.head_received)
    throw util::Error("下载请求失败: " + result.error);
  if (write_error) throw util::Error("写入文件失败: " + util::os_error_text(write_error));
  if (result.code != CURLE_OK) throw util::Error("下载失败: " + result.error);
  std::error_code renamed;
  fs::rename(part, archive, renamed);
  if (renamed) throw util::Error("写入文件失败: " + util::os_error_text(renamed));

  LibreOfficeDownloadProgress extracting = progress_of(task_id, "progress");
  extracting.stage = "extract";
  extracting.percent = 100.0;
  extracting.downloaded_bytes = written;
  extracting.total_bytes = total;
  emit(app, extracting);

  fs::create_directories(mount, ignored);
  StepRun attach = run_step({"hdiutil", "attach", archive.string(), "-mountpoint",
                             mount.string(), "-nobrowse"});
  if (attach.start_error) throw util::Error("挂载 DMG 失败: " + *attach.start_error);
  if (attach.result.timed_out || attach.result.exit_code != 0)
    throw util::Error("挂载 DMG 失败: " + util::to_valid_utf8(attach.result.stderr_bytes));
  const fs::path destination = runtime / "LibreOffice.app";
  fs::remove_all(destination, ignored);
  StepRun copy = run_step({"cp", "-R", (mount / "LibreOffice.app").string(), destination.string()});
  run_step({"hdiutil", "detach", mount.string()});
  if (copy.start_error) throw util::Error("复制 LibreOffice.app 失败: " + *copy.start_error);
  if (copy.result.timed_out || copy.result.exit_code != 0)
    throw util::Error("复制 LibreOffice.app 失败");
  fs::remove_all(mount, ignored);
  const fs::path executable = destination / "Contents" / "MacOS" / "soffice";
  if (!util::path_exists(executable)) throw util::Error("安装完成但未找到 soffice 可执行文件");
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
  return true;
}

bool LibreOfficeDownloads::cancel_running() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  stop_->store(true);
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
    failure = e.what();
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
