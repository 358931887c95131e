#pragma once
// The one connection of a run and the queries over it. It is opened by kelm's
// own connection layer, so the export connects under exactly the rules every
// other connection of kelm follows.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "model/error.hpp"

namespace quarl {

// A failure that ends the run; its text goes to standard error as it stands.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ConnectionOptions {
    std::optional<std::string> dbname, user, host, port, password, sslmode, sslcert, sslkey, sslrootcert;
};

// kelm's rows of one query, read by column name.
using Rows = kelm::ResultRows;

class Connection {
public:
    explicit Connection(const ConnectionOptions& options);
    // One statement, `params` as its $1, $2, ...; `what` names what it reads
    // for the error.
    Rows query(const std::string& sql, const char* what, const std::vector<std::string>& params = {});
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
