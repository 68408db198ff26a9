/*
 * Tests reading the end of a log and the /api/log endpoint. tailLinesBig reads at most the last 2
 * MiB of a file, drops a line the window cuts, and trims trailing empty lines. logLineCount turns
 * the "lines" parameter into a count. LogApi sends requests through handleAPI against a temporary
 * root: GET serves one named file's tail with its size and time, or marks it missing. POST with
 * action "clear" empties an existing regular file in place and refuses unknown names or actions
 * with "unknown log".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "core/api.h"
#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "servers/log_files.h"
#include "tests/test_util.h"

namespace {

using Lines = std::vector<std::string>;
// 2 MiB, the size of the window the tests probe at and around.
constexpr size_t kWindow = 2 * 1024 * 1024;

TEST(TailLinesBig, SmallFilesAreReadWhole) {
  TempDir t;
  // Trailing CR characters and empty lines are dropped before the last two are taken; an empty
  // file gives one empty line.
  const std::pair<const char*, Lines> cases[] = {
      {"a\nb\nc\n", {"b", "c"}},
      {"a\r\nb\r\nc\r\n\n\n", {"b", "c"}},
      {"only", {"only"}},
      {"", {""}},
  };
  for (auto& [text, want] : cases) {
    writeText(t.file("x.log"), text);
    EXPECT_EQ(tailLinesBig(t.file("x.log"), 2), want) << text;
  }
  writeText(t.file("x.log"), "first\nsecond\n");
  EXPECT_EQ(tailLinesBig(t.file("x.log"), 10), (Lines{"first", "second"}));
  // A count of 0 gives no lines, as do a missing file and a folder.
  EXPECT_EQ(tailLinesBig(t.file("x.log"), 0), Lines{});
  EXPECT_EQ(tailLinesBig(t.file("missing.log"), 5), Lines{});
  EXPECT_EQ(tailLinesBig(t.path, 5), Lines{}) << "a folder has no lines";
}

TEST(TailLinesBig, ReadsOnlyTheLastTwoMebibytes) {
  TempDir t;
  // A first line that the window cuts, then lines that fit.
  std::string tail;
  // Builds lines until the tail is just under the window minus 100 bytes.
  for (int i = 0; tail.size() < kWindow - 100; i++) tail += "line " + std::to_string(i) + "\n";
  std::string cut = std::string(200, 'x') + "\n";
  writeText(t.file("big.log"), std::string(1000, 'h') + "\n" + cut + tail);
  Lines all = tailLinesBig(t.file("big.log"), 1000000);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "line 0");
  EXPECT_EQ(all.back().substr(0, 5), "line ");

  // A file of exactly the window's size is read whole, its first line kept.
  std::string exact = "first\n" + std::string(kWindow - 6 - 5, 'z') + "\nend\n";
  ASSERT_EQ(exact.size(), kWindow);
  writeText(t.file("exact.log"), exact);
  Lines whole = tailLinesBig(t.file("exact.log"), 5);
  // Nothing is cut, so all three lines come back: first, the z's and end, even though 5 were
  // allowed.
  EXPECT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole.front(), "first");

  // One line longer than the window gives nothing.
  writeText(t.file("long.log"), std::string(kWindow + 10, 'y') + "\n");
  EXPECT_EQ(tailLinesBig(t.file("long.log"), 5), Lines{});
}

TEST(LogLineCount, OutOfRangeAndUnreadableFallBackToTheDefault) {
  // Counts from 10 to 5000 are kept and anything else, including unparsable or overflowing text,
  // becomes 400; leading spaces are skipped and digits before other characters count, so "12abc"
  // gives 12.
  const std::pair<const char*, size_t> cases[] = {
      {"", 400},   {"abc", 400},  {"5", 400},     {"9", 400},   {"10", 10},   {"600", 600},
      {"5000", 5000}, {"5001", 400}, {"9000", 400}, {"-20", 400}, {"  42", 42}, {"12abc", 12},
      {"99999999999999999999999", 400},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(logLineCount(text), want) << text;
}

// The log endpoint through the API dispatcher, on files in a temporary root.
struct LogApi : ::testing::Test {
  TempDir t;
  // A fresh App per test, rooted at the temporary directory, so logs/ starts empty.
  std::shared_ptr<App> a = makeTestApp(t.path);

  ApiResult call(const std::string& method, std::vector<std::pair<std::string, std::string>> params,
                 const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = "/api/log";
    r.params = std::move(params);
    // The reader hands the whole body to the sink in one call and returns what the sink returns.
    if (!body.empty()) r.reader = [body](const BodySink& sink) { return sink(body.data(), body.size()); };
    return handleAPI(*a, r);
  }
  // Fails the test when the GET is refused, and passes back whatever value came with it.
  Json get(const std::string& name, const std::string& lines = "") {
    std::vector<std::pair<std::string, std::string>> p = {{"name", name}};
    if (!lines.empty()) p.emplace_back("lines", lines);
    ApiResult r = call("GET", p);
    EXPECT_FALSE(r.failed) << r.error;
    return r.value;
  }
  // Empty on success, otherwise the refusal's error text.
  std::string postError(const std::string& body) {
    ApiResult r = call("POST", {}, body);
    return r.failed ? r.error : "";
  }
};

TEST_F(LogApi, TableNamesTheFilesUnderLogs) {
  auto files = logFiles(*a);
  // Seven fixed names, each mapped to a file under logs/; no other name is served.
  std::map<std::string, std::string> want = {
      {"apache-error", t.file("logs/apache_error.log")},     {"apache-access", t.file("logs/apache_access.log")},
      {"php-error", t.file("logs/php_error.log")},           {"mysql-error", t.file("logs/mysql_error.log")},
      {"panel", t.file("logs/panel.log")},                   {"apache-console", t.file("logs/apache_console.log")},
      {"mysql-console", t.file("logs/mysql_console.log")},
  };
  EXPECT_EQ(files, want);
}

TEST_F(LogApi, ServesTheTailWithSizeAndTime) {
  std::string text;
  for (int i = 1; i <= 30; i++) text += "[error] line " + std::to_string(i) + "\r\n";
  writeText(t.file("logs/apache_error.log"), text);
  Json j = get("apache-error", "12");
  ASSERT_EQ(j.size(), 4u);
  auto it = j.begin();
  EXPECT_EQ(it++.key(), "path");
  EXPECT_EQ(it++.key(), "lines");
  EXPECT_EQ(it++.key(), "size");
  EXPECT_EQ(it++.key(), "modified");
  EXPECT_EQ(j["path"], t.file("logs/apache_error.log"));
  ASSERT_EQ(j["lines"].size(), 12u);
  EXPECT_EQ(j["lines"].front(), "[error] line 19");
  EXPECT_EQ(j["lines"].back(), "[error] line 30");
  // size is the file's length in bytes, CR LF included, not the length of the lines served.
  EXPECT_EQ(j["size"], text.size());
  EXPECT_TRUE(RE2::FullMatch(j["modified"].get<std::string>(), R"(\d\d:\d\d:\d\d)")) << j["modified"];

  // Unreadable counts fall back to 400, which holds all 30.
  EXPECT_EQ(get("apache-error", "5")["lines"].size(), 30u);
  EXPECT_EQ(get("apache-error")["lines"].size(), 30u);

  // A log without a tab on the page is served all the same.
  writeText(t.file("logs/apache_console.log"), "---- Apache started ----\n");
  EXPECT_EQ(get("apache-console")["lines"], Json::array({"---- Apache started ----"}));
}

TEST_F(LogApi, MissingFileIsAnsweredNotRefused) {
  // A missing file is a normal answer: its path, no lines, size 0 and missing true, in that key
  // order.
  EXPECT_EQ(encodeJson(get("mysql-error")),
            encodeJson(Json{{"path", t.file("logs/mysql_error.log")}, {"lines", Json::array()}, {"size", 0}, {"missing", true}}));
  writeText(t.file("logs/php_error.log"), "");
  Json empty = get("php-error");
  // An empty file exists, so it gives one empty line and no missing key.
  EXPECT_EQ(empty["lines"], Json::array({""}));
  EXPECT_FALSE(empty.contains("missing"));
}

TEST_F(LogApi, UnknownNamesAndActionsAreRefused) {
  // Names must match exactly: a path, an empty name and "Panel" with a capital letter are all
  // refused.
  for (auto* name : {"nginx-error", "redis", "", "../wendlor.json", "Panel"}) {
    ApiResult r = call("GET", {{"name", name}});
    EXPECT_EQ(r.error, "unknown log") << name;
  }
  EXPECT_EQ(call("GET", {}).error, "unknown log");
  writeText(t.file("logs/php_error.log"), "keep\n");
  // The action value is compared exactly ("Clear" is refused), and a missing action or name is
  // refused too; the file stays intact through them all.
  const char* refused[] = {R"({"Action":"Clear","Name":"php-error"})", R"({"Action":"clear","Name":"nginx-error"})",
                           R"({"Action":"delete","Name":"php-error"})", R"({"Name":"php-error"})", "{}"};
  for (auto* body : refused) EXPECT_EQ(postError(body), "unknown log") << body;
  EXPECT_EQ(readText(t.file("logs/php_error.log")), "keep\n");
  // Cut-off JSON is refused with some parse error.
  EXPECT_NE(postError(R"({"Action":"clear","Name":)"), "");
  // A number where the action string belongs gives this exact decoding error.
  EXPECT_EQ(postError(R"({"Action":1})"), "json: cannot unmarshal number into field Action of type string");
}

TEST_F(LogApi, ClearEmptiesInPlaceAndNeverCreates) {
  std::string path = t.file("logs/apache_access.log");
  writeText(path, "GET / 200\nGET /a 404\n");
  chmod(path.c_str(), 0640);
  struct stat before{};
  stat(path.c_str(), &before);
  // Lowercase key names work as well as the capitalised ones used elsewhere.
  EXPECT_EQ(postError(R"({"action":"clear","name":"apache-access"})"), "");
  struct stat after{};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 0);
  // Same inode and mode 0640 show that the file was truncated, not replaced with a new one.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, emptied";
  EXPECT_EQ(after.st_mode & 0777, 0640u);

  // Clearing a missing file reports truncate's error and creates no file.
  EXPECT_EQ(postError(R"({"Action":"clear","Name":"mysql-error"})"),
            "truncate " + t.file("logs/mysql_error.log") + ": no such file or directory");
  EXPECT_FALSE(fileExists(t.file("logs/mysql_error.log")));

  // The panel keeps writing its own log after it was emptied, from the start.
  a->log("panel", "info", "before");
  // After clearing, the panel's next entry is the only line in its file, so writing continues from
  // the start.
  EXPECT_EQ(postError(R"({"Action":"clear","Name":"panel"})"), "");
  a->log("panel", "info", "after");
  Lines lines = tailLinesBig(t.file("logs/panel.log"), 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after"), std::string::npos) << lines[0];
}

TEST_F(LogApi, OnlyRegularFilesAreShownOrEmptied) {
  // What an account that can write logs/ might plant there.
  std::string secret = t.file("secret");
  writeText(secret, "root:hash\n");
  mkdirAll(t.file("logs"));
  // Symlinks to an existing file and to a missing path, a FIFO, and a directory stand where logs
  // belong.
  ASSERT_EQ(symlink(secret.c_str(), t.file("logs/mysql_error.log").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", t.file("logs/apache_error.log").c_str()), 0);
  ASSERT_EQ(mkfifo(t.file("logs/php_error.log").c_str(), 0644), 0);
  mkdirAll(t.file("logs/apache_console.log"));
  for (auto* name : {"mysql-error", "apache-error", "php-error", "apache-console"}) {
    Json j = get(name);
    EXPECT_EQ(j["lines"], Json::array()) << name;
    EXPECT_EQ(j["missing"], true) << name;
    std::string err = postError(R"({"Action":"clear","Name":")" + std::string(name) + R"("})");
    // Each of these is served as missing with no lines, and clearing fails with "no such file or
    // directory".
    EXPECT_NE(err.find(": no such file or directory"), std::string::npos) << name << ": " << err;
  }
  // The file the symlink pointed at keeps its content after the clear attempt.
  EXPECT_EQ(readText(secret), "root:hash\n");
}

}  // namespace
