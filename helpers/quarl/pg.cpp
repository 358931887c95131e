#include "pg.hpp"

#include <fmt/format.h>

#include <cstdlib>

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

Connection::Connection(const ConnectionOptions& o) : conn_(nullptr, &PQfinish) {
    std::vector<const char*> keys, values;
    auto add = [&](const char* key, const std::optional<std::string>& value) {
        if (!value) return;
        keys.push_back(key);
        values.push_back(value->c_str());
    };
    add("dbname", o.dbname);
    add("user", o.user);
    add("host", o.host);
    add("port", o.port);
    add("password", o.password);
    add("sslmode", o.sslmode);
    add("sslcert", o.sslcert);
    add("sslkey", o.sslkey);
    add("sslrootcert", o.sslrootcert);
    keys.push_back("application_name");
    values.push_back("quarl");
    // Names and definitions are written as UTF-8 whatever the database's
    // encoding.
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname = 0: a database name is only ever a name, never a
    // connection string.
    conn_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (o.password) {
        password_ = *o.password;
    } else if (const char* env = std::getenv("PGPASSWORD")) {
        password_ = env;
    }
    if (!conn_) throw Failure("connecting to PostgreSQL: out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
        throw Failure(redact("connecting to PostgreSQL: " + trimmed_message(PQerrorMessage(conn_.get())), password_));
    }
}

Rows Connection::query(const std::string& sql, const char* what) {
    PGresult* r = PQexec(conn_.get(), sql.c_str());
    Rows rows(r);
    if (!r || PQresultStatus(r) != PGRES_TUPLES_OK) {
        throw Failure(redact(fmt::format("reading {}: {}", what, trimmed_message(PQerrorMessage(conn_.get()))),
                             password_));
    }
    return rows;
}

void Connection::exec(const std::string& sql) {
    PGresult* r = PQexec(conn_.get(), sql.c_str());
    Rows rows(r);
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) {
        throw Failure(redact(fmt::format("preparing the session: {}", trimmed_message(PQerrorMessage(conn_.get()))),
                             password_));
    }
}

}  // namespace quarl
