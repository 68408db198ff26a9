/*
 * Tests the install pipeline of downloaded components end to end. A local FixtureServer serves a
 * phpmyadmin zip and a composer tarball, and each test points the component's resolve step at
 * those URLs. Install() is then judged by the files it leaves, the app log filtered by source, and
 * the component's busy, stage and progress fields. Further tests cover downloadName, the local
 * archive patterns, and the generated phpmyadmin config.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "components/after_install.h"
#include "components/component.h"
#include "components/recipes.h"
#include "core/text.h"
#include "tests/components/archive_fixture.h"
#include "tests/components/fixture_server.h"
#include "tests/core/planted.h"

namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += sprintf_("%02x", c);
  return hex;
}

struct Pipeline : ::testing::Test {
  // t is the app root; src holds source files kept outside it.
  TempDir t, src;
  FixtureServer fx;
  std::shared_ptr<App> a;
  Component* pma = nullptr;
  Component* composer = nullptr;
  std::string zip;  // a phpMyAdmin archive's bytes
  std::atomic<bool> release{false};

  void SetUp() override {
    EXPECT_EQ(makeArchive(src.file("pma.zip"), {{"phpMyAdmin-5.2.2-all-languages/index.php", "file", "<?php // pma"},
                                               {"phpMyAdmin-5.2.2-all-languages/config.sample.inc.php", "file", "x"}}),
              "");
    zip = readText(src.file("pma.zip"));
    fx.srv.Get("/files/phpMyAdmin-5.2.2-all-languages.zip", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(zip, "application/zip");
    });
    fx.srv.Get("/nolength", [this](const httplib::Request&, httplib::Response& r) {
      // The answer is chunked with no Content-Length. The first call sends 10 bytes; later calls
      // wait for release, then send the rest and finish. This lets a test watch the download
      // paused at a known byte count.
      r.set_chunked_content_provider("application/zip", [this](size_t off, httplib::DataSink& sink) {
        if (off == 0) return sink.write(zip.data(), 10);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sink.write(zip.data() + 10, zip.size() - 10);
        sink.done();
        return true;
      });
    });
    fx.srv.Get("/tools/composer.tgz", [this](const httplib::Request&, httplib::Response& r) {
      // The file is read at request time, so a test must create composer.tgz in src before Install
      // fetches it.
      r.set_content(readText(src.file("composer.tgz")), "application/gzip");
    });
    fx.start();
    // Port 3407 shows up in the generated config; update checks are off.
    a = makeTestApp(t.path, R"({"mysqlPort": 3407, "checkUpdates": false, "autoUpdate": false})");
    pma = findComponent(*a, "phpmyadmin");
    composer = findComponent(*a, "composer");
  }
  void resolveTo(Component* c, const std::string& url, const std::string& sha) {
    // Replaces the component's lookup with one that always answers the given URL and checksum and
    // no error.
    c->resolve = [url, sha](App&, std::string& u, std::string& s) {
      u = url;
      s = sha;
      return std::string();
    };
  }
  std::vector<std::string> messages(const std::string& src) {
    std::vector<std::string> out;
    for (auto& e : a->logsSince(0))
      if (e.Src == src) out.push_back(e.Level + " " + e.Msg);
    return out;
  }
  std::string url(const std::string& p) { return fx.url(p); }
};

TEST_F(Pipeline, DownloadCheckedUnpackedAndSetUp) {
  std::string u = url("/files/phpMyAdmin-5.2.2-all-languages.zip");
  resolveTo(pma, u, toUpper(sha256Hex(zip)));  // case is ignored
  ASSERT_TRUE(pma->Install());
  EXPECT_EQ(readText(t.file("phpmyadmin/index.php")), "<?php // pma");
  EXPECT_EQ(readText(t.file("downloads/phpMyAdmin-5.2.2-all-languages.zip")), zip);  // kept for later installs
  // The downloads folder holds only the finished archive, with no partial file left beside it.
  EXPECT_EQ(listDir(t.file("downloads")), std::vector<std::string>{"phpMyAdmin-5.2.2-all-languages.zip"});
  std::vector<std::string> want = {"info Downloading phpMyAdmin-5.2.2-all-languages.zip…", "info Checksum verified (SHA-256).",
                                   "ok phpMyAdmin is installed."};
  EXPECT_EQ(messages("phpmyadmin"), want);
  std::string cfg = readText(t.file("phpmyadmin/config.inc.php"));
  EXPECT_TRUE(contains(cfg, "// Created by Wendlor Panel."));
  EXPECT_TRUE(contains(cfg, "$cfg['Servers'][$i]['port'] = '3407';"));
  // TempDir is written as the absolute path of the root's tmp/phpmyadmin, which Install also
  // creates.
  EXPECT_TRUE(contains(cfg, "$cfg['TempDir'] = '" + t.file("tmp/phpmyadmin") + "';"));
  EXPECT_TRUE(dirExists(t.file("tmp/phpmyadmin")));
  std::string secret;
  // The secret must be exactly 32 lowercase hex digits.
  ASSERT_TRUE(RE2::PartialMatch(cfg, R"(blowfish_secret'\] = '([0-9a-f]{32})';)", &secret));
  // After a successful install the component is idle again, with its stage cleared.
  std::lock_guard<std::mutex> l(pma->mu);
  EXPECT_FALSE(pma->busy);
  EXPECT_EQ(pma->stage, "");
}

TEST_F(Pipeline, BadChecksumsLeaveNothingBehind) {
  std::string u = url("/files/phpMyAdmin-5.2.2-all-languages.zip");
  // Three wrong checksums are tried: a wrong 64-digit value, a 40-digit value, and the first 40
  // digits of the true digest. A matching prefix must not pass.
  for (std::string sha : {std::string(64, '0'), std::string(40, 'a'), sha256Hex(zip).substr(0, 40)}) {
    // The log is cleared so each round's messages are checked on their own.
    a->clearLog();
    resolveTo(pma, u, sha);
    EXPECT_FALSE(pma->Install()) << sha;
    std::vector<std::string> want = {
        "info Downloading phpMyAdmin-5.2.2-all-languages.zip…",
        "error Download failed: the file is damaged (checksum doesn't match). Try again.",
        "info You can download phpMyAdmin-5.2.2-all-languages.zip yourself from " + u +
            " and put it in the downloads folder, then click Install again."};
    EXPECT_EQ(messages("phpmyadmin"), want);
    // A failed check removes the downloaded file and never creates the install folder.
    EXPECT_TRUE(listDir(t.file("downloads")).empty());
    EXPECT_FALSE(pathExists(t.file("phpmyadmin")));
  }
}

// The download is written under a name with a random part: the old fixed
// name `<archive>.part`, made first by another account, is never written
// through, written into or taken as the archive. What a killed panel left
// under such a random name goes with the next download.
TEST_F(Pipeline, NamesPlantedBeforeTheDownloadAreLeftAlone) {
  const std::string name = "phpMyAdmin-5.2.2-all-languages.zip";
  resolveTo(pma, url("/files/" + name), sha256Hex(zip));
  for (auto& p : plantKinds()) {
    std::filesystem::remove_all(t.file("downloads"));
    std::filesystem::remove_all(t.file("phpmyadmin"));
    // The old fixed partial name is occupied, in each form plantKinds() provides, by an entry
    // leading to a file outside the root.
    Planted planted(t.file("downloads/" + name + ".part"), src.file("outside/secret"), p.kind);
    // This is a partial under the random naming scheme, as a killed run would leave it.
    writeText(t.file("downloads/." + name + ".part-0123abcd"), "left by a killed panel");
    ASSERT_TRUE(pma->Install()) << p.what;
    EXPECT_EQ(readText(t.file("downloads/" + name)), zip) << p.what;
    EXPECT_EQ(readText(t.file("phpmyadmin/index.php")), "<?php // pma") << p.what;
    planted.expectUntouched(p.what);
    // The random-named leftover is gone, while the planted .part entry still sits beside the
    // archive.
    EXPECT_EQ(listDir(t.file("downloads")), (std::vector<std::string>{name, name + ".part"})) << p.what;
  }
}

TEST_F(Pipeline, FailedLookupAndMissingFileAreReported) {
  pma->resolve = [](App&, std::string&, std::string&) { return std::string("feed unreachable"); };
  EXPECT_FALSE(pma->Install());
  std::vector<std::string> want = {
      "error Couldn't find the phpMyAdmin download: feed unreachable",
      "info You can download the zip yourself and put it in the downloads folder, then click Install again."};
  EXPECT_EQ(messages("phpmyadmin"), want);
  a->clearLog();
  // An empty checksum skips the check; the missing file yields a 404.
  resolveTo(pma, url("/files/gone.zip"), "");
  EXPECT_FALSE(pma->Install());
  auto m = messages("phpmyadmin");
  // Three lines: the download notice, the error and the manual-download hint.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1], "error Download failed: 127.0.0.1:" + std::to_string(fx.port) + " answered 404 Not Found");
}

TEST_F(Pipeline, LocalArchivesNeedNoNetwork) {
  pma->resolve = [](App&, std::string&, std::string&) { return std::string("no network here"); };
  // Candidates are ranked by version, not as text: 5.2.10 beats 5.2.9, although 9 sorts after 1 as
  // text. The english build does not match the all-languages pattern at all.
  writeText(t.file("downloads/phpMyAdmin-5.2.9-all-languages.zip"), "older by version, newer on disk");
  writeText(t.file("downloads/phpMyAdmin-5.2.10-all-languages.zip"), zip);
  writeText(t.file("downloads/phpMyAdmin-9.9.9-english.zip"), "not a match");
  EXPECT_EQ(pma->findLocalZip(), t.file("downloads/phpMyAdmin-5.2.10-all-languages.zip"));
  ASSERT_TRUE(pma->Install());
  // The resolver would fail, yet the local archive is used and the server sees no request.
  EXPECT_EQ(messages("phpmyadmin")[0], "info Using phpMyAdmin-5.2.10-all-languages.zip from the downloads folder.");
  EXPECT_EQ(fx.hits.load(), 0);

  // A picked version whose archive is already there: no network either.
  VersionOpt v{"5.2.2", "5.2.2", "", false, url("/files/phpMyAdmin-5.2.2-all-languages.zip"), ""};
  writeText(t.file("downloads/phpMyAdmin-5.2.2-all-languages.zip"), zip);
  pma->pick = v;
  a->clearLog();
  ASSERT_TRUE(pma->Install());
  auto m = messages("phpmyadmin");
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "info Installing phpMyAdmin (5.2.2)…");
  EXPECT_EQ(m[1], "info Using phpMyAdmin-5.2.2-all-languages.zip from the downloads folder.");
  EXPECT_EQ(fx.hits.load(), 0);
  // The pick is consumed by the install.
  EXPECT_FALSE(pma->pick.has_value());
}

TEST_F(Pipeline, ReinstallKeepsTheUsersConfiguration) {
  writeText(t.file("downloads/phpMyAdmin-5.2.2-all-languages.zip"), zip);
  ASSERT_TRUE(pma->Install());
  std::string first = readText(t.file("phpmyadmin/config.inc.php"));
  writeText(t.file("phpmyadmin/config.inc.php"), first + "// my change\n");
  // A second install over an existing config.inc.php leaves the user's edit in place.
  ASSERT_TRUE(pma->Install());
  EXPECT_EQ(readText(t.file("phpmyadmin/config.inc.php")), first + "// my change\n");
}

TEST_F(Pipeline, AZipWithoutTheMarkerIsRefused) {
  ASSERT_EQ(makeArchive(t.file("downloads/phpMyAdmin-6.0.0-all-languages.zip"), {{"x/readme", "file", "r"}}), "");
  // The archive lacks index.php, so it is refused before anything is moved into place.
  EXPECT_FALSE(pma->Install());
  EXPECT_EQ(messages("phpmyadmin").back(),
            "error Couldn't unpack phpMyAdmin-6.0.0-all-languages.zip: this zip doesn't look like phpMyAdmin (no index.php inside)");
  EXPECT_FALSE(pathExists(t.file("phpmyadmin")));
  EXPECT_TRUE(fileExists(t.file("downloads/phpMyAdmin-6.0.0-all-languages.zip")));  // the user removes it
}

TEST_F(Pipeline, ProgressWithoutALength) {
  resolveTo(pma, url("/nolength"), "");
  // Install runs on its own thread because the route holds the download open until release is set.
  std::thread th([this] { pma->Install(); });
  bool seen = false;
  // Polls up to 500 times at 10 ms for the paused state. A total of -1 means no length was
  // announced, and progress 10 is the bytes sent so far.
  for (int i = 0; i < 500 && !seen; i++) {
    {
      std::lock_guard<std::mutex> l(pma->mu);
      seen = pma->stage == "Downloading…" && pma->total == -1 && pma->progress == 10;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(pma->canInstall(), "phpMyAdmin is already being installed");
  EXPECT_FALSE(pma->Install());  // busy: turned away
  // Lets the route send the rest so the install thread can finish.
  release = true;
  th.join();
  // /nolength has no known archive ending, so the file is saved under the fallback name made of
  // the id and latest.
  EXPECT_TRUE(fileExists(t.file("downloads/phpmyadmin-latest.zip")));
  EXPECT_TRUE(fileExists(t.file("phpmyadmin/index.php")));
}

TEST_F(Pipeline, AfterHookFailureStillInstalls) {
  writeText(t.file("downloads/phpMyAdmin-5.2.2-all-languages.zip"), zip);
  // The hook's error is logged as a warning, and the install still counts as done.
  pma->after = [](App&) { return std::string("hook broke"); };
  EXPECT_TRUE(pma->Install());
  auto m = messages("phpmyadmin");
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "warn hook broke");
  EXPECT_EQ(m.back(), "ok phpMyAdmin is installed.");
}

TEST_F(Pipeline, ComposerFromTheDownloadsFolder) {
  writeText(t.file("downloads/composer.phar"), "<?php // phar");
  ASSERT_TRUE(composer->Install());
  EXPECT_EQ(readText(t.file("tools/composer.phar")), "<?php // phar");
  // Both the phar and the wrapper must be made executable. The wrapper runs the phar beside it
  // with php and passes every argument through.
  struct stat st {};
  stat(t.file("tools/composer.phar").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The source phar stays in downloads.
  EXPECT_TRUE(fileExists(t.file("downloads/composer.phar")));
  std::string wrapper = readText(t.file("tools/composer"));
  EXPECT_EQ(wrapper, "#!/bin/sh\nexec php \"$(dirname \"$0\")/composer.phar\" \"$@\"\n");
  EXPECT_EQ(wrapper.size(), 56u);
  stat(t.file("tools/composer").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(fx.hits.load(), 0);
}

TEST_F(Pipeline, ComposerTarballWithoutThePhar) {
  // This tarball holds only a readme.
  ASSERT_EQ(makeArchive(src.file("composer.tgz"), {{"c/readme", "file", "r"}}), "");
  resolveTo(composer, url("/tools/composer.tgz"), "");
  EXPECT_FALSE(composer->Install());
  EXPECT_EQ(messages("composer").back(), "error Couldn't unpack: composer.phar not found in the archive");
  // Nothing is written to tools on failure.
  EXPECT_FALSE(pathExists(t.file("tools/composer.phar")));
}

TEST(DownloadName, KnownEndingsKeepTheirName) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Component* node = findComponent(*a, "nodejs");
  VersionOpt v{"22.1.0"};
  struct {
    std::string url;
    const VersionOpt* pick;
    std::string want;
  } cases[] = {
      {"https://h/dist/v22/node-v22.1.0-linux-x64.tar.gz", nullptr, "node-v22.1.0-linux-x64.tar.gz"},
      {"https://h/dl/Tool.TGZ?x=1", nullptr, "Tool.TGZ"},
      {"https://h/download?file=a.zip", &v, "nodejs-22.1.0.zip"},
      {"https://h/page", nullptr, "nodejs-latest.zip"},
      {"https://h/..", nullptr, "nodejs-latest.zip"},
  };
  // A URL ending in a known archive type keeps its last path part, with the query dropped and the
  // case kept. Otherwise the name is the component id, the picked version or latest, and .zip, as
  // for a query-only name or a .. path.
  for (auto& c : cases) EXPECT_EQ(downloadName(*node, c.url, c.pick), c.want) << c.url;
}

TEST(LocalPattern, NodeTakesOnlyThisMachinesLinuxTarball) {
  TempDir t;
  auto a = makeTestApp(t.path);
  Component* node = findComponent(*a, "nodejs");
  // recipeArch() is mapped to the tarball's spelling: arm64 stays, and anything else is taken as
  // x64.
  std::string arch = std::string(recipeArch()) == "arm64" ? "arm64" : "x64";
  std::string other = arch == "x64" ? "arm64" : "x64";
  for (std::string n : std::vector<std::string>{"node-v20.1.0-win-x64.zip", "node-v20.1.0-darwin-x64.tar.gz", "node-v20.1.0-linux-" + other + ".tar.gz",
                        "node-v20.1.0-linux-" + arch + ".tar.xz"})
    writeText(t.file("downloads/" + n), "x");
  // Windows, macOS, other-architecture and .tar.xz builds are all passed over.
  EXPECT_EQ(node->findLocalZip(), "");
  writeText(t.file("downloads/NODE-v20.1.0-linux-" + arch + ".tar.gz"), "x");
  // The name prefix is matched without regard to case.
  EXPECT_EQ(node->findLocalZip(), t.file("downloads/NODE-v20.1.0-linux-" + arch + ".tar.gz"));
}

TEST(AfterInstall, ConfigPathIsAValidPHPString) {
  // The path holds a quote and a backslash, both of which need escaping inside a single-quoted PHP
  // string.
  std::string dir = "/tmp/it's a \\ folder";
  std::string text = pmaConfigText(std::string(32, 'a'), 3306, dir);
  EXPECT_EQ(split(text, "\n").size(), 20u);  // 19 lines, each ended by a line feed
  TempDir t;
  writeText(t.file("config.inc.php"), text);
  // PHP itself reads the file back with -n (no php.ini) and prints TempDir, which must equal dir
  // byte for byte. This needs php at /usr/bin/php.
  RunResult r = runProgram({"/usr/bin/php", "-n", "-r", "include $argv[1]; echo $cfg['TempDir'];", t.file("config.inc.php")},
                           std::chrono::seconds(20));
  EXPECT_EQ(r.out, dir) << r.err;
}

}  // namespace
