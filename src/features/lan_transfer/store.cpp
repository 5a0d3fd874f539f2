#include "features/lan_transfer/store.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

#include "app/setup.hpp"
#include "app/store_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::lan_transfer {

namespace {

constexpr std::size_t kHistoryLimit = 200;

// Owner-only, as everything in the data folder: the history tells what was received from whom.
std::filesystem::path create_folder(const std::filesystem::path& path, const std::string& prefix) {
  app::create_private_folder(path);
  std::error_code code;
  std::filesystem::create_directories(path, code);  // for the reason it could not be made
  if (code) util::throw_os_error(code, prefix);
  return path;
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Component-wise comparison, so a trailing separator makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto strip = [](std::filesystem::path p) {
    std::filesystem::path out;
    for (const auto& part : p)
      if (!part.empty()) out /= part;
    return out;
  };
  return strip(a) == strip(b);
}

void trim_to_limit(std::vector<TransferRecord>& records) {
  if (records.size() > kHistoryLimit) records.resize(kHistoryLimit);
}

}  // namespace

std::filesystem::path data_dir(app::App& app) {
  return create_folder(app.paths().data_dir() / "local-transfer",
                       "创建局域网传输数据目录失败: ");
}

std::filesystem::path received_dir(app::App& app) {
  return create_folder(data_dir(app) / "received", "创建接收目录失败: ");
}

LocalTransferSettings settings_defaults(app::App& app) {
  LocalTransferSettings settings;
  settings.destination_directory = util::path_text(received_dir(app));
  settings.fingerprint = util::new_uuid_v4();
  return settings;
}

LocalTransferSettings fix_destination_directory(app::App& app, LocalTransferSettings settings) {
  std::string received = util::path_text(received_dir(app));
  std::error_code code;
  std::filesystem::path cwd = std::filesystem::current_path(code);
  bool has_cwd = !code;
  std::filesystem::path stored(settings.destination_directory);
  bool replace = is_blank(settings.destination_directory);
  if (!replace && has_cwd)
    replace = same_path(stored, cwd) || same_path(stored, cwd / kDevSourceFolder);
  if (!replace) replace = util::last_component(settings.destination_directory) == kDevSourceFolder;
  if (replace) settings.destination_directory = received;
  return settings;
}

std::string settings_file_text(const LocalTransferSettings& settings) {
  return json::dump_pretty(json::encode(settings));
}

void write_settings_file(app::App& app, const LocalTransferSettings& settings) {
  auto path = data_dir(app) / "settings.json";
  try {
    util::replace_file_atomically(path, settings_file_text(settings), true);
  } catch (const util::FileError& failure) {
    throw util::Error(std::string("保存设置失败: ") + failure.what());
  }
}

LocalTransferSettings SettingsStore::load(app::App& app) {
  if (auto cached = *cache_.lock_or_reject("读取设置锁失败")) return *cached;
  std::lock_guard<std::mutex> first(first_load_);
  if (auto cached = *cache_.lock_or_reject("读取设置锁失败")) return *cached;

  auto path = data_dir(app) / "settings.json";
  LocalTransferSettings settings;
  if (!util::path_exists(path)) {
    settings = settings_defaults(app);
  } else {
    std::string text;
    try {
      text = util::read_file(path);
    } catch (const util::FileError& failure) {
      throw util::Error(std::string("读取设置失败: ") + failure.what());
    }
    try {
      settings = json::decode<LocalTransferSettings>(
          json::parse(text, json::ParseOptions{.keep_duplicates = true}));
      settings = fix_destination_directory(app, std::move(settings));
    } catch (const std::exception&) {
      // Not settings: keep the file aside before the defaults take its place.
      try {
        app::set_aside_damaged_store(path);
      } catch (const util::FileError& failure) {
        throw util::Error(std::string("读取设置失败: ") + failure.what());
      }
      settings = settings_defaults(app);
    }
  }
  {
    auto cache = cache_.lock_or_reject("写入设置锁失败");
    *cache = settings;
  }
  write_settings_file(app, settings);
  return settings;
}

void SettingsStore::save(app::App& app, const LocalTransferSettings& settings) {
  {
    auto cache = cache_.lock_or_reject("写入设置锁失败");
    *cache = settings;
  }
  write_settings_file(app, settings);
}

std::string local_hour_minute() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

std::uint8_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  std::uint64_t scaled = done > std::numeric_limits<std::uint64_t>::max() / 100
                             ? std::numeric_limits<std::uint64_t>::max()
                             : done * 100;
  return std::uint8_t(std::min<std::uint64_t>(scaled / total, 100));
}

TransferProgress progress_from_record(const TransferRecord& record, std::uint64_t done,
                                      std::uint64_t total) {
  return TransferProgress{record.id,       record.direction,     record.peer_name,
                          record.item_name, record.status,       record.progress,
                          done,            total,                record.error_message,
                          record.file_path, record.text_content};
}

void TransferHistory::ensure_loaded(app::App& app, List& list) {
  if (list.loaded) return;
  list.loaded = true;
  auto path = data_dir(app) / "history.json";
  if (!util::path_exists(path)) return;
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const util::Error& failure) {
    // A read that failed (descriptors, I/O) says nothing of the file: it is read again later.
    list.loaded = false;
    throw util::Error(std::string("读取历史失败: ") + failure.what());
  }
  if (!util::is_valid_utf8(text)) {
    list.loaded = false;
    list.damaged = true;
    throw util::Error("读取历史失败: stream did not contain valid UTF-8");
  }
  std::vector<TransferRecord> stored;
  try {
    stored = json::decode<std::vector<TransferRecord>>(
        json::parse(text, json::ParseOptions{.keep_duplicates = true}));
  } catch (const std::exception&) {
    list.damaged = true;
    return;  // unparsable content counts as an empty history
  }
  // Records made before the file was read stay in front of the stored ones. A stored
  // transfer still "transferring" was cut off when an earlier run ended: it failed.
  for (auto& record : stored) {
    if (record.status == "transferring") {
      record.status = "failed";
      record.error_message = "传输中断";
      list.unsaved = true;
    }
    list.records.push_back(std::move(record));
  }
}

void TransferHistory::save(app::App& app) {
  if (!settings_->load(app).save_history) return;
  std::lock_guard<std::mutex> writing(write_);
  std::vector<TransferRecord> copy;
  bool set_aside = false;
  {
    auto list = list_.lock_or_reject("读取历史锁失败");
    // A history that could not be read is not written over with the records made since.
    if (!list->loaded && !list->damaged) return;
    copy = list->records;
    list->unsaved = false;
    list->last_write = std::chrono::steady_clock::now();
    // What the damaged file held is kept aside, not read into the list again.
    set_aside = std::exchange(list->damaged, false);
    if (set_aside) list->loaded = true;
  }
  const auto path = data_dir(app) / "history.json";
  if (set_aside) {
    try {
      app::set_aside_damaged_store(path);
    } catch (const util::FileError& failure) {
      if (failure.error_number() != ENOENT) {
        {
          auto list = list_.lock_or_reject("读取历史锁失败");
          list->damaged = true;
          list->loaded = false;
        }
        throw util::Error(std::string("保存历史失败: ") + failure.what());
      }
    }
  }
  std::string text = json::dump_pretty(json::encode(copy));
  try {
    util::replace_file_atomically(path, text, true);
  } catch (const util::FileError& failure) {
    throw util::Error(std::string("保存历史失败: ") + failure.what());
  }
}

void TransferHistory::progress_update(app::App& app, const TransferProgress& report) {
  bool write = true;
  if (auto list = list_.try_lock_value()) {
    try {
      ensure_loaded(app, **list);
    } catch (const util::Error&) {
    }
    auto& records = (*list)->records;
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const TransferRecord& r) { return r.id == report.record_id; });
    if (found != records.end()) {
      bool same = found->status == report.status && found->progress == report.progress &&
                  found->error_message == report.error_message &&
                  (!report.file_path || found->file_path == report.file_path) &&
                  (!report.text_content || found->text_content == report.text_content);
      if (!same) (*list)->unsaved = true;
      found->status = report.status;
      found->progress = report.progress;
      found->error_message = report.error_message;
      if (report.file_path) found->file_path = report.file_path;
      if (report.text_content) found->text_content = report.text_content;
    } else {
      (*list)->unsaved = true;
      records.insert(records.begin(),
                     TransferRecord{report.record_id, report.direction, report.peer_name,
                                    report.item_name, report.status, report.progress,
                                    local_hour_minute(), report.error_message, report.file_path,
                                    report.text_content});
    }
    trim_to_limit(records);
    // A report that leaves the list as it was last written (a closing report after the
    // record's own update) writes nothing.
    write = (*list)->unsaved &&
            (report.status != "transferring" ||
             std::chrono::steady_clock::now() - (*list)->last_write >= kProgressWriteInterval);
  }
  if (write) {
    try {
      save(app);
    } catch (const std::exception&) {
    }
  }
  app.emit("local-transfer:progress", json::encode(report));
}

void TransferHistory::record_update(app::App& app, const TransferRecord& record) {
  if (auto list = list_.try_lock_value()) {
    try {
      ensure_loaded(app, **list);
    } catch (const util::Error&) {
    }
    auto& records = (*list)->records;
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const TransferRecord& r) { return r.id == record.id; });
    if (found != records.end())
      *found = record;
    else
      records.insert(records.begin(), record);
    trim_to_limit(records);
  }
  try {
    save(app);
  } catch (const std::exception&) {
  }
}

// A read that fails is refused once the lock is released, so the lock is not poisoned by it
// (nor by an allocation that failed).
std::vector<TransferRecord> TransferHistory::records(app::App& app) {
  return list_.with_or_reject("读取历史锁失败", [&](List& list) {
    ensure_loaded(app, list);
    return list.records;
  });
}

std::vector<TransferRecord> TransferHistory::remove(app::App& app, const std::string& record_id) {
  std::string id(util::trim_unicode(record_id));
  if (id.empty()) throw util::Error("记录 ID 不能为空");
  list_.with_or_reject("读取历史锁失败", [&](List& list) {
    ensure_loaded(app, list);
    std::erase_if(list.records, [&](const TransferRecord& r) { return r.id == id; });
  });
  save(app);
  return records(app);
}

}  // namespace halcyra::lan_transfer
