// The pieces of the MariaDB tools that need no server: names, quoting, the
// connection arguments and environment, the readiness order and the pruning
// of daily backup folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "databases/mariadb_dumps.h"
#include "databases/mariadb_runner.h"
#include "servers/maria_client.h"
#include "tests/test_util.h"

namespace {

// Replaces the tools' view of the computer for one test: the facts, and
// what the look at MySQL's port finds ("" for the panel's own server).
struct ProbeOverride {
  std::function<MariaFacts(App&)> old = mariaProbe;
  std::function<std::string(App&, const std::vector<Proc>&)> oldListener = mariaListener;
  explicit ProbeOverride(MariaFacts f, std::string listener = "") {
    mariaProbe = [f](App&) { return f; };
    mariaListener = [listener](App&, const std::vector<Proc>&) { return listener; };
  }
  ~ProbeOverride() {
    mariaProbe = old;
    mariaListener = oldListener;
  }
};

TEST(MariaRunner, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"shop", true},   {"wp_my_site_2", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
               {"", false},      {"a-b", false},          {"a.b", false},                {"a b", false},
               {"caf\xc3\xa9", false}, {"../x", false},   {"-x", false},                 {"a`b", false},
               {"a'b", false},   {"mysql", true}};
  for (auto& c : cases) EXPECT_EQ(dbNameOK(c.name), c.ok) << c.name;
  EXPECT_TRUE(hiddenDB("mysql"));
  EXPECT_TRUE(hiddenDB("information_schema"));
  EXPECT_FALSE(hiddenDB("MySQL"));  // case counts
}

TEST(MariaRunner, Quoting) {
  struct Case {
    std::string in, str, ident;
  } cases[] = {
      {"", "''", "``"},
      {"plain", "'plain'", "`plain`"},
      {"a\\b'c", "'a\\\\b\\'c'", "`a\\b'c`"},
      {"x`y", "'x`y'", "`x``y`"},
      {"\\'", "'\\\\\\''", "`\\'`"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(sqlString(c.in), c.str) << c.in;
    EXPECT_EQ(sqlIdent(c.in), c.ident) << c.in;
  }
}

TEST(MariaRunner, ArgumentsAndEnvironment) {
  TempDir t;
  setenv("MYSQL_PWD", "inherited", 1);
  auto a = makeTestApp(t.file("r"), R"({"mysqlPort": 33061})");
  EXPECT_EQ(join(dbArgs(*a), " "), "--no-defaults --protocol=TCP -h 127.0.0.1 -P 33061 -u root --plugin-dir=" +
                                       t.file("r/tmp/mariadb-client") + " --default-character-set=utf8mb4");
  auto env = dbEnv(*a);
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "MYSQL_PWD=");  // empty password: the entry still replaces the inherited one
  EXPECT_EQ(*EnvMap::fromList(env).get("MYSQL_PWD"), "");
  a->saveSettings([&] {
    Settings s = a->S();
    s.MySQLRootPass = "s3cret";
    return s;
  }());
  EXPECT_EQ(dbEnv(*a).back(), "MYSQL_PWD=s3cret");
  for (auto& arg : dbArgs(*a)) EXPECT_EQ(arg.find("s3cret"), std::string::npos);
  unsetenv("MYSQL_PWD");
}

TEST(MariaRunner, ReadinessAndItsOrder) {
  TempDir t;
  auto a = makeTestApp(t.file("r"));
  const std::string missing = "the MariaDB client wasn't found. Install MariaDB on the Components page.";
  const std::string held = "MySQL's port 3306 is held by python3 (PID 9)...";
  struct Case {
    MariaFacts facts;
    std::string listener;
    std::string want;
  } cases[] = {
      {{"", "", false}, held, missing},  // all at once: the client is named first
      {{"", "/usr/bin/mariadb-dump", true}, "", missing},
      {{"/usr/bin/mariadb", "", false}, held, "Start MySQL first."},
      {{"/usr/bin/mariadb", "", true}, "", ""},
      {{"/usr/bin/mariadb", "", true}, held, held},
  };
  for (auto& c : cases) {
    ProbeOverride p(c.facts, c.listener);
    EXPECT_EQ(dbReady(*a), c.want);
  }
  {
    // Another program on the port: no operation runs.
    ProbeOverride p({"/usr/bin/mariadb", "/usr/bin/mariadb-dump", true}, held);
    std::string err;
    EXPECT_TRUE(runSQL(*a, "SELECT 1", err).empty());
    EXPECT_EQ(err, held);
    EXPECT_EQ(dumpDB(*a, "shop", t.file("d"), err), "");
    EXPECT_EQ(err, held);
  }
  // Every operation asks first and runs nothing.
  ProbeOverride p({"/usr/bin/mariadb", "/usr/bin/mariadb-dump", false});
  std::string err;
  EXPECT_TRUE(runSQL(*a, "SELECT 1", err).empty());
  EXPECT_EQ(err, "Start MySQL first.");
  EXPECT_EQ(dumpDB(*a, "shop", t.file("d"), err), "");
  EXPECT_EQ(err, "Start MySQL first.");
  EXPECT_FALSE(dirExists(t.file("d")));
  EXPECT_EQ(createDB(*a, "bad-name"), "database names can use letters, numbers and _ only");
  EXPECT_EQ(importSQL(*a, "../x", [](const ChunkSink&) { return true; }),
            "database names can use letters, numbers and _ only");
}

// A server on MySQL's port that greets like MariaDB, then asks every client
// to switch to the plugin it names on its command line, and writes what the
// client answers to that (hex, "none" for nothing) as one line per
// connection to the file named after the plugin ("empty" for an empty one).
constexpr const char* kSwitchingServer = R"(import socket, struct, sys
plugin, log = sys.argv[1], sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
def packet(seq, data): return struct.pack("<I", len(data))[:3] + bytes([seq]) + data
def read(c):
    head = b""
    while len(head) < 4:
        more = c.recv(4 - len(head))
        if not more: return None, None
        head += more
    n, body = head[0] | head[1] << 8 | head[2] << 16, b""
    while len(body) < n:
        more = c.recv(n - len(body))
        if not more: return None, None
        body += more
    return head[3], body
salt = b"abcdefghijklmnopqrst"
caps = 0xffffffff & ~(1 << 11) & ~(1 << 5)  # no TLS, no compression
hello = (bytes([10]) + b"5.5.5-10.11.0-MariaDB\0" + struct.pack("<I", 1) + salt[:8] + b"\0" +
         struct.pack("<H", caps & 0xffff) + bytes([45]) + struct.pack("<H", 2) + struct.pack("<H", caps >> 16) +
         bytes([21]) + b"\0" * 10 + salt[8:] + b"\0" + b"mysql_native_password\0")
question = b"\x04Password: " if plugin == "dialog" else salt + b"\0"
while True:
    c, _ = s.accept()
    c.settimeout(20)
    try:
        c.sendall(packet(0, hello))
        seq, _ = read(c)
        if seq is None: continue
        c.sendall(packet(seq + 1, b"\xfe" + plugin.encode() + b"\0" + question))
        seq, answer = read(c)
        with open(log, "a") as f: f.write(("none" if answer is None else answer.hex() or "empty") + "\n")
        if seq is not None: c.sendall(packet(seq + 1, b"\xff" + struct.pack("<H", 1045) + b"#28000denied"))
    except OSError:
        pass
    finally:
        c.close()
)";

// One switching server for the test; ended when the test ends.
struct SwitchingServer {
  pid_t pid = -1;
  int port = 0;
  int out = -1;  // its standard output, open to its end
  SwitchingServer(const TempDir& t, const std::string& plugin) {
    writeText(t.file("switching.py"), kSwitchingServer);
    int fds[2];
    if (pipe(fds) != 0) return;
    SpawnSpec launch;
    launch.argv = {"/usr/bin/python3", t.file("switching.py"), plugin, t.file(plugin + ".log")};
    launch.stdoutFd = fds[1];
    std::string err;
    pid = spawnProcess(launch, err);
    close(fds[1]);
    out = fds[0];
    // The port's line may come in more than one write.
    std::string line;
    char c;
    while (pid > 0 && line.find('\n') == std::string::npos && read(out, &c, 1) == 1) line += c;
    port = atoi(line.c_str());
  }
  ~SwitchingServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }
};

// A server that asks for the password in clear text, through a dialog, or
// encrypted with a key it sends itself gets nothing from the panel's client
// programs: they can't load those plugins. Without the panel's arguments the
// same client hands the password over in clear text.
TEST(MariaRunner, ClientsRefuseToHandThePasswordOver) {
  TempDir t;
  const std::string secret = "s3cret-pw";
  setenv("MYSQL_PWD", secret.c_str(), 1);
  for (const char* plugin : {"mysql_clear_password", "dialog", "sha256_password", "caching_sha2_password"}) {
    SwitchingServer server(t, plugin);
    ASSERT_GT(server.port, 0) << plugin << ": the switching server listens";
    auto a = makeTestApp(t.file(std::string("r-") + plugin), "{\"mysqlPort\": " + std::to_string(server.port) + "}");
    const std::vector<std::vector<std::string>> runs = {
        {"/usr/bin/mariadb", "-e", "SELECT 1"}, {"/usr/bin/mariadb-dump", "--databases", "x"}, {"/usr/bin/mariadb-admin", "status"}};
    for (auto& run : runs) {
      std::vector<std::string> argv = {run[0]};
      for (auto& arg : mariaConnectArgs(*a)) argv.push_back(arg);
      argv.insert(argv.end(), run.begin() + 1, run.end());
      RunResult r = runProgram(argv, std::chrono::seconds(30));
      EXPECT_NE(r.exitCode, 0) << plugin << " " << run[0];
    }
    auto answers = split(trimSpace(readText(t.file(std::string(plugin) + ".log"))), "\n");
    // The client ends the exchange with an empty answer.
    EXPECT_EQ(answers, std::vector<std::string>(3, "empty")) << plugin << ": nothing follows the switch";
  }
  // The control: the client program on its own sends the password as it is.
  SwitchingServer server(t, "mysql_clear_password");
  ASSERT_GT(server.port, 0);
  unlink(t.file("mysql_clear_password.log").c_str());
  runProgram({"/usr/bin/mariadb", "--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(server.port),
              "-u", "root", "-e", "SELECT 1"},
             std::chrono::seconds(30));
  std::string hex;
  for (unsigned char c : secret) hex += sprintf_("%02x", c);
  EXPECT_EQ(trimSpace(readText(t.file("mysql_clear_password.log"))), hex + "00");
  unsetenv("MYSQL_PWD");
}

TEST(MariaRunner, PruningKeepsTheNewestDayFolders) {
  struct Case {
    long long keep;
    std::vector<std::string> want;
  } cases[] = {
      {7, {"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07", "2026-01-08"}},
      {2, {"2026-01-07", "2026-01-08"}},
      {0, {"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07", "2026-01-08"}},
      {-5, {"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07", "2026-01-08"}},
      {20, {"2026-01-01", "2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06", "2026-01-07",
            "2026-01-08"}},
  };
  for (auto& c : cases) {
    TempDir t;
    std::string daily = t.file("daily");
    for (int d = 1; d <= 8; d++) writeText(daily + "/2026-01-0" + std::to_string(d) + "/x.sql", "--");
    writeText(daily + "/0-notes.txt", "a file is never touched");
    writeText(t.file("outside/keep.sql"), "--");
    ASSERT_EQ(symlink(t.file("outside").c_str(), (daily + "/0000-link").c_str()), 0);
    pruneDailyBackups(daily, c.keep);
    std::vector<std::string> left;
    for (auto& n : listDir(daily))
      if (n != "0-notes.txt" && n != "0000-link") left.push_back(n);
    EXPECT_EQ(left, c.want) << "keep " << c.keep;
    EXPECT_TRUE(fileExists(daily + "/0-notes.txt"));
    EXPECT_TRUE(pathExists(daily + "/0000-link")) << "a link is no day folder";
    EXPECT_TRUE(fileExists(t.file("outside/keep.sql"))) << "a link's target is never deleted";
  }
}

}  // namespace
