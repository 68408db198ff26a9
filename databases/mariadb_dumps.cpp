#include "databases/mariadb_dumps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/app.h"
#include "core/backup_dirs.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/private_file.h"
#include "core/text.h"
#include "databases/databases.h"
#include "databases/import_guard.h"
#include "databases/mariadb_admin.h"
#include "databases/mariadb_runner.h"

namespace {

std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Makes the folder a dump goes into. Under backups/ it is private (a dump
// holds a whole database); the site backup's scratch dump goes into a private
// folder it made in tmp/ itself (the dump file is private all the same). A
// failure shows when the dump file is created.
void makeDumpFolder(App& a, const std::string& dir) {
  if (inBackups(a, dir)) makeBackupDir(a, dir);
  else mkdirAll(dir, 0755);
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
  makeDumpFolder(a, folder);
  // Written under a temporary name and renamed once the tool has succeeded:
  // a dump cut short never stands under a dump's name. Two dumps of one
  // database in one folder within the same second get "-2", "-3"...
  PrivateFile out;
  err = out.create(folder, name + "-" + formatLocal(std::time(nullptr), "%Y%m%d-%H%M%S"), ".sql");
  if (!err.empty()) return "";
  std::vector<std::string> argv{f.dump};
  for (auto& s : dbArgs(a)) argv.push_back(s);
  for (const char* s : {"--single-transaction", "--routines", "--triggers", "--events", "--add-drop-table", "--databases"})
    argv.push_back(s);
  argv.push_back(name);
  ToolRun run;
  std::string failed = run.start(argv, dbEnv(a), false, false, std::chrono::minutes(30), out.fd);
  if (failed.empty()) failed = run.finish();
  if (!failed.empty()) {
    out.discard();
    err = "backup of " + name + " failed: " + trimSpace(tail(run.errTail(300), 300));
    return "";
  }
  failed = out.commit();
  if (!failed.empty()) {
    err = "backup of " + name + " failed: " + failed;
    return "";
  }
  return out.path;
}

namespace {

// Whether the database holds anything: tables, views, routines or events.
// Unknown (a failed look) counts as holding something.
bool holdsAnything(App& a, const std::string& db) {
  std::string q = sqlString(db), err;
  SqlRows rows = runSQL(a,
                        "SELECT (SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=" + q +
                            ") + (SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema=" + q +
                            ") + (SELECT COUNT(*) FROM information_schema.events WHERE event_schema=" + q + ")",
                        err);
  return !err.empty() || rows.empty() || rows[0].empty() || rows[0][0] != "0";
}

// An import that created its database and then didn't go through takes the
// database away again, so that no empty leftover sits in the list and in the
// daily backups. A refused file goes whole: what ran of it belongs to
// another database. A failed one goes only while nothing of it stayed in it.
void removeImportsDB(App& a, const std::string& db, bool refused) {
  if (!refused && holdsAnything(a, db)) return;
  std::string err;
  runSQL(a, "DROP DATABASE IF EXISTS " + sqlIdent(db), err);
  if (err.empty()) a.log("mysql", "info", "Removed database " + db + " again: the import that created it didn't go through.");
}

}  // namespace

std::string importSQL(App& a, const std::string& db, const ChunkSource& src, unsigned long long limit) {
  bool created = false;
  std::string err = createDB(a, db, &created);
  if (!err.empty()) return err;
  std::vector<std::string> argv = clientArgv(a);
  // No client commands (\! or tee) from the file: it runs as the panel's user.
  argv.push_back("--sandbox");
  argv.push_back(db);
  ToolRun run;
  std::string failed = run.start(argv, dbEnv(a), true, false, std::chrono::hours(2));
  if (!failed.empty()) {
    if (created) removeImportsDB(a, db, false);
    return "import failed: " + failed;
  }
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
  if (!readOK || overLimit || !failed.empty()) err = "import failed: " + trimSpace(tail(run.errTail(400), 400));
  else if (guard.refused()) err = "import failed: " + guard.refusal();
  if (err.empty()) {
    a.log("mysql", "ok", "Imported into database " + db + ".");
    return "";
  }
  if (created) removeImportsDB(a, db, guard.refused());
  return err;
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
    // A day still being written (or left unfinished by a crash) is no backup.
    if (isPartName(name)) continue;
    std::error_code ec;
    // A link is not a day folder, whatever it points to.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(joinPath(dir, name), ec))) days.push_back(name);
  }
  for (size_t i = 0; days.size() - i > size_t(keep); i++) {
    removeTreeNoFollow(joinPath(dir, days[i]));
  }
}

void dailyBackupOnce(App& a) {
  Settings s = a.S();
  if (!s.AutoBackup || !mariaProbe(a).running) return;
  std::string day = formatLocal(std::time(nullptr), "%Y-%m-%d");
  std::string daily = a.path("backups/databases/daily");
  if (dirExists(joinPath(daily, day))) return;
  std::string err;
  std::vector<DbInfo> list = databases(a, err);
  if (!err.empty() || list.empty()) return;
  // The day is filled under a temporary name and appears, done, in one step:
  // a day cut short by a crash is neither kept as a backup nor marked done,
  // and the next cycle makes it again (removing the unfinished one).
  makeBackupDir(a, daily);
  PrivateFolder dir;
  if (!dir.create(daily, day).empty()) return;
  int saved = 0;
  for (auto& d : list) {
    if (!backupName(a, d.Name)) continue;
    std::string derr;
    dumpDB(a, d.Name, dir.tmpPath, derr);
    if (derr.empty()) saved++;
  }
  if (!dir.commit().empty()) return;
  a.log("mysql", "ok", sprintf_("Daily backup: saved %d database(s) to backups/databases/daily/%s.", saved, day.c_str()));
  pruneDailyBackups(daily, s.BackupKeep);
}

void autoBackups(App& a) {
  while (!a.quit.waitFor(std::chrono::minutes(10))) dailyBackupOnce(a);
}
