/*
 * Starts and stops a PostgreSQL server whose data lives in <root>/data/postgres/<major>, the major
 * being the module version's part before the first dot. pgStart refuses root, checks the port and
 * the standard folders, and creates the data folder with initdb when PG_VERSION is missing. It
 * then warns about other majors' folders, launches the server through startServer with pgArgs, and
 * waits until it accepts connections. pgStop asks pg_ctl for a fast shutdown of the same data
 * folder.
 */
#include "servers/postgres.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/process.h"
#include "core/text.h"
#include "core/versions.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/servers.h"
#include "servers/skeleton.h"
#include "servers/tools.h"

namespace {

// initdb's time limit; on timeout initPGData removes the half-made folder.
constexpr auto kInitdbLimit = std::chrono::seconds(180);
constexpr auto kPgCtlLimit = std::chrono::seconds(20);

// One budget covers the whole start: pgStart takes its deadline before startServer, so the launch
// and the connection wait together stay within 40 s.
constexpr auto kStartLimit = std::chrono::seconds(40);

// PostgreSQL opens its port before it accepts connections: until its startup
// (or the recovery after a crash) is through, every client is turned away
// with "the database system is starting up". Waits for that to pass, within
// what is left of the start's time.
void waitAcceptingConnections(int port, std::chrono::steady_clock::time_point deadline) {
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres connect_timeout=2";
  // Only PQPING_REJECT keeps the loop waiting. Any other answer (accepting, no response, bad
  // parameters) or the deadline ends it without an error. connect_timeout=2 bounds each try, so
  // the last one can run about 2 s past the deadline.
  while (PQping(conninfo.c_str()) == PQPING_REJECT && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

std::string pgBin() { return pgBinDir(); }

std::string pgMajor(const App& a) {
  Module* m = a.module("postgres");
  if (!m) return "";
  std::string v = m->version();
  // For "15.4" this gives "15". A version without a dot is returned whole, since find yields npos
  // and substr then takes everything.
  return v.substr(0, v.find('.'));
}

std::string pgData(const App& a) { return a.path("data/postgres/" + pgMajor(a)); }

std::vector<std::string> pgArgs(const std::string& data, int port, const std::string& socketFolder) {
  return {"-D", data, "-p", std::to_string(port), "-c", "listen_addresses=127.0.0.1", "-c",
          "unix_socket_directories=" + socketFolder};
}

std::string olderPGData(const App& a, const std::string& major) {
  std::string best;
  // A folder counts as a data folder only when it holds a PG_VERSION file. With folders 9, 13 and
  // 16 and major 16, naturalLess ranks 13 above 9, so "13" is returned.
  for (auto& match : globPaths(a.path("data/postgres/*/PG_VERSION"))) {
    std::string v = baseName(dirName(match));
    if (v == major) continue;
    if (best.empty() || naturalLess(best, v)) best = v;
  }
  return best;
}

std::string initPGData(App& a, const std::string& initdb, const std::string& dataDir, std::chrono::milliseconds limit) {
  mkdirAll(dirName(dataDir), 0755);
  EnvMap env = EnvMap::fromList(a.panelEnv());
  // -A trust lets local connections in without a password, which is what pgStart's success message
  // tells the user.
  RunResult r = runServerTool({initdb, "-D", dataDir, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-locale"},
                              limit, &env);
  std::string why = toolFailure(r, limit);
  if (why.empty()) return "";
  // Removing the partial folder makes the next start's PG_VERSION check run initdb again.
  removeTreeNoFollow(dataDir);
  // When initdb never started, its start error is in err rather than out.
  std::string out = r.started ? r.out : r.err;
  // Output alone wouldn't say that initdb was cut short.
  if (r.timedOut) out += "\n(" + why + ")";
  return "initdb failed:\n" + lastBytes(trimSpace(out), 600);
}

std::string pgStart(Module& m) {
  App& a = *m.a;
  if (geteuid() == 0) return "PostgreSQL doesn't run as root. Open Wendlor Panel as your normal user.";
  int port = pgPort(a.S());
  std::string err = portFree("PostgreSQL", port, false);
  if (!err.empty()) return err;
  if (std::string bad = ensureSkeleton(a); !bad.empty()) return bad;
  std::string major = pgMajor(a);
  if (major.empty()) return "Couldn't read the PostgreSQL version. Reinstall it from Components.";
  std::string data = a.path("data/postgres/" + major);
  if (!fileExists(joinPath(data, "PG_VERSION"))) {
    a.log("postgres", "info", "Creating the PostgreSQL " + major + " database folder (once)…");
    err = initPGData(a, pgTool("initdb"), data, kInitdbLimit);
    if (!err.empty()) return err;
  }
  std::string other = olderPGData(a, major);
  if (!other.empty())
    a.log("postgres", "warn",
          "Databases from PostgreSQL " + other + " are kept in data/postgres/" + other +
              ". Move them with pg_dump if you need them in " + major + ".");
  // A crash leaves this behind, and a stale one naming a live process blocks the start.
  unlink(joinPath(data, "postmaster.pid").c_str());
  a.log("postgres", "info", sprintf_("Starting PostgreSQL %s on port %d…", major.c_str(), port));
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  err = startServer(m, pgArgs(data, port, a.path("tmp")), port, "postgres_console.log", kStartLimit);
  if (!err.empty()) return err;
  waitAcceptingConnections(port, deadline);
  a.log("postgres", "ok",
        sprintf_("PostgreSQL is running on 127.0.0.1:%d (user postgres, no password from this computer).", port));
  return "";
}

void pgStop(Module& m) {
  App& a = *m.a;
  std::string pgCtl = pgTool("pg_ctl");
  if (pgCtl.empty()) return;
  EnvMap env = EnvMap::fromList(a.panelEnv());
  // Waits (-w) up to kPgCtlLimit and ignores the result; nothing happens when no pg_ctl is found.
  runServerTool({pgCtl, "stop", "-D", pgData(a), "-m", "fast", "-w"}, kPgCtlLimit, &env);
}
