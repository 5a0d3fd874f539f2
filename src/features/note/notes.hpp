// The table notes: notes and registered note folders, one record shape for both.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::note {

struct Note {
  std::string note_id;
  std::optional<std::string> project_id;
  std::string title;
  std::optional<std::string> content;
  std::string note_name;
  std::string note_path;
  std::string created_at;
  std::string updated_at;
};

inline constexpr const char* kNoteNotFound = "笔记不存在";

// Each runs its statements on the connection; a failed statement throws db::SqliteError.
std::vector<Note> list_notes(db::Connection& c, const std::optional<std::string>& project_id);
std::string create_note(db::Connection& c, const std::optional<std::string>& project_id,
                        const std::string& title, const std::optional<std::string>& content);
// None when the row is missing or cannot be read.
std::optional<Note> note_by_id(db::Connection& c, const std::string& note_id);
void update_note(db::Connection& c, const std::string& note_id,
                 const std::optional<std::string>& title,
                 const std::optional<std::string>& content);
// None when no row has that id; the row after the rename otherwise.
std::optional<Note> rename_note(db::Connection& c, const std::string& note_id,
                                const std::string& new_name);
void delete_note(db::Connection& c, const std::string& note_id);

// The duplicate, or registered reply of a note-folder registration.
json::Json register_note_folder(db::Connection& c, const std::string& path,
                                const std::string& name);
// The validation reply for a path that must name an existing folder.
json::Json validate_note_path(const std::string& path);

}  // namespace halcyra::note

HALCYRA_RECORD(halcyra::note::Note, "Note", field("note_id", &T::note_id),
               field("project_id", &T::project_id), field("title", &T::title),
               field("content", &T::content), field("note_name", &T::note_name),
               field("note_path", &T::note_path), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
