/*
 * Loads a seed CSV file as a header and rows of optional strings. parse_file streams the file in
 * 64 KiB chunks through the libcsv parser, whose callbacks fill a Collected. A read or parse
 * failure stops reading but keeps the records already complete. open_seed_csv splits off and
 * checks the header and keeps such a failure as text; read_seed_rows raises it only after the rows
 * read before it pass their checks.
 */
#include "changes/seed_csv.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <csv.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/text.hpp"

namespace kelm {
namespace {

// What the parser has delivered so far: complete records, the one being
// built, and whether reading stopped early (with the error for the record
// that was being read then).
struct Collected {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> current;
    std::optional<Error> read_error;
};

void on_field(void* text, std::size_t len, void* data) {
    auto* c = static_cast<Collected*>(data);
    // A null field pointer is taken as an empty field.
    c->current.emplace_back(text ? static_cast<const char*>(text) : "", text ? len : 0);
}

void on_record_end(int, void* data) {
    auto* c = static_cast<Collected*>(data);
    // Clearing after the move leaves a known-empty list for the next record.
    c->records.push_back(std::move(c->current));
    c->current.clear();
}

// Fields are taken exactly as written: nothing counts as padding.
int no_space(unsigned char) { return 0; }

// The guards release the parser and the descriptor on every exit, including throws; the parser
// guard is declared later, so the parser is freed first.
struct ParserGuard {
    csv_parser* p;
    ~ParserGuard() { csv_free(p); }
};

struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
};

Collected parse_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw os_error(err).add_context(fmt::format("reading seed file {}", lossy_utf8(path.native())));
    }
    FdGuard fd_guard{fd};

    csv_parser parser;
    if (csv_init(&parser, 0) != 0) throw Error("could not initialise the CSV reader");
    ParserGuard parser_guard{&parser};
    csv_set_space_func(&parser, no_space);

    Collected collected;
    auto parser_failure = [&] { return Error(csv_strerror(csv_error(&parser))); };
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; any other error ends parsing but keeps the complete
        // records so far.
        if (n < 0) {
            if (errno == EINTR) continue;
            collected.read_error = os_error(errno);
            return collected;
        }
        if (n == 0) break;
        const auto len = static_cast<std::size_t>(n);
        // csv_parse returns the number of bytes it consumed, and fewer than given means a parse
        // error.
        if (csv_parse(&parser, buffer, len, on_field, on_record_end, &collected) != len) {
            collected.read_error = parser_failure();
            return collected;
        }
    }
    // csv_fini delivers a last record that has no trailing line end.
    if (csv_fini(&parser, on_field, on_record_end, &collected) != 0) collected.read_error = parser_failure();
    return collected;
}

}  // namespace

SeedCsv open_seed_csv(const std::filesystem::path& path) {
    Collected collected = parse_file(path);
    SeedCsv csv;
    csv.path = path;
    // A stopped read is thrown here only when no record was read; otherwise it is kept for
    // read_seed_rows.
    if (collected.read_error) csv.read_failure = collected.read_error->message();
    auto header_context = [&] { return fmt::format("reading seed header of {}", lossy_utf8(path.native())); };
    if (collected.records.empty()) {
        // An empty file has an empty header and no rows.
        if (collected.read_error) throw collected.read_error->add_context(header_context());
        return csv;
    }
    auto& header = collected.records.front();
    for (std::size_t k = 0; k < header.size(); ++k) {
        if (!is_valid_utf8(header[k])) {
            throw Error(fmt::format("field {} is not valid UTF-8", k + 1)).add_context(header_context());
        }
    }
    csv.header = std::move(header);
    csv.records.assign(std::make_move_iterator(collected.records.begin() + 1),
                       std::make_move_iterator(collected.records.end()));
    return csv;
}

std::vector<SeedRow> read_seed_rows(SeedCsv& csv) {
    auto row_context = [&] { return fmt::format("reading a row of {}", lossy_utf8(csv.path.native())); };
    std::vector<SeedRow> rows;
    rows.reserve(csv.records.size());
    for (std::size_t r = 0; r < csv.records.size(); ++r) {
        auto& record = csv.records[r];
        // Every data record must match the header's width; records are numbered from 1, not
        // counting the header.
        if (record.size() != csv.header.size()) {
            throw Error(fmt::format("data record {} has {} field(s), but the header has {}", r + 1, record.size(),
                                    csv.header.size()))
                .add_context(row_context());
        }
        SeedRow row;
        row.reserve(record.size());
        for (std::size_t k = 0; k < record.size(); ++k) {
            if (!is_valid_utf8(record[k])) {
                throw Error(fmt::format("data record {}, field {} is not valid UTF-8", r + 1, k + 1))
                    .add_context(row_context());
            }
            // An empty field becomes null, so an empty string cannot be seeded; non-empty text is
            // moved out of csv.records.
            if (record[k].empty()) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::move(record[k]));
            }
        }
        rows.push_back(std::move(row));
    }
    // A stopped read is reported only after every record that was read has passed its checks.
    if (csv.read_failure) throw Error(*csv.read_failure).add_context(row_context());
    return rows;
}

}  // namespace kelm
