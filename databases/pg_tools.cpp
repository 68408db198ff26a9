// Whole databases and single tables in and out: pg_dump for dumps and backups,
// CSV over the pool, SQL files through psql, and the /pg-download answers.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "core/app.h"
#include "core/backup_dirs.h"
#include "core/files.h"
#include "core/http_server.h"
#include "core/private_file.h"
#include "core/process.h"
#include "core/routes.h"
#include "core/text.h"
#include "databases/import_guard.h"
#include "databases/mariadb_runner.h"
#include "databases/pg.h"
#include "servers/servers.h"

namespace {
// Time limits for a pg_dump run, a CSV export and a psql import, then how many bytes from the end
// of psql's output an import keeps.
constexpr auto kDumpLimit = std::chrono::seconds(600);
constexpr auto kCSVLimit = std::chrono::seconds(600);
constexpr auto kImportLimit = std::chrono::seconds(1800);
constexpr size_t kImportTail = 2000;
}  // namespace

// Tools reach the local server over TCP as postgres, on the panel's configured port, and give up a
// connection attempt after 5 s. The panel's own environment comes first.
std::vector<std::string> pgToolEnv(App& a) {
  std::vector<std::string> env = a.panelEnv();
  env.push_back("PGHOST=127.0.0.1");
  env.push_back(sprintf_("PGPORT=%d", pgPort(a.S())));
  env.push_back("PGUSER=postgres");
  env.push_back("PGCONNECT_TIMEOUT=5");
  return env;
}

namespace {

// pg_dump's arguments for a whole database or one table; "" or the refusal.
std::string pgDumpArgs(const std::string& db, const std::string& schema, const std::string& table, bool schemaOnly,
                       std::vector<std::string>& argv) {
  std::string exe = pgTool("pg_dump");
  if (exe.empty() || !fileExists(exe)) return "pg_dump isn't installed with this PostgreSQL";
  if (hasNul(db) || hasNul(schema) || hasNul(table)) return kPgNulError;
  // Ownership and grant commands are left out, and output is UTF8 whatever the client default.
  argv = {exe, "--no-owner", "--no-privileges", "--encoding=UTF8", "-d", db};
  if (!table.empty()) {
    argv.push_back("-t");
    // -t gets the schema-qualified, quoted name, so only that table is dumped.
    argv.push_back(pgTable(schema, table));
  }
  if (schemaOnly) argv.push_back("--schema-only");
  return "";
}

// The error of a failed pg_dump run: its standard error and how it ended, the last 300 bytes.
std::string pgDumpFailure(const std::string& stderrText, const std::string& why) {
  std::string msg = stderrText + " " + why;
  // Only the last 300 bytes are kept: a 500-byte message keeps bytes 200 to 499.
  if (msg.size() > 300) msg = msg.substr(msg.size() - 300);
  return "pg_dump: " + trimSpace(msg);
}

constexpr const char* kDumpTooLong = "it ran longer than 600 s and was stopped";

}  // namespace

std::string pgDumpBytes(App& a, const std::string& db, const std::string& schema, const std::string& table,
                        bool schemaOnly, std::string& out) {
  out.clear();
  std::vector<std::string> argv;
  std::string err = pgDumpArgs(db, schema, table, schemaOnly, argv);
  if (!err.empty()) return err;
  EnvMap env = EnvMap::fromList(pgToolEnv(a));
  // Standard output is collected in memory here, unlike pgDump, which streams into a file.
  RunResult r = runProgram(argv, kDumpLimit, &env, "", false, "", true);
  if (r.started && !r.timedOut && r.exitCode == 0) {
    out = std::move(r.out);
    return "";
  }
  // why is the start-failure text, the time limit, a kill when the exit code is negative, or the
  // exit status. Standard error is added only if the program started.
  std::string why = !r.started ? r.err
                    : r.timedOut ? kDumpTooLong
                    : r.exitCode < 0 ? "signal: killed"
                                     : sprintf_("exit status %d", r.exitCode);
  return pgDumpFailure(r.started ? r.err : std::string(), why);
}

std::string pgDump(App& a, const std::string& db, const std::string& schema, const std::string& table,
                   const std::string& dir, std::string& path) {
  path.clear();
  std::vector<std::string> argv;
  std::string err = pgDumpArgs(db, schema, table, false, argv);
  if (!err.empty()) return err;
  // A dump holds a whole database: private, and written under a temporary
  // name that becomes the dump's own only once pg_dump has succeeded.
  if (inBackups(a, dir)) makeBackupDir(a, dir);
  else mkdirAll(dir, 0755);
  // The file is named <db> or <db>.<table>, then the local start time as YYYYmmdd-HHMMSS, with
  // .sql added.
  std::string base = table.empty() ? db : db + "." + table;
  PrivateFile out;
  err = out.create(dir, base + "-" + formatLocal(std::time(nullptr), "%Y%m%d-%H%M%S"), ".sql");
  if (!err.empty()) return err;
  ToolRun run;
  // pg_dump writes straight into the private file's descriptor, so a large dump never has to fit
  // in memory.
  std::string failed = run.start(argv, pgToolEnv(a), false, false, kDumpLimit, out.fd);
  if (!failed.empty()) return pgDumpFailure("", failed);
  failed = run.finish();
  if (!failed.empty()) {
    // A failed or killed run discards the partial file; only commit gives it its final name.
    out.discard();
    return pgDumpFailure(run.errTail(300), run.killed ? kDumpTooLong : failed);
  }
  err = out.commit();
  if (!err.empty()) return "pg_dump: " + err;
  path = out.path;
  return "";
}

// ---- CSV ----

void csvField(std::string& out, const std::string& s) {
  // A field that is exactly \. is quoted, so a COPY-style reader can't take it for the end-of-data
  // marker.
  bool quote = s == "\\.";
  if (!s.empty() && !quote) {
    // Commas, quotes and line breaks force quotes, as does a leading space, tab through carriage
    // return, or any listed wide space.
    quote = s.find_first_of(",\"\r\n") != std::string::npos;
    unsigned char c = static_cast<unsigned char>(s[0]);
    // A field that begins with white space (as Unicode counts it) is quoted too.
    static const char* wideSpaces[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                       "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (c == ' ' || (c >= '\t' && c <= '\r')) quote = true;
    for (auto* w : wideSpaces) quote = quote || startsWith(s, w);
    if (startsWith(s, "\xe2\x80") && s.size() >= 3 && (unsigned char)s[2] >= 0x80 && (unsigned char)s[2] <= 0x8a)
      quote = true;
  }
  if (!quote) {
    out += s;
    return;
  }
  // Quotes inside are doubled: a"b becomes "a""b". An empty string and a NULL both write nothing
  // between the commas.
  out += '"';
  out += replaceAll(s, "\"", "\"\"");
  out += '"';
}

std::string pgCSV(App& a, std::string& out, const std::string& db, const std::string& schema,
                  const std::string& table) {
  out.clear();
  auto deadline = PgClock::now() + kCSVLimit;
  PgLease lease;
  std::string err = pgLease(a, db, deadline, lease);
  if (!err.empty()) return err;
  bool header = false;
  std::vector<std::string> types;
  // Results are taken as they arrive, one row per PGRES_SINGLE_TUPLE result. The closing TUPLES_OK
  // result has no rows, but it still gives an empty table its header.
  err = pgRun(lease.c, "SELECT * FROM " + pgTable(schema, table), nullptr, true, deadline, [&](PGresult* r) {
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) return;
    int nf = PQnfields(r);
    // Column names and type names come from the first result; types is then indexed by column for
    // every later row.
    if (!header) {
      header = true;
      for (int i = 0; i < nf; i++) {
        if (i) out += ',';
        csvField(out, PQfname(r, i));
        types.push_back(pgTypeName(PQftype(r, i)));
      }
      out += '\n';
    }
    for (int row = 0; row < PQntuples(r); row++) {
      for (int i = 0; i < nf; i++) {
        if (i) out += ',';
        if (!PQgetisnull(r, row, i))
          csvField(out, *pgText(PQgetvalue(r, row, i), size_t(PQgetlength(r, row, i)), types[size_t(i)]));
      }
      out += '\n';
    }
  });
  // After an error mid-stream the connection is not handed back for reuse.
  if (!err.empty()) lease.reusable = false;
  return err;
}

// ---- import ----

namespace {
// Finds a dump's own "\restrict KEY" (its first line that is no comment) and
// the matching "\unrestrict KEY", so they can be blanked out: the import runs
// restricted already, and psql refuses to enter restricted mode twice.
struct RestrictLines {
  // off counts bytes across every chunk fed, and lineStart is where the current line began. head
  // keeps only the line's first 256 bytes, enough to compare directives.
  uint64_t off = 0, lineStart = 0;
  size_t lineLen = 0;
  std::string head;
  bool inHeader = true;
  std::string key;
  std::vector<std::pair<uint64_t, size_t>> blank;

  void feed(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++, off++) {
      if (p[i] == '\n') {
        endLine();
        lineStart = off + 1;
        lineLen = 0;
        head.clear();
        continue;
      }
      lineLen++;
      if (head.size() < 256) head += p[i];
    }
  }
  void endLine() {
    // A line over 200 bytes is never blanked, and if it comes first it ends the header, so no
    // later \restrict counts.
    if (lineLen > 200) {
      inHeader = false;
      return;
    }
    std::string t = head;
    if (!t.empty() && t.back() == '\r') t.pop_back();
    if (inHeader) {
      std::string trimmed = trimSpace(t);
      if (trimmed.empty() || startsWith(trimmed, "--")) return;
      inHeader = false;
      // Only the first line that is neither blank nor a -- comment may be the \restrict. For
      // "\restrict abc" the key is abc, and the span saved leaves out any trailing \r.
      if (startsWith(t, "\\restrict ")) {
        key = trimSpace(t.substr(10));
        if (!key.empty()) blank.push_back({lineStart, t.size()});
      }
    } else if (!key.empty() && t == "\\unrestrict " + key) {
      blank.push_back({lineStart, t.size()});
    }
  }
};

// Creates the scratch file tmp/.<name>.part-<random> (0600; see PartFile):
// nobody can make its name first, and one a killed panel left goes when the
// next temporary file is made in tmp/. "" or the error.
std::string createScratch(App& a, const std::string& name, PartFile& file) {
  mkdirAll(a.path("tmp"), 0755);
  return file.create(a.path("tmp/" + name), 0600);
}

bool writeAll(int fd, const char* p, size_t n) {
  // Loops until every byte is out, retrying on EINTR; a zero-byte write counts as failure, so the
  // loop can't spin.
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string readTail(int fd, size_t n) {
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) return "";
  // For a 5000-byte file and n = 2000, reading starts at offset 3000; a shorter file is read
  // whole. pread leaves the file offset alone.
  off_t from = size > off_t(n) ? size - off_t(n) : 0;
  std::string s(size_t(size - from), '\0');
  ssize_t got = pread(fd, s.data(), s.size(), from);
  s.resize(got > 0 ? size_t(got) : 0);
  return s;
}

// Runs psql with its output going to `outFd`; "" or why it failed.
std::string runPsql(const std::vector<std::string>& argv, const EnvMap& env, int outFd) {
  SpawnSpec launch;
  launch.argv = argv;
  launch.env = &env;
  launch.stdoutFd = outFd;
  // Standard output and error share one file, so the tail read later shows both in order.
  launch.stderrFd = outFd;
  launch.endWithPanel = true;
  std::string err;
  pid_t pid = spawnProcess(launch, err);
  if (pid < 0) return err;
  auto deadline = std::chrono::steady_clock::now() + kImportLimit;
  int st = 0;
  for (;;) {
    // The child is polled every 20 ms rather than waited on, so the 1800 s limit can be enforced.
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return errnoText(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      // The negative pid signals the whole process group, then the child is reaped.
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      return "signal: killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st) == 0 ? "" : sprintf_("exit status %d", WEXITSTATUS(st));
  // Any end other than a normal exit is reported as killed.
  return "signal: killed";
}
}  // namespace

std::string pgImport(App& a, const std::string& db,
                     const std::function<bool(const std::function<bool(const char*, size_t)>&)>& read,
                     uint64_t limit, std::string& output) {
  output.clear();
  std::string psql = pgTool("psql");
  if (psql.empty() || !fileExists(psql)) return "psql isn't installed with this PostgreSQL";
  if (!pgNameOK(db)) return "invalid database name";
  // Both scratch files go when this returns.
  PartFile sql, out;
  // The upload is written to disk in full first, so none of it runs until it has all arrived and
  // been checked.
  std::string err = createScratch(a, "pg-import.sql", sql);
  if (!err.empty()) return err;
  const int fd = sql.fd;
  const std::string path = sql.tmpPath;

  uint64_t total = 0;
  bool tooBig = false, writeFailed = false;
  RestrictLines restrict;
  PgConnectLines connects(db);
  bool ok = read([&](const char* p, size_t n) {
    // The size check comes before writing: with limit 100, 90 bytes in and a 20-byte chunk, the
    // chunk is refused and reading stops.
    if (total + n > limit) {
      tooBig = true;
      return false;
    }
    if (!writeAll(fd, p, n)) {
      writeFailed = true;
      return false;
    }
    restrict.feed(p, n);
    connects.feed(p, n);
    total += n;
    return true;
  });
  if (!tooBig && !writeFailed) {
    // The last line may lack a newline, so both scanners get it now, but only when the whole
    // upload was kept.
    restrict.endLine();
    connects.finish();
  }
  if (tooBig)
    return sprintf_("the SQL file is larger than %llu bytes, so nothing was imported", (unsigned long long)limit);
  if (writeFailed || !ok)
    return writeFailed ? "write " + path + ": " + errnoText(errno) : "the upload was cut off, so nothing was imported";
  // A file made for another database is refused before any of it runs.
  if (!connects.other.empty()) return otherDatabaseText(connects.other, db, connects.otherLine);
  // Each saved span is overwritten by as many spaces, so the file keeps its size and the other
  // saved offsets stay valid.
  for (auto& [at, len] : restrict.blank) {
    std::string spaces(len, ' ');
    if (pwrite(fd, spaces.data(), len, off_t(at)) != ssize_t(len)) return "write " + path + ": " + errnoText(errno);
  }
  // Closed before psql reads it, but locked (and so kept) until this returns.
  if (!sql.closeFile()) return "close " + path + ": " + errnoText(errno);

  if (!(err = createScratch(a, "pg-import.out", out)).empty()) return err;
  const int outFd = out.fd;
  // Restricted mode: the file's meta-commands can't run programs or write files.
  std::string key = newToken();
  EnvMap env = EnvMap::fromList(pgToolEnv(a));
  // -X skips any psqlrc, and ON_ERROR_STOP ends the run at the first failing statement. The -c
  // \restrict, with a fresh key, runs before -f reads the file.
  std::string runErr = runPsql({psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-c", "\\restrict " + key,
                                "-f", path},
                               env, outFd);
  // Up to 2000 bytes from the end of psql's output come back, so on failure the last error is
  // shown.
  output = trimSpace(readTail(outFd, kImportTail));
  if (!runErr.empty()) {
    // When psql printed nothing, the run's own failure text stands in.
    if (output.empty()) output = runErr;
    return output;
  }
  a.log("postgres", "ok", "SQL file imported into PostgreSQL database " + db + ".");
  return "";
}

// ---- downloads ----

std::string pgDownloadBase(const std::string& db, const std::string& table) {
  // Anything but ASCII letters, digits, _, . and - becomes _: database "my db" and table "a b"
  // give my_db.a_b, so the quoted filename in the header stays intact.
  std::string base = table.empty() ? db : db + "." + table;
  for (auto& c : base) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-';
    if (!keep) c = '_';
  }
  return base;
}

void servePGDownload(App& a, const Request& r, RawAnswer& out) {
  auto fail = [&](const std::string& msg) {
    out.status = 400;
    out.contentType = "text/plain; charset=utf-8";
    out.body = msg + "\n";
  };
  std::string db = r.query("db"), schema = r.query("schema"), table = r.query("table");
  // Only the database name is checked here; the schema and table reach the query and pg_dump
  // through pgTable.
  if (!pgNameOK(db)) return fail("choose a database");
  std::string base = pgDownloadBase(db, table);
  std::string data, err;
  // format=csv exports one table's rows. Anything else is a pg_dump of the database, or of one
  // table when given, schema only with schemaOnly=1.
  if (r.query("format") == "csv") {
    if (table.empty()) return fail("choose a table");
    err = pgCSV(a, data, db, schema, table);
    if (!err.empty()) return fail(err);
    out.contentType = "text/csv; charset=utf-8";
    out.headers.push_back({"Content-Disposition", "attachment; filename=\"" + base + ".csv\""});
  } else {
    err = pgDumpBytes(a, db, schema, table, r.query("schemaOnly") == "1", data);
    if (!err.empty()) return fail(err);
    out.contentType = "application/sql; charset=utf-8";
    out.headers.push_back({"Content-Disposition", "attachment; filename=\"" + base + "-" +
                                                      formatLocal(std::time(nullptr), "%Y%m%d-%H%M") + ".sql\""});
  }
  out.status = 200;
  out.body = std::move(data);
}
