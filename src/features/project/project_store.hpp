// Project records, the files saved into projects and their search, and the deletion of a
// project with every row stored under it. Every function runs on the connection its caller
// holds under the database lock; statement failures pass as db::SqliteError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::project {

struct Project {
  std::string project_id;
  std::string project_name;
  std::string project_path;
  bool is_embedded = false;
  std::string created_at;
  std::string updated_at;
};

// The argument "params" of create_project (snake_case keys).
struct CreateProjectParams {
  std::optional<std::string> project_id;  // none: a new UUID
  std::string project_name;
  std::string project_path;
  std::optional<bool> is_embedded;
};

// What create_project answers under "project": the values inserted, without times.
struct CreatedProject {
  std::string project_id;
  std::string project_name;
  std::string project_path;
  bool is_embedded = false;
};

struct CreatedProjectReply {
  bool success = true;
  CreatedProject project;
};

// One files row.
struct ProjectFile {
  std::int64_t file_id = 0;
  std::optional<std::string> project_id;
  std::string file_path;
  std::string file_name;
  std::string created_at;
  std::string updated_at;
};

// A project's file with the text of its latest version (none when it has none).
struct ProjectFileWithContent {
  std::int64_t file_id = 0;
  std::string project_id;
  std::string file_path;
  std::optional<std::string> file_content;
  std::string created_at;
  std::string updated_at;
};

// A file whose latest version contains the searched text.
struct FileContentMatch {
  std::int64_t file_id = 0;
  std::string file_name;
  std::string file_path;
  std::optional<std::string> project_id;
  std::string file_content;
};

// ---- projects ----

CreatedProject create_project(db::Connection& connection, const CreateProjectParams& params);
// Most recently updated first; a row that cannot be read fails the whole list.
std::vector<Project> all_projects(db::Connection& connection);
// None when no row matches or the row cannot be read.
std::optional<Project> project_by_id(db::Connection& connection, const std::string& project_id);
std::optional<Project> project_by_path(db::Connection& connection, const std::string& project_path);
void update_project(db::Connection& connection, const std::string& project_id,
                    const std::optional<std::string>& project_name,
                    const std::optional<bool>& is_embedded);
// Adds the folder as a project unless a project has exactly that path.
void add_project_for_folder(db::Connection& connection, const std::string& folder_path,
                            const std::string& name);
// Deletes the project and every row stored under it (its conversations with all that hangs
// off them, its files with all their versions, canvas documents, notes, screenshots, API
// environments with their variables, operation files, terminal sessions and the rest) as one
// transaction: all of it or nothing. Files on disk are not touched.
void delete_project(db::Connection& connection, const std::string& project_id);

// ---- saved files ----

// The final component of a path whose parts are separated by "/" or "\", a drive prefix
// skipped; empty when the path ends in ".." or has no component.
std::string file_name_of(std::string_view path);
// Records the path's file, adds content as its latest version and writes it to disk (the
// parent folders created); answers the file id. A failed write throws AppError::io.
std::int64_t save_file(db::Connection& connection, const std::optional<std::string>& project_id,
                       const std::string& file_path, const std::string& content);
// None when the path has no row or the row cannot be read.
std::optional<ProjectFile> file_by_path(db::Connection& connection, const std::string& file_path);
// The project's files by path.
std::vector<ProjectFileWithContent> project_files(db::Connection& connection,
                                                  const std::string& project_id);
// Files whose name or path contains the text (ASCII letters in any case), newest update
// first; every file, or the project's only.
std::vector<ProjectFile> search_files_by_name(db::Connection& connection, const std::string& text,
                                              const std::optional<std::string>& project_id);
// Files whose latest version contains the text; with a project, versions of that project.
std::vector<FileContentMatch> search_file_content(db::Connection& connection,
                                                  const std::string& text,
                                                  const std::optional<std::string>& project_id);

}  // namespace halcyra::project

HALCYRA_RECORD(halcyra::project::Project, "Project", field("project_id", &T::project_id),
               field("project_name", &T::project_name), field("project_path", &T::project_path),
               field("is_embedded", &T::is_embedded), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::project::CreateProjectParams, "CreateProjectParams",
               field("project_id", &T::project_id), field("project_name", &T::project_name),
               field("project_path", &T::project_path), field("is_embedded", &T::is_embedded));
HALCYRA_RECORD(halcyra::project::CreatedProject, "CreatedProject",
               field("project_id", &T::project_id), field("project_name", &T::project_name),
               field("project_path", &T::project_path), field("is_embedded", &T::is_embedded));
HALCYRA_RECORD(halcyra::project::CreatedProjectReply, "CreatedProjectReply",
               field("success", &T::success), field("project", &T::project));
HALCYRA_RECORD(halcyra::project::ProjectFile, "ProjectFile",
               field("file_id", &T::file_id), field("project_id", &T::project_id),
               field("file_path", &T::file_path), field("file_name", &T::file_name),
               field("created_at", &T::created_at), field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::project::ProjectFileWithContent, "ProjectFileWithContent",
               field("file_id", &T::file_id), field("project_id", &T::project_id),
               field("file_path", &T::file_path), field("file_content", &T::file_content),
               field("created_at", &T::created_at), field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::project::FileContentMatch, "FileContentMatch",
               field("file_id", &T::file_id), field("file_name", &T::file_name),
               field("file_path", &T::file_path), field("project_id", &T::project_id),
               field("file_content", &T::file_content));
