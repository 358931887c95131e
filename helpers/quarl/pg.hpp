#pragma once
// The one connection of a run and the queries over it. It is opened by kelm's
// own connection layer, so the export connects under exactly the rules every
// other connection of kelm follows.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "model/error.hpp"

namespace quarl {

// A failure that ends the run; its text goes to standard error as it stands.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ConnectionOptions {
    std::optional<std::string> dbname, user, host, port, password, sslmode, sslcert, sslkey, sslrootcert;
};

// Rows of one query, text format. Column lookup by name is done once per query.
class Rows {
public:
    explicit Rows(PGresult* r) : res_(r, &PQclear) {}
    int size() const { return PQntuples(res_.get()); }
    int column(const char* name) const;
    bool null(int row, int col) const { return PQgetisnull(res_.get(), row, col); }
    std::string_view text(int row, int col) const {
        return {PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col))};
    }
    bool flag(int row, int col) const { return !null(row, col) && text(row, col) == "t"; }
    long long number(int row, int col) const;
    unsigned oid(int row, int col) const { return static_cast<unsigned>(number(row, col)); }

private:
    std::unique_ptr<PGresult, void (*)(PGresult*)> res_;
};

class Connection {
public:
    explicit Connection(const ConnectionOptions& options);
    Rows query(const std::string& sql, const char* what);
    void exec(const std::string& sql);

private:
    std::string password_;
    kelm::DatabaseClient client_;
};

// The connection settings as the command line gave them; like kelm, unset
// ones fall back to the PG* variables when connecting.
kelm::DatabaseArguments database_arguments(const ConnectionOptions& options);

// Removes every occurrence of `secret` from `text` (a libpq message may
// quote connection input; the password must never reach a message).
std::string redact(std::string text, const std::string& secret);

}  // namespace quarl
