#include "core/http_server.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/routes.h"
#include "tests/test_util.h"

namespace {

TEST(AccessCheck, TokenMustMatchWhole) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->panelAddr = "127.0.0.1:5000";
  std::string last = a->token.substr(a->token.size() - 1) == "0" ? "1" : "0";
  std::string first = a->token.substr(0, 1) == "0" ? "1" : "0";
  const std::pair<std::string, bool> cases[] = {
      {a->token, true},
      {a->token.substr(0, a->token.size() - 1) + last, false},  // same length, last byte differs
      {first + a->token.substr(1), false},                       // same length, first byte differs
      {a->token.substr(0, a->token.size() - 1), false},
      {a->token + "x", false},
      {"", false},
  };
  for (auto& [token, ok] : cases) {
    Request api;
    api.headers = {{"Host", a->panelAddr}, {"X-WL-Token", token}};
    EXPECT_EQ(apiCheck(*a, api), ok) << token;
    Request page;
    page.headers = {{"Host", a->panelAddr}};
    page.params = {{"t", token}};
    EXPECT_EQ(pageCheck(*a, page), ok) << token;
  }
  EXPECT_FALSE(sameSecret("", "")) << "no token is ever empty, but an empty one opens nothing";
}

}  // namespace
