#pragma once
// Reading a schema tree (one directory per schema, one file per object) into
// an object set, and the two rewrites of definition texts that every reader of
// such a tree relies on. The repository and the exported live database are
// read by this same code, so both sides are normalised alike.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/object.hpp"

namespace kelm {

// Reads the whole tree below `root` into an object set sorted by key.
//
// Layout: every directory under the root is a schema (its name, verbatim, is
// the key's schema). Inside it, a directory named after a kind ("tables",
// "views", ...) holds one `<name>.sql` per object; a non-directory named
// "role_memberships.sql", "schema.sql", "default_privileges.sql" or
// "settings.sql" holds that per-schema object (empty name). Any other
// directory in a schema directory is an error (a misspelled kind directory
// must not read as "no objects of that kind"); everything else is ignored.
// Symbolic links are followed. An entry whose metadata cannot be read (a
// dangling or looping link) is an error wherever it could hold objects: at the
// root, in a schema directory, or named "*.sql" in a kind directory; read as
// absent, its objects would be planned as dropped.
//
// All or nothing: the first failure throws, with these chains:
//   root not listable     "reading schema tree root {}": "reading directory {}": os error
//   root entry unreadable "reading schema tree root {}": os error
//   other dir unlistable  "reading directory {}": os error
//   other entry unreadable  os error
//   entry's metadata unreadable "reading {}": os error
//   root holds a schema tree "{root} is not a schema tree but holds one in {dir}: pass that directory instead"
//   non-UTF-8 name        "non-UTF-8 path {}"
//   unknown directory     "{} is not a kind directory (valid names: roles, types, ...)"
//   file unreadable       "reading {}": os error (or "stream did not contain valid UTF-8")
ObjectSet read_schema_tree(const std::filesystem::path& root);

// A file of a schema tree and the object it holds, as the reader finds them.
struct TreeFile {
    ObjectKey key;
    std::filesystem::path path;
};

// The reader's walk without the reading: every object file below `root`, in
// walk order, appended to `out`; fails as read_schema_tree does for the
// walk's own failures (the files themselves are not opened).
void walk_schema_tree(const std::filesystem::path& root, std::vector<TreeFile>& out);

// One object file's text as the reader gives it (normalize_definition_text
// over its UTF-8 content); fails with "reading {}" over the cause.
std::string read_object_file(const std::filesystem::path& path);

// Full paths of every entry of `dir` (hidden ones included, "." and ".."
// excluded), sorted bytewise by file name. Opening the listing fails with
// "reading directory {}" over the os error; a failure while reading entries
// is the bare os error.
std::vector<std::filesystem::path> read_sorted_dir(const std::filesystem::path& dir);

// The type of what `path` names, symbolic links followed; fails with
// "reading {}" over the os error when that cannot be found out (a dangling or
// looping link), for readers that must not take such an entry as absent.
std::filesystem::file_type followed_file_type(const std::filesystem::path& path);

// The last component of `path` as text; fails with "non-UTF-8 path {}" when
// there is none (a root, "..") or it is not valid UTF-8.
std::string utf8_file_name(const std::filesystem::path& path);

// Every line right-trimmed of Unicode white space and ended with one line
// feed ("\r\n" counts as a line end), no trailing run of empty lines; a line
// that ends inside a quoted literal, a dollar-quoted body or a quoted name is
// kept as it is, its blanks and carriage return being part of the value. The
// empty text stays empty; leading white space and blank leading lines stay.
std::string normalize_definition_text(std::string_view text);

// For functions, procedures, views and triggers: every statement that starts
// with exactly "create " becomes "create or replace ", skipping over quoted
// literals, dollar quotes and comments to find statement starts. Any other
// kind gets an unchanged copy.
std::string to_create_or_replace(ObjectKind kind, std::string_view text);

}  // namespace kelm
