// Importing PDF and EPUB files into the archive, a book's chapters (brought up to date from its
// EPUB file when an older import left them behind) and the deletion of an archive item.
#pragma once

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "features/library/epub.hpp"
#include "features/library/records.hpp"

namespace halcyra::library {

ArchiveItem import_archive(app::App& app, const std::string& source_path);

// The chapters as the JSON text of an array of LocalChapter, in chapter order.
std::string list_chapters_json(const std::string& book_id);

// Deletes the item, its book and the folder of its stored copy.
void delete_archive(const std::string& id);

// Makes the table that records which EPUB books were read by this reader (and whether their
// file has a cover), so a listing does not read them again.
void ensure_epub_checks_table(db::Connection& db);

}  // namespace halcyra::library
