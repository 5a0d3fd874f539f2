// Shortcut keys with their default rows, the prompt library and the book library. The prompt
// and library steps add their later columns best effort: a failure (local_chapters may not
// exist yet) is dropped.
#include "db/schema.hpp"

namespace halcyra::db::schema {

// INSERT OR IGNORE: a row whose action_key exists keeps the user's values; a deleted default
// row comes back with its defaults at the next start.
void ensure_shortcut_keys_table(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS shortcut_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    action_key TEXT NOT NULL UNIQUE,
    action_name TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT '通用',
    default_shortcut TEXT,
    current_shortcut TEXT NOT NULL,
    description TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);)sql");
  seed_shortcut_keys(db);
}

void seed_shortcut_keys(Connection& db) {
  db.execute_batch(R"sql(
INSERT OR IGNORE INTO shortcut_keys
    (action_key, action_name, category, default_shortcut, current_shortcut, description, enabled)
VALUES
    ('screenshot_fullscreen', '全屏截图', '截图', 'Ctrl+Alt+S', 'Ctrl+Alt+S', '截取整个屏幕', 1),
    ('screenshot_region', '区域截图', '截图', 'Ctrl+Alt+A', 'Ctrl+Alt+A', '拖拽选择截图区域', 1),
    ('record_audio_press_hold', '按住录音', '语音', 'Option', 'Option', '按住时持续录音，松开时停止', 1),
    ('record_audio_toggle', '切换录音', '语音', 'Ctrl+Shift+Space', 'Ctrl+Shift+Space', '按一次开始，再按停止', 1);)sql");
}

void ensure_prompt_tables(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS prompt_categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    icon TEXT,
    is_system INTEGER DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS prompt_contents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    category_id INTEGER,
    tags TEXT,
    content TEXT NOT NULL,
    is_featured INTEGER DEFAULT 0,
    is_active INTEGER DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (category_id) REFERENCES prompt_categories(id)
);)sql");
  add_column_or_leave(db, "prompt_categories", "is_system", "INTEGER DEFAULT 0");
}

// Deleting a book removes its chapters, progress and annotations; deleting a chapter removes
// its annotations; deleting a bookshelf group leaves its books ungrouped.
void ensure_library_tables(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS bookshelf_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS books (
    id TEXT PRIMARY KEY,
    remote_id TEXT,
    archive_id TEXT,
    title TEXT NOT NULL,
    author TEXT,
    description TEXT,
    cover_path TEXT,
    source_type TEXT NOT NULL DEFAULT 'chapterText',
    source_path TEXT,
    group_id TEXT,
    is_pinned INTEGER NOT NULL DEFAULT 0,
    is_on_bookshelf INTEGER NOT NULL DEFAULT 1,
    chapter_count INTEGER NOT NULL DEFAULT 0,
    metadata_version INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (group_id) REFERENCES bookshelf_groups(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_books_bookshelf ON books(is_on_bookshelf, is_pinned, updated_at);
CREATE INDEX IF NOT EXISTS idx_books_group ON books(group_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_books_remote_id ON books(remote_id) WHERE remote_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_books_archive_id ON books(archive_id) WHERE archive_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS local_chapters (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    remote_chapter_id TEXT,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    chapter_index INTEGER NOT NULL,
    toc_level INTEGER NOT NULL DEFAULT 0,
    is_published INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (book_id) REFERENCES books(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_local_chapters_book_index ON local_chapters(book_id, chapter_index);
CREATE INDEX IF NOT EXISTS idx_local_chapters_book ON local_chapters(book_id);
CREATE TABLE IF NOT EXISTS reading_progress (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL UNIQUE,
    chapter_id TEXT,
    chapter_index INTEGER NOT NULL DEFAULT 0,
    progress REAL NOT NULL DEFAULT 0,
    scroll_offset REAL NOT NULL DEFAULT 0,
    font_size INTEGER NOT NULL DEFAULT 18,
    theme TEXT NOT NULL DEFAULT 'beige',
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (book_id) REFERENCES books(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_reading_progress_updated ON reading_progress(updated_at);
CREATE TABLE IF NOT EXISTS reading_annotations (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    chapter_id TEXT NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    selected_text TEXT NOT NULL,
    annotation_type TEXT NOT NULL DEFAULT 'underline',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (book_id) REFERENCES books(id) ON DELETE CASCADE,
    FOREIGN KEY (chapter_id) REFERENCES local_chapters(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_reading_annotations_chapter
    ON reading_annotations(book_id, chapter_id, start_offset);
CREATE TABLE IF NOT EXISTS archive_items (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    author TEXT,
    file_type TEXT NOT NULL,
    original_path TEXT NOT NULL,
    stored_path TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    cover_path TEXT,
    is_on_bookshelf INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_archive_items_created ON archive_items(created_at);
CREATE TABLE IF NOT EXISTS library_tts_models (
    id TEXT PRIMARY KEY,
    model_type TEXT NOT NULL UNIQUE,
    model_dir TEXT NOT NULL,
    install_status TEXT NOT NULL DEFAULT 'notInstalled',
    error_message TEXT,
    installed_at TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);)sql");
  add_column_or_leave(db, "local_chapters", "toc_level", "INTEGER NOT NULL DEFAULT 0");
  add_column_or_leave(db, "books", "metadata_version", "INTEGER NOT NULL DEFAULT 0");
}

}  // namespace halcyra::db::schema
