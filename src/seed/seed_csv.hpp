#pragma once
// Reading one seed CSV file: comma-separated, double-quote quoting (a quote
// inside a quoted field doubled), UTF-8, the first record the header, every
// record as wide as the header, nothing trimmed, blank lines skipped. A UTF-8
// byte-order mark at the very start is not part of the text.
//
// The reader is strict: a quote inside an unquoted field, text after a
// closing quote, or a quoted field still open at the end of the file is an
// error naming the line, never a guess that could fold rows into one field.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelm {

// One data record: an empty field (quoted or not) is absent, that is NULL.
using SeedRow = std::vector<std::optional<std::string>>;

// A file read through: its header, and its data records not yet checked, so
// that the header can be examined before a bad row is reported.
struct SeedCsv {
    std::filesystem::path path;
    std::vector<std::string> header;  // empty for an empty file
    std::vector<std::vector<std::string>> records;
    std::vector<std::size_t> record_lines;    // the line each record starts on, parallel to `records`
    std::optional<std::string> read_failure;  // reading stopped after `records`
};

// Failures, each over the cause:
//   the file cannot be opened        "reading seed file {path}"
//   the header cannot be read        "reading seed header of {path}"
// The header is unreadable when reading the file fails before it ends, it is
// not well-formed CSV or its text is not UTF-8.
SeedCsv open_seed_csv(const std::filesystem::path& path);

// The data records as rows. Failure: "reading a row of {path}" when reading
// the file failed, a record is not well-formed CSV or not UTF-8, or its width
// differs from the header's; the cause begins "line {n}: ".
std::vector<SeedRow> read_seed_rows(SeedCsv& csv);

}  // namespace kelm
