/*
 * Tests downloads and zip unpacking. fetch runs against a local httplib server for checksums,
 * redirects, HTTP errors and non-http links, and for size limits, cut-off bodies, planted part
 * files and progress without a length. extractZip runs on zips built with libarchive for hostile
 * names, stripping of a single top folder, size and entry limits, and broken archives. A
 * DownloadServer lives for one test, makeZip writes each archive, and tree lists what was
 * unpacked.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "sites/newsite.h"
#include "tests/core/planted.h"
#include "tests/test_util.h"

namespace {

// sha1 and sha256 of "hello world\n".
const char* kBodySha1 = "22596363b3de40b06f981fb85d82312e8c0ed511";
const char* kBodySha256 = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";

// A small web server on 127.0.0.1 standing in for a download site.
struct DownloadServer {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  // Routes are set before binding. The constructor waits until the server is running, so a test
  // may request at once.
  DownloadServer() {
    srv.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello world\n", "text/plain"); });
    srv.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/hello"); });
    srv.Get("/gone", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    srv.Get("/big", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(300000, 'b'), "application/octet-stream");
    });
    // Three chunks, 250 ms apart, and no declared length.
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/octet-stream", [](size_t off, httplib::DataSink& sink) {
        // off counts bytes already sent; after three 1000-byte parts (off reaches 3000) the stream
        // ends.
        if (off >= 3000) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::string part(1000, 's');
        sink.write(part.data(), part.size());
        return true;
      });
    });
    // Declares 100000 bytes and breaks off after 1000.
    srv.Get("/half", [](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(100000, "application/octet-stream", [](size_t off, size_t, httplib::DataSink& sink) {
        // The first call writes 1000 bytes; returning false on the next call ends the response
        // 99000 bytes short of the 100000 declared.
        if (off > 0) return false;
        std::string part(1000, 'h');
        sink.write(part.data(), part.size());
        return true;
      });
    });
    srv.set_keep_alive_max_count(1);  // the shared client keeps connections; stop() needn't wait them out
    // Binding to any port gives a free one, which url() then uses.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~DownloadServer() {
    // Stopping ends listen_after_bind so the join can return.
    srv.stop();
    th.join();
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port) + p; }
};

struct ZipItem {
  std::string name, content;
  // Entries default to regular files with mode 0644.
  int type = AE_IFREG;
  int perm = 0644;
};

void makeZip(const std::string& path, const std::vector<ZipItem>& items) {
  archive* ar = archive_write_new();
  archive_write_set_format_zip(ar);
  ASSERT_EQ(archive_write_open_filename(ar, path.c_str()), ARCHIVE_OK);
  for (auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_filetype(e, it.type);
    archive_entry_set_perm(e, it.perm);
    // A link entry carries its target in content. Folders and links get size 0, and only regular
    // files have data written.
    if (it.type == AE_IFLNK) archive_entry_set_symlink(e, it.content.c_str());
    else archive_entry_set_size(e, it.type == AE_IFREG ? la_int64_t(it.content.size()) : 0);
    archive_write_header(ar, e);
    if (it.type == AE_IFREG) archive_write_data(ar, it.content.data(), it.content.size());
    archive_entry_free(e);
  }
  archive_write_close(ar);
  archive_write_free(ar);
}

// Every path under `dir`, relative, sorted; folders end in "/".
std::vector<std::string> tree(const std::string& dir, const std::string& rel = "") {
  // Recursion follows each name that dirExists reports as a folder, adding "dir/" before the
  // folder's contents.
  std::vector<std::string> out;
  for (auto& n : listDir(joinPath(dir, rel))) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    if (dirExists(joinPath(dir, r))) {
      out.push_back(r + "/");
      auto sub = tree(dir, r);
      out.insert(out.end(), sub.begin(), sub.end());
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

// ---- fetch ----

TEST(Fetch, ChecksumsRedirectsAndStatus) {
  DownloadServer fx;
  TempDir t;
  std::string dest = t.file("d/x.bin");
  struct Case {
    std::string path, checksum, wantErr;
  } cases[] = {
      {"/hello", "", ""},
      {"/hello", kBodySha1, ""},
      {"/hello", toUpper(kBodySha256), ""},
      {"/moved", kBodySha256, ""},
      {"/hello", std::string(kBodySha256).substr(1), "the download is damaged (checksum doesn't match)"},
      {"/hello", std::string(40, '0'), "the download is damaged (checksum doesn't match)"},
      {"/gone", "", "127.0.0.1:" + std::to_string(fx.port) + " answered 404 Not Found"},
  };
  for (auto& c : cases) {
    // Each case starts with no file at dest, so a failed fetch must leave it reading as empty.
    unlink(dest.c_str());
    EXPECT_EQ(fetch(fx.url(c.path), dest, c.checksum, nullptr), c.wantErr) << c.path << " " << c.checksum;
    EXPECT_EQ(readText(dest), c.wantErr.empty() ? "hello world\n" : "") << c.path;
    // After success only x.bin is in d; after a failure d is empty, so the part file was removed.
    EXPECT_EQ(listDir(t.file("d")), c.wantErr.empty() ? std::vector<std::string>{"x.bin"} : std::vector<std::string>{})
        << c.path << ": no part file stays";
  }
  // Links that are not http or https are refused before anything is fetched.
  EXPECT_EQ(fetch("ftp://127.0.0.1/x", dest, "", nullptr), "only http and https links can be downloaded");
  EXPECT_EQ(fetch("file:///etc/passwd", dest, "", nullptr), "only http and https links can be downloaded");
}

TEST(Fetch, FailuresLeaveTheOldFileAlone) {
  DownloadServer fx;
  TempDir t;
  std::string dest = t.file("keep.zip");
  writeText(dest, "old");
  EXPECT_FALSE(fetch(fx.url("/half"), dest, "", nullptr).empty());
  // The fifth argument caps the size at 100000 bytes, below the 300000 sent; 100000 in whole MB is
  // 0, hence "0 MB".
  EXPECT_EQ(fetch(fx.url("/big"), dest, "", nullptr, 100000), "the download is larger than 0 MB");
  EXPECT_EQ(readText(dest), "old");
  EXPECT_EQ(listDir(t.path), std::vector<std::string>{"keep.zip"}) << "no part file stays";
}

// The part file has a random name: the fixed name `<dest>.part`, made first
// by another account, is never written through, written into or taken as the
// download, and the download still arrives.
TEST(Fetch, NamesPlantedBeforehandAreLeftAlone) {
  DownloadServer fx;
  TempDir t;
  std::string dest = t.file("root/downloads/wordpress-latest.zip");
  // For each kind of planted path, root is wiped and a fresh plant is placed at dest.part, aimed
  // at outside/secret.
  for (auto& p : plantKinds()) {
    std::filesystem::remove_all(t.file("root"));
    Planted planted(dest + ".part", t.file("outside/secret"), p.kind);
    EXPECT_EQ(fetch(fx.url("/hello"), dest, kBodySha256, nullptr), "") << p.what;
    EXPECT_EQ(readText(dest), "hello world\n") << p.what;
    planted.expectUntouched(p.what);
    // The planted .part stays beside the finished download, so fetch neither removed nor reused
    // it.
    EXPECT_EQ(listDir(dirName(dest)), (std::vector<std::string>{"wordpress-latest.zip", "wordpress-latest.zip.part"}))
        << p.what;
  }
}

TEST(Fetch, ProgressWithoutADeclaredLength) {
  DownloadServer fx;
  TempDir t;
  std::vector<std::pair<int64_t, int64_t>> calls;
  // Each progress call records bytes done and the total; /slow sends no length, so every total
  // must be -1.
  ASSERT_EQ(fetch(fx.url("/slow"), t.file("s"), "", [&](int64_t d, int64_t total) { calls.push_back({d, total}); }),
            "");
  ASSERT_FALSE(calls.empty());
  for (auto& [d, total] : calls) EXPECT_EQ(total, -1);
  EXPECT_EQ(readText(t.file("s")).size(), 3000u);
}

// ---- extractZip ----

TEST(ExtractZip, HostileNamesStayInside) {
  TempDir t;
  std::string zip = t.file("evil.zip");
  // The names cover climbing, a drive letter, a backslash, an executable file and a link to
  // /etc/passwd.
  makeZip(zip, {{"pkg/", "", AE_IFDIR, 0755},
                {"pkg/ok.txt", "fine"},
                {"pkg/../../escape1.txt", "x"},
                {"pkg/a/../../../escape2.txt", "x"},
                {"pkg/C:/escape3.txt", "x"},
                {"pkg/sub\\win.txt", "backslash"},
                {"pkg/run.sh", "#!/bin/sh\n", AE_IFREG, 0755},
                {"pkg/link", "/etc/passwd", AE_IFLNK, 0777}});
  std::string dest = t.file("out/site");
  ASSERT_EQ(extractZip(zip, dest, true), "");
  // The shared pkg/ is stripped. Both climbing names and the C: name are dropped, and the
  // backslash becomes a sub folder.
  EXPECT_EQ(tree(t.path), (std::vector<std::string>{"evil.zip", "out/", "out/site/", "out/site/link", "out/site/ok.txt",
                                                    "out/site/run.sh", "out/site/sub/", "out/site/sub/win.txt"}));
  struct stat st{};
  ASSERT_EQ(lstat((dest + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link entry becomes a file holding its text";
  EXPECT_EQ(readText(dest + "/link"), "/etc/passwd");
  stat((dest + "/ok.txt").c_str(), &st);
  // Group and other write bits are masked off so the umask doesn't change the expected 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u);
  stat((dest + "/run.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0111, 0111u);

  // Without a shared top folder: absolute and climbing names are dropped.
  std::string flat = t.file("flat.zip");
  // keep/ and b.txt share no top folder, so nothing is stripped; only the climbing, absolute and
  // drive-letter names go.
  makeZip(flat, {{"../up.txt", "x"}, {"/abs.txt", "x"}, {"d:\\x.txt", "x"}, {"keep/me.txt", "k"}, {"b.txt", "b"}});
  std::string dest2 = t.file("o2/in");
  ASSERT_EQ(extractZip(flat, dest2, true), "");
  EXPECT_EQ(tree(t.file("o2")), (std::vector<std::string>{"in/", "in/b.txt", "in/keep/", "in/keep/me.txt"}));
}

TEST(ExtractZip, StripRules) {
  TempDir t;
  struct Case {
    std::string label;
    std::vector<ZipItem> items;
    std::vector<std::string> want;
    std::string wantErr;
  } cases[] = {
      {"one top folder", {{"wordpress/index.php", "1"}, {"wordpress/wp/x.php", "2"}}, {"index.php", "wp/", "wp/x.php"}, ""},
      {"two top folders", {{"a/1", "1"}, {"b/2", "2"}}, {"a/", "a/1", "b/", "b/2"}, ""},
      {"folder and file", {{"a/1", "1"}, {"readme", "r"}}, {"a/", "a/1", "readme"}, ""},
      {"one file", {{"only.php", "1"}}, {}, "the archive holds only the file only.php, not a folder"},
      {"no entries", {}, {}, ""},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string zip = t.file("c" + std::to_string(n) + ".zip");
    std::string dest = t.file("d" + std::to_string(n++));
    makeZip(zip, c.items);
    EXPECT_EQ(extractZip(zip, dest, true), c.wantErr) << c.label;
    EXPECT_EQ(tree(dest), c.want) << c.label;
    // When nothing is expected, dest must not exist at all, even after an error.
    if (c.want.empty()) EXPECT_FALSE(pathExists(dest)) << c.label;
  }
}

TEST(ExtractZip, LimitsAndBadArchives) {
  TempDir t;
  std::string zip = t.file("big.zip");
  // p/a is 3 << 20 = 3145728 bytes, over the 2 << 20 byte cap in the first call; three entries
  // exceed the cap of 2 in the second.
  makeZip(zip, {{"p/a", std::string(3 << 20, 'a')}, {"p/b", "b"}, {"p/c", "c"}});
  EXPECT_EQ(extractZip(zip, t.file("o1"), true, {2 << 20, 100}), "the archive unpacks to more than 2 MB");
  EXPECT_EQ(extractZip(zip, t.file("o2"), true, {int64_t(1) << 30, 2}), "the archive holds more than 2 entries");
  // An extraction refused for too many entries leaves no destination behind.
  EXPECT_FALSE(pathExists(t.file("o2")));
  writeText(t.file("not.zip"), "this is no zip archive");
  // Text that is no zip and a missing file each give some error.
  EXPECT_FALSE(extractZip(t.file("not.zip"), t.file("o3"), true).empty());
  EXPECT_FALSE(extractZip(t.file("missing.zip"), t.file("o4"), true).empty());
}
