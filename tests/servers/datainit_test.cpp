// First-start steps of the data servers, driven with small stand-in tools so
// that failures can be produced on purpose.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/mysql.h"
#include "servers/postgres.h"
#include "servers/worker_folders.h"
#include "tests/test_util.h"

namespace {

// A shell script that records its arguments beside itself, then runs `body`
// with D set to the folder named by --datadir= or -D.
std::string fakeTool(const TempDir& t, const std::string& body) {
  // Every call writes the same bin/tool path, so a later fakeTool replaces the script an earlier
  // one returned.
  std::string path = t.file("bin/tool");
  writeText(path,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
            "D=; prev=\n"
            "for a in \"$@\"; do case \"$a\" in --datadir=*) D=\"${a#--datadir=}\";; esac;"
            " [ \"$prev\" = -D ] && D=\"$a\"; prev=\"$a\"; done\n" +
                body + "\n");
  // Without the execute bits the tool couldn't be run as a program.
  chmod(path.c_str(), 0755);
  return path;
}

// One "source level message" line per log entry, from the start of the log, so tests can search
// across sources.
std::string loggedText(App& a) {
  std::string out;
  for (auto& e : a.logsSince(0)) out += e.Src + " " + e.Level + " " + e.Msg + "\n";
  return out;
}

// The panel's own account, as a normal user's panel runs the server.
ServerAccount ownAccount() {
  // When the effective uid has no passwd entry, the name stays empty and known is false.
  ServerAccount acc;
  passwd* pw = getpwuid(geteuid());
  acc.name.user = pw ? pw->pw_name : "";
  acc.uid = geteuid();
  acc.gid = getegid();
  acc.known = pw != nullptr;
  return acc;
}

// Empty when the uid has no passwd entry; otherwise the --user= argument the tool's last argument
// must equal.
std::string expectedUserArg() {
  passwd* pw = getpwuid(geteuid());
  return pw ? std::string("--user=") + pw->pw_name : "";
}

}  // namespace

TEST(InitMariaDB, OutcomesOfTheInstallTool) {
  struct Case {
    const char* name;
    const char* body;
    bool dataDirBefore;
    bool wantOk;
    bool wantDataDirAfter;
    const char* wantInError;
  } cases[] = {
      {"creates the system database", "mkdir -p \"$D/mysql\"; echo done", false, true, true, ""},
      {"fails on a fresh root", "mkdir -p \"$D/half\"; echo 'mariadbd: cannot open ibdata1' >&2; exit 3", false, false,
       false, "Couldn't create the database folder: exit status 3\nmariadbd: cannot open ibdata1"},
      {"fails on a folder that was there", "mkdir -p \"$D/half\"; exit 1", true, false, true,
       "Couldn't create the database folder: exit status 1"},
      {"ends well but creates nothing", "mkdir -p \"$D\"; echo nothing to do", false, false, false,
       "Couldn't create the database folder: "},
  };
  // Each case gets a fresh temporary root, so no folder or args file leaks from one case into the
  // next.
  for (auto& c : cases) {
    TempDir t;
    auto app = makeTestApp(t.file("r"));
    std::string dataDir = t.file("r/data/mysql");
    // Writing a file inside creates the folder, so the case starts with an existing data folder
    // holding user data.
    if (c.dataDirBefore) writeText(dataDir + "/keep", "mine");
    // The tool runs with a 20-second limit and the panel's own account; "/usr" is passed as the
    // base path.
    std::string err = initMariaDBWith(*app, fakeTool(t, c.body), "/usr", dataDir, std::chrono::seconds(20), ownAccount());
    EXPECT_EQ(err.empty(), c.wantOk) << c.name << ": " << err;
    EXPECT_TRUE(startsWith(err, c.wantInError)) << c.name << ": " << err;
    // A failure removes the data folder only when it wasn't there before: "fresh root" ends
    // without it, "folder that was there" keeps it and its keep file.
    EXPECT_EQ(dirExists(dataDir), c.wantDataDirAfter) << c.name;
    if (c.dataDirBefore) {
      EXPECT_EQ(readText(dataDir + "/keep"), "mine") << c.name;
    }
    std::string log = loggedText(*app);
    EXPECT_TRUE(contains(log, "mysql info Creating the database folder (first start only)…")) << c.name;
    EXPECT_EQ(contains(log, "mysql ok Database folder created at " + dataDir + "."), c.wantOk) << c.name << log;
    // The tool recorded one argument per line in bin/args; at least four are expected, with
    // --datadir= first and the user argument last.
    auto args = split(trimSpace(readText(t.file("bin/args"))), "\n");
    ASSERT_GE(args.size(), 4u) << c.name;
    EXPECT_EQ(args[0], "--datadir=" + dataDir);
    EXPECT_EQ(args.back(), expectedUserArg());
  }
}

TEST(InitMariaDB, ErrorKeepsOnlyTheEndOfLongOutput) {
  TempDir t;
  auto app = makeTestApp(t.file("r"));
  // 300 lines of about 29 bytes, several kilobytes in all, far more than the error keeps.
  std::string tool = fakeTool(t, "i=0; while [ $i -lt 300 ]; do echo \"line $i of the tool's output\"; i=$((i+1)); done; "
                                 "echo LAST; exit 2");
  std::string err = initMariaDBWith(*app, tool, "/usr", t.file("r/data/mysql"), std::chrono::seconds(20), ownAccount());
  std::string head = "Couldn't create the database folder: exit status 2\n";
  ASSERT_TRUE(startsWith(err, head)) << err;
  std::string out = err.substr(head.size());
  // The tail kept after the header is between 1400 and 1500 bytes and ends with the last lines, so
  // only the start of the output is cut.
  EXPECT_LE(out.size(), 1500u);
  EXPECT_GT(out.size(), 1400u);
  EXPECT_TRUE(endsWith(out, "line 299 of the tool's output\nLAST"));
}

TEST(InitMariaDB, ToolOverItsTimeLimitIsStopped) {
  TempDir t;
  auto app = makeTestApp(t.file("r"));
  std::string dataDir = t.file("r/data/mysql");
  // exec makes the sleeping process the tool itself, so stopping it after 1 s ends the run; the
  // folder it made is then removed.
  std::string err = initMariaDBWith(*app, fakeTool(t, "mkdir -p \"$D\"; exec sleep 60"), "/usr", dataDir,
                                    std::chrono::seconds(1), ownAccount());
  EXPECT_TRUE(startsWith(err, "Couldn't create the database folder: it ran longer than 1 s and was stopped")) << err;
  EXPECT_FALSE(dirExists(dataDir));
}

// Under root the install tool, a script that changes the owners of the paths
// it is given, runs as the server's account in a data folder made for it.
TEST(InitMariaDB, ASwitchedAccountRunsTheToolItself) {
  if (geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  // The group falls back to "nogroup" when nobody's own group can't be found.
  auto group = systemAccountGroup("nobody");
  ServerAccount acc = switchedServerAccount({"nobody", group ? *group : "nogroup"});
  ASSERT_TRUE(acc.known);
  for (bool ok : {true, false}) {
    TempDir t;
    auto app = makeTestApp(t.file("r"));
    std::string dataDir = t.file("r/data/mysql");
    std::string tool = t.file("tool");
    // Takes the data folder from its first argument and records, inside it, the user it runs as,
    // its arguments and TMPDIR, then writes a file into TMPDIR.
    writeText(tool,
              "#!/bin/sh\nD=${1#--datadir=}\nid -un > \"$D/who\"; printf '%s\\n' \"$@\" > \"$D/args\"\n"
              "echo \"$TMPDIR\" > \"$D/tmpdir\"; touch \"$TMPDIR/written\"\n" +
                  std::string(ok ? "mkdir \"$D/mysql\"\n" : "exit 4\n"));
    chmod(tool.c_str(), 0755);
    // Creates tmp/mysql for the switched account, which the script's TMPDIR must point at.
    ASSERT_EQ(prepareWorkerFolderFor(*app, "mysql", 0755, acc.name), "");  // as a start does first
    std::string err = initMariaDBWith(*app, tool, "/usr", dataDir, std::chrono::seconds(20), acc);
    if (!ok) {
      EXPECT_TRUE(startsWith(err, "Couldn't create the database folder: exit status 4")) << err;
      EXPECT_FALSE(dirExists(dataDir)) << "the folder made for the tool goes with its failure";
      continue;
    }
    ASSERT_EQ(err, "");
    // The tool ran as the switched account and was given that account's --user= argument.
    EXPECT_EQ(trimSpace(readText(dataDir + "/who")), "nobody");
    EXPECT_EQ(split(trimSpace(readText(dataDir + "/args")), "\n").back(), "--user=nobody");
    struct stat st{};
    ASSERT_EQ(stat(dataDir.c_str(), &st), 0);
    // The data folder belongs to the server's account and only that account can enter it (mode
    // 0700).
    EXPECT_EQ(st.st_uid, acc.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The server the tool runs keeps its temporary tables in the account's
    // own folder, never in the shared /tmp that other servers clear.
    EXPECT_EQ(trimSpace(readText(dataDir + "/tmpdir")), app->path("tmp/mysql"));
    EXPECT_TRUE(fileExists(app->path("tmp/mysql/written")));
  }
}

TEST(WriteMyIni, CustomFileIsCreatedOnceAndKept) {
  TempDir t;
  auto app = makeTestApp(t.file("r"));
  mkdirAll(t.file("r/config"));
  Settings s = app->S();
  // The first write returns the my.ini path and creates my-custom.ini with the default text;
  // my.ini is mode 0644.
  auto [ini, err] = writeMyIni(*app, s);
  ASSERT_EQ(err, "");
  EXPECT_EQ(ini, t.file("r/config/my.ini"));
  EXPECT_EQ(readText(t.file("r/config/my-custom.ini")), myCustomIniText());
  struct stat st{};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A user's edit to the custom file and a hand edit to my.ini, before a second write with another
  // port.
  writeText(t.file("r/config/my-custom.ini"), "[mysqld]\nmax_connections=77\n");
  writeText(ini, "hand edit\n");
  s.MySQLPort = 13307;
  ASSERT_EQ(writeMyIni(*app, s).second, "");
  EXPECT_EQ(readText(t.file("r/config/my-custom.ini")), "[mysqld]\nmax_connections=77\n");
  // The custom file keeps the user's text, while my.ini is rewritten from the settings, dropping
  // the hand edit.
  EXPECT_EQ(readText(ini), myIniText(app->Root, app->layout(), s));

  // A folder in the way of my.ini is an error the start reports.
  unlink(ini.c_str());
  // A directory now sits at the my.ini path, and the write returns an error instead of an empty
  // string.
  mkdirAll(ini);
  EXPECT_NE(writeMyIni(*app, s).second, "");
}

TEST(InitPGData, SuccessAndFailure) {
  TempDir t;
  auto app = makeTestApp(t.file("r"));
  std::string data = t.file("r/data/postgres/15");

  // The fake initdb makes the data folder and its PG_VERSION file, as a successful run would.
  std::string ok = fakeTool(t, "mkdir -p \"$D\" && echo 15 > \"$D/PG_VERSION\"");
  ASSERT_EQ(initPGData(*app, ok, data, std::chrono::seconds(20)), "");
  EXPECT_TRUE(fileExists(data + "/PG_VERSION"));
  // The exact arguments initdb gets: data folder, superuser postgres, trust authentication, UTF8
  // encoding, no locale.
  EXPECT_EQ(split(trimSpace(readText(t.file("bin/args"))), "\n"),
            (std::vector<std::string>{"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-locale"}));

  std::string data16 = t.file("r/data/postgres/16");
  // 100 step lines, the error line, then an empty line, so the kept tail must be cut and its
  // trailing blank dropped.
  std::string bad = fakeTool(t, "mkdir -p \"$D\"; i=0; while [ $i -lt 100 ]; do echo \"initdb: step $i\"; i=$((i+1)); done;"
                                " echo 'initdb: error: out of disk'; echo; exit 1");
  std::string err = initPGData(*app, bad, data16, std::chrono::seconds(20));
  ASSERT_TRUE(startsWith(err, "initdb failed:\n")) << err;
  // 15 is the length of "initdb failed:\n", so out is the tool's output alone.
  std::string out = err.substr(15);
  // The kept output is exactly 600 bytes, ending with the last step and the error line once the
  // trailing blank line is removed.
  EXPECT_EQ(out.size(), 600u);
  EXPECT_TRUE(endsWith(out, "initdb: step 99\ninitdb: error: out of disk"));
  EXPECT_FALSE(dirExists(data16)) << "a half-made folder would block the next try";
  EXPECT_TRUE(fileExists(data + "/PG_VERSION")) << "other versions' folders stay";

  // A tool path that doesn't exist still gives "initdb failed:" with the reason after it, and no
  // run happens.
  err = initPGData(*app, t.file("bin/missing"), data16, std::chrono::seconds(20));
  EXPECT_TRUE(startsWith(err, "initdb failed:\n")) << err;
  EXPECT_GT(err.size(), 15u) << "the reason it couldn't run is shown";
}

TEST(OlderPGData, PicksTheGreatestOtherVersion) {
  struct Case {
    std::vector<std::string> folders;  // with PG_VERSION
    std::vector<std::string> empty;    // without
    const char* major;
    const char* want;
  } cases[] = {
      {{}, {}, "17", ""},
      {{"17"}, {}, "17", ""},
      {{"16", "17"}, {}, "17", "16"},
      {{"15", "16", "17"}, {}, "17", "16"},
      {{"16", "17"}, {}, "16", "17"},
      {{"9", "10", "11"}, {}, "11", "10"},
      {{"14"}, {"18"}, "15", "14"},
      {{"16"}, {}, "", "16"},
  };
  // Versions with PG_VERSION count; the "empty" folders have none and are ignored, as the "18"
  // case shows by giving 14.
  for (auto& c : cases) {
    TempDir t;
    auto app = makeTestApp(t.file("r"));
    for (auto& v : c.folders) writeText(t.file("r/data/postgres/" + v + "/PG_VERSION"), v + "\n");
    for (auto& v : c.empty) mkdirAll(t.file("r/data/postgres/" + v));
    // Picks the greatest other version by number, not text: with 9, 10 and 11 and major 11 the
    // answer is 10. A greater version also counts (major 16 with 17 gives 17), and an empty major
    // allows any folder.
    EXPECT_EQ(olderPGData(*app, c.major), c.want) << c.major << " with " << join(c.folders, ",");
  }
}
