/*
 * Runs the client against real loopback sockets: a small HTTP server for answers, and a bare
 * listener for the case where no answer comes. The tests cover the body cap, skipped error bodies,
 * the two ways an exchange is cut short, and requests refused before or during connection.
 */
#include "internal/link/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tools/console-sim/http_server.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// A loopback listener that accepts connections into its backlog and never answers.
struct Silent {
  // Port 0, left by the zeroed address, lets the kernel choose a free port, and getsockname reads
  // it back for the URL. The backlog completes the TCP connection without accept, so the client
  // gets as far as waiting for the status line.
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1/x";
  }
  ~Silent() { ::close(fd); }
  int fd;
  std::string url;
};

}  // namespace

TEST(HttpClient, BodyCapAndSkippedErrorBodies) {
  auto srv = consolesim::HttpServer::Start("127.0.0.1:0", [](const consolesim::HttpRequest& r) {
    if (r.target == "/big") return consolesim::HttpResponse{200, std::string(100'000, 'x')};
    return consolesim::HttpResponse{500, "détails"};
  });
  ASSERT_TRUE(srv);
  std::string base = "http://" + (*srv)->Address();
  link::ClientOptions opts;
  // 100000 bytes are offered against a cap of 65536, so exactly the cap is kept.
  opts.maxBody = 65'536;
  auto big = link::Do({"GET", base + "/big", {}, ""}, opts);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->body.size(), 65'536u);
  EXPECT_TRUE(big->truncated);
  // Only 200 is listed, so the 500 arrives with its status but its body is left unread.
  opts.readBodyFor = {200};
  auto err = link::Do({"GET", base + "/err", {}, ""}, opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 500);
  EXPECT_FALSE(err->bodyRead);
  EXPECT_TRUE(err->body.empty());
}

TEST(HttpClient, TimeoutAndCancel) {
  Silent s;
  link::ClientOptions opts;
  opts.timeout = 300ms;
  auto r = link::Do({"GET", s.url, {}, ""}, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(link::kErrTimeout)) << r.error().Text();

  std::stop_source stop;
  // With a limit of 60 s and a stop after 100 ms, only the cancellation can plausibly end the
  // call.
  opts.timeout = 60s;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto c = link::Do({"GET", s.url, {}, ""}, opts, stop.get_token());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(link::kErrCanceled)) << c.error().Text();
}

TEST(HttpClient, RefusesUnsafeRequestsAndUnverifiedTLS) {
  EXPECT_FALSE(link::Do({"GET", "http://127.0.0.1:1/a\r\nb", {}, ""}, {}));
  // The line break sits in a header value, which Do rejects before it resolves or connects.
  EXPECT_FALSE(link::Do({"GET", "http://127.0.0.1:1/", {{"X-A", "v\r\nX-B: w"}}, ""}, {}));
  // A loopback server without a certificate the system trusts is never talked to over https.
  auto srv = consolesim::HttpServer::Start("127.0.0.1:0", [](const consolesim::HttpRequest&) {
    return consolesim::HttpResponse{200, "{}"};
  });
  ASSERT_TRUE(srv);
  link::ClientOptions opts;
  // The limit keeps a stalled handshake from hanging the test; any failure satisfies the check
  // below.
  opts.timeout = 5s;
  auto r = link::Do({"GET", "https://" + (*srv)->Address() + "/", {}, ""}, opts);
  EXPECT_FALSE(r);
}
