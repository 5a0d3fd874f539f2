// libarchive, loaded the first time an archive is read or written: it brings its compression
// and XML libraries with it, which a start does not need. These definitions stand in for the
// functions the archive layer calls; without the library, opening answers null and the layer
// reports it.
#include <archive.h>
#include <archive_entry.h>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libarchive.so.13")

extern "C" {

FWD(const char*, archive_error_string, (struct archive * a), (a), "libarchive could not be loaded")
FWD(struct archive*, archive_read_new, (void), (), nullptr)
FWD(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_read_support_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_read_support_format_ar, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_read_open,
    (struct archive * a, void* client, archive_open_callback* on_open,
     archive_read_callback* on_read, archive_close_callback* on_close),
    (a, client, on_open, on_read, on_close), ARCHIVE_FATAL)
FWD(int, archive_read_support_filter_all, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_read_open_memory, (struct archive * a, const void* buff, size_t size),
    (a, buff, size), ARCHIVE_FATAL)
FWD(int, archive_read_open_filename, (struct archive * a, const char* name, size_t block),
    (a, name, block), ARCHIVE_FATAL)
FWD(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry),
    (a, entry), ARCHIVE_FATAL)
FWD(la_ssize_t, archive_read_data, (struct archive * a, void* buffer, size_t n), (a, buffer, n),
    ARCHIVE_FATAL)
FWD(struct archive*, archive_write_new, (void), (), nullptr)
FWD(int, archive_write_set_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_write_zip_set_compression_deflate, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_write_zip_set_compression_store, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_write_set_bytes_in_last_block, (struct archive * a, int bytes), (a, bytes),
    ARCHIVE_FATAL)
FWD(int, archive_write_open2,
    (struct archive * a, void* client, archive_open_callback* on_open,
     archive_write_callback* on_write, archive_close_callback* on_close,
     archive_free_callback* on_free),
    (a, client, on_open, on_write, on_close, on_free), ARCHIVE_FATAL)
FWD(int, archive_write_free, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(int, archive_write_header, (struct archive * a, struct archive_entry* entry), (a, entry),
    ARCHIVE_FATAL)
FWD(la_ssize_t, archive_write_data, (struct archive * a, const void* data, size_t n),
    (a, data, n), ARCHIVE_FATAL)
FWD(int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)
FWD(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
FWD(int, archive_entry_size_is_set, (struct archive_entry * e), (e), 0)
FWD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)
FWD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
FWD(struct archive_entry*, archive_entry_new, (void), (), nullptr)
FWD_VOID(archive_entry_free, (struct archive_entry * e), (e))
FWD_VOID(archive_entry_set_pathname, (struct archive_entry * e, const char* name), (e, name))
FWD_VOID(archive_entry_set_filetype, (struct archive_entry * e, unsigned int type), (e, type))
FWD_VOID(archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T mode), (e, mode))
FWD_VOID(archive_entry_set_size, (struct archive_entry * e, la_int64_t size), (e, size))
FWD_VOID(archive_entry_set_mtime, (struct archive_entry * e, time_t t, long ns), (e, t, ns))
FWD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
FWD(int, archive_entry_mtime_is_set, (struct archive_entry * e), (e), 0)
FWD(time_t, archive_entry_mtime, (struct archive_entry * e), (e), 0)
FWD(const char*, archive_entry_symlink, (struct archive_entry * e), (e), nullptr)
FWD(const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)
FWD_VOID(archive_entry_set_symlink, (struct archive_entry * e, const char* target), (e, target))

}  // extern "C"
