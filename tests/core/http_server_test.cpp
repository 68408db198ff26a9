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

TEST(AccessCheck, TicketTradesOnceOnThePanelsOwnAddress) {
  TempDir t;
  auto a = makeTestApp(t.path);
  a->panelAddr = "127.0.0.1:5000";
  std::string ticket = a->tickets.issue();
  auto load = [&](const std::string& method, const std::string& host, const std::string& value) {
    Request r;
    r.method = method;
    r.headers = {{"Host", host}};
    r.params = {{"ticket", value}};
    return ticketCheck(*a, r);
  };
  // Requests that aren't the page load leave the ticket for the browser.
  EXPECT_FALSE(load("GET", "localhost:5000", ticket));
  EXPECT_FALSE(load("HEAD", a->panelAddr, ticket));
  EXPECT_FALSE(load("GET", a->panelAddr, a->token)) << "the token is no ticket";
  EXPECT_TRUE(load("GET", a->panelAddr, ticket));
  EXPECT_FALSE(load("GET", a->panelAddr, ticket)) << "a spent ticket";

  Request withToken;
  withToken.headers = {{"Host", a->panelAddr}};
  withToken.params = {{"t", ticket}};
  EXPECT_FALSE(pageCheck(*a, withToken)) << "a ticket is no token";
}

}  // namespace
