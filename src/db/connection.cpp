#include "db/connection.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "model/environment.hpp"
#include "model/error.hpp"

extern char** environ;

namespace kelm {
namespace {

// The system's set of public trust anchors, used for "verify-ca" and
// "verify-full" when no sslrootcert is given.
constexpr const char* kSystemTrustAnchors = "/etc/ssl/certs/ca-certificates.crt";

// A path that can never name a file (/dev/null is not a directory). libpq
// falls back to files under ~/.postgresql and to ~/.pgpass for every file
// setting left empty; giving it this path instead makes it find nothing,
// silently.
constexpr const char* kNoFile = "/dev/null/absent";

std::optional<std::string> env_setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    if (lossy_utf8(text) != text) return std::nullopt;
    return text;
}

std::optional<std::string> resolve(const std::optional<std::string>& given, const char* variable) {
    if (given) return given;
    return env_setting(variable);
}

// An unsigned 16-bit decimal with an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Takes every queued OpenSSL error, so the next operation starts clean.
std::string openssl_error_text() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown TLS library error" : text;
}

// Opens a file; failure is an Error over the system error.
std::FILE* open_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw os_error(errno);
    return f;
}

// The whole content of an open file, read through an 8 KiB buffer; closes it.
std::string read_all(std::FILE* f) {
    std::string content;
    char buf[8192];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        content.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                int err = errno;
                std::fclose(f);
                throw os_error(err);
            }
            break;
        }
    }
    std::fclose(f);
    return content;
}

struct PemSection {
    std::string label;
    std::string der;
};

// Reads PEM sections one at a time; text outside sections is skipped. A
// malformed section throws an Error carrying OpenSSL's words.
class PemReader {
public:
    explicit PemReader(const std::string& content)
        : content_(content), bio_(BIO_new_mem_buf(content_.data(), static_cast<int>(content_.size()))) {
        if (bio_ == nullptr) throw Error(openssl_error_text());
    }
    ~PemReader() { BIO_free(bio_); }
    PemReader(const PemReader&) = delete;
    PemReader& operator=(const PemReader&) = delete;

    std::optional<PemSection> next() {
        ERR_clear_error();
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio_, &name, &header, &data, &len) != 1) {
            unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return std::nullopt;
            }
            throw Error(openssl_error_text());
        }
        PemSection section{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        return section;
    }

private:
    const std::string& content_;
    BIO* bio_;
};

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parse_der_certificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) throw Error(openssl_error_text());
    return cert;
}

std::shared_ptr<X509_STORE> new_store() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) throw Error(openssl_error_text());
    return std::shared_ptr<X509_STORE>(store, X509StoreDeleter{});
}

// Only the certificates of the file; other sections are skipped and an empty
// file gives an empty store.
std::shared_ptr<X509_STORE> read_ca_file(const std::string& path) {
    auto parsing = [&] { return fmt::format("parsing CA certificate {}", lossy_utf8(path)); };
    auto store = new_store();
    std::FILE* f = with_context([&] { return fmt::format("opening CA certificate {}", lossy_utf8(path)); },
                                [&] { return open_file(path); });
    std::string content = with_context(parsing, [&] { return read_all(f); });
    PemReader reader(content);
    while (auto section = with_context(parsing, [&] { return reader.next(); })) {
        if (section->label != "CERTIFICATE") continue;
        with_context("adding CA certificate to the trust store", [&] {
            X509Ptr cert = parse_der_certificate(section->der);
            if (X509_STORE_add_cert(store.get(), cert.get()) != 1) throw Error(openssl_error_text());
        });
    }
    return store;
}

std::shared_ptr<X509_STORE> system_trust_anchors() {
    auto store = new_store();
    // Without the bundle the store stays empty and every chain is rejected.
    if (X509_STORE_load_file(store.get(), kSystemTrustAnchors) != 1) ERR_clear_error();
    return store;
}

bool is_private_key_label(const std::string& label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Reads the client certificate chain and key the way the connection will use
// them and checks that they belong together, so a bad pair fails here with a
// clear context instead of somewhere inside the handshake.
ClientCertificate check_client_certificate(const std::string& cert_path, const std::string& key_path) {
    std::vector<std::string> chain;
    {
        std::FILE* f = with_context([&] { return fmt::format("opening client certificate {}", lossy_utf8(cert_path)); },
                                    [&] { return open_file(cert_path); });
        with_context([&] { return fmt::format("parsing client certificate {}", lossy_utf8(cert_path)); }, [&] {
            std::string content = read_all(f);
            PemReader reader(content);
            while (auto section = reader.next()) {
                if (section->label == "CERTIFICATE") chain.push_back(std::move(section->der));
            }
        });
    }
    std::optional<PemSection> key;
    {
        std::FILE* f = with_context([&] { return fmt::format("opening client key {}", lossy_utf8(key_path)); },
                                    [&] { return open_file(key_path); });
        with_context([&] { return fmt::format("parsing client key {}", lossy_utf8(key_path)); }, [&] {
            std::string content = read_all(f);
            PemReader reader(content);
            while (auto section = reader.next()) {
                if (is_private_key_label(section->label)) {
                    key = std::move(section);
                    break;
                }
            }
        });
    }
    if (!key) throw Error(fmt::format("no private key found in {}", lossy_utf8(key_path)));

    with_context("configuring client-certificate (mTLS) auth", [&] {
        ERR_clear_error();
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        if (!ctx) throw Error(openssl_error_text());
        if (chain.empty()) throw Error("the certificate file holds no certificate");
        for (std::size_t i = 0; i < chain.size(); ++i) {
            X509Ptr cert = parse_der_certificate(chain[i]);
            int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get())
                            : SSL_CTX_add1_chain_cert(ctx.get(), cert.get());
            if (ok != 1) throw Error(openssl_error_text());
        }
        const auto* p = reinterpret_cast<const unsigned char*>(key->der.data());
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size())), EVP_PKEY_free);
        if (!pkey) throw Error(openssl_error_text());
        if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1) throw Error(openssl_error_text());
        if (SSL_CTX_check_private_key(ctx.get()) != 1) throw Error(openssl_error_text());
    });
    return ClientCertificate{cert_path, key_path};
}

// libpq consults PG* variables (and through PGSERVICE a service file) for
// every keyword it is not given. The connection must depend on the resolved
// settings alone, so the variables are out of sight while libpq works and
// are put back afterwards, under the environment's lock: a helper program
// started meanwhile on another thread must inherit them.
class HiddenLibpqEnvironment {
public:
    HiddenLibpqEnvironment() : lock_(lock_environment()) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string_view::npos || entry.substr(0, 2) != "PG") continue;
            saved_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
        for (const auto& [name, value] : saved_) unsetenv(name.c_str());
    }
    ~HiddenLibpqEnvironment() {
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }
    HiddenLibpqEnvironment(const HiddenLibpqEnvironment&) = delete;
    HiddenLibpqEnvironment& operator=(const HiddenLibpqEnvironment&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
    std::map<std::string, std::string> saved_;
};

std::string trimmed_libpq_message(PGconn* conn) {
    std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// True once libpq has sent the startup packet: from here on the server may
// ask for a password, so the transport must already be what the attempt
// requires.
bool startup_sent(ConnStatusType status) {
    switch (status) {
        case CONNECTION_STARTED:
        case CONNECTION_MADE:
        case CONNECTION_SSL_STARTUP:
        case CONNECTION_GSS_STARTUP:
        case CONNECTION_NEEDED:
        case CONNECTION_BAD:
            return false;
        default:
            return true;
    }
}

const char* negotiation_keyword(SslNegotiation mode) {
    switch (mode) {
        case SslNegotiation::Disable:
            return "disable";
        case SslNegotiation::Prefer:
            return "prefer";
        case SslNegotiation::Require:
            return "require";
    }
    return "require";
}

struct PgConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

// The failure of a TLS connection whose server answered the request for TLS
// with a refusal; the only failure after which "prefer" may go on in plain
// text.
struct TlsDeclined : Error {
    using Error::Error;
};

// True when libpq would reach the server (or one of a list of servers) through
// a Unix-domain socket, where it never asks for TLS: an empty host means the
// default socket directory, and "/" or "@" start a socket path.
bool names_socket(std::string_view host) {
    for (;;) {
        auto comma = host.find(',');
        std::string_view one = host.substr(0, comma);
        if (one.empty() || one.front() == '/' || one.front() == '@') return true;
        if (comma == std::string_view::npos) return false;
        host.remove_prefix(comma + 1);
    }
}

// One libpq connection with TLS either required or off. libpq is never left
// to choose the transport: its own "prefer" starts over in plain text after a
// failed TLS session (a rejected certificate, a failed login), which would
// hand the password to whoever is listening.
DatabaseClient open_connection(const ConnectionSettings& settings, bool use_tls, const TlsConfiguration* tls) {
    const TransportAttempt attempt{use_tls, use_tls ? SslNegotiation::Require : SslNegotiation::Disable};
    auto params = libpq_parameters(settings, attempt, tls);
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    HiddenLibpqEnvironment hidden;
    PgConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn) throw Error("out of memory");
    // Server notices (NOTICE, WARNING) are not the program's output; libpq
    // would print them on standard error.
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);

    const PgServerCertVerifier* verifier = use_tls && tls != nullptr ? tls->verifier.get() : nullptr;
    const void* verified_session = nullptr;
    bool tls_requested = false;
    bool server_accepted_tls = false;
    PostgresPollingStatusType poll_status =
        PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    for (;;) {
        if (poll_status == PGRES_POLLING_FAILED) {
            std::string text = trimmed_libpq_message(conn.get());
            // A refusal is the server's one-byte answer to the request for
            // TLS; libpq says so in these words. Anything else (a closed
            // connection, a translated message) is not taken for one.
            if (use_tls && tls_requested && !server_accepted_tls &&
                text.find("server does not support SSL") != std::string::npos) {
                throw TlsDeclined(text);
            }
            throw Error(text);
        }

        if (use_tls) {
            if (PQstatus(conn.get()) == CONNECTION_SSL_STARTUP) tls_requested = true;
            if (PQsslStruct(conn.get(), "OpenSSL") != nullptr) server_accepted_tls = true;
            if (PQsslInUse(conn.get())) {
                // Judge each TLS session once, right after its handshake and
                // before libpq answers any authentication request (libpq
                // reports TLS in use from the start of the handshake).
                auto* ssl = static_cast<SSL*>(PQsslStruct(conn.get(), "OpenSSL"));
                if (ssl != nullptr && ssl != verified_session && verifier != nullptr && SSL_is_init_finished(ssl)) {
                    X509* leaf = SSL_get0_peer_certificate(ssl);
                    if (leaf == nullptr) throw Error("the server presented no certificate");
                    const char* host = PQhost(conn.get());
                    verifier->verify_server_certificate(leaf, SSL_get_peer_cert_chain(ssl),
                                                        host != nullptr ? host : settings.host);
                    verified_session = ssl;
                }
            } else if (poll_status == PGRES_POLLING_OK || startup_sent(PQstatus(conn.get()))) {
                // Cannot happen with TLS required over TCP; should libpq ever
                // go on without it, nothing is answered on that connection.
                throw Error("server does not support TLS, but TLS was required");
            }
        }

        if (poll_status == PGRES_POLLING_OK) break;

        pollfd pfd{};
        pfd.fd = PQsocket(conn.get());
        if (pfd.fd < 0) throw Error(trimmed_libpq_message(conn.get()));
        pfd.events = poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        int ready;
        do {
            ready = ::poll(&pfd, 1, -1);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) throw os_error(errno);
        poll_status = PQconnectPoll(conn.get());
    }
    return DatabaseClient(conn.release());
}

// One attempt of the plan. Every connection the attempt opens is one its mode
// allows: "Require" fails without connecting where TLS is impossible, and
// "Prefer" opens a plain-text connection only after the server declined TLS
// (or over a Unix-domain socket, which cannot carry it).
DatabaseClient attempt_connection(const ConnectionSettings& settings, const TransportAttempt& attempt,
                                  const TlsConfiguration* tls) {
    if (!settings.user) throw Error("invalid configuration: user missing");
    if (!attempt.use_tls) return open_connection(settings, false, tls);
    if (names_socket(settings.host)) {
        if (attempt.ssl_mode != SslNegotiation::Prefer) {
            throw Error("TLS was required, but a Unix-domain socket cannot carry TLS");
        }
        return open_connection(settings, false, tls);
    }
    try {
        return open_connection(settings, true, tls);
    } catch (const TlsDeclined&) {
        if (attempt.ssl_mode != SslNegotiation::Prefer) throw;
    }
    return open_connection(settings, false, tls);
}

}  // namespace

constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

bool is_known_sslmode(std::string_view sslmode) {
    for (auto known : kSslModes) {
        if (sslmode == known) return true;
    }
    return false;
}

void check_sslmode(const DatabaseArguments& args) {
    const auto environment = lock_environment();
    std::string value;
    std::string_view source;
    if (args.sslmode) {
        value = *args.sslmode;
        source = "--sslmode";
    } else if (const char* env = std::getenv("PGSSLMODE"); env != nullptr && *env != '\0') {
        // Checked as it stands, even when it is not UTF-8 (which would
        // otherwise count as unset): a value someone set is never ignored.
        value = env;
        source = "PGSSLMODE";
    } else {
        return;
    }
    if (is_known_sslmode(value)) return;
    throw Error(fmt::format("invalid sslmode '{}' ({}): expected one of disable, allow, prefer, require, verify-ca, "
                            "verify-full",
                            lossy_utf8(value), source));
}

std::vector<TransportAttempt> transport_plan(std::string_view sslmode) {
    if (sslmode == "disable") return {{false, SslNegotiation::Disable}};
    if (sslmode == "allow") return {{false, SslNegotiation::Disable}, {true, SslNegotiation::Require}};
    if (sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full") {
        return {{true, SslNegotiation::Require}};
    }
    return {{true, SslNegotiation::Prefer}};
}

ConnectionSettings resolve_connection_settings(const DatabaseArguments& args) {
    // A connection on another thread hides the PG* variables while libpq
    // works: read them only while none does.
    const auto environment = lock_environment();
    ConnectionSettings s;
    s.host = resolve(args.host, "PGHOST").value_or("localhost");
    if (args.port) {
        s.port = *args.port;
    } else if (auto text = env_setting("PGPORT")) {
        s.port = parse_port(*text).value_or(5432);
    }
    s.user = args.user ? args.user : env_setting("PGUSER");
    if (!s.user) s.user = env_setting("USER");
    s.password = resolve(args.password, "PGPASSWORD");
    s.database = resolve(args.database, "PGDATABASE");
    s.sslmode = resolve(args.sslmode, "PGSSLMODE").value_or("prefer");
    s.sslcert = resolve(args.sslcert, "PGSSLCERT");
    s.sslkey = resolve(args.sslkey, "PGSSLKEY");
    s.sslrootcert = resolve(args.sslrootcert, "PGSSLROOTCERT");
    return s;
}

void PgServerCertVerifier::verify_server_certificate(X509* end_entity, STACK_OF(X509) * intermediates,
                                                     std::string_view server_name) const {
    if (!verify_chain) return;
    ERR_clear_error();
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), end_entity, intermediates) != 1) {
        throw Error(openssl_error_text());
    }
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx.get()) != 1) {
        int code = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        throw Error(fmt::format("invalid server certificate: {}", X509_verify_cert_error_string(code)));
    }
    if (!verify_hostname) return;

    std::string name(server_name);
    unsigned char addr[16];
    bool is_ip = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
    int matched = is_ip ? X509_check_ip_asc(end_entity, name.c_str(), 0)
                        : X509_check_host(end_entity, name.data(), name.size(),
                                          X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                          nullptr);
    ERR_clear_error();
    if (matched != 1) {
        throw Error(fmt::format("invalid server certificate: not valid for name \"{}\"", lossy_utf8(name)));
    }
}

TlsConfiguration build_tls_configuration(const ConnectionSettings& settings) {
    auto verifier = std::make_shared<PgServerCertVerifier>();
    verifier->verify_chain = settings.sslmode == "verify-ca" || settings.sslmode == "verify-full";
    verifier->verify_hostname = settings.sslmode == "verify-full";
    if (settings.sslrootcert) {
        verifier->roots = read_ca_file(*settings.sslrootcert);
    } else if (verifier->verify_chain) {
        verifier->roots = system_trust_anchors();
    } else {
        // Nothing is checked, so the public anchors are not worth loading.
        verifier->roots = new_store();
    }

    TlsConfiguration config;
    config.verifier = std::move(verifier);
    if (settings.sslcert && settings.sslkey) {
        config.client_certificate = check_client_certificate(*settings.sslcert, *settings.sslkey);
    }
    return config;
}

std::vector<std::pair<std::string, std::string>> libpq_parameters(const ConnectionSettings& settings,
                                                                  const TransportAttempt& attempt,
                                                                  const TlsConfiguration* tls) {
    std::vector<std::pair<std::string, std::string>> p;
    p.emplace_back("host", settings.host);
    p.emplace_back("port", std::to_string(settings.port));
    if (settings.user) p.emplace_back("user", *settings.user);
    if (settings.password) p.emplace_back("password", *settings.password);
    if (settings.database) p.emplace_back("dbname", *settings.database);
    p.emplace_back("application_name", "kelm");
    p.emplace_back("client_encoding", "UTF8");
    // The catalog queries are wide joins whose estimated cost passes
    // jit_above_cost on any database; on a server built with JIT, compiling
    // one takes seconds, a hundred times what running it takes.
    // The database's own settings are its applications': one that makes every
    // transaction read-only or cuts statements short would stop kelm from
    // writing its records, or from undoing that very setting.
    p.emplace_back("options", "-c jit=off -c default_transaction_read_only=off -c statement_timeout=0");
    p.emplace_back("sslmode", negotiation_keyword(attempt.ssl_mode));
    // Only TLS is negotiated, never GSSAPI encryption.
    p.emplace_back("gssencmode", "disable");
    p.emplace_back("passfile", kNoFile);
    // The server certificate is judged by PgServerCertVerifier alone: libpq
    // gets no root certificate (so it checks nothing) and no revocation list.
    p.emplace_back("sslrootcert", kNoFile);
    p.emplace_back("sslcrl", kNoFile);
    p.emplace_back("ssl_min_protocol_version", "TLSv1.2");
    if (attempt.use_tls && tls != nullptr && tls->client_certificate) {
        p.emplace_back("sslcert", tls->client_certificate->cert_path);
        p.emplace_back("sslkey", tls->client_certificate->key_path);
    } else {
        p.emplace_back("sslcert", kNoFile);
        p.emplace_back("sslkey", kNoFile);
    }
    return p;
}

DatabaseClient::~DatabaseClient() {
    if (conn_ != nullptr) PQfinish(conn_);
}

DatabaseClient& DatabaseClient::operator=(DatabaseClient&& other) noexcept {
    if (this != &other) {
        if (conn_ != nullptr) PQfinish(conn_);
        conn_ = std::exchange(other.conn_, nullptr);
        lock_wait_probe_ = std::move(other.lock_wait_probe_);
    }
    return *this;
}

bool DatabaseClient::uses_tls() const { return conn_ != nullptr && PQsslInUse(conn_) == 1; }

DatabaseClient connect_database(const DatabaseArguments& args) {
    // The settings are read from the environment too.
    const auto environment = lock_environment();
    with_context("connecting to PostgreSQL", [&] { check_sslmode(args); });
    ConnectionSettings settings = resolve_connection_settings(args);
    std::vector<TransportAttempt> plan = transport_plan(settings.sslmode);

    std::optional<TlsConfiguration> tls;
    for (const auto& attempt : plan) {
        if (attempt.use_tls) {
            tls = build_tls_configuration(settings);
            break;
        }
    }

    for (std::size_t i = 0; i < plan.size(); ++i) {
        try {
            return attempt_connection(settings, plan[i], tls ? &*tls : nullptr);
        } catch (Error& e) {
            if (i + 1 < plan.size()) continue;  // only the last attempt's error is reported
            e.add_context("connecting to PostgreSQL");
            throw;
        }
    }
    throw Error("connecting to PostgreSQL");  // unreachable: the plan is never empty
}

DatabaseClient connect_with_database(const DatabaseArguments& args, const std::string& database) {
    DatabaseArguments copy = args;
    copy.database = database;
    return connect_database(copy);
}

}  // namespace kelm
