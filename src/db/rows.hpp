#pragma once
// The rows of one query result in the server's text format, read by column
// name or position, as text or typed. Every query of kelm and of quarl hands
// its rows out through this one type.

#include <memory>
#include <string_view>

#include <libpq-fe.h>

namespace kelm {

class ResultRows {
public:
    explicit ResultRows(PGresult* result) : result_(result, &PQclear) {}

    int size() const { return PQntuples(result_.get()); }
    int columns() const { return PQnfields(result_.get()); }
    // The position of column `name`: looked up once per query, not per row.
    // A query without it is an error of the program, reported as such.
    int column(const char* name) const;

    bool null(int row, int col) const { return PQgetisnull(result_.get(), row, col) == 1; }
    std::string_view text(int row, int col) const {
        return {PQgetvalue(result_.get(), row, col), static_cast<std::size_t>(PQgetlength(result_.get(), row, col))};
    }
    // A boolean column: true only for the server's "t".
    bool flag(int row, int col) const { return !null(row, col) && text(row, col) == "t"; }
    // An integer column; 0 for NULL.
    long long number(int row, int col) const;
    unsigned oid(int row, int col) const { return static_cast<unsigned>(number(row, col)); }

private:
    std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

}  // namespace kelm
