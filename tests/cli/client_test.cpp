/*
 * Tests the client's side of the panel link: choosing client mode, parsing the panel address,
 * starting a panel through ensure(), and turning answers into values or one error text. Each test
 * writes .panel-url into a temporary root, and the client rereads it on connect(), so rewriting
 * the file changes the token the same client sends. TestPanel is an httplib server on loopback
 * whose routes let a case pick the status and the body.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cli/cli.h"
#include "cli/client.h"
#include "core/files.h"
#include "core/json.h"
#include "tests/test_util.h"

namespace {

// By these cases a program named wendlor, in any letter case and with a path or .EXE, is always
// the client. Under another name only a first word such as status or -v chooses the client,
// matched case-sensitively.
TEST(CliMode, ChoosesTheClientByNameOrCommandWord) {
  struct Case {
    const char* argv0;
    std::vector<std::string> args;
    bool client;
  };
  const Case cases[] = {
      {"/usr/bin/wendlor", {}, true},
      {"Wendlor", {"--serve"}, true},
      {"/x/WENDLOR.EXE", {}, true},
      {"/x/wendlor-panel", {"status"}, true},
      {"/x/wendlor-panel", {"-v"}, true},
      {"/x/wendlor-panel", {"Status"}, false},
      {"/x/wendlor-panel", {"--serve"}, false},
      {"/x/wendlor-panel", {}, false},
      {"/x/wendlor-panel", {"--sendmail", "status"}, false},
  };
  for (auto& c : cases) EXPECT_EQ(cliMode(c.argv0, c.args), c.client) << c.argv0;
}

// The token is the first t parameter, percent-decoded, so a%2Bb gives a+b. A missing t parses with
// an empty token, while an empty host or a missing scheme fails.
TEST(PanelAddress, TakesHostAndFirstToken) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* token;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5123/?t=abc", true, "127.0.0.1:5123", "abc"},
      {"http://127.0.0.1:5123/?x=1&t=a%2Bb&t=second", true, "127.0.0.1:5123", "a+b"},
      {"http://127.0.0.1:5123/", true, "127.0.0.1:5123", ""},
      {"https://localhost:9/some/path?t=z#frag", true, "localhost:9", "z"},
      {"http://127.0.0.1:5123?t=q", true, "127.0.0.1:5123", "q"},
      {"http:///?t=abc", false, "", ""},
      {"127.0.0.1:5123/?t=abc", false, "", ""},
      {"", false, "", ""},
  };
  for (auto& c : cases) {
    PanelAddress a;
    EXPECT_EQ(parsePanelAddress(c.text, a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.token, c.token) << c.text;
  }
}

// ensure() deletes the stale address before it calls startPanel, which the hook checks, and
// returns a start error behind a fixed prefix. In the second part the start succeeds but never
// writes an address, so three 1 ms attempts end in the error that names the console log.
TEST(Ensure, RemovesAStaleAddressAndReportsStartProblems) {
  TempDir t;
  writeText(t.file(".panel-url"), "http://127.0.0.1:1/?t=old\n");
  cliClient c(t.path);
  int starts = 0;
  c.startPanel = [&](const std::string& root) {
    starts++;
    EXPECT_EQ(root, t.path);
    EXPECT_FALSE(fileExists(t.file(".panel-url")));
    return std::string("no program");
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.ensure(), "couldn't start Wendlor Panel: no program");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Starting Wendlor Panel…\n");
  EXPECT_EQ(starts, 1);

  c.startPanel = [](const std::string&) { return std::string(); };
  c.startAttempts = 3;
  c.startPause = std::chrono::milliseconds(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.ensure(), "Wendlor Panel didn't start (see " + t.path + "/logs/panel-console.log)");
  testing::internal::GetCapturedStderr();
}

// A panel on 127.0.0.1 whose answers the tests choose.
struct TestPanel {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  // Waiting until is_running keeps the first request from racing the listener thread.
  TestPanel() {
    srv.Get("/api/state", [](const httplib::Request& r, httplib::Response& res) {
      if (r.get_header_value("X-WL-Token") != "tok") {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      res.set_content(R"({"version":"1.0.0"})", "application/json");
    });
    // The status comes from the path's digits and the body is echoed back, so each case picks both
    // the code and the reply.
    srv.Post(R"(/api/answer/(\d+))", [](const httplib::Request& r, httplib::Response& res) {
      res.status = std::stoi(r.matches[1]);
      res.set_content(r.body, "text/plain");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestPanel() {
    srv.stop();
    th.join();
  }
};

TEST(ApiClient, TurnsAnswersIntoValuesOrOneErrorText) {
  TestPanel panel;
  TempDir t;
  writeText(t.file(".panel-url"), "http://127.0.0.1:" + std::to_string(panel.port) + "/?t=tok\n");
  cliClient c(t.path);
  ASSERT_TRUE(c.connect());

  struct Case {
    int status;
    std::string body;
    bool wantValue;
    std::string error;  // "" for success; "*" for any decoding error
  };
  // Per these cases, a 200 body is decoded only when a value is wanted. A failure's error member
  // is read whatever was wanted, matched without regard to letter case and despite trailing text.
  // An empty or non-string error, or a body with none, falls back to the status line.
  const Case cases[] = {
      {200, R"({"ok":true})", true, ""},
      {200, "not JSON", false, ""},
      {200, "not JSON", true, "*"},
      {400, R"({"error":"unknown module"})", true, "unknown module"},
      {400, R"({"ERROR":"told in capitals"} trailing)", false, "told in capitals"},
      {400, R"({"error":""})", false, "panel answered 400 Bad Request"},
      {400, R"({"error":5})", false, "panel answered 400 Bad Request"},
      {500, "crash", true, "panel answered 500 Internal Server Error"},
  };
  for (auto& cs : cases) {
    Json out;
    std::string err = c.call("POST", "answer/" + std::to_string(cs.status), &cs.body, cs.wantValue ? &out : nullptr);
    if (cs.error == "*") EXPECT_NE(err, "") << cs.body;
    else EXPECT_EQ(err, cs.error) << cs.status << " " << cs.body;
  }
  Json out;
  EXPECT_EQ(c.post("answer/200", Json{{"Action", "x"}}, &out), "");
  EXPECT_EQ(out, (Json{{"Action", "x"}}));

  // A wrong token is refused, and the probe fails quietly.
  writeText(t.file(".panel-url"), "http://127.0.0.1:" + std::to_string(panel.port) + "/?t=wrong\n");
  EXPECT_FALSE(c.connect());
  EXPECT_EQ(c.get(kQuietState, nullptr), "panel answered 403 Forbidden");
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // Port 0 lets the system pick a free port; getsockname reads it back in network order, and
  // closing the socket leaves nothing listening there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(ApiClient, ProbeFailsWithoutAnAnsweringPanel) {
  TempDir t;
  cliClient c(t.path);
  EXPECT_FALSE(c.connect());  // no address file
  writeText(t.file(".panel-url"), "not an address");
  EXPECT_FALSE(c.connect());
  int port = closedPort();
  writeText(t.file(".panel-url"), "http://127.0.0.1:" + std::to_string(port) + "/?t=x");
  EXPECT_FALSE(c.connect());
  EXPECT_NE(c.get("state", nullptr).find("127.0.0.1:" + std::to_string(port)), std::string::npos);
}

}  // namespace
