#include "features/speech/hub_download.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "db/database.hpp"
#include "features/cleanup/removal.hpp"
#include "features/models/rag_config.hpp"
#include "features/models/rag_download.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/download.hpp"
#include "net/http/response_record.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace halcyra::speech {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 3;
constexpr std::uint32_t kListTimeLimitMs = 20000;
constexpr long kFileBufferBytes = 512L * 1024;
constexpr std::chrono::milliseconds kRetryPause{500};

void wait_before_retry(int attempt) { std::this_thread::sleep_for(kRetryPause * attempt); }

void set_up_request(net::http::CurlHandle& handle, const std::string& url, const char* user_agent,
                    const std::optional<std::string>& token) {
  handle.set_url(url);
  handle.follow_redirects();
  handle.add_header(std::string("User-Agent: ") + user_agent);
  if (token) handle.add_header("Authorization: Bearer " + *token);
}

std::string revision_of(const std::optional<std::string>& revision) {
  return util::percent_encode(revision.value_or("master"));
}

double percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0;
  double percent = double(done) / double(total) * 100.0;
  return percent > 100.0 ? 100.0 : percent;
}

bool blank(const std::string& text) { return util::trim_unicode(text).empty(); }

// One file through its part file, with the hub's retries: a request that got no answer, a
// 429 or 5xx answer, or a body cut short is made again, up to three times in all.
void fetch_file(const HubTwin& twin, const std::string& url, const HubFileEntry& entry,
                const fs::path& target, const std::optional<std::string>& token,
                const std::atomic<bool>& cancel,
                const std::function<void(std::uint64_t)>& received) {
  net::http::DownloadOptions options;
  options.url = url;
  options.target = target;
  options.set_up = [&](net::http::CurlHandle& handle) {
    set_up_request(handle, url, twin.user_agent, token);
  };
  // Large pieces: fewer writes and progress records for files of hundreds of megabytes.
  options.receive_buffer_bytes = kFileBufferBytes;
  options.attempts = kAttempts;
  options.retry_pause = kRetryPause;
  options.cancel = &cancel;
  options.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) { received(bytes); };
  net::http::DownloadResult result = net::http::download_file(std::move(options));
  using Failure = net::http::DownloadFailure;
  switch (result.failure) {
    case Failure::none:
      return;
    case Failure::cancelled:
      throw util::Error(kCancelledText);
    case Failure::unreachable:
      throw util::Error("下载文件失败: " + result.error);
    case Failure::status:
      // Three 429 answers name the file; any other refusal its status.
      if (result.status == 429) throw util::Error("下载文件失败: " + entry.path);
      throw util::Error("下载文件失败：HTTP " + net::http::status_with_reason(result.status));
    case Failure::create_file:
      throw util::Error("创建文件失败 " + util::to_valid_utf8(target.string()) + ": " + result.error);
    case Failure::cut_off:
      throw util::Error("下载流错误: " + result.error);
    case Failure::write_file:
    case Failure::save_file:
    case Failure::checksum:
      break;
  }
  throw util::Error("写入文件失败: " + result.error);
}

std::optional<DownloadRecord> read_download_record(const fs::path& folder) {
  try {
    return json::decode<DownloadRecord>(
        json::parse(util::read_file(folder / kDownloadRecordName)));
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

// Removes the empty folders from `from` up to and excluding `top`.
void remove_empty_parents(fs::path from, const fs::path& top) {
  std::error_code ignored;
  while (!from.empty() && from != top && from.native().size() > top.native().size()) {
    if (!fs::is_empty(from, ignored) || ignored) return;
    fs::remove(from, ignored);
    from = from.parent_path();
  }
}

}  // namespace

std::vector<std::string> remove_downloaded_model(const HubTwin& twin, const std::string& local_dir,
                                                 const std::string& model_filename,
                                                 const std::filesystem::path& own_root) {
  std::vector<std::string> trashed;
  if (local_dir.empty()) return trashed;
  fs::path folder = fs::path(local_dir).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  auto record = read_download_record(folder);
  std::vector<std::string> files;
  if (record) {
    files = record->files;
  } else {
    files.push_back(std::string(util::trim_unicode(model_filename)));
    for (const char* companion : twin.companions) files.push_back(companion);
  }
  // Without a record nothing says these names are ours: in the program's own models folder
  // they are (no one else writes there), anywhere else they may be the user's own and go to
  // the desktop Trash, where the user can restore them.
  const bool ours = record || models::lies_inside(folder, own_root);
  const std::string root = folder.string();
  std::error_code ignored;
  auto take = [&](const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path, ignored))) return;
    if (ours) {
      fs::remove(path, ignored);
      return;
    }
    try {
      cleanup::move_to_trash(root, path.string());
      trashed.push_back(util::to_valid_utf8(path.string()));
    } catch (const util::Error&) {
      // No Trash to take it: the file stays where it is.
    }
  };
  for (const auto& name : files) {
    if (!models::is_safe_repository_path(name)) continue;
    fs::path file = folder / name;
    if (fs::is_directory(fs::symlink_status(file, ignored))) continue;
    take(file);
    take(net::http::part_path_of(file));
    remove_empty_parents(file.parent_path(), folder);
  }
  fs::remove(folder / kDownloadRecordName, ignored);
  if ((!record || record->created_folder) && fs::is_empty(folder, ignored) && !ignored)
    fs::remove(folder, ignored);
  return trashed;
}

const HubTwin& speech_twin() {
  static const HubTwin twin{ModelKind::Voice,
                            "Quentaro",
                            {"tokens.txt", "configuration.json", "README.md", ".gitattributes"},
                            "tokens.txt",
                            false,
                            kVoiceRepoId,
                            kVoiceVariant,
                            "sensevoice",
                            kSpeechDownloadEvent};
  return twin;
}

const HubTwin& translation_twin() {
  static const HubTwin twin{ModelKind::Translation,
                            "Ferrowind",
                            {"LICENSE.txt", "README.md", ".gitattributes"},
                            nullptr,
                            true,
                            kTranslationRepoId,
                            kTranslationVariant,
                            "translationmodel",
                            kTranslationDownloadEvent};
  return twin;
}

std::string model_hub_base_url() {
  std::string url = "https://modelscope.cn";
  if (const char* set = std::getenv("HALCYRA_MODELSCOPE_URL"); set && *set) url = set;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::vector<HubFileEntry> model_hub_list_files(const std::string& repo_id,
                                               const std::optional<std::string>& revision,
                                               const std::optional<std::string>& token,
                                               const char* user_agent) {
  std::string url = model_hub_base_url() + "/api/v1/models/" + repo_id +
                    "/repo/files?Revision=" + revision_of(revision);
  json::Json listing;
  for (int attempt = 1;; ++attempt) {
    net::http::CurlHandle handle;
    set_up_request(handle, url, user_agent, token);
    handle.add_header("Accept: application/json");
    handle.set_timeout_ms(kListTimeLimitMs);
    auto result = handle.perform();
    if (result.code != CURLE_OK && !result.head_received) {
      if (attempt == kAttempts) throw util::Error("获取模型文件列表失败: " + result.error);
      wait_before_retry(attempt);
      continue;
    }
    unsigned status = result.status;
    if (status == 429 || (status >= 500 && status <= 599 && attempt < kAttempts)) {
      // Three 429 answers end the attempts like any other refusal.
      if (attempt == kAttempts)
        throw util::Error("获取模型文件列表失败：HTTP " + net::http::status_with_reason(status));
      wait_before_retry(attempt);
      continue;
    }
    if (status < 200 || status > 299)
      throw util::Error("获取模型文件列表失败：HTTP " + net::http::status_with_reason(status));
    if (result.code != CURLE_OK) throw util::Error("解析文件列表 JSON 失败: " + result.error);
    try {
      listing = json::parse(result.body);
    } catch (const std::exception& e) {
      throw util::Error(std::string("解析文件列表 JSON 失败: ") + app::failure_text(e));
    }
    break;
  }
  std::vector<HubFileEntry> entries;
  const json::Json* data = listing.is_object() ? json::find_member(listing, "Data") : nullptr;
  const json::Json* files = data && data->is_object() ? json::find_member(*data, "Files") : nullptr;
  if (!files || !files->is_array()) return entries;
  for (const auto& element : *files) {
    if (!element.is_object()) continue;
    if (const json::Json* mode = json::find_member(element, "Mode");
        mode && mode->is_string() && mode->get<std::string>() == "16384")
      continue;
    const json::Json* path = json::find_member(element, "Path");
    if (!path || !path->is_string()) continue;
    HubFileEntry entry;
    entry.path = path->get<std::string>();
    if (const json::Json* size = json::find_member(element, "Size");
        size && size->is_number_integer() &&
        (size->is_number_unsigned() || size->get<std::int64_t>() >= 0))
      entry.size = size->get<std::uint64_t>();
    if (const json::Json* lfs = json::find_member(element, "IsLFS"); lfs && lfs->is_boolean())
      entry.is_lfs = lfs->get<bool>();
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string model_hub_file_url(const std::string& repo_id,
                               const std::optional<std::string>& revision,
                               const std::string& path) {
  return model_hub_base_url() + "/api/v1/models/" + repo_id + "/repo?Revision=" +
         revision_of(revision) + "&FilePath=" + util::percent_encode(path);
}

std::vector<HubFileEntry> pick_model_files(const HubTwin& twin,
                                           const std::vector<HubFileEntry>& entries,
                                           const std::string& model_filename) {
  auto find = [&](std::string_view name) -> const HubFileEntry* {
    std::string_view wanted = util::trim_unicode(name);
    for (const auto& entry : entries)
      if (util::trim_unicode(entry.path) == wanted) return &entry;
    return nullptr;
  };
  std::vector<HubFileEntry> picked;
  const HubFileEntry* model = find(model_filename);
  if (!model) throw util::Error("未找到模型文件：" + model_filename);
  picked.push_back(*model);
  for (const char* companion : twin.companions) {
    const HubFileEntry* found = find(companion);
    if (found) {
      picked.push_back(*found);
    } else if (twin.required_companion && std::string_view(companion) == twin.required_companion) {
      throw util::Error(std::string("未找到必需文件：") + companion);
    }
  }
  std::vector<HubFileEntry> unique;
  for (auto& entry : picked) {
    bool seen = false;
    for (const auto& kept : unique) seen = seen || kept.path == entry.path;
    if (!seen) unique.push_back(std::move(entry));
  }
  // The list comes from outside: a path that would leave the model folder is refused before
  // anything is written.
  for (const auto& entry : unique)
    if (!models::is_safe_repository_path(entry.path))
      throw util::Error("非法的模型文件路径: " + entry.path);
  return unique;
}

void model_hub_download(const HubTwin& twin, const std::string& repo_id,
                        const std::string& model_filename, const std::string& local_dir,
                        const std::optional<std::string>& revision,
                        const std::optional<std::string>& token, const ProgressSink& sink,
                        const std::atomic<bool>& cancel) {
  if (blank(repo_id)) throw util::Error("repoId 不能为空");
  if (blank(model_filename)) throw util::Error("modelFilename 不能为空");
  if (blank(local_dir)) throw util::Error("localDir 不能为空");
  if (!models::is_safe_repository_path(std::string(util::trim_unicode(model_filename))))
    throw util::Error("非法的模型文件路径: " + model_filename);
  std::error_code created;
  std::error_code probe;
  bool existed = fs::exists(local_dir, probe);
  fs::create_directories(local_dir, created);
  if (created) throw util::Error("创建目录失败: " + util::os_error_text(created));

  DownloadRecord written = read_download_record(local_dir).value_or(DownloadRecord{!existed, {}});
  auto entries = model_hub_list_files(repo_id, revision, token, twin.user_agent);
  auto picked = pick_model_files(twin, entries, model_filename);
  // Noted before the first byte, so a download cut short can be deleted too.
  for (const auto& entry : picked)
    if (std::find(written.files.begin(), written.files.end(), entry.path) == written.files.end())
      written.files.push_back(entry.path);
  util::write_file(fs::path(local_dir) / kDownloadRecordName, json::dump(json::encode(written)));

  std::uint64_t total_bytes = 0;
  for (const auto& entry : picked) total_bytes += entry.size.value_or(0);
  std::uint64_t downloaded_bytes = 0;
  auto record = [&](const char* type, std::uint64_t downloaded,
                    const std::optional<std::string>& file) {
    ModelDownloadProgress progress;
    progress.type = type;
    progress.total = picked.size();
    progress.downloaded = downloaded;
    progress.downloadedBytes = downloaded_bytes;
    progress.totalBytes = total_bytes;
    progress.percent = percent_of(downloaded_bytes, total_bytes);
    progress.file = file;
    return progress;
  };
  sink(record("start", 0, std::nullopt));

  for (std::size_t index = 0; index < picked.size(); ++index) {
    const HubFileEntry& entry = picked[index];
    if (cancel) throw util::Error(kCancelledText);
    fs::path target = fs::path(local_dir) / entry.path;
    std::error_code ignored;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ignored);
    if (twin.keep_complete_files && entry.size && *entry.size > 0) {
      std::error_code size_error;
      auto on_disk = fs::file_size(target, size_error);
      if (!size_error && on_disk == *entry.size) {
        downloaded_bytes += on_disk;
        sink(record("progress", index + 1, entry.path));
        continue;
      }
    }
    const std::uint64_t before = downloaded_bytes;
    fetch_file(twin, model_hub_file_url(repo_id, revision, entry.path), entry, target, token,
               cancel, [&](std::uint64_t received) {
                 downloaded_bytes = before + received;
                 sink(record("progress", index, entry.path));
               });
    sink(record("progress", index + 1, entry.path));
  }
  ModelDownloadProgress done = record("done", picked.size(), std::nullopt);
  done.percent = 100.0;
  done.localDir = local_dir;
  sink(done);
}

std::string make_task_id(const std::string& prefix) {
  thread_local std::mt19937 random(std::random_device{}());
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", unsigned(random() & 0xFFFF));
  return prefix + "_" + std::to_string(util::unix_millis()) + "_" + hex;
}

ModelDownloads& ModelDownloads::of(app::App& app) {
  auto& downloads = app.state_or_make<ModelDownloads>();
  bool hook = false;
  {
    std::lock_guard<std::mutex> lock(downloads.mutex_);
    hook = !std::exchange(downloads.shutdown_hooked_, true);
  }
  // A file request has no time limit: an app that shuts down cancels its downloads.
  if (hook) app.on_shutdown([&downloads] { downloads.cancel_all(); });
  return downloads;
}

void ModelDownloads::cancel_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& running : running_)
    for (auto& [id, flag] : running) *flag = true;
  net::http::CurlHandle::wake_flagged_transfers();
}

std::shared_ptr<std::atomic<bool>> ModelDownloads::add(ModelKind kind, const std::string& task_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mutex_);
  running_[int(kind)][task_id] = flag;
  return flag;
}

bool ModelDownloads::cancel(ModelKind kind, const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& running = running_[int(kind)];
  auto it = running.find(task_id);
  if (it == running.end()) return false;
  *it->second = true;
  net::http::CurlHandle::wake_flagged_transfers();
  return true;
}

void ModelDownloads::remove(ModelKind kind, const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_[int(kind)].erase(task_id);
}

StartDownloadReply start_model_download(app::App& app, const HubTwin& twin,
                                        DownloadRequest request) {
  if (blank(request.repo_id)) request.repo_id = twin.default_repo;
  if (blank(request.model_filename)) request.model_filename = twin.default_file;
  std::string task_id = make_task_id(twin.task_prefix);
  auto cancel = ModelDownloads::of(app).add(twin.kind, task_id);
  StartDownloadReply reply{true, task_id, request.target_path, request.repo_id,
                           request.model_filename};
  app.spawn([&app, &twin, task_id, request = std::move(request), cancel] {
    auto emit = [&](ModelDownloadProgress progress) {
      progress.taskId = task_id;
      app.emit(twin.event, json::encode(progress));
    };
    std::optional<std::string> failure;
    try {
      model_hub_download(twin, request.repo_id, request.model_filename, request.target_path,
                         request.revision, request.token,
                         [&](const ModelDownloadProgress& progress) {
                           // The downloader's own "done" record is replaced by ours below.
                           if (progress.type != "done") emit(progress);
                         },
                         *cancel);
    } catch (const std::exception& e) {
      failure = app::failure_text(e);
    }
    ModelDownloads::of(app).remove(twin.kind, task_id);
    ModelDownloadProgress final_record;
    if (!failure) {
      try {
        db::with_database([&](db::Connection& db) {
          set_installed_model(db, twin.kind, request.repo_id, request.model_filename,
                              request.target_path, true);
        });
      } catch (const std::exception&) {
        // The files are in place; a row that could not be written is not the download's failure.
      }
      final_record.type = "done";
      final_record.percent = 100.0;
      final_record.localDir = request.target_path;
    } else if (*failure == kCancelledText) {
      final_record.type = "cancelled";
    } else {
      final_record.type = "error";
      final_record.message = *failure;
    }
    emit(final_record);
  });
  return reply;
}

}  // namespace halcyra::speech
