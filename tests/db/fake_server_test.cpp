// A listener that is not PostgreSQL records every byte a client sends it. It
// answers the request for TLS with a refusal or with a certificate the client
// does not trust, then asks for the password in clear text: whatever the
// rules forbid must never reach it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db_test_util.hpp"

namespace kelm {
namespace {

using kelm::testing::error_of;
using kelm::testing::ProgramResult;
using kelm::testing::run_program;
using kelm::testing::scratch_pg;
using kelm::testing::TempDir;

constexpr std::uint32_t kSslRequestCode = 80877103;

class FakeServer {
public:
    enum class Tls { Decline, Untrusted };

    FakeServer(Tls tls, std::string cert, std::string key) : tls_(tls), cert_(std::move(cert)), key_(std::move(key)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("fake server: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() { stop(); }

    std::uint16_t port() const { return port_; }

    // Ends the listener after the connections already made were served; what
    // each of them sent, in order.
    std::vector<std::string> stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
            ::close(fd_);
        }
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        // A client that hangs up while TLS writes must not end the test
        // process; blocked here, the signal becomes EPIPE for this thread
        // alone and dies with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, 20);
            if (ready > 0) {
                int conn = ::accept(fd_, nullptr, nullptr);
                if (conn >= 0) {
                    std::string bytes = handle(conn);
                    ::close(conn);
                    std::lock_guard lock(mutex_);
                    received_.push_back(std::move(bytes));
                }
                continue;
            }
            if (stopping_) return;
        }
    }

    // Reads up to n bytes (fewer at the end of the stream) through `read`.
    template <class Read>
    static std::string read_n(Read&& read, std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            int got = read(buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

    static std::uint32_t be32(const std::string& s, std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, s.data() + at, 4);
        return ntohl(v);
    }

    // After the startup packet: a request for the password in clear text,
    // the client's next message (if any), and a refusal.
    template <class Read, class Write>
    static std::string ask_password(Read&& read, Write&& write) {
        const char request[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
        write(request, sizeof request);
        std::string bytes = read_n(read, 5);
        if (bytes.size() == 5 && be32(bytes, 1) >= 4) bytes += read_n(read, be32(bytes, 1) - 4);
        const char refusal[] = "E\0\0\0\x19" "SFATAL\0" "C28P01\0" "Mfake\0\0";
        write(refusal, sizeof refusal - 1);
        return bytes;
    }

    // Startup packet, then the request for the password.
    template <class Read, class Write>
    static std::string converse(Read&& read, Write&& write) {
        std::string bytes = read_n(read, 4);
        if (bytes.size() < 4) return bytes;
        bytes += read_n(read, be32(bytes, 0) - 4);
        return bytes + ask_password(read, write);
    }

    std::string handle(int conn) {
        auto plain_read = [conn](char* b, int n) { return static_cast<int>(::recv(conn, b, n, 0)); };
        auto plain_write = [conn](const char* b, int n) { ::send(conn, b, n, MSG_NOSIGNAL); };
        std::string first = read_n(plain_read, 8);
        if (first.size() < 8 || be32(first, 4) != kSslRequestCode) {
            // A startup packet without a request for TLS.
            std::string rest;
            if (first.size() >= 4 && be32(first, 0) > 8) rest = read_n(plain_read, be32(first, 0) - 8);
            return first + rest + ask_password(plain_read, plain_write);
        }
        if (tls_ == Tls::Decline) {
            plain_write("N", 1);
            return first + converse(plain_read, plain_write);
        }
        plain_write("S", 1);
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        SSL_CTX_use_certificate_chain_file(ctx.get(), cert_.c_str());
        SSL_CTX_use_PrivateKey_file(ctx.get(), key_.c_str(), SSL_FILETYPE_PEM);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), conn);
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            return first;
        }
        auto tls_read = [&](char* b, int n) { return SSL_read(ssl.get(), b, n); };
        auto tls_write = [&](const char* b, int n) { SSL_write(ssl.get(), b, n); };
        std::string bytes = first + converse(tls_read, tls_write);
        ERR_clear_error();
        return bytes;
    }

    Tls tls_;
    std::string cert_, key_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
};

// The scratch cluster's certificate directory holds its server certificate,
// issued by its CA for localhost and 127.0.0.1.
std::string tls_file(const std::string& name) {
    return (std::filesystem::path(scratch_pg().ca_file()).parent_path() / name).string();
}

// A certificate from the scratch CA naming localhost in its subject only, as
// older certificates did; a client that checks names must not accept it.
std::pair<std::string, std::string> cn_only_certificate(const TempDir& dir) {
    const std::string key = (dir.path() / "cn.key").string();
    const std::string csr = (dir.path() / "cn.csr").string();
    const std::string crt = (dir.path() / "cn.crt").string();
    ProgramResult req = run_program({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                                     "-keyout", key, "-out", csr});
    EXPECT_EQ(req.exit_code, 0) << req.err;
    ProgramResult sign = run_program({"openssl", "x509", "-req", "-in", csr, "-CA", scratch_pg().ca_file(), "-CAkey",
                                      tls_file("ca.key"), "-CAcreateserial", "-CAserial",
                                      (dir.path() / "ca.srl").string(), "-days", "1", "-out", crt});
    EXPECT_EQ(sign.exit_code, 0) << sign.err;
    return {crt, key};
}

TEST(DbFakeServer, NoPasswordWhereTheRulesForbidIt) {
    const std::string password = "Fake-Server-Secret-4711";
    const std::string ca = scratch_pg().ca_file();
    const std::string other = scratch_pg().get("OTHER_CA");
    TempDir dir;
    const auto [cn_cert, cn_key] = cn_only_certificate(dir);
    struct Case {
        std::string label;
        FakeServer::Tls tls;
        std::string cert, key;  // what the server presents
        std::string sslmode, rootcert, host;
        std::size_t connections;  // how many the client may open
    };
    const std::string cert = tls_file("server.crt");
    const std::string key = tls_file("server.key");
    const Case cases[] = {
        {"require, declined", FakeServer::Tls::Decline, cert, key, "require", ca, "127.0.0.1", 1},
        {"verify-ca, declined", FakeServer::Tls::Decline, cert, key, "verify-ca", ca, "127.0.0.1", 1},
        {"verify-full, declined", FakeServer::Tls::Decline, cert, key, "verify-full", ca, "localhost", 1},
        {"verify-ca, untrusted", FakeServer::Tls::Untrusted, cert, key, "verify-ca", other, "127.0.0.1", 1},
        {"verify-full, untrusted", FakeServer::Tls::Untrusted, cert, key, "verify-full", other, "localhost", 1},
        {"verify-full, name only in the subject", FakeServer::Tls::Untrusted, cn_cert, cn_key, "verify-full", ca,
         "localhost", 1},
        // Mistyped words: nothing is opened at all.
        {"verify_full", FakeServer::Tls::Decline, cert, key, "verify_full", ca, "localhost", 0},
        {"VERIFY-FULL", FakeServer::Tls::Untrusted, cert, key, "VERIFY-FULL", other, "localhost", 0},
        {"Verify-Full", FakeServer::Tls::Untrusted, cert, key, "Verify-Full", other, "localhost", 0},
        {"bogus", FakeServer::Tls::Decline, cert, key, "bogus", ca, "127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer server(c.tls, c.cert, c.key);
        DatabaseArguments a;
        a.host = c.host;
        a.port = server.port();
        a.user = "fake_user";
        a.password = password;
        a.database = "postgres";
        a.sslmode = c.sslmode;
        a.sslrootcert = c.rootcert;
        Error e = error_of([&] { connect_database(a); });
        EXPECT_EQ(e.chain().front(), "connecting to PostgreSQL") << e.message();
        const auto received = server.stop();
        EXPECT_EQ(received.size(), c.connections);
        for (const auto& bytes : received) {
            EXPECT_EQ(bytes.find(password), std::string::npos);
            // Not even the startup packet: only the request for TLS.
            EXPECT_EQ(bytes.find("fake_user"), std::string::npos);
        }
    }
}

// "prefer" goes on in plain text after a refusal, as the mode allows; after a
// TLS session that failed it does not start over without TLS.
TEST(DbFakeServer, PreferFallsBackOnlyWhenTlsIsDeclined) {
    DatabaseArguments a;
    a.host = "127.0.0.1";
    a.user = "fake_user";
    a.password = "Fake-Server-Secret-4711";
    a.database = "postgres";
    a.sslmode = "prefer";
    {
        FakeServer server(FakeServer::Tls::Decline, "", "");
        a.port = server.port();
        error_of([&] { connect_database(a); });  // the fake server never completes a login
        const auto received = server.stop();
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].size(), 8u);  // the request for TLS alone
        EXPECT_NE(received[1].find("fake_user"), std::string::npos);
    }
    {
        // A certificate whose handshake cannot succeed: the server's key does
        // not match it.
        FakeServer server(FakeServer::Tls::Untrusted, tls_file("server.crt"), scratch_pg().get("CLIENT_KEY"));
        a.port = server.port();
        error_of([&] { connect_database(a); });
        const auto received = server.stop();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].find("fake_user"), std::string::npos);
    }
}

}  // namespace
}  // namespace kelm
