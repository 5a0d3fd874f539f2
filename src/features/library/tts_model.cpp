#include "features/library/tts_model.hpp"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "app/poison_mutex.hpp"
#include "db/database.hpp"
#include "net/http/download.hpp"
#include "net/http/response_record.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::library {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.string()); }

bool holds_model_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "model.onnx", ec);
}

// Depth-first in listing order, links not followed, unreadable entries skipped.
std::optional<fs::path> find_model_folder(const fs::path& dir, int depth) {
  if (holds_model_file(dir)) return dir;
  if (depth >= 3) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (auto found = find_model_folder(it->path(), depth + 1)) return found;
  }
  return std::nullopt;
}

// The state of the download that runs now, shared with the calls that wait for it.
struct DownloadRun {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<TtsModelStatus> status;
  std::string failure;
};

class TtsDownloads {
 public:
  static TtsDownloads& of(app::App& app) { return app.state_or_make<TtsDownloads>(); }

  // The running download, and whether the caller is the one to run it.
  std::pair<std::shared_ptr<DownloadRun>, bool> join() {
    std::lock_guard lock(mutex_);
    if (current_) return {current_, false};
    current_ = std::make_shared<DownloadRun>();
    return {current_, true};
  }
  void finish(const std::shared_ptr<DownloadRun>& run) {
    {
      std::lock_guard lock(mutex_);
      if (current_ == run) current_.reset();
    }
    std::lock_guard lock(run->mutex);
    run->done = true;
    run->finished.notify_all();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<DownloadRun> current_;
};

std::string status_error_text(unsigned status, const std::string& url) {
  std::string reason = net::http::canonical_reason(status).value_or("");
  return std::string("HTTP status ") + (status < 500 ? "client" : "server") + " error (" +
         std::to_string(status) + (reason.empty() ? "" : " " + reason) + ") for url (" + url +
         ")";
}

// The failure text of a fetch of the archive.
std::string fetch_failure_text(const net::http::DownloadResult& result, const std::string& url) {
  constexpr const char* kFailed = "下载 Kokoro 模型失败: ";
  using Failure = net::http::DownloadFailure;
  switch (result.failure) {
    case Failure::status:
      return kFailed + status_error_text(result.status, url);
    case Failure::unreachable:
      return kFailed + std::string("error sending request for url (") + url + "): " + result.error;
    default:
      return result.error;
  }
}

TtsModelStatus run_download(app::App& app) {
  fs::path models = tts_models_dir(app);
  std::error_code ec;
  app::create_private_folder(models);
  fs::create_directories(models, ec);
  if (ec) throw app::CommandError(util::os_error_text(ec));
  db::with_database([&](db::Connection& db) { upsert_tts_model(db, models, "downloading", {}); });
  // The archive is unpacked through a temporary folder (platform::extract_tar_file), so a
  // refused one leaves nothing of it; it is unpacked from the download's part file, which goes
  // with the download, whatever the outcome.
  const std::string url = tts_model_base_url() + kKokoroArchivePath;
  net::http::DownloadOptions options;
  options.url = url;
  options.target = models / (std::string(kKokoroModelName) + ".tar.bz2");
  net::http::Download download(std::move(options));
  const fs::path part = download.part_path();
  try {
    net::http::DownloadResult fetched = download.run();
    if (!fetched.ok()) throw util::Error(fetch_failure_text(fetched, url));
    app::run_blocking(app, [&] {
      platform::ArchiveLimits limits;
      limits.max_entry_bytes = 2ull << 30;
      limits.max_total_bytes = 8ull << 30;
      try {
        platform::extract_tar_file(part, models, limits);
      } catch (const util::Error& e) {
        throw util::Error(std::string("解压 Kokoro 模型失败: ") + e.what());
      }
    });
    LocatedModel located = locate_kokoro_model(models);
    if (!located.missing.empty())
      throw util::Error("模型文件不完整，缺少: " + join_missing(located.missing));
    db::with_database([&](db::Connection& db) { upsert_tts_model(db, models, "installed", {}); });
  } catch (const app::Poisoned&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = app::failure_text(e);
    try {
      db::with_database(
          [&](db::Connection& db) { upsert_tts_model(db, models, "error", text); });
    } catch (const std::exception&) {
      // The failure is reported as it is; a row that could not be written is not its cause.
    }
    throw app::CommandError(text);
  }
  return tts_status(app);
}

}  // namespace

fs::path tts_models_dir(app::App& app) {
  return app.paths().data_dir() / "project" / "models" / "tts";
}

LocatedModel locate_kokoro_model(const fs::path& models_dir) {
  LocatedModel located;
  located.model_dir = find_model_folder(models_dir, 0).value_or(models_dir / kKokoroModelName);
  for (const char* name : kKokoroRequiredFiles) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(located.model_dir / name, ec)))
      located.missing.emplace_back(name);
  }
  return located;
}

std::string join_missing(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : "、") + name;
  return out;
}

void upsert_tts_model(db::Connection& db, const fs::path& models_dir, const std::string& status,
                      const std::optional<std::string>& error) {
  db.execute(
      "INSERT INTO library_tts_models(id,model_type,model_dir,install_status,error_message,"
      "installed_at) VALUES('kokoro-multi-lang-v1_1','kokoro',?1,?2,?3,"
      "CASE WHEN ?2='installed' THEN datetime('now') ELSE NULL END) "
      "ON CONFLICT(model_type) DO UPDATE SET model_dir=excluded.model_dir,"
      "install_status=excluded.install_status,error_message=excluded.error_message,"
      "installed_at=CASE WHEN excluded.install_status='installed' THEN datetime('now') "
      "ELSE installed_at END,updated_at=datetime('now')",
      path_text(models_dir), status, error);
}

TtsModelStatus tts_status(app::App& app) {
  LocatedModel located = locate_kokoro_model(tts_models_dir(app));
  struct Stored {
    std::string status;
    std::optional<std::string> error;
  };
  auto stored = db::with_database([](db::Connection& db) {
    auto statement = db.prepare(
        "SELECT install_status,error_message FROM library_tts_models WHERE model_type='kokoro'");
    return statement.query_optional([](const db::Row& row) {
      return Stored{row.get<std::string>(0), row.get<std::optional<std::string>>(1)};
    });
  });
  TtsModelStatus status;
  status.installed = located.missing.empty();
  status.status = status.installed ? "installed"
                  : stored && stored->status == "downloading" ? "downloading"
                                                              : "notInstalled";
  status.model_dir = path_text(located.model_dir);
  status.missing_files = located.missing;
  if (stored) status.error = stored->error;
  return status;
}

TtsModelStatus tts_download(app::App& app) {
  auto& downloads = TtsDownloads::of(app);
  auto [run, mine] = downloads.join();
  if (!mine) {
    std::unique_lock lock(run->mutex);
    run->finished.wait(lock, [&] { return run->done; });
    if (run->status) return *run->status;
    throw app::CommandError(run->failure);
  }
  try {
    TtsModelStatus status = run_download(app);
    run->status = status;
    downloads.finish(run);
    return status;
  } catch (const std::exception& e) {
    run->failure = app::failure_text(e);
    downloads.finish(run);
    throw;
  }
}

void tts_delete(app::App& app) {
  fs::path models = tts_models_dir(app);
  std::error_code ec;
  if (fs::exists(models, ec)) {
    fs::remove_all(models, ec);
    if (ec) throw app::CommandError(util::os_error_text(ec));
  }
  db::with_database([&](db::Connection& db) { upsert_tts_model(db, models, "notInstalled", {}); });
}

std::string tts_model_base_url() {
  std::string url = "https://github.com";
  if (const char* set = std::getenv("HALCYRA_TTS_MODEL_URL"); set && *set) url = set;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace halcyra::library
