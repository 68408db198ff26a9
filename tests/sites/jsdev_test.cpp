/*
 * Tests the dev-server helpers for JavaScript sites. They check the npm arguments devArgs builds
 * per framework, which script devScript picks, and how dev ports are reserved and released. They
 * also check how npm-cli.js and node are located and what environment node gets. pumpOutput is
 * checked as it copies a run's pipe into a log file and the activity log, and the per-site busy
 * word is checked last. HeldPorts keeps real listeners open so port probing sees taken ports, and
 * the pumpOutput tests feed a pipe from another thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/net.h"
#include "sites/jsdev.h"
#include "tests/test_util.h"

namespace {

// Joins with single spaces so an argument list compares as one string; an empty vector gives "",
// and an empty first element adds no space.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Holds listeners on ports until the end of the test.
struct HeldPorts {
  std::vector<int> fds;
  // Returns false when openListener fails, so a test can skip when the port is already in use
  // elsewhere; only descriptors that opened are kept for closing.
  bool hold(int port) {
    std::string err;
    int fd = openListener(port, false, 1, err);
    if (fd < 0) return false;
    fds.push_back(fd);
    return true;
  }
  ~HeldPorts() {
    for (int fd : fds) close(fd);
  }
};

// Renders each log entry as "level message" so a test compares level and text in one vector.
std::vector<std::string> levelAndMessages(const App& a) {
  std::vector<std::string> out;
  for (auto& e : a.logsSince(0)) out.push_back(e.Level + " " + e.Msg);
  return out;
}

}  // namespace

// Port 5231 goes after "--" with each framework's own flags. Plain node and react's start script
// get none, so for react the flags depend on the script.
TEST(DevArgs, Table) {
  struct Case {
    std::string kind, script, want;
  } cases[] = {
      {"next", "dev", "run dev -- -p 5231 -H 127.0.0.1"},
      {"nuxt", "start", "run start -- --port 5231 --host 127.0.0.1"},
      {"react", "start", "run start"},
      {"react", "dev", "run dev -- --port 5231 --strictPort --host 127.0.0.1"},
      {"vite", "start", "run start -- --port 5231 --strictPort --host 127.0.0.1"},
      {"vue", "serve", "run serve -- --port 5231 --host 127.0.0.1"},
      {"svelte", "dev", "run dev -- --port 5231 --strictPort --host 127.0.0.1"},
      {"node", "dev", "run dev"},
      {"node", "serve", "run serve"},
  };
  for (auto& c : cases) EXPECT_EQ(joined(devArgs(c.kind, c.script, 5231)), c.want) << c.kind << " " << c.script;
}

// devScript prefers dev, then start, then serve, and returns "" when none exists. The script's
// command text isn't looked at: an empty serve or start still counts.
TEST(DevScript, FirstOfDevStartServe) {
  EXPECT_EQ(devScript({{"start", "x"}, {"dev", "y"}}), "dev");
  EXPECT_EQ(devScript({{"serve", "x"}, {"start", ""}}), "start");
  EXPECT_EQ(devScript({{"serve", ""}, {"build", "x"}}), "serve");
  EXPECT_EQ(devScript({{"build", "x"}}), "");
}

TEST(DevPort, FirstChoiceFromTheNameAndWalkingOn) {
  // Pins the hash of "blog", so a change in crc32Of shows here rather than as puzzling port
  // numbers below.
  EXPECT_EQ(crc32Of("blog") % 500, 31u);
  TempDir t;
  auto a = makeTestApp(t.path);
  HeldPorts held;
  // Another program on 5231: blog gets 5232. Both must be free on this
  // machine for the case to say anything.
  if (!held.hold(5231)) GTEST_SKIP() << "port 5231 is taken on this machine";
  int first = reserveDevPort(*a, "blog");
  EXPECT_EQ(first, 5232);
  // A second start while the first still holds its reservation never gets the same port.
  int second = reserveDevPort(*a, "blog");
  EXPECT_EQ(second, 5233);
  // Releasing 5232 makes it blog's next pick again, since 5231 is still held.
  releaseDevPort(*a, first);
  EXPECT_EQ(reserveDevPort(*a, "blog"), 5232);

  // my-app starts at 5695; with 5695-5699 taken it gets 5700.
  for (int p = 5695; p <= 5699; p++)
    if (!held.hold(p)) GTEST_SKIP() << "port " << p << " is taken on this machine";
  EXPECT_EQ(reserveDevPort(*a, "my-app"), 5700);
}

// Eight threads reserve for one name at once; all results must differ and none may be 0.
TEST(DevPort, ParallelStartsGetDifferentPorts) {
  TempDir t;
  auto a = makeTestApp(t.path);
  std::vector<int> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of got, so the vector needs no lock.
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { got[i] = reserveDevPort(*a, "same-name"); });
  for (auto& th : threads) th.join();
  std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(distinct.count(0), 0u);
}

// npmCLIFrom looks beside node's bin folder first, then in lib next to bin, then in the fixed
// places, and last at the npm found on PATH. Files are added from the last place upward, so each
// assertion shows the next place winning.
TEST(NpmCli, SearchOrder) {
  TempDir t;
  std::string bin = t.file("n/bin"), node = bin + "/node";
  mkdirAll(bin);
  writeText(node, "");
  std::string beside = bin + "/node_modules/npm/bin/npm-cli.js";
  std::string lib = t.file("n/lib/node_modules/npm/bin/npm-cli.js");
  std::string fixed = t.file("fixed/npm-cli.js");
  std::string wrapper = t.file("wrapper/npm");
  std::string script = t.file("pkg/npm-cli.js");
  writeText(wrapper, "");
  writeText(script, "");
  std::string link = t.file("links/npm");
  mkdirAll(t.file("links"));
  // link resolves to a .js script, while wrapper is a plain file named npm.
  ASSERT_EQ(symlink(script.c_str(), link.c_str()), 0);

  // Nothing in the fixed places: the npm on PATH counts only when it resolves to a script.
  EXPECT_EQ(npmCLIFrom(node, {fixed}, wrapper), "");
  EXPECT_EQ(npmCLIFrom(node, {fixed}, link), script);
  // An empty PATH npm means none was found, giving "" too.
  EXPECT_EQ(npmCLIFrom(node, {fixed}, ""), "");
  writeText(fixed, "");
  EXPECT_EQ(npmCLIFrom(node, {fixed}, link), fixed);
  writeText(lib, "");
  EXPECT_EQ(npmCLIFrom(node, {fixed}, link), lib);
  writeText(beside, "");
  EXPECT_EQ(npmCLIFrom(node, {fixed}, link), beside);
}

// nodeExe prefers node/bin/node under the app folder once it exists; its content doesn't matter,
// as nothing runs it here.
TEST(NodeExe, OwnNodeWinsAndComesFirstOnPath) {
  TempDir t;
  auto a = makeTestApp(t.path);
  std::string own = t.file("node/bin/node");
  writeText(own, "#!/bin/sh\n");
  EXPECT_EQ(nodeExe(*a), own);
  EnvMap env = nodeEnv(*a, own);
  ASSERT_NE(env.get("PATH"), nullptr);
  // rfind(prefix, 0) == 0 checks that PATH starts with the own bin folder and a colon, so this
  // node is found before any other.
  EXPECT_EQ(env.get("PATH")->rfind(t.file("node/bin") + ":", 0), 0u) << *env.get("PATH");
  // Counting keys catches a second PATH entry added beside the inherited one.
  int paths = 0;
  for (auto& [k, v] : env.vars) paths += k == "PATH";
  EXPECT_EQ(paths, 1);
  for (const char* kv : {"BROWSER=none", "FORCE_COLOR=0", "NO_UPDATE_NOTIFIER=1", "npm_config_update_notifier=false",
                         "npm_config_fund=false"}) {
    // The key is everything before the first '='; rebuilding "k=value" then compares against the
    // whole pair.
    std::string k = std::string(kv).substr(0, std::string(kv).find('='));
    ASSERT_NE(env.get(k), nullptr) << k;
    EXPECT_EQ(k + "=" + *env.get(k), kv);
  }
}

// Every line goes to logs/dev-blog.log with colours and carriage returns removed and a final
// newline added. Only notable lines reach the activity log, at most the 8 given; "plain line" and
// the unterminated last line reach the file only.
TEST(PumpOutput, CleansLinesAndLimitsTheActivityLog) {
  TempDir t;
  auto a = makeTestApp(t.path);
  mkdirAll(t.file("logs"));
  a->clearLog();
  // "ready " plus 294 x's is a 300-byte line, so the activity log's cut to the last 200 bytes is
  // visible.
  std::string long300 = "ready " + std::string(294, 'x');
  std::string input = "\x1b[32mcompiled\x1b[0m ok\r\n"   // 1 info, colours gone
                      "    \n"                            // an empty line in the file only
                      "3 errors found\n"                    // 2 info: "errors" is not the word
                      "Build FAILED here\n"                 // 3 warn
                      "an Error: boom\n"                    // 4 warn
                      "plain line\n" +
                      long300 + "\n" +                      // 5 info, cut to its last 200 bytes
                      "warning a\nwarning b\nwarning c\n"   // 6-8
                      "warning d\n"                         // ninth notable: file only
                      "no newline at the end";
  // pumpOutput returns only at end of file, which comes when the writer thread closes fds[1].
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    if (write(fds[1], input.data(), input.size()) < 0) {
    }
    close(fds[1]);
  });
  NpmRun run;
  run.out = fds[0];  // closed with the run
  pumpOutput(*a, "blog", run, "dev-blog.log", 8);
  writer.join();

  EXPECT_EQ(readText(t.file("logs/dev-blog.log")),
            "compiled ok\n\n3 errors found\nBuild FAILED here\nan Error: boom\nplain line\n" + long300 +
                "\nwarning a\nwarning b\nwarning c\nwarning d\nno newline at the end\n");
  std::vector<std::string> want = {"info blog: compiled ok",      "info blog: 3 errors found",
                                   "warn blog: Build FAILED here", "warn blog: an Error: boom",
                                   "info blog: " + long300.substr(long300.size() - 200),
                                   "info blog: warning a",         "info blog: warning b",
                                   "info blog: warning c"};
  EXPECT_EQ(levelAndMessages(*a), want);
}

TEST(PumpOutput, OverlongLineIsCutAndReadingGoesOn) {
  TempDir t;
  auto a = makeTestApp(t.path);
  mkdirAll(t.file("logs"));
  // 3 << 20 is 3 MiB of 'a' on one line; the file keeps only the first 1 << 20 bytes of it and
  // still gets "after".
  std::string big(3 << 20, 'a');
  std::string input = big + "\nafter\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    // Writes in a loop because a pipe write may take fewer bytes than asked while the reader
    // drains it.
    while (off < input.size()) {
      ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    close(fds[1]);
  });
  NpmRun run;
  run.out = fds[0];
  pumpOutput(*a, "x", run, "dev-x.log", 8);
  writer.join();
  // The cut line still ends with its newline, and reading goes on to the next line.
  EXPECT_EQ(readText(t.file("logs/dev-x.log")), std::string(1 << 20, 'a') + "\nafter\n");
}

// A process that left the run's session may keep the write end open for
// good: once the run is abandoned its reader ends all the same.
TEST(PumpOutput, AnAbandonedRunStopsReadingAPipeHeldOpen) {
  // The write end stays open throughout, so pumpOutput never sees end of file and can only return
  // because abandoned is set.
  TempDir t;
  auto a = makeTestApp(t.path);
  mkdirAll(t.file("logs"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The line is written before pumpOutput starts; eight bytes fit in the pipe's buffer, so the
  // write doesn't block.
  ASSERT_EQ(write(fds[1], "started\n", 8), 8);
  NpmRun run;
  run.out = fds[0];
  std::thread abandon([&] {
    // Once the line is in the log the reader waits on the open pipe.
    for (int i = 0; i < 600 && readText(t.file("logs/dev-x.log")).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Waiting first, up to 600 × 50 ms, means the reader is already in its wait on the open pipe
    // when the flag changes.
    run.abandoned = true;
  });
  pumpOutput(*a, "x", run, "dev-x.log", 8);
  abandon.join();
  EXPECT_EQ(readText(t.file("logs/dev-x.log")), "started\n");
  // The write end is closed only after the check, since closing it sooner would end the reading by
  // end of file instead.
  close(fds[1]);
}

// setDevBusy refuses a second word for a site that has one and treats other sites on their own; an
// empty word clears the site so the next action may start.
TEST(BusyWord, OneActionPerSite) {
  TempDir t;
  auto a = makeTestApp(t.path);
  EXPECT_TRUE(setDevBusy(*a, "blog", "Building…"));
  EXPECT_FALSE(setDevBusy(*a, "blog", "Starting…"));
  EXPECT_TRUE(setDevBusy(*a, "shop", "Starting…"));
  EXPECT_EQ(devInfo(*a, "blog").Busy, "Building…");
  EXPECT_TRUE(setDevBusy(*a, "blog", ""));
  EXPECT_EQ(devInfo(*a, "blog").Busy, "");
  EXPECT_TRUE(setDevBusy(*a, "blog", "Starting…"));
}
