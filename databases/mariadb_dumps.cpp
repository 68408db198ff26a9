#include "databases/mariadb_dumps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "databases/databases.h"
#include "databases/import_guard.h"
#include "databases/mariadb_admin.h"
#include "databases/mariadb_runner.h"

namespace {

std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Creates the dump file without following links. Two dumps of one database
// in one folder within the same second get "-2", "-3"... rather than one
// overwriting the other while it is written.
int createDumpFile(const std::string& dir, const std::string& db, std::string& path, std::string& err) {
  std::string base = joinPath(dir, db + "-" + formatLocal(std::time(nullptr), "%Y%m%d-%H%M%S"));
  for (int n = 1; n < 100; n++) {
    path = base + (n == 1 ? "" : "-" + std::to_string(n)) + ".sql";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  err = "open " + path + ": " + errnoText(errno);
  return -1;
}

// Names that can't be a dump's file name are left out of the bulk backups.
bool backupName(App& a, const std::string& name) {
  if (dbNameOK(name)) return true;
  a.log("mysql", "warn", "Skipped database " + quote(name) + " in the backup: its name isn't only letters, numbers and _.");
  return false;
}

}  // namespace

std::string dumpDB(App& a, const std::string& name, const std::string& folder, std::string& err) {
  err = dbReady(a);
  if (!err.empty()) return "";
  MariaFacts f = mariaProbe(a);
  if (f.dump.empty()) {
    err = "mariadb-dump wasn't found";
    return "";
  }
  mkdirAll(folder, 0755);
  std::string path;
  int fd = createDumpFile(folder, name, path, err);
  if (fd < 0) return "";
  std::vector<std::string> argv{f.dump};
  for (auto& s : dbArgs(a)) argv.push_back(s);
  for (const char* s : {"--single-transaction", "--routines", "--triggers", "--events", "--add-drop-table", "--databases"})
    argv.push_back(s);
  argv.push_back(name);
  ToolRun run;
  std::string failed = run.start(argv, dbEnv(a), false, false, std::chrono::minutes(30), fd);
  if (failed.empty()) failed = run.finish();
  close(fd);
  if (!failed.empty()) {
    unlink(path.c_str());
    err = "backup of " + name + " failed: " + trimSpace(tail(run.errTail(300), 300));
    return "";
  }
  return path;
}

std::string importSQL(App& a, const std::string& db, const ChunkSource& src, unsigned long long limit) {
  std::string err = createDB(a, db);
  if (!err.empty()) return err;
  std::vector<std::string> argv{mariaProbe(a).client};
  for (auto& s : dbArgs(a)) argv.push_back(s);
  // No client commands (\! or tee) from the file: it runs as the panel's user.
  argv.push_back("--sandbox");
  argv.push_back(db);
  ToolRun run;
  std::string failed = run.start(argv, dbEnv(a), true, false, std::chrono::hours(2));
  if (!failed.empty()) return "import failed: " + failed;
  unsigned long long total = 0;
  bool clientGone = false, overLimit = false;
  // Each statement passes the guard before it reaches the client: the file
  // stays inside `db`.
  MariaImportGuard guard(db);
  std::string pass;
  auto send = [&] {
    const char* p = pass.data();
    size_t n = pass.size();
    while (n > 0 && !clientGone) {
      ssize_t w = write(run.in, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        clientGone = true;
        break;
      }
      p += w;
      n -= size_t(w);
    }
    pass.clear();
  };
  bool readOK = src([&](const char* p, size_t n) {
    if (total + n > limit) {
      n = size_t(limit - total);
      overLimit = true;
    }
    total += n;
    // Once the client has ended or the file was refused, the rest of the body
    // is read and dropped so the connection stays in step.
    guard.feed(p, n, pass);
    send();
    return !overLimit;
  });
  if (readOK && !overLimit) guard.finish(pass);
  send();
  // The client's input ends here: it finishes the statements it was given.
  failed = run.finish();
  if (!readOK || overLimit || !failed.empty())
    return "import failed: " + trimSpace(tail(run.errTail(400), 400));
  if (guard.refused()) return "import failed: " + guard.refusal();
  a.log("mysql", "ok", "Imported into database " + db + ".");
  return "";
}

std::string backupAll(App& a) {
  std::string err;
  std::vector<DbInfo> list = databases(a, err);
  if (!err.empty()) return err;
  std::string dir = a.path("backups/databases/" + formatLocal(std::time(nullptr), "%Y-%m-%d-%H%M%S"));
  int n = 0;
  for (auto& d : list) {
    if (!backupName(a, d.Name)) continue;
    dumpDB(a, d.Name, dir, err);
    if (!err.empty()) return err;
    n++;
  }
  a.log("mysql", "ok", sprintf_("Backed up %d database(s) to %s.", n, dir.c_str()));
  return "";
}

void pruneDailyBackups(const std::string& dir, long long keep) {
  if (keep < 1) keep = 7;  // a hand-edited value must never empty the folder
  std::vector<std::string> days;
  for (auto& name : listDir(dir)) {  // sorted by name: oldest day first
    std::error_code ec;
    // A link is not a day folder, whatever it points to.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(joinPath(dir, name), ec))) days.push_back(name);
  }
  for (size_t i = 0; days.size() - i > size_t(keep); i++) {
    // remove_all takes links away without following them.
    std::error_code ec;
    std::filesystem::remove_all(joinPath(dir, days[i]), ec);
  }
}

void dailyBackupOnce(App& a) {
  Settings s = a.S();
  if (!s.AutoBackup || !mariaProbe(a).running) return;
  std::string day = formatLocal(std::time(nullptr), "%Y-%m-%d");
  std::string daily = a.path("backups/databases/daily");
  std::string dir = joinPath(daily, day);
  if (dirExists(dir)) return;
  std::string err;
  std::vector<DbInfo> list = databases(a, err);
  if (!err.empty() || list.empty()) return;
  int saved = 0;
  for (auto& d : list) {
    if (!backupName(a, d.Name)) continue;
    std::string derr;
    dumpDB(a, d.Name, dir, derr);
    if (derr.empty()) saved++;
  }
  mkdirAll(dir, 0755);
  a.log("mysql", "ok", sprintf_("Daily backup: saved %d database(s) to backups/databases/daily/%s.", saved, day.c_str()));
  pruneDailyBackups(daily, s.BackupKeep);
}

void autoBackups(App& a) {
  while (!a.quit.waitFor(std::chrono::minutes(10))) dailyBackupOnce(a);
}
