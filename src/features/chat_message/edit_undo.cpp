#include "features/chat_message/edit_undo.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "features/chat_message/chat_message_record.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"

namespace halcyra::chat_message {

namespace {

constexpr const char* kMessageMissing = "消息不存在";
constexpr const char* kNothingToUndo = "没有可撤销的操作";
constexpr const char* kNothingToRedo = "没有可重做的操作";
constexpr const char* kNoFilePath = "无法解析 file_path";
constexpr const char* kNoOriginalContent = "result_data 中无 originalContent";
constexpr const char* kNoRestoreContent = "result_data 中无恢复内容";

struct EditOperationRow {
  std::int64_t rowid;
  std::string id;
  std::string name;
  std::string message_id;
  std::optional<std::string> arguments;
  std::optional<std::string> result_data;
};

json::Json refusal(const char* text) {
  return app::write_success_error_reply(app::ErrorReply::fail(text));
}

std::string placeholders(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "?" : ",?";
  return list;
}

void bind_ids(db::Statement& statement, const std::vector<std::string>& ids) {
  statement.clear_bindings();
  for (std::size_t i = 0; i < ids.size(); ++i) statement.bind(static_cast<int>(i) + 1, ids[i]);
}

std::vector<EditOperationRow> select_rows(db::Connection& connection,
                                          const std::vector<std::string>& ids,
                                          const char* status_condition, const char* order) {
  db::CachedStatement statement = connection.prepare_cached(
      "SELECT rowid, id, name, message_id, arguments, result_data FROM chat_messages WHERE "
      "message_id IN (" +
      placeholders(ids.size()) + ") AND name IN ('Write', 'Edit') AND " + status_condition +
      " ORDER BY " + order);
  bind_ids(*statement, ids);
  return statement->query_map([](const db::Row& row) {
    return EditOperationRow{row.get<std::int64_t>(0),
                            row.get<std::string>(1),
                            row.get<std::string>(2),
                            row.get<std::string>(3),
                            row.get<std::optional<std::string>>(4),
                            row.get<std::optional<std::string>>(5)};
  });
}

void set_status(db::Connection& connection, std::int64_t rowid, std::int64_t status) {
  connection.execute("UPDATE chat_messages SET status = ?1 WHERE rowid = ?2", status, rowid);
}

// The content as its UTF-8 bytes, replacing the file whole (a failed write leaves the old
// content) or creating it.
void write_file(const std::string& path, const std::string& content) {
  create_parent_dirs(path);
  try {
    util::replace_file_atomically(path, content);
  } catch (const util::FileError& e) {
    throw app::AppError::message("写文件失败 " + path + ": " + e.what());
  }
}

// Removes the file a Write left. Nothing there (its metadata cannot be read) is not an error;
// a folder cannot be removed as a file.
void delete_written_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if (::unlink(path.c_str()) != 0)
    throw app::AppError::message("删除文件失败 " + path + ": " + util::os_error_text(errno));
}

EditOutcome outcome(const EditOperationRow& row, const std::string& path, const char* action) {
  EditOutcome entry;
  entry.id = row.id;
  entry.name = row.name;
  entry.file_path = path;
  entry.action = action;
  return entry;
}

json::Json done(std::vector<EditOutcome> results, const std::vector<std::string>& touched) {
  EditRunReply reply{true, std::move(results), {}};
  for (const std::string& id : touched)
    if (reply.affected_message_ids.empty() || reply.affected_message_ids.back() != id)
      reply.affected_message_ids.push_back(id);
  return json::encode(reply);
}

EditOutcome skipped(const EditOperationRow& row) {
  EditOutcome entry;
  entry.id = row.id;
  entry.action = "skipped";
  entry.reason = kNoFilePath;
  return entry;
}

}  // namespace

json::Json undo_message_operations(db::Connection& connection, const std::string& message_id) {
  std::vector<std::string> ids = list_message_ids_from(connection, message_id);
  if (ids.empty()) return refusal(kMessageMissing);
  std::vector<EditOperationRow> rows =
      select_rows(connection, ids, "COALESCE(status, 0) != 66", "timestamp DESC, rowid DESC");
  if (rows.empty()) return refusal(kNothingToUndo);

  std::vector<EditOutcome> results;
  std::vector<std::string> touched;
  for (const EditOperationRow& row : rows) {
    if (result_data_failed(row.result_data)) {
      set_status(connection, row.rowid, kStatusUndone);
      touched.push_back(row.message_id);
      EditOutcome entry;
      entry.id = row.id;
      entry.name = row.name;
      entry.action = "skipped_failed";
      results.push_back(std::move(entry));
      continue;
    }
    std::optional<std::string> path = extract_file_path(row.arguments);
    if (!path) {
      results.push_back(skipped(row));
      continue;
    }
    std::optional<std::string> original = extract_original_content(row.result_data);
    EditOutcome entry;
    if (row.name == "Write") {
      // A Write that replaced an existing file gets that file's earlier text back when the
      // record holds it; only a file the Write created (no earlier text) is removed.
      if (original && !original->empty()) {
        write_file(*path, *original);
        entry = outcome(row, *path, "restored");
        entry.content = *original;
      } else {
        delete_written_file(*path);
        entry = outcome(row, *path, "deleted");
      }
    } else if (!original) {
      entry = outcome(row, *path, "marked_only");
      entry.reason = kNoOriginalContent;
    } else {
      write_file(*path, *original);
      entry = outcome(row, *path, "restored");
      entry.content = *original;
    }
    set_status(connection, row.rowid, kStatusUndone);
    touched.push_back(row.message_id);
    results.push_back(std::move(entry));
  }
  return done(std::move(results), touched);
}

json::Json redo_message_operations(db::Connection& connection, const std::string& message_id) {
  std::vector<std::string> ids = list_message_ids_from(connection, message_id);
  if (ids.empty()) return refusal(kMessageMissing);
  std::vector<EditOperationRow> rows =
      select_rows(connection, ids, "status = 66", "timestamp ASC, rowid ASC");
  if (rows.empty()) return refusal(kNothingToRedo);

  std::vector<EditOutcome> results;
  std::vector<std::string> touched;
  for (const EditOperationRow& row : rows) {
    std::optional<std::string> path = extract_file_path(row.arguments);
    if (!path) {
      results.push_back(skipped(row));
      continue;
    }
    std::optional<std::string> content = row.name == "Write"
                                             ? extract_written_content(row.result_data)
                                             : extract_modified_content(row.result_data);
    EditOutcome entry;
    if (!content) {
      entry = outcome(row, *path, "marked_only");
      entry.reason = kNoRestoreContent;
    } else {
      write_file(*path, *content);
      entry = outcome(row, *path, "reapplied");
      entry.content = *content;
    }
    set_status(connection, row.rowid, kStatusPending);
    touched.push_back(row.message_id);
    results.push_back(std::move(entry));
  }
  return done(std::move(results), touched);
}

json::Json count_undone_operations(db::Connection& connection, const std::string& message_id) {
  std::vector<std::string> ids = list_message_ids_from(connection, message_id);
  if (ids.empty()) return refusal(kMessageMissing);
  db::CachedStatement statement = connection.prepare_cached(
      "SELECT COUNT(*) FROM chat_messages WHERE message_id IN (" + placeholders(ids.size()) +
      ") AND name IN ('Write', 'Edit') AND status = 66");
  bind_ids(*statement, ids);
  auto count = statement->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); });
  bool has_undone = count > 0;
  return json::encode(UndoStateReply{true, has_undone, has_undone,
                                     has_undone ? std::move(ids) : std::vector<std::string>{}});
}

}  // namespace halcyra::chat_message
