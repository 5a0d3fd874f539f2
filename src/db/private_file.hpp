// SQLite files that hold user data are owner-only.
#pragma once

#include <string>

namespace halcyra::db {

// Makes the file owner-only before SQLite opens it: the folder and missing parents 0700, the
// file created 0600 (its journal and write-ahead files take its mode), a file left readable by
// others narrowed to the owner. The main database and the host book's "ssh.db" go through it.
void make_private_database_file(const std::string& folder, const std::string& file);

}  // namespace halcyra::db
