// Peers for the network tests: HTTP servers on 127.0.0.1, plain or TLS with certificates made at
// run time. Everything stays on the loopback address and stops with the test.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_test_support.h"

// ---- Certificates ----

struct TestCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

inline EVP_PKEY* test_make_key() { return EVP_EC_gen("P-256"); }

inline void test_add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `cn` with the given subject names ("DNS:...,IP:..."), valid from
// now + not_before_days to now + not_after_days, signed by `issuer` (self-signed CA when null).
inline TestCert test_make_cert(const char* cn, const char* san, const TestCert* issuer, long not_before_days,
                               long not_after_days) {
    static std::atomic<long> serial{1000};
    TestCert out;
    out.key = test_make_key();
    out.cert = X509_new();
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), not_before_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), not_after_days * 86400);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
    if (!issuer) {
        test_add_ext(out.cert, out.cert, NID_basic_constraints, "critical,CA:TRUE");
        test_add_ext(out.cert, out.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        test_add_ext(out.cert, out.cert, NID_subject_key_identifier, "hash");
    } else {
        test_add_ext(out.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
        test_add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        if (san) test_add_ext(out.cert, issuer_cert, NID_subject_alt_name, san);
    }
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
    return out;
}

// The certificates of the TLS tests, made once per process. The trusted CA is written to a file
// that SSL_CERT_FILE names before any TLS connection of the process exists.
struct TestPki {
    TempFolder dir;
    TestCert ca, other_ca;
    TestCert good, wrong_name, expired, untrusted;
    static TestPki& get() {
        static TestPki* pki = new TestPki();
        return *pki;
    }

private:
    TestPki() {
        ca = test_make_cert("kx test root", nullptr, nullptr, -1, 30);
        other_ca = test_make_cert("kx other root", nullptr, nullptr, -1, 30);
        good = test_make_cert("localhost", "DNS:localhost,IP:127.0.0.1", &ca, -1, 2);
        wrong_name = test_make_cert("wrong.example", "DNS:wrong.example", &ca, -1, 2);
        expired = test_make_cert("localhost", "DNS:localhost,IP:127.0.0.1", &ca, -10, -1);
        untrusted = test_make_cert("localhost", "DNS:localhost,IP:127.0.0.1", &other_ca, -1, 2);
        std::string path = dir / "ca.pem";
        FILE* f = fopen(path.c_str(), "w");
        PEM_write_X509(f, ca.cert);
        fclose(f);
        setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
};

// ---- Servers ----

struct TestConn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string pending;  // bytes read past the last request

    bool read_some(std::string* into) {
        char buf[65536];
        int n = ssl ? SSL_read(ssl, buf, sizeof buf) : (int)recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into->append(buf, (size_t)n);
        return true;
    }
    // One request: the head up to the empty line and a body of its Content-Length. false when the
    // client closed first.
    bool read_request(std::string* out) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (!read_some(&pending)) return false;
        size_t body = 0;
        std::string head = pending.substr(0, end + 4);
        size_t at = head.find("\r\nContent-Length: ");
        if (at != std::string::npos) body = strtoul(head.c_str() + at + 18, nullptr, 10);
        while (pending.size() < end + 4 + body)
            if (!read_some(&pending)) return false;
        *out = pending.substr(0, end + 4 + body);
        pending.erase(0, end + 4 + body);
        return true;
    }
    bool write(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            int n = ssl ? SSL_write(ssl, data.data() + done, (int)(data.size() - done))
                        : (int)send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }
    // Waits until the client closes the connection (or the server stops); true when it did.
    bool wait_closed(int timeout_ms) {
        pollfd p = {fd, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (poll(&p, 1, 20) > 0) {
                char c;
                int n = ssl ? SSL_read(ssl, &c, 1) : (int)recv(fd, &c, 1, 0);
                if (n <= 0) return true;
            }
        }
        return false;
    }
    void close_now() {
        if (ssl) {
            SSL_shutdown(ssl);
        }
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
};

// A server on 127.0.0.1 with one thread per connection. The handler gets the server, the
// connection and its index (0 for the first accepted) and returns when it is done with it; the
// server then closes it.
struct TestServer {
    using Handler = std::function<void(TestServer& server, TestConn& c, int index)>;

    explicit TestServer(Handler h, const TestCert* cert = nullptr, bool ask_client_cert = false,
                        const char* address = "127.0.0.1")
        : handler(std::move(h)) {
        signal(SIGPIPE, SIG_IGN);  // a client that went away shows as a failed write
        if (cert) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx, cert->cert);
            SSL_CTX_use_PrivateKey(ctx, cert->key);
            if (ask_client_cert) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        bind(listen_fd, (sockaddr*)&addr, sizeof addr);
        listen(listen_fd, 128);
        socklen_t len = sizeof addr;
        getsockname(listen_fd, (sockaddr*)&addr, &len);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }
    ~TestServer() {
        stopping = true;
        shutdown(listen_fd, SHUT_RDWR);
        acceptor.join();
        {
            std::lock_guard<std::mutex> g(mu);
            for (TestConn* c : live) shutdown(c->fd, SHUT_RDWR);
        }
        for (std::thread& t : workers) t.join();
        close(listen_fd);
        if (ctx) SSL_CTX_free(ctx);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string url(const char* path, const char* host = "127.0.0.1", const char* scheme = nullptr) const {
        if (!scheme) scheme = ctx ? "https" : "http";
        return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
    }
    void record(const std::string& request) {
        std::lock_guard<std::mutex> g(mu);
        requests.push_back(request);
    }
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> g(mu);
        return requests;
    }
    // Waits until `n` connections have been handled to the end (closed by either side).
    bool wait_finished(int n, int timeout_ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (finished.load() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    Handler handler;
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    unsigned short port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> finished{0};
    std::atomic<int> handshakes_failed{0};
    std::atomic<bool> stopping{false};

private:
    void accept_loop() {
        for (;;) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            int index = accepted++;
            std::lock_guard<std::mutex> g(mu);
            workers.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }
    void serve(int fd, int index) {
        TestConn c;
        c.fd = fd;
        {
            std::lock_guard<std::mutex> g(mu);
            live.push_back(&c);
        }
        bool ok = true;
        if (ctx) {
            c.ssl = SSL_new(ctx);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) {
                handshakes_failed++;
                ok = false;
            }
        }
        if (ok) handler(*this, c, index);
        {
            std::lock_guard<std::mutex> g(mu);
            for (size_t i = 0; i < live.size(); ++i)
                if (live[i] == &c) live.erase(live.begin() + (long)i);
        }
        if (c.ssl) {
            if (ok) SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
        close(fd);
        ERR_clear_error();
        finished++;
    }

    std::thread acceptor;
    std::mutex mu;
    std::vector<std::thread> workers;
    std::vector<TestConn*> live;
    std::vector<std::string> requests;
};

inline std::string http_response(int code, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

// Answers every request on a connection with `response` until the client closes.
inline TestServer::Handler serve_always(std::string response) {
    return [response](TestServer& s, TestConn& c, int) {
        std::string request;
        while (c.read_request(&request)) {
            s.record(request);
            if (!c.write(response)) return;
        }
    };
}

// Answers the requests of a connection with the given responses in turn, then closes it.
inline TestServer::Handler serve_sequence(std::vector<std::string> responses) {
    return [responses](TestServer& s, TestConn& c, int) {
        std::string request;
        for (const std::string& r : responses) {
            if (!c.read_request(&request)) return;
            s.record(request);
            if (!c.write(r)) return;
        }
    };
}
