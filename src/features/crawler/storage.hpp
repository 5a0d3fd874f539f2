// Saving collected records into the job's output folder, one record per call: JSON Lines,
// one JSON array, CSV (sorted header, LF line ends, RFC 4180 quoting) or the SQLite table
// crawler_items. Each call of crawler_save_record opens and closes its own file or connection;
// a run saves through a CrawlOutput, which keeps its SQLite file open and writes each JSON
// array once, at its end. Failures throw
// util::Error with the user's text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "features/crawler/records.hpp"
#include "json/json.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::crawler {

// item_type is "contents" or "comments"; record is the record's JSON form.
void crawler_save_json(const std::string& folder, SaveTarget target, std::string_view item_type,
                       std::string_view run_stamp, const json::Json& record);

inline void crawler_save_record(const std::string& folder, SaveTarget target,
                                std::string_view run_stamp, const CollectedContent& record) {
  crawler_save_json(folder, target, "contents", run_stamp, json::encode(record));
}
inline void crawler_save_record(const std::string& folder, SaveTarget target,
                                std::string_view run_stamp, const CollectedComment& record) {
  crawler_save_json(folder, target, "comments", run_stamp, json::encode(record));
}

// The SQLite output of one run, held open while the run lasts: the file is opened, its table
// made and the insert prepared once; rows go into one open transaction that commit() ends.
// While open the file is in write-ahead mode with normal syncs (a commit survives a crash of
// the program without waiting on the disk); close() commits, syncs once and leaves the file
// in SQLite's ordinary rollback mode. Failures throw util::Error with the texts of the single
// save; the destructor commits what is pending and drops any failure.
class SqliteOutput {
 public:
  explicit SqliteOutput(const std::string& path);
  ~SqliteOutput();
  SqliteOutput(const SqliteOutput&) = delete;
  SqliteOutput& operator=(const SqliteOutput&) = delete;

  // payload is the record's compact JSON.
  void save(std::string_view item_type, std::string_view payload);
  void commit();
  void close();

 private:
  void check(int rc);
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// The JSON target of a run: one pretty-printed array per file, written once when the run ends.
// While the run lasts each record is appended as one compact line to the file's twin,
// "NAME.json.jsonl" beside it (opened once, nothing read back), so a run that is killed leaves
// every record it saved in the twin and the earlier file as it was. close() writes the array
// once (the records the file held before, then the twin's, in order), replacing the file
// atomically, and removes the twin; a twin an earlier killed run left is taken in too. A file
// that is not an array is refused on the first record, before anything is kept. Failures throw
// util::Error with the single save's texts; the destructor closes and drops any failure (the
// twin then stays).
class JsonArrayOutput {
 public:
  explicit JsonArrayOutput(std::string path);
  ~JsonArrayOutput();
  JsonArrayOutput(const JsonArrayOutput&) = delete;
  JsonArrayOutput& operator=(const JsonArrayOutput&) = delete;

  void save(const json::Json& record);
  void close();
  static std::string twin_of(const std::string& path);

 private:
  std::string path_;
  util::UniqueFd twin_;
  bool closed_ = false;
};

// A run's output: JSON Lines and CSV save each record as crawler_save_record does; the JSON
// target keeps one JsonArrayOutput per kind of record and the SQLite target one SqliteOutput
// for the run, each opened on its first record. The run commits
// before it waits on anything else and closes at its end, so what it saved is stored before
// the next page is asked for.
class CrawlOutput {
 public:
  CrawlOutput(std::string folder, SaveTarget target, std::string run_stamp);

  void save(const CollectedContent& record) { save_json("contents", json::encode(record)); }
  void save(const CollectedComment& record) { save_json("comments", json::encode(record)); }
  void commit();
  void close();

 private:
  void save_json(std::string_view item_type, const json::Json& record);

  std::string folder_;
  SaveTarget target_;
  std::string stamp_;
  std::unique_ptr<SqliteOutput> sqlite_;
  std::unique_ptr<JsonArrayOutput> json_contents_;
  std::unique_ptr<JsonArrayOutput> json_comments_;
};

}  // namespace halcyra::crawler
