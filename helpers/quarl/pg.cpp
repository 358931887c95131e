/*
 * Wraps kelm's database client so that any failure while connecting, querying or preparing the
 * session becomes a Failure whose text has the run's password masked out. The password is fixed
 * once, when a Connection is built, from the option or else PGPASSWORD. It is then reused for
 * every later message on that connection, so later errors are masked too.
 */
#include "pg.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/query.hpp"

namespace quarl {

// Each match becomes eight asterisks, and the search resumes after them, so it cannot loop when
// the secret occurs inside the mask: secret "*" in "a*b" gives "a********b". An empty secret would
// match at every position, so the text is returned as it stands.
std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), "********");
        pos += 8;
    }
    return text;
}

// Copies the options field for field; an unset option stays unset, so kelm can apply its own
// fallback to the PG* variables for it.
kelm::DatabaseArguments database_arguments(const ConnectionOptions& o) {
    kelm::DatabaseArguments a;
    a.database = o.dbname;
    a.user = o.user;
    a.host = o.host;
    // The command line has checked the port already.
    if (o.port) a.port = static_cast<std::uint16_t>(std::stoul(*o.port));
    a.password = o.password;
    a.sslmode = o.sslmode;
    a.sslcert = o.sslcert;
    a.sslkey = o.sslkey;
    a.sslrootcert = o.sslrootcert;
    return a;
}

namespace {

// Follows the same fallback as the connection layer, so that redaction also covers a password that
// came only from the environment.
std::string password_of(const ConnectionOptions& o) {
    if (o.password) return *o.password;
    const char* env = std::getenv("PGPASSWORD");
    return env != nullptr ? env : "";
}

kelm::DatabaseClient connect(const ConnectionOptions& o, const std::string& password) {
    try {
        return kelm::connect_database(database_arguments(o));
    } catch (const kelm::Error& e) {
        throw Failure(redact(e.message(), password));
    }
}

}  // namespace

// password_ must stay declared before client_: members are built in declaration order, and connect
// reads password_ to redact its own error.
Connection::Connection(const ConnectionOptions& o) : password_(password_of(o)), client_(connect(o, password_)) {
    // Sessions of the export are told apart from kelm's own in pg_stat_activity.
    exec("set application_name = 'quarl'");
}

Rows Connection::query(const std::string& sql, const char* what, const std::vector<std::string>& params) {
    try {
        return kelm::query_result(client_, sql, params);
    } catch (const kelm::Error& e) {
        throw Failure(redact(fmt::format("reading {}: {}", what, e.message()), password_));
    }
}

void Connection::exec(const std::string& sql) {
    try {
        kelm::execute_batch(client_, sql);
    } catch (const kelm::Error& e) {
        throw Failure(redact(fmt::format("preparing the session: {}", e.message()), password_));
    }
}

}  // namespace quarl
