// Trust of the local certificate authority in this user's NSS database
// (~/.pki/nssdb), the store Chromium-family browsers read on Linux.
#include <chrono>
#include <cstdlib>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "sites/ca.h"
#include "sites/host_facts.h"
#include "sites/sites.h"

namespace {

constexpr auto kCertutilLimit = std::chrono::seconds(60);

// "" when the run ended with status 0, else what went wrong.
std::string runCertutil(const std::vector<std::string>& argv) {
  RunResult r = runProgram(argv, kCertutilLimit, nullptr, "", true);
  if (!r.started) return r.err.empty() ? "certutil couldn't be started" : r.err;
  if (r.timedOut) return "certutil didn't finish in time";
  if (r.exitCode == 0) return "";
  std::string why = r.exitCode < 0 ? "certutil was ended by a signal" : "exit status " + std::to_string(r.exitCode);
  std::string said = trimSpace(r.out);
  if (!said.empty()) why += ": " + split(said, "\n")[0];
  return why;
}

// The user's NSS database, made empty (no password) when it doesn't exist yet.
std::string nssDatabase(const std::string& certutil, std::string& db) {
  std::string home = homeDir();
  if (home.empty()) return "the home folder wasn't found";
  std::string dir = joinPath(home, ".pki/nssdb");
  db = "sql:" + dir;
  if (fileExists(joinPath(dir, "cert9.db"))) return "";
  std::string err = mkdirAll(dir, 0700);
  if (!err.empty()) return err;
  return runCertutil({certutil, "-N", "-d", db, "--empty-password"});
}

std::string addToNSS(const App& a, const std::string& nickname) {
  std::string certutil = lookPath("certutil");
  if (certutil.empty()) return "certutil wasn't found; install the libnss3-tools package";
  std::string db;
  std::string err = nssDatabase(certutil, db);
  if (!err.empty()) return err;
  return runCertutil({certutil, "-A", "-d", db, "-t", "C,,", "-n", nickname, "-i", joinPath(sslDir(a), "ca.crt")});
}

}  // namespace

std::string trustCA(App& a) {
  // Held through the certutil run, so the authority can't be replaced between
  // being trusted and being marked as trusted.
  std::lock_guard<std::mutex> l(certMu());
  LocalCA ca;
  std::string err = ensureCALocked(a, ca);
  if (!err.empty()) return err;
  err = addToNSS(a, commonName(ca.cert.get()));
  if (!err.empty()) return "the certificate wasn't trusted: " + err;
  writeFileAtomic(joinPath(sslDir(a), "trusted"), rfc3339Local(hostFacts().now()), 0644);
  a.log("panel", "ok", "HTTPS is trusted on this computer. Restart your browser if it still shows a warning.");
  return "";
}

void firstTrust(App& a) {
  const char* off = getenv("WENDLOR_NO_TRUST");
  if (caTrusted(a) || pathExists(joinPath(sslDir(a), "asked")) || (off && *off)) return;
  // Written before the attempt: the automatic attempt happens once per root folder.
  mkdirAll(sslDir(a), 0755);
  writeFileAtomic(joinPath(sslDir(a), "asked"), rfc3339Local(hostFacts().now()), 0644);
  if (a.quit.waitFor(std::chrono::seconds(2))) return;
  a.log("panel", "info",
        "Trusting Wendlor's HTTPS certificate, so https://….test sites open without a warning. Allow it in the "
        "prompt that opens.");
  std::string err = trustCA(a);
  if (!err.empty())
    a.log("panel", "warn", "HTTPS isn't trusted yet (" + err + "). Click Trust HTTPS on the dashboard to try again.");
}
