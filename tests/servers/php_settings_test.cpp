/*
 * Covers the PHP settings feature from its helpers up to the /api/php endpoint. Table tests pin
 * down iniValue's reading of php.ini lines, the value pattern allowedIniValue accepts,
 * knownTimeZone's name check, and how parseModuleList cleans module listings. The PhpApi fixture
 * drives handleAPI with GET and POST requests in a temporary root, then reads back php.ini, the
 * stored settings and the app's log. POST tests check that good values are written line by line,
 * that empty ones are skipped, and that any refused request leaves the file, the time zone and the
 * log as they were.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>

#include "core/api.h"
#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "servers/php_settings.h"
#include "servers/phpini.h"
#include "tests/test_util.h"

namespace {

TEST(PhpSettingsIniValue, Table) {
  // want is "" both for an empty value and for a key that never appears, so iniValue's result
  // can't tell those two apart.
  struct Case {
    const char* name;
    std::string text, key, want;
  } cases[] = {
      {"plain", "[PHP]\nmemory_limit = 128M\n", "memory_limit", "128M"},
      {"blanks and tabs", " \tmemory_limit\t=\t 256M \t\n", "memory_limit", "256M"},
      {"quotes at both ends", "date.timezone = \"Europe/London\"\n", "date.timezone", "Europe/London"},
      {"runs of quotes", "a = \"\"x\"y\"\"\n", "a", "x\"y"},
      {"CRLF", "a = On\r\nb = 1\r\n", "a", "On"},
      {"inline comment stays", "display_errors = On ; dev\n", "display_errors", "On ; dev"},
      {"commented out never matches", ";date.timezone = UTC\n", "date.timezone", ""},
      {"first active line", "; a = 0\na = 1\na = 2\n", "a", "1"},
      {"dot is literal", "dateXtimezone = UTC\n", "date.timezone", ""},
      {"longer key is another key", "memory_limit_x = 1\n", "memory_limit", ""},
      {"empty value", "error_reporting =\n", "error_reporting", ""},
      {"no line feed at the end", "x = 1\nerror_reporting = E_ALL", "error_reporting", "E_ALL"},
      {"absent", "[PHP]\n", "memory_limit", ""},
  };
  // The rows show the rules. Blanks and outer quote runs are stripped, so ""x"y"" gives x"y. An
  // inline ; comment stays part of the value. Only the first uncommented line counts.
  for (auto& c : cases) EXPECT_EQ(iniValue(c.text, c.key), c.want) << c.name;
}

TEST(PhpSettingsValues, Pattern) {
  using S = std::vector<std::string>;
  // Accepted samples use letters, digits, spaces and & ~ | ^ / + - . : _, and the length limit
  // falls between 80 and 81 characters.
  for (auto& ok : S{"512M", "E_ALL & ~E_DEPRECATED & ~E_STRICT", "E_ALL | E_STRICT ^ E_NOTICE", "Europe/London",
                         "Etc/GMT+3", "America/Port-au-Prince", "On", "a.b:c_d", std::string(80, '9')})
    EXPECT_TRUE(allowedIniValue(ok)) << ok;
  // Refused: empty text, quotes of either kind, ; and =, each kind of bracket, newline, carriage
  // return, tab, $, backslash, and non-ASCII bytes.
  for (auto& bad : S{"", "\"512M\"", "512M;", "a=b", "(x)", "[x]", "{x}", "a\nb", "a\rb", "a\tb", "$x", "'x'",
                          "a\\b", "caf\xc3\xa9", std::string(81, '9')})
    EXPECT_FALSE(allowedIniValue(bad)) << bad;
}

TEST(PhpSettingsValues, TimeZones) {
  for (auto ok : {"Europe/London", "UTC", "America/Argentina/Buenos_Aires", "Asia/Tokyo"})
    EXPECT_TRUE(knownTimeZone(ok)) << ok;
  // Only exact, case-sensitive zone names pass. Absolute paths, .. segments, a bare region, a data
  // file name like zone.tab, and Local are all refused.
  for (auto bad : {"", "Europe/Londn", "Europe", "Mars/Olympus", "zone.tab", "Local", "../zoneinfo/UTC",
                   "Europe/../UTC", "/usr/share/zoneinfo/UTC", "europe/london"})
    EXPECT_FALSE(knownTimeZone(bad)) << bad;
}

TEST(PhpSettingsModules, ListHasNoHeadingsBlankLinesOrRepeats) {
  // Module listing with CRLF endings, padding, blank lines, and a module named under both
  // headings.
  std::string out = "[PHP Modules]\r\nCore\r\n  date \r\nPDO\r\n\r\nZend OPcache\r\n\r\n[Zend Modules]\r\nZend OPcache\r\n\r\n";
  // Each name comes back trimmed, lower-cased and once only, so the Zend Modules repeat of Zend
  // OPcache is dropped. Empty input gives an empty list.
  EXPECT_EQ(parseModuleList(out), (std::vector<std::string>{"core", "date", "pdo", "zend opcache"}));
  EXPECT_EQ(parseModuleList(""), std::vector<std::string>{});
}

// The php endpoint in a temporary root, with a php.ini made from Debian's template.
struct PhpApi : ::testing::Test {
  TempDir t;
  std::shared_ptr<App> a = makeTestApp(t.path, R"({"timezone": "UTC", "mailCatcher": false})");
  std::string ini = t.file("config/php.ini");

  ApiResult call(const std::string& method, const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = "/api/php";
    // Only a non-empty body gets a reader, and it hands the whole text to the sink in one call.
    if (!body.empty()) r.reader = [body](const BodySink& sink) { return sink(body.data(), body.size()); };
    return handleAPI(*a, r);
  }
  std::string post(const std::string& body) {
    ApiResult r = call("POST", body);
    // "" means success. Anything else is the endpoint's error text, which tests compare verbatim.
    return r.failed ? r.error : "";
  }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    // Formats every entry from the start of the log as "src level msg".
    for (auto& e : a->logsSince(0)) out.push_back(e.Src + " " + e.Level + " " + e.Msg);
    return out;
  }
  bool loggedSaved() {
    auto l = logged();
    return std::find(l.begin(), l.end(), "apache ok PHP settings saved.") != l.end();
  }
};

// A GET on a root without php.ini creates the file, and answers with its keys in a fixed order.
TEST_F(PhpApi, GetWritesMissingIniAndAnswersEveryKey) {
  if (a->layout().PHPModule.empty()) GTEST_SKIP() << "PHP's Apache module isn't installed";
  ApiResult r = call("GET");
  ASSERT_FALSE(r.failed) << r.error;
  const Json& j = r.value;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Key order is part of the answer, so the JSON object must keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ini", "exists", "values", "extensions", "loaded", "canToggle", "version", "os"}));
  EXPECT_EQ(j["ini"], ini);
  EXPECT_EQ(j["exists"], true);
  EXPECT_TRUE(fileExists(ini));
  std::vector<std::string> valueKeys;
  for (auto& [k, v] : j["values"].items()) valueKeys.push_back(k);
  EXPECT_EQ(valueKeys, phpSettingKeys());
  // 512M is the panel's default replacing the template's value, while error_reporting keeps the
  // template's own value.
  EXPECT_EQ(j["values"]["memory_limit"], "512M");
  EXPECT_EQ(j["values"]["date.timezone"], "UTC");
  EXPECT_EQ(j["values"]["error_reporting"], "E_ALL") << "the development template's value";
  EXPECT_EQ(j["extensions"], Json::array());
  EXPECT_EQ(j["canToggle"], false);
  EXPECT_EQ(j["os"], "linux");
  EXPECT_TRUE(RE2::FullMatch(j["version"].get<std::string>(), R"(\d+\.\d+\.\d+)")) << j["version"];

  // The real PHP's modules: lower-case, sorted, no headings.
  auto loaded = j["loaded"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end()));
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), "core"), loaded.end());
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), "date"), loaded.end());
  for (auto& m : loaded) EXPECT_TRUE(!m.empty() && m[0] != '[' && m == toLower(m)) << m;
}

TEST_F(PhpApi, WithoutPHPsModuleNothingIsWritten) {
  Layout L = a->layout();
  L.PHPModule.clear();
  // Called directly with a copy of the layout whose module path is cleared, so the fallback is
  // tested whether or not PHP is installed.
  Json j = phpSettingsAnswer(*a, L);
  EXPECT_EQ(j["exists"], false);
  EXPECT_FALSE(fileExists(ini));
  // With no file, every key is present but reads as empty.
  for (auto& [k, v] : j["values"].items()) EXPECT_EQ(v, "") << k;
  EXPECT_TRUE(j["extensions"].is_array());
  EXPECT_TRUE(j["loaded"].is_array());
}

TEST_F(PhpApi, PostWithoutIniIsRefusedBeforeTheBodyIsRead) {
  // A valid request and unparseable text get the same refusal, showing that the ini check comes
  // before the body is parsed.
  for (auto* body : {R"({"Action":"set","Values":{"memory_limit":"1G"}})", "not json"})
    EXPECT_EQ(post(body), "php.ini isn't there yet. Start Apache once, or install PHP");
  EXPECT_FALSE(fileExists(ini));
}

TEST_F(PhpApi, GoodValuesAreWrittenAndLogged) {
  ASSERT_EQ(writePHPIni(*a), "");
  std::string before = readText(ini);
  // Lower-case "action" and "values" work as well as the capitalised names used elsewhere; the
  // action's value itself is case-sensitive.
  EXPECT_EQ(post(R"({"action":"set","values":{
      "memory_limit":"1G",
      "error_reporting":" E_ALL & ~E_DEPRECATED & ~E_STRICT ",
      "max_input_vars":"",
      "upload_max_filesize":"   ",
      "allow_url_fopen":"Off"}})"),
            "");
  std::string text = readText(ini);
  EXPECT_EQ(iniValue(text, "memory_limit"), "1G");
  EXPECT_EQ(iniValue(text, "error_reporting"), "E_ALL & ~E_DEPRECATED & ~E_STRICT");
  // Values are trimmed. An empty or blank value leaves the line alone, which is why 5000 and 128M
  // remain.
  EXPECT_EQ(iniValue(text, "max_input_vars"), "5000") << "an empty field never clears a setting";
  EXPECT_EQ(iniValue(text, "upload_max_filesize"), "128M");
  EXPECT_EQ(iniValue(text, "allow_url_fopen"), iniValue(before, "allow_url_fopen")) << "only the ten keys are written";
  // Only the changed lines differ from the template's text.
  EXPECT_EQ(setIni(setIni(before, "memory_limit", "1G", "\n"), "error_reporting", "E_ALL & ~E_DEPRECATED & ~E_STRICT", "\n"),
            text);
  EXPECT_TRUE(loggedSaved());
  // Saving only writes the file; no restart is logged.
  for (auto& l : logged()) EXPECT_EQ(l.find("Restarting"), std::string::npos) << "nothing runs: " << l;
}

TEST_F(PhpApi, SaveWithNothingToApplyStillSaves) {
  ASSERT_EQ(writePHPIni(*a), "");
  std::string before = readText(ini);
  // Unknown keys are ignored and empty values skipped, yet the request succeeds and logs the save.
  // A body with no Values at all is treated the same way.
  EXPECT_EQ(post(R"({"Action":"set","Values":{"memory_limit":"","nonsense":"1"}})"), "");
  EXPECT_EQ(post(R"({"Action":"set"})"), "");
  EXPECT_EQ(readText(ini), before);
  EXPECT_TRUE(loggedSaved());
}

TEST_F(PhpApi, RefusedRequestsChangeNothing) {
  ASSERT_EQ(writePHPIni(*a), "");
  std::string before = readText(ini);
  // Each body must be refused with exactly this text. The rows cover values that would add another
  // ini line, an over-long value, bad zone names, unknown or wrongly cased actions, an unavailable
  // extension, and mistyped JSON. A good value mixed with a bad one is refused as a whole.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"Action":"set","Values":{"memory_limit":"512M\"; evil=1"}})", "memory_limit: that value isn't allowed"},
      {R"({"Action":"set","Values":{"display_errors":"On;"}})", "display_errors: that value isn't allowed"},
      {R"({"Action":"set","Values":{"short_open_tag":"On\nauto_prepend_file = /tmp/x"}})",
       "short_open_tag: that value isn't allowed"},
      {R"({"Action":"set","Values":{"max_input_vars":")" + std::string(81, '1') + R"("}})",
       "max_input_vars: that value isn't allowed"},
      {R"({"Action":"set","Values":{"date.timezone":"Mars/Olympus"}})",
       "\"Mars/Olympus\" isn't a time zone name (example: Europe/London)"},
      {R"({"Action":"set","Values":{"date.timezone":"../../../etc/localtime"}})",
       "\"../../../etc/localtime\" isn't a time zone name (example: Europe/London)"},
      {R"({"Action":"set","Values":{"date.timezone":"Europe/London","memory_limit":"1G;"}})",
       "memory_limit: that value isn't allowed"},
      {R"({"Action":"get"})", "unknown action"},
      {R"({"Action":"SET","Values":{"memory_limit":"1G"}})", "unknown action"},
      {R"({})", "unknown action"},
      {R"({"Action":"ext","Name":"xdebug","Enabled":true})", "extension xdebug isn't available"},
      {R"({"Action":"set","Values":["memory_limit"]})", "json: cannot unmarshal array into field Values of type map"},
      {R"({"Action":"set","Values":{"memory_limit":1024}})",
       "json: cannot unmarshal number into field Values.memory_limit of type string"},
      {R"({"Action":"ext","Enabled":"yes"})", "json: cannot unmarshal string into field Enabled of type bool"},
      {R"([1])", "json: cannot unmarshal array into an object"},
  };
  for (auto& c : cases) EXPECT_EQ(post(c.body), c.want) << c.body;
  // A truncated body only has to fail; the parser's message isn't pinned down.
  EXPECT_NE(post(R"({"Action":)"), "") << "a broken body";
  EXPECT_EQ(readText(ini), before);
  // The good zone in the mixed row was not stored, so validation finishes before anything is
  // saved.
  EXPECT_EQ(a->S().Timezone, "UTC") << "a refused request stores no time zone";
  EXPECT_FALSE(loggedSaved());
}

TEST_F(PhpApi, TimeZoneGoesToIniAndSettings) {
  ASSERT_EQ(writePHPIni(*a), "");
  // The zone is trimmed, written quoted into php.ini, and also stored in the app's settings file.
  EXPECT_EQ(post(R"({"Action":"set","Values":{"date.timezone":" Europe/London "}})"), "");
  EXPECT_TRUE(contains(readText(ini), "\ndate.timezone = \"Europe/London\"\n"));
  EXPECT_EQ(a->S().Timezone, "Europe/London");
  EXPECT_TRUE(contains(readText(t.file("wendlor.json")), "\"timezone\": \"Europe/London\""));
  EXPECT_EQ(phpSettingsAnswer(*a, a->layout())["values"]["date.timezone"], "Europe/London");
  // The next write of php.ini (every server start) keeps it.
  ASSERT_EQ(writePHPIni(*a), "");
  EXPECT_EQ(iniValue(readText(ini), "date.timezone"), "Europe/London");
}

TEST_F(PhpApi, CommentedAndMissingKeysKeepTheFilesLineEnding) {
  // In a CRLF file, a commented key is activated in place and respaced to "key = value", and a
  // missing key is appended, all with CRLF endings.
  writeText(ini, "[PHP]\r\n;short_open_tag = Off\r\nmemory_limit=128M\r\n");
  EXPECT_EQ(post(R"({"Action":"set","Values":{"short_open_tag":"On","max_input_vars":"3000","memory_limit":"256M"}})"), "");
  EXPECT_EQ(readText(ini), "[PHP]\r\nshort_open_tag = On\r\nmemory_limit = 256M\r\nmax_input_vars = 3000\r\n");
  // With no final newline in the file, the append adds the missing LF first and then ends its own
  // line with LF.
  writeText(ini, "[PHP]\nmemory_limit = 1G");
  EXPECT_EQ(post(R"({"Action":"set","Values":{"max_input_time":"60"}})"), "");
  EXPECT_EQ(readText(ini), "[PHP]\nmemory_limit = 1G\nmax_input_time = 60\n");
}

}  // namespace
