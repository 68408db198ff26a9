/*
 * Gathers what every MariaDB operation needs and runs the client and dump tools. mariaProbe finds
 * the programs and checks for a server process; dbReady gates every run on the client existing,
 * the server running and the port's listener; runSQL builds the client command from clientArgv
 * plus batch flags, passes the root password in the environment and cuts the output into rows.
 * ToolRun spawns a tool with piped streams, one thread collecting standard error and a watchdog
 * thread that kills it at the deadline; start must come before finish, and finish or the
 * destructor joins both threads.
 */
#include "databases/mariadb_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "core/module.h"
#include "servers/maria_client.h"

// The process list is only read when a "mysql" module exists; without one `running` stays false
// and dbReady answers "Start MySQL first."
std::function<MariaFacts(App&)> mariaProbe = [](App& a) {
  MariaFacts f;
  Layout l = a.layout();
  f.client = l.MariaClient;
  f.dump = l.MariaDump;
  Module* m = a.module("mysql");
  if (m) {
    f.procs = listProcs();
    f.running = !m->pids(f.procs).empty();
  }
  return f;
};

std::function<std::string(App&, const std::vector<Proc>&)> mariaListener = mysqlPortRefusal;

bool dbNameOK(const std::string& name) {
  // Any byte outside ASCII letters, digits and "_" fails: "shop_1" passes, "shop-1" fails on the
  // "-".
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool hiddenDB(const std::string& name) {
  return name == "information_schema" || name == "mysql" || name == "performance_schema" || name == "sys";
}

std::vector<std::string> dbArgs(App& a) {
  std::vector<std::string> args = mariaConnectArgs(a);
  args.push_back("--default-character-set=utf8mb4");
  return args;
}

std::vector<std::string> clientArgv(App& a) {
  std::vector<std::string> argv{mariaProbe(a).client};
  for (auto& s : dbArgs(a)) argv.push_back(s);
  // LOAD DATA LOCAL makes the client read a file it names and send it to the
  // server. Statements come from imported files and the console, and the
  // client runs as the panel's account: it must read no file for them.
  argv.push_back("--local-infile=0");
  return argv;
}

std::vector<std::string> dbEnv(App& a) {
  std::vector<std::string> env = a.panelEnv();
  // The client and dump tools read the password from MYSQL_PWD, so it never goes into argv.
  env.push_back("MYSQL_PWD=" + a.S().MySQLRootPass);
  return env;
}

std::string dbReady(App& a) {
  MariaFacts f = mariaProbe(a);
  // The client check comes first, so a missing install is reported before a stopped server.
  if (f.client.empty()) return "the MariaDB client wasn't found. Install MariaDB on the Components page.";
  if (!f.running) return "Start MySQL first.";
  // Every run of the tools comes here first: the password goes nowhere else.
  return mariaListener(a, f.procs);
}

std::string sqlString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Example: O'Brien\x becomes 'O\'Brien\\x'.
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out + "'";
}

// Example: a`b becomes `a``b`.
std::string sqlIdent(const std::string& s) { return "`" + replaceAll(s, "`", "``") + "`"; }

namespace {

std::string exitText(const RunResult& r) {
  if (!r.started) return r.err;
  // A deadline kill reads the same as in ToolRun::finish.
  if (r.timedOut) return "signal: killed";
  return "exit status " + std::to_string(r.exitCode);
}

// Cuts batch output into rows of tab-separated fields. A line longer than
// 16 MiB ends the reading; the rows before it stand.
SqlRows batchRows(const std::string& out) {
  SqlRows rows;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string::npos ? out.size() : nl;
    // 16u << 20 is 16 MiB; the long line and everything after it are dropped.
    if (end - pos > (16u << 20)) break;
    std::string line = out.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rows.push_back(split(line, "\t"));
    // Output ending in "\n" gives no empty last row: "a\tb\n" yields one row, because pos then
    // equals the size and the loop ends.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return rows;
}

}  // namespace

SqlRows runSQL(App& a, const std::string& query, std::string& err, bool secret) {
  err = dbReady(a);
  if (!err.empty()) return {};
  std::vector<std::string> argv = clientArgv(a);
  argv.push_back("--batch");
  argv.push_back("--skip-column-names");
  // A secret query goes to runProgram as standard input instead of the -e argument.
  if (!secret) {
    argv.push_back("-e");
    argv.push_back(query);
  }
  EnvMap env = EnvMap::fromList(dbEnv(a));
  RunResult r = runProgram(argv, std::chrono::seconds(60), &env, "", false, secret ? query : "", true);
  if (!r.started || r.timedOut || r.exitCode != 0) {
    // The client's own message wins; the exit text is only used when standard error was empty.
    err = trimSpace(r.started ? r.err : "");
    if (err.empty()) err = exitText(r);
    return {};
  }
  return batchRows(r.out);
}

// ---- Streamed runs ----

struct ToolRun::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool killed = false;
  std::string err;
  std::thread errReader, watchdog;
};

namespace {

// The collected standard error grows to twice this, then is cut back to its last 64 KiB.
constexpr size_t kErrKeep = 64 * 1024;

bool makePipe(int p[2]) { return pipe2(p, O_CLOEXEC) == 0; }
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string ToolRun::start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool feed,
                           bool read, std::chrono::seconds limit, int outFd) {
  // Writing to a client that has ended then fails with EPIPE, which importSQL's writer treats as
  // the client being gone.
  signal(SIGPIPE, SIG_IGN);  // a client that ends early must not end the panel
  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {inP, outP, errP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // The standard error pipe is always made: errTail depends on it.
  if ((feed && !makePipe(inP)) || (read && !makePipe(outP)) || !makePipe(errP)) {
    std::string e = errnoText(errno);
    cleanup();
    return e;
  }
  EnvMap em = EnvMap::fromList(env);
  SpawnSpec launch;
  launch.argv = argv;
  launch.env = &em;
  launch.endWithPanel = true;
  launch.stdinFd = feed ? inP[0] : -1;
  launch.stdoutFd = read ? outP[1] : outFd;
  launch.stderrFd = errP[1];
  std::string err;
  pid = spawnProcess(launch, err);
  // The parent closes the child's ends: otherwise the child never sees its input end and the
  // reader never sees end of file.
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  if (pid < 0) {
    cleanup();
    return err;
  }
  in = inP[1];
  out = outP[0];
  sh_ = std::make_shared<Shared>();
  int errFd = errP[0];
  auto sh = sh_;
  // Reads until end of file, retrying on EINTR, and closes its end itself.
  sh->errReader = std::thread([sh, errFd] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(errFd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard<std::mutex> l(sh->mu);
      sh->err.append(buf, size_t(n));
      // Example: at 131073 bytes the first 65537 are erased, leaving the last 65536.
      if (sh->err.size() > 2 * kErrKeep) sh->err.erase(0, sh->err.size() - kErrKeep);
    }
    close(errFd);
  });
  pid_t child = pid;
  sh->watchdog = std::thread([sh, child, limit] {
    std::unique_lock<std::mutex> l(sh->mu);
    // Waits until finish sets done; on timeout it kills the process group (negative pid), then the
    // child itself.
    if (!sh->cv.wait_for(l, limit, [&] { return sh->done; })) {
      sh->killed = true;
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
    }
  });
  return "";
}

void ToolRun::closeIn() { closeFd(in); }

std::string ToolRun::finish() {
  if (pid < 0) return "not started";
  // Closing input first lets the client finish its statements; draining output keeps it from
  // blocking on a full pipe.
  closeIn();
  if (out >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    }
    closeFd(out);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  {
    std::lock_guard<std::mutex> l(sh_->mu);
    // done is set under the lock, so the watchdog either sees it and kills nothing, or has already
    // killed and set killed.
    sh_->done = true;
  }
  sh_->cv.notify_all();
  sh_->watchdog.join();
  // Joined after the child is reaped, when every write end of standard error is closed and the
  // reader hits end of file.
  sh_->errReader.join();
  killed = sh_->killed;
  // A watchdog kill is a failure even if the exit status was 0.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && !killed) return "";
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("signal: ") + (WTERMSIG(st) == SIGKILL ? "killed" : strsignal(WTERMSIG(st)));
  return "exit status " + std::to_string(st);
}

std::string ToolRun::errTail(size_t max) const {
  if (!sh_) return "";
  std::lock_guard<std::mutex> l(sh_->mu);
  return sh_->err.size() > max ? sh_->err.substr(sh_->err.size() - max) : sh_->err;
}

ToolRun::~ToolRun() {
  // A run still going when the object ends is killed with its group, then finish reaps it and
  // joins the threads.
  if (pid > 0) {
    kill(-pid, SIGKILL);
    finish();
  }
  closeFd(in);
  closeFd(out);
}
