// Names from requests that become paths, file names or a program's arguments:
// a control character in one (a NUL above all, where the path would end) is
// refused with the endpoint's own text, before anything is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/api.h"
#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "tests/test_util.h"

namespace {

// "NAME" in the path, the query value or the body stands for the name under test
// (in the body as a JSON string, so a NUL travels as \u0000).
struct NameCase {
  const char* method;
  const char* path;
  const char* queryKey;  // "" when the name isn't in the query
  const char* body;
  const char* want;
};

Request nameRequest(const NameCase& c, const std::string& name) {
  Request r;
  r.method = c.method;
  r.path = replaceAll(c.path, "NAME", name);
  if (*c.queryKey) r.params.emplace_back(c.queryKey, name);
  std::string body = replaceAll(c.body, "NAME", encodeJson(Json(name)));
  if (!body.empty()) r.reader = [body](const BodySink& sink) { return sink(body.data(), body.size()); };
  return r;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(RequestNames, ControlCharactersAreRefused) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // What a cut name would reach: a site, a message, a log with lines in it.
  mkdirAll(t.file("htdocs/keepme"), 0755);
  mkdirAll(t.file("mail"), 0700);
  writeText(t.file("mail/keepme.eml"), "Subject: kept\r\n\r\nbody\r\n");
  a->log("panel", "info", "a line to keep");
  std::string panelLog = readText(t.file("logs/panel.log"));
  ASSERT_FALSE(panelLog.empty());

  const NameCase cases[] = {
      {"POST", "/api/sites", "", R"({"Action": "delete", "Name": NAME})", "invalid site name"},
      {"GET", "/api/log", "name", "", "unknown log"},
      {"POST", "/api/log", "", R"({"Action": "clear", "Name": NAME})", "unknown log"},
      {"GET", "/api/mail/NAME", "", "", "invalid message id"},
      {"POST", "/api/mail", "", R"({"Action": "delete", "ID": NAME})", "invalid message id"},
      {"POST", "/api/db", "", R"({"Action": "backup", "Name": NAME})", "invalid database name"},
      {"POST", "/api/db", "", R"({"Action": "drop", "Name": NAME})", "invalid database name"},
      {"POST", "/api/db/import", "name", "", "database names can use letters, numbers and _ only"},
      {"POST", "/api/studio", "", R"({"DB": NAME, "SQL": "SELECT 1"})", "invalid database name"},
      {"POST", "/api/pg/db", "", R"({"Action": "backup", "Name": NAME})", "invalid database name"},
      {"GET", "/api/pg/tables", "db", "", "invalid database name"},
  };
  // Valid names with a control character in them or after them.
  const std::string names[] = {
      std::string("keepme\0-not-this-one", 20),
      std::string("keepme\0", 7),
      std::string("panel\0", 6),
      "keep\tme",
      "keepme\n",
      "keepme\x1b",
      "keepme\x7f",
  };
  for (auto& c : cases) {
    for (auto& name : names) {
      ApiResult r = handleAPI(*a, nameRequest(c, name));
      EXPECT_TRUE(r.failed) << c.method << " " << c.path << " " << quote(name);
      EXPECT_EQ(r.error, c.want) << c.method << " " << c.path << " " << quote(name);
    }
  }
  // The open item of a site, whose name follows "site:".
  for (auto& name : names) {
    Request r = nameRequest({"POST", "/api/open", "", R"({"What": NAME})", ""}, "site:" + name);
    EXPECT_EQ(handleAPI(*a, r).error, "invalid site name") << quote(name);
  }
  // A folder whose name holds a control character is refused too, not reached.
  mkdirAll(t.file("htdocs/keep\tme"), 0755);
  EXPECT_EQ(handleAPI(*a, nameRequest(cases[0], "keep\tme")).error, "invalid site name");

  EXPECT_TRUE(exists(t.file("htdocs/keepme")));
  EXPECT_TRUE(exists(t.file("htdocs/keep\tme")));
  EXPECT_FALSE(exists(t.file("backups/deleted")));
  EXPECT_TRUE(exists(t.file("mail/keepme.eml")));
  EXPECT_EQ(readText(t.file("logs/panel.log")).substr(0, panelLog.size()), panelLog);
  // The names themselves still work.
  EXPECT_EQ(handleAPI(*a, nameRequest(cases[0], "keepme")).error, "");
  EXPECT_FALSE(exists(t.file("htdocs/keepme")));
}

// A backup reports through the activity log only: the refusal is there, and no archive.
TEST(RequestNames, SiteBackupRefusesAControlCharacter) {
  TempDir t;
  auto a = makeTestApp(t.path);
  mkdirAll(t.file("htdocs/keepme"), 0755);
  writeText(t.file("htdocs/keepme/index.php"), "<?php");
  Request r = nameRequest({"POST", "/api/sites", "", R"({"Action": "backup", "Name": NAME})", ""},
                          std::string("keepme\0.zip", 11));
  ASSERT_FALSE(handleAPI(*a, r).failed);
  auto refused = [&] {
    for (auto& e : a->logsSince(0))
      if (e.Src == "sites" && e.Level == "error" && e.Msg == "invalid site name") return true;
    return false;
  };
  EXPECT_TRUE(waitUntil(refused, 10)) << "the refusal in the log";
  EXPECT_TRUE(listDir(t.file("backups/sites")).empty());
}

}  // namespace
