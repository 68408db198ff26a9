/*
 * Tests the state answer built by appState and the text encodeAppState sends. It covers the exact
 * top-level keys in order, the shape of each nested list, log entries filtered by a since id,
 * masked passwords, a LAN address given only when allowed, and the unread mail count. It also
 * tests parseSince, which reads the since query, and checks that the spliced encoded text parses
 * back to one ordered object.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/api.h"
#include "core/json.h"
#include "core/state.h"
#include "mail/mail.h"
#include "sites/sites.h"
#include "tests/test_util.h"

namespace {

// Returns the keys in iteration order, so the tests can check member order and not only
// membership.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<long long> logIds(const Json& state) {
  std::vector<long long> ids;
  for (auto& e : state["logs"]) ids.push_back(e["id"].get<long long>());
  return ids;
}

}  // namespace

TEST(State, CarriesEveryKeyInItsShape) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->log("panel", "info", "hello");
  Json s = appState(*a, 0);

  // The full top-level key list, in order. EncodedAnswerIsTheStateInOrder repeats the same list,
  // so adding or moving a key means changing both.
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{"app", "version", "root", "modules", "components", "settings", "logs",
                                                 "warnings", "php", "os", "manager", "phpIni", "mailUnread", "mail",
                                                 "node", "ssl", "job", "lan", "updates", "panelUpdate"}));
  EXPECT_EQ(s["app"], "Wendlor Panel");
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["root"], t.path);
  EXPECT_EQ(s["os"], "linux");
  for (const char* k : {"php", "manager", "phpIni", "node", "lan"}) EXPECT_TRUE(s[k].is_string()) << k;
  EXPECT_TRUE(s["mailUnread"].is_number_integer());
  EXPECT_EQ(s["phpIni"], a->layout().PHPIniDir);
  EXPECT_EQ(s["manager"], a->layout().Manager);

  // Five modules in a fixed order, each object carrying the same eight keys in the same order.
  ASSERT_EQ(s["modules"].size(), 5u);
  std::vector<std::string> ids;
  for (auto& m : s["modules"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"apache", "nginx", "mysql", "redis", "postgres"}));
  EXPECT_EQ(keysOf(s["modules"][0]),
            (std::vector<std::string>{"id", "name", "status", "pids", "ports", "installed", "version", "memMB"}));
  ASSERT_EQ(s["components"].size(), a->components.size());
  EXPECT_EQ(keysOf(s["components"][0]), (std::vector<std::string>{"id", "name", "desc", "installed", "version",
                                                                   "optional", "busy", "progress", "total", "stage",
                                                                   "folder"}));

  // The settings: every key of the file, in the file's order.
  Json file = Json::parse(encodeSettingsFile(a->S()));
  // The settings member has the settings file's keys in the file's order, taken from
  // encodeSettingsFile for the same settings; only password values differ, being masked.
  EXPECT_EQ(keysOf(s["settings"]), keysOf(file));
  EXPECT_EQ(s["settings"].size(), 35u);

  EXPECT_EQ(keysOf(s["logs"].back()), (std::vector<std::string>{"id", "time", "src", "level", "msg"}));
  EXPECT_EQ(s["logs"].back()["msg"], "hello");
  EXPECT_TRUE(s["warnings"].is_array());
  for (auto& w : s["warnings"]) {
    EXPECT_TRUE(w.contains("level") && w.contains("text"));
    // A warning carries action and actionLabel together, or neither.
    EXPECT_EQ(w.contains("action"), w.contains("actionLabel"));
  }
  EXPECT_EQ(keysOf(s["mail"]), (std::vector<std::string>{"on", "port", "error"}));
  EXPECT_EQ(keysOf(s["ssl"]), (std::vector<std::string>{"ready", "trusted"}));
  EXPECT_FALSE(s["ssl"]["ready"].get<bool>());
  EXPECT_TRUE(s["job"].contains("busy") && s["job"].contains("stage") && s["job"].contains("name"));
  EXPECT_TRUE(s["updates"].is_object());
  EXPECT_TRUE(s["panelUpdate"].is_null());
}

TEST(State, EmptyListsAreListsNotNull) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->clearLog();
  Json s = appState(*a, 0);
  for (const char* k : {"modules", "components", "logs", "warnings"}) EXPECT_TRUE(s[k].is_array()) << k;
  // The text check proves the encoded form is [] and not null, which the type checks on the Json
  // alone could not show.
  EXPECT_NE(encodeJson(s).find("\"logs\":[]"), std::string::npos);
}

TEST(State, SinceReadsLeadingSignAndDigits) {
  struct Case {
    const char* q;
    long long want;
  } cases[] = {{"", 0},     {"abc", 0},  {"0", 0},   {"12abc", 12}, {"-5", -5},
               {"+7", 7},   {"-", 0},    {" 5", 0},  {"999999999", 999999999},
               {"99999999999999999999", 9223372036854775807LL}, {"-99999999999999999999", (-9223372036854775807LL - 1)}};
  // parseSince reads an optional sign and then the leading digits, stopping at the first other
  // character. No digits, or a leading space, gives 0. Values beyond 64 bits clamp to the long
  // long maximum or minimum instead of overflowing.
  for (auto& c : cases) EXPECT_EQ(parseSince(c.q), c.want) << c.q;
}

TEST(State, LogsAreTheEntriesNewerThanSince) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->clearLog();
  for (int i = 0; i < 3; i++) a->log("panel", "info", "entry");
  auto all = logIds(appState(*a, 0));
  ASSERT_EQ(all.size(), 3u);
  long long first = all[0], newest = all[2];

  // A negative since returns every entry.
  EXPECT_EQ(logIds(appState(*a, -5)), all);
  // Only ids strictly greater than since are returned: since=first leaves the two later entries,
  // and their ids are consecutive.
  EXPECT_EQ(logIds(appState(*a, first)), (std::vector<long long>{first + 1, newest}));
  EXPECT_TRUE(appState(*a, newest)["logs"].empty());
  EXPECT_TRUE(appState(*a, 999999999)["logs"].empty());

  // After a clear, only what came later is held; ids go on counting.
  a->clearLog();
  a->log("panel", "ok", "after");
  // After the second clear only the new entry remains, and its id is newest + 1, so clearing does
  // not reset the counter.
  EXPECT_EQ(logIds(appState(*a, 0)), (std::vector<long long>{newest + 1}));
}

// The answer as sent is spliced from pieces encoded apart: it must read back
// as one object with its members in order and every message whole.
TEST(State, EncodedAnswerIsTheStateInOrder) {
  TempDir t;
  auto a = makeTestApp(t.path);
  const std::vector<std::string> msgs = {"quotes \" and \\ and <b>&</b>", "a line\nbreak, caf\u00e9", ""};
  // The answer is checked once with every entry and once with since past them all, so the splice
  // is tested with both a full and an empty logs array.
  for (long long since : {0LL, 999999999LL}) {
    a->clearLog();
    for (auto& m : msgs) a->log("panel", "info", m);
    // These bytes are not valid UTF-8; the check on logs[3] expects each one to become U+FFFD.
    a->log("sites", "warn", "bad UTF-8 \xff\xfe");
    std::string text = encodeAppState(*a, since);
    Json got;
    // parseJsonWhole returns no error only when the whole text is a single JSON value, so a
    // missing or extra piece of the splice fails here.
    ASSERT_EQ(parseJsonWhole(text, got), "") << text;
    std::vector<std::string> keys;
    for (auto& [k, _] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "root", "modules", "components", "settings", "logs",
                                              "warnings", "php", "os", "manager", "phpIni", "mailUnread", "mail",
                                              "node", "ssl", "job", "lan", "updates", "panelUpdate"}));
    if (since == 0) {
      ASSERT_EQ(got["logs"].size(), 4u);
      for (size_t i = 0; i < msgs.size(); i++) EXPECT_EQ(got["logs"][i]["msg"], msgs[i]);
      EXPECT_EQ(got["logs"][3]["msg"], "bad UTF-8 \ufffd\ufffd");
      EXPECT_EQ(got["logs"][3]["src"], "sites");
    } else {
      EXPECT_TRUE(got["logs"].empty());
    }
    // The first message contains '<', yet none may appear raw in the text: the spliced log is
    // escaped the same way as the rest of the answer.
    EXPECT_EQ(text.find('<'), std::string::npos);  // the page's HTML-safe encoding holds for the log too
  }
}

TEST(State, PasswordsAreMaskedBytewise) {
  EXPECT_EQ(maskPassword(""), "");
  EXPECT_EQ(maskPassword("secret12"), "••••••••");
  // One bullet per byte, not per character: the two-byte é gives two bullets.
  EXPECT_EQ(maskPassword("\u00e9"), "••");  // one two-byte character

  TempDir t;
  auto a = makeTestApp(t.path, R"({"mysqlRootPassword": "secret12", "relayPassword": "p\u00e9"})");
  Json s = appState(*a, 0);
  EXPECT_EQ(s["settings"]["mysqlRootPassword"], "••••••••");
  // p plus the two-byte é makes three bytes, hence three bullets.
  EXPECT_EQ(s["settings"]["relayPassword"], "•••");
  std::string text = encodeJson(s);
  EXPECT_EQ(text.find("secret12"), std::string::npos);
  // The stored values are untouched.
  EXPECT_EQ(a->S().MySQLRootPass, "secret12");
}

TEST(State, LanOnlyWhenAllowed) {
  TempDir t;
  auto off = makeTestApp(t.path, R"({"allowLan": false})");
  // When LAN access is off, lan is an empty string rather than absent; when it is on, lan equals
  // lanIP().
  EXPECT_EQ(appState(*off, 0)["lan"], "");
  TempDir t2;
  auto on = makeTestApp(t2.path, R"({"allowLan": true})");
  EXPECT_EQ(appState(*on, 0)["lan"], lanIP());
}

TEST(State, MailUnreadCountsUnreadEmlFiles) {
  TempDir t;
  auto a = makeTestApp(t.path);
  EXPECT_EQ(mailUnread(*a), 0);  // no mail folder

  for (const char* f : {"a.eml", "b.eml", "c.EML", "notes.txt"}) writeText(t.file(std::string("mail/") + f), "x");
  writeText(t.file("mail/.read.json"), R"({"a": true})");
  // The extension match is case-sensitive, so c.EML and notes.txt do not count. That leaves a and
  // b, and .read.json marks a as read, so 1.
  EXPECT_EQ(mailUnread(*a), 1);
  EXPECT_EQ(appState(*a, 0)["mailUnread"], 1);

  // A read state that isn't JSON marks nothing read.
  writeText(t.file("mail/.read.json"), "{not json");
  // A broken read state marks nothing as read, so a and b are both unread: 2.
  EXPECT_EQ(mailUnread(*a), 2);
}
