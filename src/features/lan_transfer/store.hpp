// The lasting state of LAN transfer: the data folders, the settings file with its cache and
// the transfer history with its progress events.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "features/lan_transfer/records.hpp"

namespace halcyra::lan_transfer {

// "local-transfer" in the data folder and "received" below it, created on every call.
std::filesystem::path data_dir(app::App& app);
std::filesystem::path received_dir(app::App& app);

// The name of the back end's source folder in a development tree: a destination that points
// there (or at the working folder) is a leftover of a development run and is replaced.
inline constexpr const char* kDevSourceFolder = "src-tauri";

// The defaults with a new fingerprint and the "received" folder as destination.
LocalTransferSettings settings_defaults(app::App& app);
// Replaces a blank or development-tree destination with the "received" folder.
LocalTransferSettings fix_destination_directory(app::App& app, LocalTransferSettings settings);
// The settings file form: pretty JSON, every key.
std::string settings_file_text(const LocalTransferSettings& settings);

class SettingsStore {
 public:
  static SettingsStore& of(app::App& app);

  // The cached settings, loaded (and written back in their repaired form) on first use. A
  // file that cannot be read as settings is set aside under a name of its own
  // (app::set_aside_damaged_store) before the defaults replace it, so a hand-edited file with
  // a typo is not lost.
  LocalTransferSettings load(app::App& app);
  // Replaces the cache, then writes the file.
  void save(app::App& app, const LocalTransferSettings& settings);

 private:
  app::PoisonMutex<std::optional<LocalTransferSettings>> cache_;
  std::mutex first_load_;  // one first load at a time: one fingerprint per process
};

// Writes the settings file (replaced atomically).
void write_settings_file(app::App& app, const LocalTransferSettings& settings);

// "%H:%M" of the local time now.
std::string local_hour_minute();
// percent(done, total): 100 when total is 0, else done*100/total (saturating), at most 100.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total);

// The transfer history: the newest 200 records in memory, copied to "history.json".
class TransferHistory {
 public:
  static TransferHistory& of(app::App& app);
  // settings tells whether the history is kept in the file.
  explicit TransferHistory(std::shared_ptr<SettingsStore> settings)
      : settings_(std::move(settings)) {}
  // Progress of a transfer is written to the file at most this often; the record is always
  // current in memory and every event goes out.
  static constexpr std::chrono::milliseconds kProgressWriteInterval{250};

  // Applies a progress report to its record (created at the front when new), saves the
  // history (throttled while the status is "transferring"; not at all when the report changed
  // nothing since the last save) and emits "local-transfer:progress".
  void progress_update(app::App& app, const TransferProgress& report);
  // Replaces the record with the same id (or inserts it at the front) and saves.
  void record_update(app::App& app, const TransferRecord& record);
  std::vector<TransferRecord> records(app::App& app);
  std::vector<TransferRecord> remove(app::App& app, const std::string& record_id);

 private:
  struct List {
    bool loaded = false;  // the file was read into the list
    std::vector<TransferRecord> records;
    std::chrono::steady_clock::time_point last_write{};
    bool unsaved = false;  // changed since the last save took its copy
    // The file could not be read or parsed: the next save sets it aside before it writes.
    bool damaged = false;
  };
  // Fills the list from "history.json" once, before its first use, so no change made before
  // a read can drop the stored records. A file that is not UTF-8 or cannot be read fails the
  // read ("读取历史失败: "); one that does not parse reads as empty.
  void ensure_loaded(app::App& app, List& list);
  void save(app::App& app);

  std::shared_ptr<SettingsStore> settings_;
  app::PoisonMutex<List> list_;
  std::mutex write_;  // one save at a time, each with the list as it stands then
};

TransferProgress progress_from_record(const TransferRecord& record, std::uint64_t done,
                                      std::uint64_t total);

}  // namespace halcyra::lan_transfer
