/*
 * Holds the state of one panel process behind the mutex mu_: settings, the activity-log ring and
 * its file, and the latest process list. Readers get copies, and writers replace values whole.
 * newApp builds the object in a fixed order: token, then settings read over the defaults, then the
 * log files made private, and last the modules and components from the registered factories.
 * Settings writes also hold saveMu_, so the file matches the settings made current last. Process
 * lists carry rising stamps, so an older list never replaces a newer one. QuitSignal is closed
 * once through requestQuit and wakes all its waiters.
 */
#include "core/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/files.h"
#include "core/json.h"
#include "core/module.h"
#include "core/process.h"
#include "core/services.h"
#include "core/text.h"

// The flag is set under the lock that the waiters' predicate reads, so no waiter can miss it, and
// the notify after releasing the lock wakes them all. A second close leaves the signal closed.
void QuitSignal::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool QuitSignal::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

// Returns the predicate's value: a timeout with the signal still open gives false, and a signal
// closed before the call gives true at once.
bool QuitSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [this] { return closed_; });
}

void QuitSignal::wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return closed_; });
}

// Fills 16 bytes from /dev/urandom, reading until all have arrived, and falls back to getentropy
// when the device is absent or gives fewer. If neither gives 16 bytes, the process aborts rather
// than return a weak token. Each byte becomes two hex digits, high nibble first, so the byte 0xa7
// gives "a7" and 16 bytes give 32 characters.
std::string newToken() {
  unsigned char buf[16] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  if (fd >= 0) {
    while (got < sizeof buf) {
      ssize_t n = read(fd, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    close(fd);
  }
  if (got < sizeof buf) {
    // getrandom is the same source; /dev/urandom may be missing in a chroot.
    if (getentropy(buf, sizeof buf) != 0) abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Settings App::S() const {
  std::lock_guard<std::mutex> l(mu_);
  return settings_;
}

std::string App::saveSettings(const Settings& s) {
  // Saves are serialised so the file always ends with the last settings made current.
  std::lock_guard<std::mutex> save(saveMu_);
  {
    // settings_ changes before the file is written, so readers see the new settings even when the
    // write fails and its error is returned.
    std::lock_guard<std::mutex> l(mu_);
    settings_ = s;
  }
  // The file holds two passwords, so only the user may read it.
  return writeFileAtomic(path("wendlor.json"), encodeSettingsFile(s), 0600, false);
}

// IDs start at 1 and keep rising across clearLog, so a reader's since value stays valid. The
// message is cut once to kLogMessageMax for both the ring and the file. The file line adds the
// local date and time, the source in brackets, and the level padded to seven characters, so "warn"
// becomes "warn   ".
void App::log(const std::string& src, const std::string& level, const std::string& msg) {
  std::lock_guard<std::mutex> l(mu_);
  nextLog_++;
  std::time_t now = std::time(nullptr);
  LogEntry e{nextLog_, formatLocal(now, "%H:%M:%S"), src, level, cutText(msg, kLogMessageMax), ""};
  e.Encoded = encodeJson(Json{{"id", e.ID}, {"time", e.Time}, {"src", e.Src}, {"level", e.Level}, {"msg", e.Msg}});
  if (logFile_) {
    std::string line = formatLocal(now, "%Y-%m-%d %H:%M:%S") + " [" + src + "] " + sprintf_("%-7s", level.c_str()) +
                       " " + e.Msg + "\n";
    std::fwrite(line.data(), 1, line.size(), logFile_);
    std::fflush(logFile_);
  }
  logs_.push_back(std::move(e));
  // Keeps only the newest kLogRingSize entries: at 801 entries the oldest one is erased, leaving
  // 800.
  if (logs_.size() > size_t(kLogRingSize)) logs_.erase(logs_.begin(), logs_.end() - kLogRingSize);
}

std::vector<LogEntry> App::logsSince(long long since) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<LogEntry> out;
  for (auto& e : logs_)
    if (e.ID > since) out.push_back(e);
  return out;
}

std::vector<LogEntry> App::logsSince(long long since, Settings& settings) const {
  std::lock_guard<std::mutex> l(mu_);
  settings = settings_;
  std::vector<LogEntry> out;
  for (auto& e : logs_)
    if (e.ID > since) out.push_back(e);
  return out;
}

void App::clearLog() {
  std::lock_guard<std::mutex> l(mu_);
  logs_.clear();
}

std::vector<Proc> App::currentProcs() const {
  std::lock_guard<std::mutex> l(mu_);
  return procs_;
}

long long App::procStamp() { return ++lastStamp_; }

// A snapshot stamped lower than the kept one is dropped. With stamp 7 kept, a list stamped 5 that
// finishes later is ignored, while a list with an equal stamp replaces the kept one.
void App::setProcs(ProcSnapshot snapshot) {
  std::lock_guard<std::mutex> l(mu_);
  if (snapshot.stamp < procsStamp_) return;
  procs_ = std::move(snapshot.procs);
  procsStamp_ = snapshot.stamp;
}

// The stamp is taken before listing, so it orders the moment the list began rather than when it
// ended.
ProcSnapshot App::freshProcs() {
  ProcSnapshot s;
  s.stamp = procStamp();
  s.procs = listProcs();
  setProcs(s);
  return s;
}

void App::requestQuit() {
  std::call_once(quitOnce_, [this] { quit.close(); });
}

Layout App::layout() const { return computeLayout(Root); }

std::vector<std::string> App::panelEnv() const {
  std::string prefix = brewPrefix();
  return buildPanelEnv(EnvMap::fromProcess().toList(), Root, prefix,
                       prefix.empty());
}

std::vector<std::string> App::accountEnv() const {
  return geteuid() == 0 ? otherAccountEnv(panelEnv()) : panelEnv();
}

// Linear search: the first module with a matching ID wins, and nullptr comes back when none
// matches.
Module* App::module(const std::string& id) const {
  for (auto& m : modules)
    if (m->ID == id) return m.get();
  return nullptr;
}

std::string App::path(const std::string& rel) const { return joinPath(Root, rel); }

void App::closeLogFile() {
  std::lock_guard<std::mutex> l(mu_);
  if (logFile_) std::fclose(logFile_);
  logFile_ = nullptr;
}

App::~App() {
  if (logFile_) std::fclose(logFile_);
}

namespace {

// False when the open log is another account's; an own log readable by
// others is made 0600 through its descriptor, so a name swapped meanwhile is
// never touched.
bool keepLogPrivate(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0) (void)!fchmod(fd, st.st_mode & 0700);
  return true;
}

}  // namespace

int openPrivateLog(const std::string& path) {
  int fd = openAppendNoFollow(path, 0600);
  if (fd >= 0 && !keepLogPrivate(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

void closeLogToOthers(const std::string& path) {
  int fd = openRegularNoFollow(path, O_RDONLY);
  if (fd < 0) return;
  keepLogPrivate(fd);
  close(fd);
}

// Settings are decoded before the log file is opened, so their warnings reach only the in-memory
// ring. A missing settings file keeps the defaults without a warning. The factories run last, once
// the token, settings and log file are in place.
std::shared_ptr<App> newApp(const std::string& root) {
  auto app = std::make_shared<App>();
  app->Root = root;
  app->token = newToken();
  app->settings_ = defaultSettings();
  std::string text;
  if (readFile(joinPath(root, "wendlor.json"), text)) {
    std::string err = decodeSettingsOver(text, app->settings_);
    if (!err.empty()) app->log("panel", "warn", "wendlor.json could not be read, using defaults: " + err);
    for (auto& warning : checkLoadedSettings(app->settings_)) app->log("panel", "warn", warning);
  }
  mkdirAll(joinPath(root, "logs"), 0755);
  int fd = openPrivateLog(joinPath(root, "logs/panel.log"));
  if (fd >= 0) app->logFile_ = fdopen(fd, "a");
  // This process's output goes to the console log when the launcher or the
  // command-line client started it, and the client may have made that file
  // readable by all.
  closeLogToOthers(joinPath(root, "logs/panel-console.log"));
  const Services& sv = services();
  if (sv.newModules) app->modules = sv.newModules(*app);
  if (sv.newComponents) app->components = sv.newComponents(*app);
  return app;
}
