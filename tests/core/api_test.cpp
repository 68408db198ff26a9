/*
 * Exercises handleAPI, the panel's request dispatcher, by building Request values in memory and
 * checking either the error text or the JSON it returns. req attaches a body only when one is
 * given, and errorOf reduces a result to its error text, or to empty on success. The tests cover
 * how apiPathParts splits paths and which refusal each bad method, path or body draws. They also
 * cover version and busy checks on installs, both verbs on the read endpoints, log clearing and
 * the delayed quit. The last test shows that a registered route is found before the built-ins but
 * can still refuse GET.
 */
#include <gtest/gtest.h>

#include <thread>

#include "components/component.h"
#include "core/api.h"
#include "core/app.h"
#include "core/json.h"
#include "tests/test_util.h"

namespace {

// With an empty body the reader is left at its default, so in these tests an empty body and no
// body are the same request.
Request req(const std::string& method, const std::string& path, const std::string& body = "") {
  Request r;
  r.method = method;
  r.path = path;
  if (!body.empty()) {
    // The lambda captures body by value, so the reader stays valid after req returns. It hands the
    // whole text to the sink in a single call and returns whatever the sink returns.
    r.reader = [body](const BodySink& sink) { return sink(body.data(), body.size()); };
  }
  return r;
}

// An empty result means the call succeeded. Anything else is the handler's own error text, so a
// test can compare the exact refusal.
std::string errorOf(App& a, const std::string& method, const std::string& path, const std::string& body = "") {
  ApiResult r = handleAPI(a, req(method, path, body));
  return r.failed ? r.error : "";
}

}  // namespace

TEST(ApiDispatch, PathParts) {
  // The "/api/" prefix and a trailing slash are dropped, so this path gives three parts.
  EXPECT_EQ(apiPathParts("/api/module/apache/start/"), (std::vector<std::string>{"module", "apache", "start"}));
  // A path with nothing after "/api/" still yields one empty part rather than none, and so does a
  // run of slashes. An inner double slash keeps an empty part between the names.
  EXPECT_EQ(apiPathParts("/api/"), (std::vector<std::string>{""}));
  EXPECT_EQ(apiPathParts("/api////"), (std::vector<std::string>{""}));
  EXPECT_EQ(apiPathParts("/api/a//b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(ApiDispatch, RefusalTexts) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // Each case pairs a request with its exact refusal. GET on "/api/" draws "use POST" rather than
  // "unknown endpoint", so the method is judged before the endpoint is looked up. "State" is
  // unknown, so endpoint names are case-sensitive.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* want;
  } cases[] = {
      {"PUT", "/api/state", "", "method not allowed"},
      {"HEAD", "/api/state", "", "method not allowed"},
      {"GET", "/api/settings", "", "use POST"},
      {"GET", "/api/quit", "", "use POST"},
      {"GET", "/api/", "", "use POST"},
      {"POST", "/api/", "", "unknown endpoint"},
      {"POST", "/api///", "", "unknown endpoint"},
      {"POST", "/api/nothing", "", "unknown endpoint"},
      {"POST", "/api/State", "", "unknown endpoint"},
      {"POST", "/api/module/apache", "", "bad request"},
      {"POST", "/api/module/apache/start/now", "", "bad request"},
      {"POST", "/api/module/httpd/start", "", "unknown module"},
      {"POST", "/api/module/apache/reload", "", "unknown action"},
      {"POST", "/api/install", "", "bad request"},
      {"POST", "/api/install/php/x", "", "bad request"},
      {"POST", "/api/install/perl", "", "unknown component"},
      {"POST", "/api/openurl", R"({"URL": "HTTP://example.com"})", "invalid link"},
      {"POST", "/api/openurl", R"({"url": "ftp://example.com"})", "invalid link"},
      {"POST", "/api/openurl", R"x({"URL": "javascript:alert(1)"})x", "invalid link"},
  };
  // Streaming the method and path names the failing case in the report.
  for (auto& c : cases) EXPECT_EQ(errorOf(*a, c.method, c.path, c.body), c.want) << c.method << " " << c.path;
  // Malformed JSON and a field of the wrong type only have to fail; their wording isn't pinned
  // here.
  EXPECT_NE(errorOf(*a, "POST", "/api/openurl", "not json"), "");
  EXPECT_NE(errorOf(*a, "POST", "/api/open", R"({"What": 5})"), "");
}

TEST(ApiDispatch, InstallVersionChecks) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Request r = req("POST", "/api/install/php");
  // The "v" parameter asks for a particular version. For PHP any version is refused, and for
  // composer a word that isn't a version is quoted back in the error.
  r.params = {{"v", "8.3"}};
  auto res = handleAPI(*a, r);
  EXPECT_EQ(res.error, "PHP comes from the system packages here, so its version can't be chosen");
  r = req("POST", "/api/install/composer");
  r.params = {{"v", "latest"}};
  EXPECT_EQ(handleAPI(*a, r).error, "invalid version \"latest\"");
  // Setting busy under the component's own mutex makes the next install request be refused as
  // already running.
  Component* c = findComponent(*a, "composer");
  {
    std::lock_guard<std::mutex> l(c->mu);
    c->busy = true;
  }
  EXPECT_EQ(handleAPI(*a, req("POST", "/api/install/composer")).error, "Composer is already being installed");
}

TEST(ApiDispatch, StateAndPortsAnswerGetAndPost) {
  TempDir t;
  auto a = makeTestApp(t.path);
  for (const char* m : {"GET", "POST"}) {
    // A trailing extra part after "state" is still accepted. The state answer arrives already
    // encoded in s.encoded, so it is parsed back, while ports come back as a JSON value.
    auto s = handleAPI(*a, req(m, "/api/state/extra"));
    EXPECT_FALSE(s.failed);
    Json state;
    EXPECT_EQ(parseJsonWhole(s.encoded, state), "");  // sent as encoded
    EXPECT_TRUE(state.is_object());
    auto p = handleAPI(*a, req(m, "/api/ports"));
    EXPECT_FALSE(p.failed);
    EXPECT_TRUE(p.value.is_array());
  }
}

TEST(ApiDispatch, ClearLogAndQuit) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->log("panel", "info", "one");
  a->log("panel", "info", "two");
  // clearlog empties the log, but IDs keep counting: the one entry logged after it has ID 3, not
  // 1.
  EXPECT_FALSE(handleAPI(*a, req("POST", "/api/clearlog")).failed);
  a->log("panel", "info", "three");
  auto logs = a->logsSince(0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ID, 3);

  // A repeated quit still answers ok. The quit signal closes later, so it is open right after the
  // answer and closes within two seconds.
  EXPECT_EQ(encodeJson(handleAPI(*a, req("POST", "/api/quit")).value), R"({"ok":true})");
  EXPECT_EQ(encodeJson(handleAPI(*a, req("POST", "/api/quit")).value), R"({"ok":true})");
  EXPECT_FALSE(a->quit.closed());  // answered first, closed 150 ms later
  EXPECT_TRUE(a->quit.waitFor(std::chrono::seconds(2)));
}

TEST(ApiDispatch, RoutesComeBeforeBuiltins) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // The registrar is static, so the route is registered once however often the test body runs. The
  // handler just echoes the parts it receives.
  static RouteRegistrar reg("zz-test-route", false, [](App&, const Request&, const std::vector<std::string>& parts) {
    return ApiResult::ok(Json{{"parts", parts}});
  });
  EXPECT_EQ(errorOf(*a, "GET", "/api/zz-test-route"), "use POST");
  auto r = handleAPI(*a, req("POST", "/api/zz-test-route/x/y/"));
  // The route gets every part, its own name included, with the trailing slash dropped.
  EXPECT_EQ(encodeJson(r.value), R"({"parts":["zz-test-route","x","y"]})");
}
