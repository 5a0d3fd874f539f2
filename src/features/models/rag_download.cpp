#include "features/models/rag_download.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

#include "app/app.hpp"
#include "db/database.hpp"
#include "features/models/rag_config.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/download.hpp"
#include "net/http/response_record.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace halcyra::models {
namespace {

constexpr const char* kCancelledText = "下载已取消";

struct ListedFile {
  std::string path;
  std::uint64_t size = 0;
};

// A GET to the hub with our user agent, redirects followed (files live behind a CDN).
void set_up_hub_request(net::http::CurlHandle& handle, const std::string& url) {
  handle.set_url(url);
  handle.follow_redirects();
  handle.add_header(std::string("User-Agent: ") + kHubUserAgent);
}

std::vector<ListedFile> list_model_files(const std::string& model_name,
                                         const std::atomic<bool>& stop) {
  std::string url =
      hub_base_url() + "/api/models/" + util::percent_encode(model_name, true) + "/tree/main";
  net::http::CurlHandle handle;
  set_up_hub_request(handle, url);
  auto result = handle.perform(&stop);
  if (stop) throw util::Error(kCancelledText);
  if (result.code != CURLE_OK && !result.head_received)
    throw util::Error("请求 HuggingFace API 失败: " + result.error);
  if (result.status < 200 || result.status > 299)
    throw util::Error("HuggingFace API 返回错误: " + std::to_string(result.status) + " " +
                      net::http::canonical_reason(result.status).value_or(""));
  if (result.code != CURLE_OK) throw util::Error("解析 HuggingFace API 响应失败: " + result.error);
  json::Json listing;
  try {
    listing = json::parse(result.body);
  } catch (const json::ParseError& e) {
    throw util::Error(std::string("解析 HuggingFace API 响应失败: ") + e.what());
  }
  if (!listing.is_array())
    throw util::Error("解析 HuggingFace API 响应失败: invalid type: expected a sequence");

  std::vector<ListedFile> files;
  for (const auto& entry : listing) {
    ListedFile file;
    if (entry.is_object()) {
      if (const json::Json* path = json::find_member(entry, "path"); path && path->is_string())
        file.path = path->get<std::string>();
      if (const json::Json* size = json::find_member(entry, "size");
          size && size->is_number_unsigned())
        file.size = size->get<std::uint64_t>();
    }
    if (!is_rag_model_file(file.path, file.size)) continue;
    // The listing comes from outside: a path that would leave the model folder is refused.
    if (!is_safe_repository_path(file.path)) throw util::Error("非法的模型文件路径: " + file.path);
    files.push_back(std::move(file));
  }
  if (files.empty()) throw util::Error("未找到模型文件");
  return files;
}

// Fetches one file through its part file, so a failed fetch never leaves a truncated file
// under the real name.
void fetch_file(const std::string& model_name, const ListedFile& file,
                const std::filesystem::path& target, const std::atomic<bool>& stop) {
  const std::string url = hub_base_url() + "/" + util::percent_encode(model_name, true) +
                          "/resolve/main/" + util::percent_encode(file.path, true);
  net::http::DownloadOptions options;
  options.url = url;
  options.target = target;
  options.set_up = [&](net::http::CurlHandle& handle) { set_up_hub_request(handle, url); };
  options.cancel = &stop;
  net::http::DownloadResult result = net::http::download_file(std::move(options));
  using Failure = net::http::DownloadFailure;
  switch (result.failure) {
    case Failure::none:
      return;
    case Failure::cancelled:
      throw util::Error(kCancelledText);
    case Failure::unreachable:
      throw util::Error("下载文件失败 " + file.path + ": " + result.error);
    case Failure::status:
      throw util::Error("下载文件失败 " + file.path + ": HTTP " + std::to_string(result.status));
    case Failure::cut_off:
      throw util::Error("读取文件内容失败 " + file.path + ": " + result.error);
    case Failure::create_file:
    case Failure::write_file:
    case Failure::save_file:
    case Failure::checksum:
      break;
  }
  throw util::Error("写入文件失败 " + file.path + ": " + result.error);
}

void record_download(const std::string& model_type, const std::string& folder,
                     const std::string& model_name) {
  try {
    db::with_database([&](db::Connection& db) {
      try {
        save_rag_model_path(db, model_type, folder, model_name);
      } catch (const db::SqliteError&) {
        // The download is complete; a row that could not be written is not its failure.
      }
    });
  } catch (const std::exception&) {
    // No database or a broken lock: the files stay, the row is skipped.
  }
}

}  // namespace

std::string hub_base_url() {
  std::string url = "https://huggingface.co";
  if (const char* set = std::getenv("HALCYRA_HF_URL"); set && *set) url = set;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string new_rag_task_id() {
  thread_local std::mt19937 random(std::random_device{}());
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", unsigned(random() & 0xFFFF));
  return "ragmodel_" + std::to_string(util::unix_millis()) + "_" + hex;
}

bool is_rag_model_file(const std::string& path, std::uint64_t size) {
  if (size == 0) return false;
  for (const char* ending : {".gguf", ".bin", ".safetensors", ".json", ".txt", ".model"})
    if (path.ends_with(ending)) return true;
  return false;
}

bool is_safe_repository_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  for (const auto& part : util::split(path, '/'))
    if (part == ".." || part.empty()) return false;
  return true;
}

bool is_valid_repository_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos)
    return false;
  for (const auto& part : util::split(name, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

RagDownloads& RagDownloads::of(app::App& app) {
  auto& downloads = app.state_or_make<RagDownloads>();
  bool hook = false;
  {
    std::lock_guard<std::mutex> lock(downloads.mutex_);
    hook = !std::exchange(downloads.shutdown_hooked_, true);
  }
  // A download runs as long as the files take: an app that shuts down cancels it, its part
  // file removed as a cancelled download's is.
  if (hook) app.on_shutdown([&downloads] { downloads.cancel_all(); });
  return downloads;
}

void RagDownloads::cancel_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& running : running_) *running.second = true;
  net::http::CurlHandle::wake_flagged_transfers();
}

std::shared_ptr<std::atomic<bool>> RagDownloads::add(const std::string& task_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mutex_);
  running_[task_id] = flag;
  return flag;
}

bool RagDownloads::cancel(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = running_.find(task_id);
  if (it == running_.end()) return false;
  *it->second = true;
  net::http::CurlHandle::wake_flagged_transfers();
  return true;
}

void RagDownloads::remove(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_.erase(task_id);
}

void rag_model_download_task(app::App& app, const std::string& task_id,
                             const std::string& model_type, const std::filesystem::path& folder,
                             const std::string& model_name, const std::atomic<bool>& stop) {
  const std::string local_dir = util::to_valid_utf8(folder.string());
  auto event = [&](const char* type) {
    RagDownloadProgress progress;
    progress.taskId = task_id;
    progress.modelType = model_type;
    progress.type = type;
    return progress;
  };
  auto emit = [&](const RagDownloadProgress& progress) {
    app.emit(kDownloadProgressEvent, json::encode(progress));
  };
  RagDownloadProgress start = event("start");
  start.percent = 0.0;
  start.localDir = local_dir;
  emit(start);
  try {
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created) throw util::Error("创建目录失败: " + util::os_error_text(created));

    auto files = list_model_files(model_name, stop);
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    std::uint64_t downloaded = 0;
    for (const auto& file : files) {
      if (stop) throw util::Error(kCancelledText);
      std::filesystem::path target = folder / file.path;
      std::error_code ignored;
      if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), ignored);
      auto on_disk = std::filesystem::file_size(target, ignored);
      if (!ignored && on_disk == file.size) {
        downloaded += file.size;
        continue;
      }
      fetch_file(model_name, file, target, stop);
      downloaded += file.size;
      RagDownloadProgress progress = event("progress");
      progress.total = total;
      progress.downloaded = downloaded;
      progress.percent = total == 0 ? 0.0 : double(downloaded) / double(total) * 100.0;
      progress.file = file.path;
      progress.localDir = local_dir;
      emit(progress);
    }
    record_download(model_type, local_dir, model_name);
    RagDownloadProgress done = event("done");
    done.percent = 100.0;
    done.localDir = local_dir;
    emit(done);
  } catch (const util::Error& e) {
    RagDownloadProgress failed = event("error");
    failed.message = e.what();
    emit(failed);
  }
}

}  // namespace halcyra::models
