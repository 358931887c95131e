#pragma once
// Opening database connections. Every connection of the program is made here
// from one DatabaseArguments record: settings are resolved (command line, then
// PG* variables, then defaults), the TLS mode becomes an ordered list of
// attempts, and the server certificate is judged by PgServerCertVerifier
// rather than by libpq's own rules.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>
#include <openssl/x509.h>

#include "db/database_arguments.hpp"

namespace kelm {

// What the TLS negotiation of one attempt asks of the server.
enum class SslNegotiation {
    Disable,  // never ask for TLS
    Prefer,   // ask; go on in plain text when the server declines
    Require,  // ask; fail when the server declines
};

struct TransportAttempt {
    bool use_tls = false;
    SslNegotiation ssl_mode = SslNegotiation::Disable;
    friend bool operator==(const TransportAttempt&, const TransportAttempt&) = default;
};

// The attempts for an sslmode, in order; never empty. The comparison is exact:
// anything unrecognised (including other capitalisations) means one TLS
// attempt with Prefer. connect_database never gets that far with such a
// word: see check_sslmode.
std::vector<TransportAttempt> transport_plan(std::string_view sslmode);

// True for the six sslmode words, spelt exactly as PostgreSQL clients spell
// them (lower case).
bool is_known_sslmode(std::string_view sslmode);

// Refuses an sslmode that is not one of the six words, whether it comes from
// the command line or from PGSSLMODE: a mistyped "verify-full" must not quietly
// become a connection that checks nothing and hands over the password. The
// message names the bad value, where it came from and the valid words.
void check_sslmode(const DatabaseArguments& args);

// The settings of one connection after environment fallbacks and defaults.
struct ConnectionSettings {
    std::string host;
    std::uint16_t port = 5432;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> database;
    std::string sslmode;
    std::optional<std::string> sslcert;
    std::optional<std::string> sslkey;
    std::optional<std::string> sslrootcert;
};

// Command-line value (even when empty), else the PG* variable when it is set,
// valid UTF-8 and not empty, else the default.
ConnectionSettings resolve_connection_settings(const DatabaseArguments& args);

struct X509StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Judges the server's certificate once the TLS handshake is done and before
// anything is authenticated. With verify_chain false every certificate is
// accepted; otherwise the chain must lead to one of `roots`, and with
// verify_hostname the certificate must also name the host connected to.
// Handshake signatures are checked by OpenSSL itself in every mode.
struct PgServerCertVerifier {
    std::shared_ptr<X509_STORE> roots;
    bool verify_chain = false;
    bool verify_hostname = false;

    // Throws Error on rejection. `intermediates` may be null.
    void verify_server_certificate(X509* end_entity, STACK_OF(X509) * intermediates,
                                   std::string_view server_name) const;
};

// Files libpq is handed for client authentication, checked beforehand.
struct ClientCertificate {
    std::string cert_path;
    std::string key_path;
};

// Built once per connect_database, before the first attempt.
struct TlsConfiguration {
    std::shared_ptr<const PgServerCertVerifier> verifier;
    std::optional<ClientCertificate> client_certificate;
};

// Reads the CA file (or takes the system's trust anchors), sets the verifier's
// flags from sslmode and checks the client certificate and key when both are
// given. Fails with the contexts "opening CA certificate {}", "parsing CA
// certificate {}", "opening client certificate {}", "no private key found in
// {}" and the like.
TlsConfiguration build_tls_configuration(const ConnectionSettings& settings);

// The keyword/value pairs given to libpq for one attempt. Everything libpq
// would otherwise take from files in the home directory (password file, root
// certificate, revocation list, client certificate) is pinned to a path that
// cannot exist, so only the settings above reach the connection.
std::vector<std::pair<std::string, std::string>> libpq_parameters(const ConnectionSettings& settings,
                                                                  const TransportAttempt& attempt,
                                                                  const TlsConfiguration* tls);

// Asked now and then while a statement on a connection is still running:
// what it is waiting to lock, if anything. Only used to say which object a
// lock timeout was about, so it must never throw.
using LockWaitProbe = std::function<std::optional<std::string>()>;

// One open, blocking connection; closed when destroyed.
class DatabaseClient {
public:
    explicit DatabaseClient(PGconn* conn) : conn_(conn) {}
    ~DatabaseClient();
    DatabaseClient(DatabaseClient&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), lock_wait_probe_(std::move(other.lock_wait_probe_)) {}
    DatabaseClient& operator=(DatabaseClient&& other) noexcept;
    DatabaseClient(const DatabaseClient&) = delete;
    DatabaseClient& operator=(const DatabaseClient&) = delete;

    PGconn* get() const { return conn_; }
    bool uses_tls() const;

    void set_lock_wait_probe(LockWaitProbe probe) { lock_wait_probe_ = std::move(probe); }
    const LockWaitProbe& lock_wait_probe() const { return lock_wait_probe_; }

private:
    PGconn* conn_;
    LockWaitProbe lock_wait_probe_;
};

DatabaseClient connect_database(const DatabaseArguments& settings);

// The same settings with `database` replaced (an absent port stays absent).
DatabaseClient connect_with_database(const DatabaseArguments& settings, const std::string& database);

}  // namespace kelm
