// The client's https side against a small loopback TLS server whose self-signed certificates
// are made trusted for this process only (SSL_CERT_FILE, read by the default verify paths).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/link/http_client.h"

using namespace velmora;

namespace {

// The free function is a template argument, so the deleter holds no state and needs no constructor
// argument.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

struct Cert {
  KeyPtr key;
  CertPtr cert;
};

// A self-signed certificate for one IP address.
Cert makeCert(const char* ip) {
  Cert c;
  c.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to an hour ahead, so the test does not depend on the exact second.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate its own root once it is in
  // the trust file.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, c.key.get());
  // Address checks look at the IP entries of the subject alternative name, so the common name
  // alone would not do.
  std::string san = std::string("IP:") + ip;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // The extension is copied into the certificate, so the local one is still ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all the fields set above. The digest is null
  // because Ed25519 takes no separate one.
  X509_sign(x, c.key.get(), nullptr);
  return c;
}

// Serves `count` connections on 127.0.0.1, the i-th with certs[i], answering 200 "{}".
class TlsServer {
 public:
  // Binds to port 0 and reads the chosen port back. The socket listens before the thread starts,
  // so a client that dials at once waits in the backlog.
  explicit TlsServer(std::vector<Cert>& certs) : certs_(certs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // The thread ends after one accepted connection per certificate, so a test has to dial that
    // many times or this join keeps waiting.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (auto& c : certs_) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      // A new context for each connection, so that each presents its own certificate.
      CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_use_certificate(ctx.get(), c.cert.get());
      SSL_CTX_use_PrivateKey(ctx.get(), c.key.get());
      SslPtr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), conn);
      // A client that rejects the certificate can make this fail; the loop then closes the
      // connection and moves on to the next one.
      if (SSL_accept(ssl.get()) == 1) {
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the headers; the requests sent here have no body.
        while (got.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl.get(), buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl.get());
      }
      ssl.reset();
      ::close(conn);
    }
  }

  // A reference, so the vector must outlive the server.
  std::vector<Cert>& certs_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(HttpClientTLS, VerifiesAgainstTrustStoreAndAddress) {
  std::vector<Cert> certs;
  certs.push_back(makeCert("127.0.0.1"));
  certs.push_back(makeCert("127.0.0.2"));  // trusted, but for another address
  auto file = std::filesystem::temp_directory_path() / ("link-tls-" + std::to_string(::getpid()) + ".pem");
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The PEM blocks follow one another in one file, which OpenSSL loads as a set of trusted
    // roots.
    for (auto& c : certs) PEM_write_X509(f, c.cert.get());
    std::fclose(f);
  }
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  {
    TlsServer srv(certs);
    std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/api/v1/agent/time";
    auto ok = link::Do({"GET", url, {}, ""}, {});
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "{}");
    // The second connection gets the certificate for 127.0.0.2. It is trusted, so the address
    // check is what must fail.
    auto mismatch = link::Do({"GET", url, {}, ""}, {});
    ASSERT_FALSE(mismatch);
    // rfind with position 0 only matches at the start, so this tests for the prefix.
    EXPECT_EQ(mismatch.error().Text().rfind("TLS : ", 0), 0u) << mismatch.error().Text();
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(file);
}
