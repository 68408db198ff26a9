#include "sharing/share_prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/text.h"
#include "tests/test_util.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

TEST(DeviceKey, MadeOnceAndKept) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::string err;
  std::string k1 = deviceKey(*a, err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readText(d.file("config/device.key")), k1 + "\n");
  EXPECT_EQ(modeOf(d.file("config/device.key")), 0600);
  EXPECT_EQ(modeOf(d.file("config")), 0700);
  EXPECT_EQ(deviceKey(*a, err), k1);
}

TEST(DeviceKey, ConcurrentFirstUsesMakeOneKey) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::string keys[6];
  std::vector<std::thread> ts;
  for (auto& k : keys)
    ts.emplace_back([&] {
      std::string err;
      k = deviceKey(*a, err);
    });
  for (auto& t : ts) t.join();
  for (auto& k : keys) EXPECT_EQ(k, keys[0]);
}

TEST(DeviceKey, MalformedFilesAreReplacedGoodOnesKept) {
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {
      {kKey + "\n", true},
      {"  " + kKey + "  \n\n", true},
      {"\n" + kKey, true},
      {toUpper(kKey), false},
      {kKey.substr(1) + "\n", false},
      {kKey + " extra\n", false},
      {"", false},
  };
  for (auto& c : cases) {
    TempDir d;
    auto a = makeTestApp(d.path);
    writeText(d.file("config/device.key"), c.content);
    std::string err;
    std::string k = deviceKey(*a, err);
    EXPECT_EQ(err, "");
    if (c.kept) {
      EXPECT_EQ(k, kKey) << c.content;
      EXPECT_EQ(readText(d.file("config/device.key")), c.content) << "not rewritten";
    } else {
      EXPECT_NE(k, kKey) << c.content;
      EXPECT_EQ(readText(d.file("config/device.key")), k + "\n");
    }
  }
}

TEST(SharePrefs, BrokenFilesReadAsEmptyAndAreReplaced) {
  for (const char* text : {"null", "[1,2]", "{broken", "\"x\""}) {
    TempDir d;
    auto a = makeTestApp(d.path);
    writeText(d.file("config/share.json"), text);
    EXPECT_TRUE(sharePrefs(*a).empty()) << text;
    saveSharePref(*a, "blog", SharePref{"wendlor", "wendlor", "my-blog"});
    EXPECT_EQ(readText(d.file("config/share.json")),
              "{\n  \"blog\": {\n    \"via\": \"wendlor\",\n    \"server\": \"wendlor\",\n    \"name\": \"my-blog\"\n  }\n}")
        << text;
  }
}

TEST(SharePrefs, EntriesSortedReplacedNeverDropped) {
  TempDir d;
  auto a = makeTestApp(d.path);
  saveSharePref(*a, "shop", SharePref{"wendlor", "s1", "shop"});
  saveSharePref(*a, "blog", SharePref{"wendlor", "", ""});
  saveSharePref(*a, "shop", SharePref{"wendlor", "wendlor", "shop-2"});
  EXPECT_EQ(readText(d.file("config/share.json")),
            "{\n  \"blog\": {\n    \"via\": \"wendlor\"\n  },\n  \"shop\": {\n    \"via\": \"wendlor\",\n"
            "    \"server\": \"wendlor\",\n    \"name\": \"shop-2\"\n  }\n}");
  EXPECT_EQ(modeOf(d.file("config/share.json")), 0644);
  auto p = sharePrefs(*a);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p["shop"].Name, "shop-2");
  EXPECT_EQ(p["blog"].Server, "");
}

TEST(SharePrefs, ConcurrentSavesKeepEveryEntry) {
  TempDir d;
  auto a = makeTestApp(d.path);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] { saveSharePref(*a, "site" + std::to_string(i), SharePref{"wendlor", "wendlor", "x"}); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sharePrefs(*a).size(), 8u);
}
