/*
 * Reads one seed CSV file whole with POSIX open and read, drops a leading UTF-8 byte-order mark,
 * and splits the text into records tagged with the line each starts on. open_seed_csv takes the
 * first record as the header and checks it, keeping the rest unchecked together with any read or
 * parse failure. read_seed_rows must come next: it checks widths and UTF-8, turns empty fields
 * into nulls, and only then raises that stored failure. A bad header is therefore always reported
 * before a bad data record.
 */
#include "seed/seed_csv.hpp"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/text.hpp"

namespace kelm {
namespace {

// What the reader delivered: complete records with the lines they start on,
// and why it stopped early, if it did.
struct Collected {
    std::vector<std::vector<std::string>> records;
    std::vector<std::size_t> lines;
    // Set by a parse error; open_seed_csv replaces it with the read error when there was one.
    std::optional<Error> failure;
};

// Closes the descriptor on every return from read_file and on any exception after it opened.
struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
};

// The whole file. A read failure after some bytes keeps them in `text` and
// reports the error in `failure`.
std::string read_file(const std::filesystem::path& path, std::optional<Error>& failure) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw os_error(err).add_context(fmt::format("reading seed file {}", lossy_utf8(path.native())));
    }
    FdGuard fd_guard{fd};
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        // A read interrupted by a signal is retried; any other error stops reading with the bytes
        // read so far kept.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = os_error(errno);
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Splits `text` into records. A line ends at "\n", "\r\n" or a lone "\r";
// blank lines between records are skipped. Stops at the first malformed
// record, which is not delivered.
Collected parse_csv(std::string_view text) {
    Collected out;
    std::size_t pos = 0;
    // Lines count from 1; "\r\n" moves the count once, not twice.
    std::size_t line = 1;
    const std::size_t end = text.size();
    auto at_line_end = [&](std::size_t p) { return p < end && (text[p] == '\n' || text[p] == '\r'); };
    // Steps over one line ending at `pos`.
    auto skip_line_end = [&] {
        if (text[pos] == '\r' && pos + 1 < end && text[pos + 1] == '\n') ++pos;
        ++pos;
        ++line;
    };
    // Returns the records gathered so far along with the failure, so the records before the bad
    // one are still delivered.
    auto fail = [&](std::size_t at, std::string reason) {
        out.failure = Error(fmt::format("line {}: {}", at, reason));
        return out;
    };

    while (pos < end) {
        if (at_line_end(pos)) {
            skip_line_end();
            continue;
        }
        const std::size_t record_line = line;
        std::vector<std::string> record;
        for (;;) {
            std::string field;
            if (pos < end && text[pos] == '"') {
                // An unclosed quote is reported at the line where it opened, which may be far
                // above the end of the file.
                const std::size_t opened_on = line;
                ++pos;
                for (;;) {
                    if (pos >= end) {
                        return fail(opened_on, "a quoted field is still open at the end of the file (a closing quote "
                                               "is missing)");
                    }
                    const char c = text[pos];
                    if (c == '"') {
                        if (pos + 1 < end && text[pos + 1] == '"') {
                            field += '"';
                            pos += 2;
                            continue;
                        }
                        ++pos;
                        break;
                    }
                    if (at_line_end(pos)) {
                        // Kept as written, "\r\n" included; only the count moves.
                        const std::size_t from = pos;
                        skip_line_end();
                        field.append(text.substr(from, pos - from));
                        continue;
                    }
                    field += c;
                    ++pos;
                }
                // After a closing quote only a comma, a line end or the end of the text may
                // follow.
                if (pos < end && text[pos] != ',' && !at_line_end(pos)) {
                    return fail(line, "text after the closing quote of a quoted field (a quote inside a quoted "
                                      "field is written twice)");
                }
            } else {
                while (pos < end && text[pos] != ',' && !at_line_end(pos)) {
                    if (text[pos] == '"') {
                        return fail(line, "a quote inside an unquoted field (quote the whole field and write the "
                                          "quote twice)");
                    }
                    field += text[pos++];
                }
            }
            record.push_back(std::move(field));
            // A comma always starts another field, so "a," at the end of the text gives [a, ""].
            if (pos < end && text[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < end) skip_line_end();
            break;
        }
        out.records.push_back(std::move(record));
        out.lines.push_back(record_line);
    }
    return out;
}

}  // namespace

SeedCsv open_seed_csv(const std::filesystem::path& path) {
    std::optional<Error> read_failure;
    std::string text = read_file(path, read_failure);
    // Editors on some systems start UTF-8 files with a byte-order mark; it
    // would otherwise become part of the first column's name.
    std::string_view content = text;
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    Collected collected = parse_csv(content);
    // A read that stopped early explains any malformed end better than the
    // parser can.
    if (read_failure) collected.failure = std::move(read_failure);

    SeedCsv csv;
    csv.path = path;
    auto header_context = [&] { return fmt::format("reading seed header of {}", lossy_utf8(path.native())); };
    if (collected.records.empty()) {
        // An empty file has an empty header and no rows.
        if (collected.failure) throw collected.failure->add_context(header_context());
        return csv;
    }
    // A failure here lies past the header; it is kept as text for read_seed_rows to throw after
    // the rows are checked.
    if (collected.failure) csv.read_failure = collected.failure->message();
    auto& header = collected.records.front();
    for (std::size_t k = 0; k < header.size(); ++k) {
        if (!is_valid_utf8(header[k])) {
            throw Error(fmt::format("line {}: field {} is not valid UTF-8", collected.lines.front(), k + 1))
                .add_context(header_context());
        }
    }
    csv.header = std::move(header);
    csv.records.assign(std::make_move_iterator(collected.records.begin() + 1),
                       std::make_move_iterator(collected.records.end()));
    csv.record_lines.assign(collected.lines.begin() + 1, collected.lines.end());
    return csv;
}

std::vector<SeedRow> read_seed_rows(SeedCsv& csv) {
    auto row_context = [&] { return fmt::format("reading a row of {}", lossy_utf8(csv.path.native())); };
    std::vector<SeedRow> rows;
    rows.reserve(csv.records.size());
    for (std::size_t r = 0; r < csv.records.size(); ++r) {
        auto& record = csv.records[r];
        // Falls back to 0 if record_lines is shorter than records.
        const std::size_t line = r < csv.record_lines.size() ? csv.record_lines[r] : 0;
        if (record.size() != csv.header.size()) {
            throw Error(fmt::format("line {}: data record {} has {} field(s), but the header has {}", line, r + 1,
                                    record.size(), csv.header.size()))
                .add_context(row_context());
        }
        SeedRow row;
        row.reserve(record.size());
        for (std::size_t k = 0; k < record.size(); ++k) {
            if (!is_valid_utf8(record[k])) {
                throw Error(fmt::format("line {}: data record {}, field {} is not valid UTF-8", line, r + 1, k + 1))
                    .add_context(row_context());
            }
            // An empty unquoted field and a quoted "" both arrive as empty strings, so both become
            // null.
            if (record[k].empty()) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::move(record[k]));
            }
        }
        rows.push_back(std::move(row));
    }
    // Thrown only after every complete record passed its checks, so an earlier bad record is
    // reported first; the message already starts with "line n: ".
    if (csv.read_failure) throw Error(*csv.read_failure).add_context(row_context());
    return rows;
}

}  // namespace kelm
