#include "pg.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace quarl {

std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), "********");
        pos += 8;
    }
    return text;
}

namespace {
std::string trimmed_message(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
}  // namespace

int Rows::column(const char* name) const {
    int c = PQfnumber(res_.get(), name);
    if (c < 0) throw Failure(fmt::format("internal error: query has no column {}", name));
    return c;
}

long long Rows::number(int row, int col) const {
    if (null(row, col)) return 0;
    return std::strtoll(PQgetvalue(res_.get(), row, col), nullptr, 10);
}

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

Connection::Connection(const ConnectionOptions& o) : password_(password_of(o)), client_(connect(o, password_)) {
    // Sessions of the export are told apart from kelm's own in pg_stat_activity.
    exec("set application_name = 'quarl'");
}

Rows Connection::query(const std::string& sql, const char* what) {
    PGresult* r = PQexec(client_.get(), sql.c_str());
    Rows rows(r);
    if (!r || PQresultStatus(r) != PGRES_TUPLES_OK) {
        throw Failure(redact(fmt::format("reading {}: {}", what, trimmed_message(PQerrorMessage(client_.get()))),
                             password_));
    }
    return rows;
}

void Connection::exec(const std::string& sql) {
    PGresult* r = PQexec(client_.get(), sql.c_str());
    Rows rows(r);
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) {
        throw Failure(redact(fmt::format("preparing the session: {}", trimmed_message(PQerrorMessage(client_.get()))),
                             password_));
    }
}

}  // namespace quarl
