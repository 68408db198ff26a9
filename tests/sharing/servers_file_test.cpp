#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "core/json.h"
#include "sharing/server.h"
#include "tests/test_util.h"

namespace {

const char* kNotPanel = "that doesn't look like a panel address (example: https://panel.example.com:8443)";

}  // namespace

TEST(ServerURL, Normalises) {
  struct Case {
    const char* typed;
    const char* want;     // "" when refused
    const char* wantErr;  // "" when accepted
  } cases[] = {
      {"panel.example.com", "https://panel.example.com:8443", ""},
      {"  panel.example.com  ", "https://panel.example.com:8443", ""},
      {"https://panel.example.com:9443/", "https://panel.example.com:9443", ""},
      {"https://panel.example.com//", "https://panel.example.com:8443", ""},
      {"10.0.0.5", "https://10.0.0.5:8443", ""},
      {"https://host:99999", "https://host:99999", ""},
      {"http://panel.example.com", "", "use the panel's https:// address (tokens must never travel unencrypted)"},
      {"HTTP://panel.example.com", "", kNotPanel},
      {"https://panel.example.com/admin", "", kNotPanel},
      {"https://user@panel.example.com", "", kNotPanel},
      {"https://pan_el.example.com", "", kNotPanel},
      {"https://[::1]:8443", "", kNotPanel},
      {"https://host:123456", "", kNotPanel},
      {"ftp://host", "", kNotPanel},
      {"", "", kNotPanel},
  };
  for (auto& c : cases) {
    std::string err;
    EXPECT_EQ(normalizeServerURL(c.typed, err), c.want) << c.typed;
    EXPECT_EQ(err, c.wantErr) << c.typed;
  }
}

TEST(ServersFile, SavesAndLoadsInOrder) {
  TempDir d;
  auto a = makeTestApp(d.path);
  EXPECT_TRUE(loadServers(*a).empty());
  Server one{"s1", "Office", "https://a:8443", "wl_x", "", "", "2026-01-02", "never-written"};
  Server two{"s2", "live", "https://b:8443", "wl_y", "shop", "ab12", "2026-01-03", ""};
  ASSERT_EQ(saveServers(*a, {one, two}), "");
  std::string path = d.file("config/servers.json");
  EXPECT_EQ(modeOf(path), 0600);
  std::string text = readText(path);
  EXPECT_EQ(text.find("never-written"), std::string::npos);
  EXPECT_EQ(text.find("\"account\"", 0), text.rfind("\"account\""));  // only the second has one
  auto got = loadServers(*a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "Office");
  EXPECT_EQ(got[0].Device, "");
  EXPECT_EQ(got[1].Account, "shop");
  EXPECT_EQ(got[1].Fingerprint, "ab12");

  ASSERT_EQ(saveServers(*a, {}), "");
  EXPECT_EQ(readText(path), "null");
  EXPECT_TRUE(loadServers(*a).empty());
}

TEST(ServersFile, BrokenFilesReadAsEmpty) {
  TempDir d;
  auto a = makeTestApp(d.path);
  for (const char* text : {"{", "{}", "[1]", "[{\"id\": 5}]", "\"x\""}) {
    writeText(d.file("config/servers.json"), text);
    EXPECT_TRUE(loadServers(*a).empty()) << text;
  }
  // Keys are matched without regard to case, as the panel reads any JSON.
  writeText(d.file("config/servers.json"), R"([{"ID": "s9", "Name": "Box", "URL": "https://box:8443"}])");
  auto got = loadServers(*a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "s9");
}

TEST(ServersFile, FindsByIdOrNameAndTheFreeService) {
  TempDir d;
  auto a = makeTestApp(d.path);
  setenv("WENDLOR_TUNNEL_URL", "https://127.0.0.1:1/", 1);
  writeText(d.file("config/servers.json"),
            R"([{"id":"s1","name":"Live","url":"https://a:8443","token":"t1"},
                {"id":"s2","name":"live","url":"https://b:8443","token":"t2"},
                {"id":"s3","name":"s1","url":"https://c:8443","token":"t3"}])");
  struct Case {
    const char* name;
    const char* wantID;
  } cases[] = {{"s1", "s1"}, {"LIVE", "s1"}, {"s2", "s2"}, {"S1", "s3"}, {"", "wendlor"}, {"wendlor", "wendlor"}};
  for (auto& c : cases) {
    Server s;
    EXPECT_EQ(findServer(*a, c.name, s), "") << c.name;
    EXPECT_EQ(s.ID, c.wantID) << c.name;
  }
  Server s;
  EXPECT_EQ(findServer(*a, "no\"pe", s), R"(no saved server called "no\"pe")");

  Server free;
  ASSERT_EQ(findServer(*a, "", free), "");
  EXPECT_EQ(free.URL, "https://127.0.0.1:1");
  EXPECT_EQ(free.Name, "tunnel.wendlor.dev");  // its own name, wherever it is reached
  EXPECT_EQ(free.Token, "");
  EXPECT_EQ(free.Device.size(), 64u);
  unsetenv("WENDLOR_TUNNEL_URL");
}

TEST(ServersFile, FreeServiceWithoutAKeyFolder) {
  TempDir d;
  auto a = makeTestApp(d.path);
  // A file where the config folder belongs: no key can be written.
  writeText(d.file("config"), "x");
  Server s;
  std::string err = freeTunnelServer(*a, s);
  EXPECT_EQ(err.rfind("couldn't make this computer's tunnel key: ", 0), 0u) << err;
}

TEST(ServersFile, UpdatesKeepEveryConcurrentAddition) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      updateServers(*a, [&](std::vector<Server>& list) {
        Server s;
        s.ID = "s" + std::to_string(i);
        s.Name = "n" + std::to_string(i);
        list.push_back(s);
        return std::string();
      });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(loadServers(*a).size(), 8u);
  // A refused change writes nothing.
  EXPECT_EQ(updateServers(*a, [](std::vector<Server>& list) {
              list.clear();
              return std::string("no");
            }),
            "no");
  EXPECT_EQ(loadServers(*a).size(), 8u);
}
