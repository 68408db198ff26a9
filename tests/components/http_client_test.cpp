/*
 * Tests the outgoing HTTP client against a local FixtureServer. It covers how much of a body
 * getSmall keeps, how errors name the host, and which redirects and URLs are refused. It also
 * covers streaming through httpGet and the overall time limit. Routes are registered in SetUp
 * before start(), and the agent field records the User-Agent header the client sent.
 */
#include "components/http_client.h"

#include <gtest/gtest.h>

#include "tests/components/fixture_server.h"

namespace {

struct HttpClient : ::testing::Test {
  FixtureServer fx;
  std::string agent;
  void SetUp() override {
    fx.srv.Get("/empty", [](const httplib::Request&, httplib::Response& r) { r.set_content("", "text/plain"); });
    fx.srv.Get("/exact", [](const httplib::Request&, httplib::Response& r) {
      // This route and the next serve exactly the cap and one byte past it, so the boundary is
      // checked from both sides.
      r.set_content(std::string(kSmallLimit, 'x'), "application/octet-stream");
    });
    fx.srv.Get("/over", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(kSmallLimit + 1, 'y'), "application/octet-stream");
    });
    fx.srv.Get("/agent", [this](const httplib::Request& q, httplib::Response& r) {
      agent = q.get_header_value("User-Agent");
      r.set_content("hello", "text/plain");
    });
    fx.srv.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("nope", "text/plain");
    });
    fx.srv.Get("/to-ok", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/agent"); });
    fx.srv.Get("/to-file", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("file:///etc/passwd"); });
    fx.srv.Get("/partial", [](const httplib::Request&, httplib::Response& r) {
      r.status = 206;
      r.set_content("part", "text/plain");
    });
    fx.srv.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      // Each chunk waits 200 ms and the provider never calls done(), so the answer only ends when
      // the client gives up.
      r.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return sink.write("z", 1);
      });
    });
    fx.start();
  }
};

TEST_F(HttpClient, SmallAnswersAreReadWholeUpToTheCap) {
  struct Case {
    const char* path;
    size_t size;
  } cases[] = {{"/empty", 0}, {"/agent", 5}, {"/exact", kSmallLimit}, {"/over", kSmallLimit}};
  for (auto& c : cases) {
    // The body starts non-empty to show that getSmall replaces it. An answer past the cap is cut
    // to kSmallLimit without an error.
    std::string body = "stale";
    EXPECT_EQ(getSmall(fx.url(c.path), body), "") << c.path;
    EXPECT_EQ(body.size(), c.size) << c.path;
  }
  EXPECT_EQ(agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) WendlorPanel/1.0.0");
}

TEST_F(HttpClient, StatusErrorsNameTheAskedHost) {
  // The error names the host and port as the caller wrote them.
  std::string host = "127.0.0.1:" + std::to_string(fx.port);
  // A redirect to another name for the same server: the error still names the asked host.
  fx.srv.Get("/to-missing", [this](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("http://localhost:" + std::to_string(fx.port) + "/missing");
  });
  struct Case {
    const char* path;
    std::string err;
  } cases[] = {
      {"/missing", host + " answered 404 Not Found"},
      {"/to-missing", host + " answered 404 Not Found"},
      {"/partial", host + " answered 206 Partial Content"},
      {"/to-ok", ""},
  };
  for (auto& c : cases) {
    std::string body;
    EXPECT_EQ(getSmall(fx.url(c.path), body), c.err) << c.path;
  }
  // 799 has no reason phrase, so an empty one comes back. urlHostPort keeps an explicit port and
  // the IPv6 brackets, and gives the bare host when no port is written.
  EXPECT_EQ(statusReason(404), "Not Found");
  EXPECT_EQ(statusReason(799), "");
  EXPECT_EQ(urlHostPort("https://example.com/x"), "example.com");
  EXPECT_EQ(urlHostPort("http://[::1]:8080/x"), "[::1]:8080");
}

TEST_F(HttpClient, RedirectsOnlyToWebAddressesAndBadLinksFail) {
  std::string body;
  // The redirect to a file: URL is refused and nothing is stored in body.
  EXPECT_NE(getSmall(fx.url("/to-file"), body), "");
  EXPECT_EQ(body, "");
  EXPECT_NE(getSmall("not a url", body), "");
  EXPECT_NE(getSmall("ftp://127.0.0.1:" + std::to_string(fx.port) + "/x", body), "");
  // Nothing listens on a port that was just freed.
  int closed = 0;
  {
    // The server is destroyed at the end of this block, which frees its port for the check below.
    FixtureServer gone;
    gone.start();
    closed = gone.port;
  }
  EXPECT_NE(getSmall("http://127.0.0.1:" + std::to_string(closed) + "/", body), "");
}

TEST_F(HttpClient, StreamsTheBodyAndReportsTheHead) {
  // It starts at -2 so the check below shows that the head callback ran and passed the announced
  // length.
  long long announced = -2;
  size_t got = 0;
  EXPECT_EQ(httpGet(fx.url("/exact"), [&](const char*, size_t n) { got += n; return true; },
                    [&](const HttpHead& h) { announced = h.contentLength; }),
            "");
  EXPECT_EQ(got, kSmallLimit);
  EXPECT_EQ(announced, (long long)kSmallLimit);
  // A chunk callback that returns false aborts the transfer with this message.
  EXPECT_EQ(httpGet(fx.url("/exact"), [](const char*, size_t) { return false; }), "download stopped");
}

TEST_F(HttpClient, TheTimeLimitCoversReadingTheBody) {
  setHttpTimeoutForTest(1);
  std::string body;
  std::string err = getSmall(fx.url("/slow"), body);
  // The limit is restored before asserting, so a failed check does not leave the short timeout for
  // later tests.
  setHttpTimeoutForTest(30 * 60);
  // The search text matches both Timed and timed.
  EXPECT_NE(err.find("imed out"), std::string::npos) << err;
}

}  // namespace
