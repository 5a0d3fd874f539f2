// The library's commands. All but the two read-aloud tasks run on the event loop, with their
// statements under the database lock (db::with_database), so a failed statement answers
// SQLite's own text.
#include "features/library/commands.hpp"

#include "app/app.hpp"
#include "db/database.hpp"
#include "features/library/books.hpp"
#include "features/library/shelf.hpp"
#include "features/library/tts_model.hpp"
#include "features/library/tts_speech.hpp"
#include "json/record.hpp"

namespace halcyra::library {

namespace {

using ipc::Call;

template <class F>
json::Json with_db(F&& work) {
  return db::with_database(std::forward<F>(work));
}

json::Json library_list_books(Call&) {
  return with_db([](db::Connection& db) { return json::encode(list_books(db)); });
}

json::Json library_get_book(Call&, const std::string& id) {
  return with_db([&](db::Connection& db) { return json::encode(get_book(db, id)); });
}

json::Json library_list_groups(Call&) {
  return with_db([](db::Connection& db) { return json::encode(list_groups(db)); });
}

json::Json library_create_group(Call&, const std::string& raw) {
  auto name = checked_group_name(raw);
  return with_db([&](db::Connection& db) { return json::Json(create_group(db, name)); });
}

json::Json library_rename_group(Call&, const std::string& id, const std::string& raw) {
  auto name = checked_group_name(raw);
  return with_db([&](db::Connection& db) {
    rename_group(db, id, name);
    return json::Json();
  });
}

json::Json library_delete_group(Call&, const std::string& id) {
  return with_db([&](db::Connection& db) {
    delete_group(db, id);
    return json::Json();
  });
}

json::Json library_move_book_to_group(Call&, const std::string& id,
                                      const std::optional<std::string>& group) {
  return with_db([&](db::Connection& db) {
    move_book_to_group(db, id, group);
    return json::Json();
  });
}

json::Json library_set_book_pinned(Call&, const std::string& id, bool pinned) {
  return with_db([&](db::Connection& db) {
    set_book_pinned(db, id, pinned);
    return json::Json();
  });
}

json::Json library_remove_from_bookshelf(Call&, const std::string& id) {
  return with_db([&](db::Connection& db) {
    remove_from_bookshelf(db, id);
    return json::Json();
  });
}

json::Json library_add_archive_to_bookshelf(Call&, const std::string& id) {
  return with_db(
      [&](db::Connection& db) { return json::Json(add_archive_to_bookshelf(db, id)); });
}

json::Json library_list_chapters(Call&, const std::string& book_id) {
  return json::raw_json(list_chapters_json(book_id));
}

json::Json library_save_progress(Call&, const SaveProgressInput& input) {
  return with_db([&](db::Connection& db) {
    save_progress(db, input);
    return json::Json();
  });
}

json::Json library_get_progress(Call&, const std::string& book_id) {
  return with_db([&](db::Connection& db) { return json::encode(get_progress(db, book_id)); });
}

json::Json library_add_annotation(Call&, const AddReadingAnnotationInput& input) {
  check_annotation(input);
  return with_db([&](db::Connection& db) { return json::encode(add_annotation(db, input)); });
}

json::Json library_list_annotations(Call&, const std::string& book_id,
                                    const std::string& chapter_id) {
  return with_db([&](db::Connection& db) {
    return json::encode(list_annotations(db, book_id, chapter_id));
  });
}

json::Json library_list_archives(Call&) {
  return with_db([](db::Connection& db) { return json::encode(list_archives(db)); });
}

json::Json library_import_archive(Call& call, const std::string& source) {
  return json::encode(import_archive(call.app, source));
}

json::Json library_delete_archive(Call&, const std::string& id) {
  delete_archive(id);
  return json::Json();
}

json::Json library_tts_status(Call& call) { return json::encode(tts_status(call.app)); }

json::Json library_tts_download(Call& call) { return json::encode(tts_download(call.app)); }

json::Json library_tts_delete(Call& call) {
  tts_delete(call.app);
  return json::Json();
}

json::Json library_tts_synthesize(Call& call, const std::string& text, float speed,
                                  std::int32_t speaker) {
  return json::Json(tts_synthesize(call.app, text, speed, speaker));
}

}  // namespace

void register_library_commands(ipc::CommandTable& table) {
  table.bind("library_list_books", ipc::reads<>(), library_list_books);
  table.bind("library_get_book", ipc::reads<std::string>("id"), library_get_book);
  table.bind("library_list_groups", ipc::reads<>(), library_list_groups);
  table.bind("library_create_group", ipc::reads<std::string>("name"), library_create_group);
  table.bind("library_rename_group", ipc::reads<std::string, std::string>("id", "name"),
             library_rename_group);
  table.bind("library_delete_group", ipc::reads<std::string>("id"), library_delete_group);
  table.bind("library_move_book_to_group",
             ipc::reads<std::string, std::optional<std::string>>("id", "groupId"),
             library_move_book_to_group);
  table.bind("library_set_book_pinned", ipc::reads<std::string, bool>("id", "pinned"),
             library_set_book_pinned);
  table.bind("library_remove_from_bookshelf", ipc::reads<std::string>("id"),
             library_remove_from_bookshelf);
  table.bind("library_add_archive_to_bookshelf", ipc::reads<std::string>("id"),
             library_add_archive_to_bookshelf);
  table.bind("library_list_chapters", ipc::reads<std::string>("bookId"), library_list_chapters);
  table.bind("library_save_progress", ipc::reads<SaveProgressInput>("input"),
             library_save_progress);
  table.bind("library_get_progress", ipc::reads<std::string>("bookId"), library_get_progress);
  table.bind("library_add_annotation", ipc::reads<AddReadingAnnotationInput>("input"),
             library_add_annotation);
  table.bind("library_list_annotations",
             ipc::reads<std::string, std::string>("bookId", "chapterId"), library_list_annotations);
  table.bind("library_list_archives", ipc::reads<>(), library_list_archives);
  table.bind("library_import_archive", ipc::reads<ipc::Path>("sourcePath"), library_import_archive);
  table.bind("library_delete_archive", ipc::reads<std::string>("id"), library_delete_archive);
  table.bind("library_tts_status", ipc::reads<>(), library_tts_status);
  table.bind("library_tts_download", ipc::reads<>(), library_tts_download);
  table.bind("library_tts_delete", ipc::reads<>(), library_tts_delete);
  table.bind("library_tts_synthesize",
             ipc::reads<std::string, float, std::int32_t>("text", "speed", "speakerId"),
             library_tts_synthesize);
}

}  // namespace halcyra::library
