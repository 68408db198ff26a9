// A statement that outlives its deadline is cancelled at the server, and the
// connection it ran on stays usable. Needs a real PostgreSQL, which refuses
// root: it is started here as the unprivileged test user.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "databases/pg.h"
#include "servers/servers.h"
#include "tests/test_util.h"

namespace {
// Finds scripts/test-user.sh three directory levels above this file's absolute path and runs it
// for at most 30 s. Its trimmed output is the user name. Any nonzero exit gives an empty string,
// which start() turns into "no test user" when running as root.
std::string testUser() {
  std::string script = dirName(dirName(dirName(absPath(__FILE__)))) + "/scripts/test-user.sh";
  RunResult r = runProgram({"bash", script}, std::chrono::seconds(30));
  return r.exitCode == 0 ? trimSpace(r.out) : "";
}

// PostgreSQL under <root>/data/postgres, where the panel looks for its server.
struct TestServer {
  // Stays -1 until spawnProcess succeeds, so the destructor has nothing to stop after a failed
  // start.
  pid_t pid = -1;
  // Returns an empty string on success and an error text otherwise. The order matters: directories
  // and ownership first, then initdb, then the server, then polling until it answers.
  std::string start(const std::string& root, int port) {
    std::string user = geteuid() == 0 ? testUser() : "";
    if (geteuid() == 0 && user.empty()) return "no test user";
    // Prefixes a command with runuser so it runs as the test user under root; without root the
    // argv is returned unchanged.
    auto as = [&](std::vector<std::string> argv) {
      if (!user.empty()) argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
      return argv;
    };
    std::string data = root + "/data/postgres/test";
    mkdirAll(root + "/tmp");
    mkdirAll(dirName(data));
    // Hands the whole root to the test user so initdb and postgres can write the data directory
    // and the socket directory under root/tmp.
    if (!user.empty()) runProgram({"chown", "-R", user, root}, std::chrono::seconds(10));
    // Trust authentication lets every later connection log in as postgres with no password.
    RunResult r = runProgram(as({pgTool("initdb"), "-D", data, "-U", "postgres", "-A", "trust", "--no-locale"}),
                             std::chrono::seconds(120));
    if (r.exitCode != 0) return "initdb: " + r.err;
    SpawnSpec s;
    s.argv = as({pgTool("postgres"), "-D", data, "-p", std::to_string(port), "-c", "listen_addresses=127.0.0.1", "-c",
                 "unix_socket_directories=" + root + "/tmp"});
    std::string err;
    pid = spawnProcess(s, err);
    if (pid < 0) return err;
    std::string conninfo = "host=127.0.0.1 user=postgres dbname=postgres port=" + std::to_string(port);
    // Up to 150 tries 100 ms apart, about 15 s, waiting for the server to accept TCP connections.
    for (int i = 0; i < 150; i++) {
      if (PQping(conninfo.c_str()) == PQPING_OK) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "postgres did not start";
  }
  ~TestServer() {
    if (pid <= 0) return;
    // A negative pid signals the whole process group with that id; waitpid then reaps the server
    // before the temp directory goes.
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};
}  // namespace

TEST(PgCancel, StatementPastItsDeadlineIsCancelledAtTheServer) {
  if (pgTool("postgres").empty()) GTEST_SKIP() << "PostgreSQL isn't installed";
  TempDir d;
  int port = freeTestPort();
  auto a = makeTestApp(d.path, R"({"pgPort": )" + std::to_string(port) + "}");
  TestServer srv;
  ASSERT_EQ(srv.start(d.path, port), "");

  // The statement waits for a lock another session holds until the test lets
  // go: it never ends by itself, so it comes back only when it is cancelled.
  const char* statement = "SELECT pg_advisory_lock(4242)";
  std::string conninfo = "host=127.0.0.1 user=postgres dbname=postgres port=" + std::to_string(port);
  // A second session takes the advisory lock first, so the same statement run through the lease
  // has to wait. PQfinish closes this session at scope end.
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(conninfo.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  PGresult* held = PQexec(holder.get(), statement);
  EXPECT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(holder.get());
  PQclear(held);

  PgLease lease;
  // The lease itself may live 30 s, but pgRun gets only 500 ms, so the statement's own deadline is
  // what ends it.
  ASSERT_EQ(pgLease(*a, "postgres", PgClock::now() + std::chrono::seconds(30), lease), "");
  std::atomic<bool> back{false};
  std::string err;
  std::thread run([&] {
    err = pgRun(lease.c, statement, nullptr, false, PgClock::now() + std::chrono::milliseconds(500), [](PGresult*) {});
    back = true;
  });
  // If the statement has not returned within 60 s, releasing the lock lets the worker finish, so
  // join() cannot hang.
  bool cancelled = waitUntil([&] { return back.load(); }, 60);
  if (!cancelled) PQclear(PQexec(holder.get(), "SELECT pg_advisory_unlock(4242)"));  // lets the statement end
  run.join();
  EXPECT_TRUE(cancelled) << "the statement came back while the lock was held (waited 60 s)";
  EXPECT_EQ(err, "the statement ran too long and was cancelled");
  // After the cancel the session is outside any transaction and accepts a new statement.
  EXPECT_EQ(PQtransactionStatus(lease.c), PQTRANS_IDLE);
  EXPECT_EQ(pgRun(lease.c, "SELECT 1", nullptr, false, PgClock::now() + std::chrono::seconds(30), [](PGresult*) {}), "")
      << "the connection is usable again";

  // Counts sessions still actively running the lock statement. The holder session is idle by now
  // and this query's own text does not match the LIKE, so 0 shows the server really stopped the
  // statement.
  PgSet s;
  ASSERT_EQ(pgQuery(*a, "postgres",
                    "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_advisory_lock(4242)%' AND "
                    "state='active'",
                    {}, s),
            "");
  EXPECT_EQ(val(s.Rows.at(0).at(0)), "0");
}
