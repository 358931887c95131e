#pragma once
// Formatting a directory tree in place.

#include <cstddef>
#include <functional>
#include <string>

namespace kelm::tovn {

// Brings every .sql file under `root` into normal form, in place, in sorted
// path order (directory by directory, names compared bytewise, so "a/b.sql"
// comes before "a-b.sql"). A file is one whose name has the extension "sql"
// exactly and that is not a directory; directories are entered through
// symbolic links, each at most once. A problem with one file or directory is
// passed to `report` (without a line end) and the walk goes on. Returns the
// number of problems reported.
std::size_t format_tree(const std::string& root, const std::function<void(const std::string&)>& report);

// Whether a file name counts as an SQL file: its extension (the part after the
// last ".", none when the only "." starts the name) is exactly "sql".
bool has_sql_extension(const std::string& name);

}  // namespace kelm::tovn
