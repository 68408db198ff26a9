/*
 * Tests the tunnel client: frpcConfig renders an frpc config with escaped values, and untarOne
 * copies the one regular file named exactly frpc out of a gzip tar. ensureFrpc downloads and
 * installs the program from a Server. makeTar builds archives with Python's tarfile. FixturePanel
 * runs a Python HTTPS fixture with a self-signed certificate and serves whatever answers.json
 * holds when a request arrives, so answer() and answerFile() can change the reply while it runs.
 * It logs every request to requests.log, and the Server it returns pins the certificate by its
 * SHA-256 fingerprint.
 */
#include "sharing/frpc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "sharing/server.h"
#include "tests/core/planted.h"
#include "tests/test_util.h"

namespace {

// Builds a gzip tar archive with Python's tarfile: each entry is
// "f:<path>:<text>", "d:<path>" or "l:<path>:<target>".
std::string makeTar(const TempDir& d, const std::string& name, const std::vector<std::string>& entries) {
  // The archive is written next to the TempDir's other files, so a second call with the same name
  // overwrites it.
  std::string out = d.file(name);
  // Each entry is split at its first colon for the kind and the next colon for the path. The path
  // therefore can't hold a colon, while file text and link targets may. Files get mode 0755 and
  // their exact byte size.
  std::string script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    for e in sys.argv[2:]:
        kind, _, rest = e.partition(":")
        path, _, extra = rest.partition(":")
        info = tarfile.TarInfo(path)
        if kind == "d":
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        elif kind == "l":
            info.type = tarfile.SYMTYPE
            info.linkname = extra
            t.addfile(info)
        else:
            data = extra.encode()
            info.size = len(data)
            info.mode = 0o755
            t.addfile(info, io.BytesIO(data))
)";
  // The script runs with -c, so sys.argv[1] is the output path and sys.argv[2:] are the entries in
  // order.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, out};
  argv.insert(argv.end(), entries.begin(), entries.end());
  // A failed build is only reported through EXPECT. The path is returned anyway, so the caller
  // goes on with whatever file exists.
  RunResult r = runProgram(argv, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return out;
}

// The fixture server panel of the black-box tests, with a self-signed
// certificate that the Server record pins.
struct FixturePanel {
  TempDir dir;
  // Stays -1 when spawning fails, and the destructor only kills a positive pid.
  pid_t pid = -1;
  int port = 0;
  std::string fingerprint;

  FixturePanel() {
    RunResult r = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                              "/CN=fixture", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir.file("k.pem"),
                              "-out", dir.file("c.pem")},
                             std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    RunResult fp = runProgram({"openssl", "x509", "-in", dir.file("c.pem"), "-noout", "-fingerprint", "-sha256"},
                              std::chrono::seconds(10));
    // openssl prints a label, '=' and colon-separated hex pairs. Taking the part after '=',
    // trimming, dropping colons and lowercasing turns "AB:CD" into "abcd", the form the Server
    // record holds.
    fingerprint = toLower(replaceAll(trimSpace(fp.out.substr(fp.out.find('=') + 1)), ":", ""));
    // Written before the spawn so answers.json exists when the fixture starts reading it.
    answer("GET /", 404, "\"no\"");
    SpawnSpec s;
    s.argv = {"/usr/bin/python3", dirName(__FILE__) + "/fake_server_panel.py", dir.file("c.pem"),
              dir.file("k.pem"), dir.file("answers.json"), dir.file("port"), dir.file("requests.log")};
    std::string err;
    // A spawn error is not checked here. The port then stays 0, which each test's
    // ASSERT_GT(panel.port, 0) catches.
    pid = spawnProcess(s, err);
    // Polls the port file up to 100 times at 50 ms, about five seconds, for the fixture to report
    // its listening port.
    for (int i = 0; i < 100 && readText(dir.file("port")).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = std::atoi(readText(dir.file("port")).c_str());
  }
  ~FixturePanel() {
    if (pid > 0) {
      // SIGKILL ends the fixture at once, and waitpid reaps it so no zombie outlives the test.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The answer to one request: a JSON text body, or a file's bytes.
  void answer(const std::string& key, int status, const std::string& jsonBody) {
    // The whole file is rewritten, so only the latest key is answered. jsonBody is placed as raw
    // JSON, so callers pass strings with their quotes.
    writeText(dir.file("answers.json"), "{\"" + key + "\": {\"status\": " + std::to_string(status) +
                                            ", \"body\": " + jsonBody + "}}");
  }
  // A 200 answer with a file's bytes (base64 keeps them whole through the fixture's text).
  void answerFile(const std::string& key, const std::string& path) {
    // -w0 keeps the base64 on one line so it fits inside a single JSON string.
    RunResult b64 = runProgram({"base64", "-w0", path}, std::chrono::seconds(10));
    writeText(dir.file("answers.json"),
              "{\"" + key + "\": {\"status\": 200, \"body_base64\": \"" + trimSpace(b64.out) + "\"}}");
  }
  Server server() const {
    Server s;
    s.ID = "s1";
    s.Name = "Office";
    s.URL = "https://127.0.0.1:" + std::to_string(port);
    s.Token = "tok";
    s.Fingerprint = fingerprint;
    return s;
  }
  std::string requests() const { return readText(dir.file("requests.log")); }
};

// The key holds a space and a slash so tests can see it escaped in the config and encoded in the
// query. Arches holds this platform's tunnelArch(), so the platform check passes.
TunnelClient sampleClient() {
  TunnelClient c;
  c.Name = "blog";
  c.URL = "https://blog.tunnel.example";
  c.ServerAddr = "frp.example";
  c.ServerPort = 7000;
  c.AuthToken = "auth";
  c.User = "u1";
  c.Key = "k e/y";
  c.Arches = {tunnelArch()};
  return c;
}

}  // namespace

// First the exact rendering, then values holding quotes, backslashes and line breaks, including
// one in the URL of the header comment.
TEST(FrpcConfig, RendersTheLinkAndEscapesValues) {
  TunnelClient c = sampleClient();
  EXPECT_EQ(frpcConfig(8080, c),
            "# Wendlor Tunnel: https://blog.tunnel.example (made by Wendlor Panel)\n"
            "serverAddr = \"frp.example\"\nserverPort = 7000\nloginFailExit = true\nauth.token = \"auth\"\n"
            "user = \"u1\"\nmetadatas.token = \"k e/y\"\ntransport.tls.enable = true\nlog.to = \"console\"\n"
            "log.level = \"info\"\nlog.disablePrintColor = true\n\n[[proxies]]\nname = \"blog\"\ntype = \"http\"\n"
            "localIP = \"127.0.0.1\"\nlocalPort = 8080\nsubdomain = \"blog\"\n");
  // Quotes and backslashes must come out backslash-escaped inside the quoted value.
  c.AuthToken = "a\"b\\c";
  // CR and LF are dropped, not escaped, so this becomes "xy[[proxies]]" and can't start a new
  // section.
  c.User = "x\ny\r\n[[proxies]]";
  c.URL = "https://x\nserverAddr = \"evil\"";
  std::string t = frpcConfig(80, c);
  EXPECT_TRUE(contains(t, "auth.token = \"a\\\"b\\\\c\"\n")) << t;
  EXPECT_TRUE(contains(t, "user = \"xy[[proxies]]\"\n")) << t;
  // The clean config is 18 lines, each ending in a newline, which split into 19 pieces. Any line
  // break let through from a value would raise the count.
  EXPECT_EQ(split(t, "\n").size(), 19u) << "no value adds a line";
}

TEST(UntarOne, FindsTheProgramByItsExactNameAsARegularFile) {
  TempDir d;
  // Unpacks `archive` into a new file, as ensureFrpc does with its open
  // files; the error, and the text written.
  auto untar = [&](const std::string& archive, std::string& text) {
    // Each run unpacks to the same path and unlinks it afterwards, which the O_EXCL open below
    // needs.
    std::string out = d.file("out");
    int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    // The input is left positioned at its end, so untarOne has to read the archive from the start
    // whatever the offset.
    lseek(in, 0, SEEK_END);  // where the download left it
    std::string err = untarOne(in, "frpc", fd, out);
    close(in);
    close(fd);
    text = readText(out);
    unlink(out.c_str());
    return err;
  };
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::string wantErr;
    std::string wantText;
  } cases[] = {
      {"inside a folder", {"f:README:hi", "f:frpc_0.1_linux/frpc:program"}, "", "program"},
      {"folder and link skipped", {"d:frpc", "l:x/frpc:/etc/passwd", "f:frpc:real"}, "", "real"},
      {"name must match whole", {"f:frpc.sig:s", "f:my-frpc:m"}, "frpc not found in the download", ""},
      {"empty archive", {}, "frpc not found in the download", ""},
  };
  std::string text;
  for (auto& c : cases) {
    // The archive name is reused, so each case overwrites the previous archive before unpacking.
    EXPECT_EQ(untar(makeTar(d, "a.tar.gz", c.entries), text), c.wantErr) << c.what;
    EXPECT_EQ(text, c.wantText) << c.what;
  }
  // Plain text is not a gzip tar. Any non-empty error passes, so its wording is not pinned.
  writeText(d.file("plain.txt"), "not an archive at all");
  EXPECT_NE(untar(d.file("plain.txt"), text), "");
}

TEST(EnsureFrpc, DownloadsOnceUnpacksAndCleansUp) {
  FixturePanel panel;
  ASSERT_GT(panel.port, 0);
  TempDir d;
  auto a = makeTestApp(d.path);
  TempDir src;
  // The program sits inside a folder in the archive, so the install depends on matching by name
  // and not by path.
  std::string archive = makeTar(src, "frpc.tar.gz", {"f:frpc_linux/frpc:#!/bin/sh\n"});
  panel.answerFile("GET /", archive);

  std::string err;
  // err is filled on failure, and an empty return means nothing was installed.
  std::string path = ensureFrpc(*a, panel.server(), sampleClient(), err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(path, d.file("tools/frpc"));
  EXPECT_EQ(readText(path), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(path), 0755);
  // The downloaded archive must not stay in tmp/ after unpacking.
  EXPECT_EQ(listDir(d.file("tmp")), std::vector<std::string>{}) << "the archive is gone";
  EXPECT_EQ(listDir(d.file("tools")), std::vector<std::string>{"frpc"});
  std::string req = panel.requests();
  // The query carries the platform, the request kind and the link's key form-encoded: "k e/y"
  // becomes "k+e%2Fy", with keys in alphabetical order.
  EXPECT_TRUE(contains(req, "\"query\": \"arch=" + std::string(tunnelArch()) + "&os=bin&r=tunnel-get&t=k+e%2Fy\""))
      << req;
  std::string log;
  for (auto& e : a->logsSince(0)) log += e.Level + " " + e.Msg + "\n";
  // Two consecutive log entries, an info and an ok; the first ends in a single ellipsis character.
  EXPECT_TRUE(contains(log, "info Downloading the tunnel client from Office…\nok Tunnel client installed.\n")) << log;

  // Present: no request, even when the link offers no program for this platform.
  TunnelClient none = sampleClient();
  // No arches at all would normally be refused. An unchanged request log shows that an installed
  // tools/frpc is returned before any platform check or download.
  none.Arches = {};
  EXPECT_EQ(ensureFrpc(*a, panel.server(), none, err), path);
  EXPECT_EQ(panel.requests(), req);
}

// Root runs the program: the downloaded archive and the unpacked program are
// made under names with a random part. Whatever another account made first at
// the old fixed names (tmp/frpc-download, tools/frpc.part) is neither written
// through, written into, nor made the program.
TEST(EnsureFrpc, NamesPlantedBeforeTheDownloadAreLeftAlone) {
  FixturePanel panel;
  ASSERT_GT(panel.port, 0);
  TempDir src;
  panel.answerFile("GET /", makeTar(src, "frpc.tar.gz", {"f:frpc_linux/frpc:#!/bin/sh\n"}));
  // Every old fixed name is tried with every kind from plantKinds(), each in a fresh root and App,
  // so no round sees what an earlier one left.
  for (const char* at : {"tmp/frpc-download", "tools/frpc.part"}) {
    for (auto& p : plantKinds()) {
      std::string what = std::string(at) + ", " + p.what;
      TempDir d;
      auto a = makeTestApp(d.path);
      // Puts something of the given kind at the name, pointing at a file outside the root.
      // expectUntouched then checks it is as it was.
      Planted planted(d.file(at), src.file("outside/secret"), p.kind);
      std::string err;
      EXPECT_EQ(ensureFrpc(*a, panel.server(), sampleClient(), err), d.file("tools/frpc")) << what;
      EXPECT_EQ(err, "") << what;
      EXPECT_EQ(readText(d.file("tools/frpc")), "#!/bin/sh\n") << what;
      EXPECT_EQ(modeOf(d.file("tools/frpc")), 0755) << what;
      planted.expectUntouched(what);
      // The planted name is expected to stay where it was, next to tools/frpc or alone in tmp/.
      // Sorting keeps the expected list in listDir's order.
      std::vector<std::string> tools{"frpc"}, tmp{};
      (std::string(at) == "tools/frpc.part" ? tools : tmp).push_back(baseName(at));
      std::sort(tools.begin(), tools.end());
      EXPECT_EQ(listDir(d.file("tools")), tools) << what;
      EXPECT_EQ(listDir(d.file("tmp")), tmp) << what;
    }
  }
}

TEST(EnsureFrpc, Refusals) {
  FixturePanel panel;
  ASSERT_GT(panel.port, 0);
  TempDir d;
  auto a = makeTestApp(d.path);
  std::string err;
  TunnelClient other = sampleClient();
  other.Arches = {"darwin_arm64", "windows_amd64"};
  // No arch matches, so ensureFrpc refuses before any request, as the empty request log shows.
  EXPECT_EQ(ensureFrpc(*a, panel.server(), other, err), "");
  EXPECT_EQ(err, std::string("the server has no tunnel client for ") + tunnelArch());
  EXPECT_EQ(panel.requests(), "");

  // The error body is a JSON string padded with spaces and an escaped newline. The error shows it
  // trimmed after a fixed prefix.
  panel.answer("GET /", 403, "\"  this link may not download the client \\n\"");
  EXPECT_EQ(ensureFrpc(*a, panel.server(), sampleClient(), err), "");
  EXPECT_EQ(err, "couldn't download the tunnel client: this link may not download the client");

  // A 200 answer whose body is not an archive fails at unpacking.
  panel.answer("GET /", 200, "\"not a tar\"");
  EXPECT_EQ(ensureFrpc(*a, panel.server(), sampleClient(), err), "");
  EXPECT_TRUE(startsWith(err, "couldn't unpack the tunnel client: ")) << err;
  // A failed unpack must leave neither the program nor a partial file in tools/, and no archive in
  // tmp/.
  EXPECT_EQ(listDir(d.file("tools")), std::vector<std::string>{}) << "neither the program nor its part file";
  EXPECT_EQ(listDir(d.file("tmp")), std::vector<std::string>{}) << "the archive is gone";

  Server changed = panel.server();
  // A fingerprint that differs from the fixture certificate's makes the pinned connection fail.
  changed.Fingerprint = std::string(64, '0');
  EXPECT_EQ(ensureFrpc(*a, changed, sampleClient(), err), "");
  EXPECT_TRUE(endsWith(err, "the server's certificate changed since you trusted it")) << err;
  // The request query holds the form-encoded key, and the certificate error must not repeat it.
  EXPECT_FALSE(contains(err, "k+e")) << "the key in the query stays out of the error";
}
