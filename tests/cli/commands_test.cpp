#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "cli/answers.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "core/json.h"
#include "tests/test_util.h"

namespace {

using std::chrono::milliseconds;

// A panel whose job answers the test sets; each GET of "job" takes the next
// answer and the last one repeats.
struct JobPanel {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::vector<std::string> answers;
  std::atomic<size_t> polls{0};
  explicit JobPanel(std::vector<std::string> a) : answers(std::move(a)) {
    srv.Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    srv.Get("/api/job", [this](const httplib::Request&, httplib::Response& res) {
      size_t n = polls++;
      res.set_content(answers[std::min(n, answers.size() - 1)], "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~JobPanel() {
    srv.stop();
    th.join();
  }
};

struct JobCase {
  std::vector<std::string> answers;
  std::string error, done, printed;
};

TEST(WaitJob, PrintsNewStagesAndGivesUpOnAJobThatNeverMoves) {
  const JobCase cases[] = {
      // A stage repeated over polls is printed once; "Done" never.
      {{R"({"busy":true,"stage":"Starting…"})", R"({"busy":true,"stage":"Starting…"})",
        R"({"busy":true,"stage":""})", R"({"busy":true,"stage":"Unpacking"})",
        R"({"busy":false,"stage":"Done","done":"https://a.test"})"},
       "", "https://a.test", "  Starting…\n  Unpacking\n"},
      {{R"({"BUSY":false,"Stage":"Unpacking","Error":"the archive is damaged"})"}, "the archive is damaged", "",
       "  Unpacking\n"},
      // A download whose size grows is progress even while the stage text is new each time.
      {{R"({"busy":true,"stage":"Downloading 1 MB"})", R"({"busy":true,"stage":"Downloading 2 MB"})",
        R"({"busy":true,"stage":"Downloading 3 MB"})", R"({"busy":false,"done":"ok"})"},
       "", "ok", "  Downloading 1 MB\n  Downloading 2 MB\n  Downloading 3 MB\n"},
      // Nothing changes: the wait ends with a clear error instead of hanging.
      {{R"({"busy":true,"stage":"Installing Composer packages"})"},
       "the job made no progress for 0 seconds (last stage: Installing Composer packages); see the Activity log "
       "in the panel",
       "", "  Installing Composer packages\n"},
      {{"[1,2]"}, "json: cannot unmarshal array into an object", "", ""},
  };
  for (auto& cs : cases) {
    JobPanel panel(cs.answers);
    TempDir t;
    writeText(t.file(".panel-url"), "http://127.0.0.1:" + std::to_string(panel.port) + "/?t=x\n");
    cliClient c(t.path);
    ASSERT_TRUE(c.connect());
    // A job that moves must never look stalled, however slowly this machine
    // answers; only the case that never moves waits for the short limit.
    bool stalls = cs.error.find("no progress") != std::string::npos;
    JobWatch watch{milliseconds(5), stalls ? milliseconds(60) : milliseconds(60000)};
    std::string done;
    testing::internal::CaptureStdout();
    std::string err = waitJob(c, "job", done, watch);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, cs.error) << cs.answers[0];
    EXPECT_EQ(done, cs.done) << cs.answers[0];
    EXPECT_EQ(printed, cs.printed) << cs.answers[0];
  }
}

TEST(CommandText, FingerprintPairsAndEscapes) {
  EXPECT_EQ(fingerprintPairs("ab01CDef"), "AB:01:CD:EF");
  EXPECT_EQ(fingerprintPairs("abcde"), "AB:CD");
  EXPECT_EQ(fingerprintPairs(""), "");
  EXPECT_EQ(queryEscape("my shop&x=1/é"), "my+shop%26x%3D1%2F%C3%A9");
  EXPECT_EQ(pathEscape("b 2/../x"), "b%202%2F..%2Fx");
}

TEST(CommandText, ListAnswers) {
  std::vector<Json> items;
  EXPECT_EQ(listItems(Json::parse("[1,2]"), items), "");
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(listItems(Json(), items), "");
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(listItems(Json::parse(R"({"error":"x"})"), items), "json: cannot unmarshal object into a list");
  EXPECT_EQ(memberList(Json::parse(R"({"Sets":[{}]})"), "sets", items), "");
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(memberList(Json::parse(R"({"sets":null})"), "sets", items), "");
  EXPECT_TRUE(items.empty());
}

}  // namespace
