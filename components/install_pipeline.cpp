// Installing one component: the system packages for the servers, a single
// file for Composer, and for the rest an archive (one the user left in
// downloads/, else a fresh download checked with SHA-256) unpacked and swapped
// in, followed by the component's after-install hook.
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "components/archive.h"
#include "components/component.h"
#include "components/http_client.h"
#include "components/recipes.h"
#include "core/app.h"
#include "core/files.h"
#include "core/private_file.h"
#include "core/text.h"
#include "core/versions.h"
#include "servers/skeleton.h"

namespace {

// The text after the link's last slash, a query included.
std::string lastElement(const std::string& url) {
  size_t s = url.rfind('/');
  return s == std::string::npos ? url : url.substr(s + 1);
}

// Finishes the SHA-256 context and returns lowercase hex, two digits per byte; the context can't
// take more data afterwards, so this runs once, after the whole download.
std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, sum, &n);
  std::string hex;
  for (unsigned i = 0; i < n; i++) hex += sprintf_("%02x", sum[i]);
  return hex;
}

// The byte counter of one download: reports to the component at most every 150 ms.
struct ProgressWriter {
  Component& c;
  long long count = 0;
  std::chrono::steady_clock::time_point last{};
  void write(size_t n) {
    count += static_cast<long long>(n);
    auto now = std::chrono::steady_clock::now();
    // The first write always reports, because last starts at the zero time point; later writes
    // report only after more than 150 ms, so the shown count can lag the real one by up to that
    // much.
    if (last == std::chrono::steady_clock::time_point{} || now - last > std::chrono::milliseconds(150)) {
      std::lock_guard<std::mutex> l(c.mu);
      c.progress = count;
      last = now;
    }
  }
};

void logInstalled(Component& c) {
  std::string v = c.version();
  // With a known version the line reads "Name 1.2.3 is installed.", otherwise "Name is
  // installed.".
  c.a->log(c.ID, "ok", c.Name + (v.empty() ? "" : " " + v) + " is installed.");
}

// The archive road: an archive on disk or a fresh download, unpacked and swapped in.
bool installArchive(Component& c, const std::optional<VersionOpt>& picked) {
  App& a = *c.a;
  const std::string downloads = a.path("downloads");
  std::string archivePath;
  if (picked) {
    a.log(c.ID, "info", "Installing " + c.Name + " (" + picked->v + ")…");
    std::string cand = joinPath(downloads, downloadName(c, picked->url, &*picked));
    // A picked version reuses an archive already in downloads/ under its download name, except for
    // links with the edb: prefix, which are always downloaded.
    if (!startsWith(picked->url, "edb:") && fileExists(cand)) archivePath = cand;
  } else {
    // Without a pick, the newest archive matching the component's local pattern is used when there
    // is one.
    archivePath = c.findLocalZip();
  }
  if (!archivePath.empty()) {
    a.log(c.ID, "info", "Using " + baseName(archivePath) + " from the downloads folder.");
  } else {
    std::string url, sha;
    if (picked) {
      url = downloadURL(picked->url);
      sha = shaFrom(picked->sha, url);
    } else {
      c.set("Finding the latest version…", 0, 0);
      // The resolver fills url and sha; on failure the user is told how to supply the archive by
      // hand instead.
      if (auto err = c.resolve(a, url, sha); !err.empty()) {
        a.log(c.ID, "error", "Couldn't find the " + c.Name + " download: " + err);
        a.log(c.ID, "info", "You can download the zip yourself and put it in the downloads folder, then click Install again.");
        return false;
      }
    }
    // The download is kept under its download name in downloads/, so a later install of the same
    // pick finds it there and skips the network.
    std::string dest = joinPath(downloads, downloadName(c, url, picked ? &*picked : nullptr));
    a.log(c.ID, "info", "Downloading " + lastElement(url) + "…");
    if (auto err = c.download(url, dest, sha); !err.empty()) {
      a.log(c.ID, "error", "Download failed: " + err);
      a.log(c.ID, "info", "You can download " + lastElement(url) + " yourself from " + url +
                              " and put it in the downloads folder, then click Install again.");
      return false;
    }
    archivePath = dest;
  }
  c.set("Unpacking…", 0, 0);
  if (auto err = c.unpack(archivePath); !err.empty()) {
    a.log(c.ID, "error", "Couldn't unpack " + baseName(archivePath) + ": " + err);
    return false;
  }
  if (c.after) {
    c.set("Setting up…", 0, 0);
    // A failing after-install hook only warns; the component still counts as installed.
    if (auto err = c.after(a); !err.empty()) a.log(c.ID, "warn", err);
  }
  logInstalled(c);
  // Only a picked version changes the kept series; installing the latest leaves the settings as
  // they are.
  if (picked) keepSeries(a, c.ID, picked->v);
  return true;
}

}  // namespace

// Keeps the link's last path element, with the query removed, when it ends in one of the known
// extensions (compared in lowercase); otherwise builds a name from the ID and version, so ID "x"
// with no pick gives "x-latest.zip".
std::string downloadName(const Component& c, const std::string& url, const VersionOpt* picked) {
  std::string name = lastElement(url.substr(0, url.find('?')));
  std::string lower = toLower(name);
  for (const char* ext : {".zip", ".tar.gz", ".tgz", ".phar", ".php"})
    if (endsWith(lower, ext)) return name;
  return c.ID + "-" + (picked ? picked->v : std::string("latest")) + ".zip";
}

std::string Component::findLocalZip() const {
  const std::string downloads = a->path("downloads");
  // An empty or invalid pattern gives "" before downloads/ is listed.
  RE2 pattern(localPattern);
  std::vector<std::string> names;
  if (localPattern.empty() || !pattern.ok()) return "";
  for (auto& n : listDir(downloads)) {
    if (dirExists(joinPath(downloads, n)) || !RE2::PartialMatch(n, pattern)) continue;
    // For the "php" ID, names containing -nts- are skipped.
    if (ID == "php" && contains(toLower(n), "-nts-")) continue;
    names.push_back(n);
  }
  if (names.empty()) return "";
  // Natural order with the arguments swapped puts the highest version first, so "x-8.10.0.zip"
  // wins over "x-8.9.2.zip".
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) { return naturalLess(y, x); });
  return joinPath(downloads, names.front());
}

// Streams the body into a temporary file while hashing it and counting progress, checks the
// SHA-256 when one was given, and only then moves the file to dest. The file is created in the
// head callback, so an answer that fails before any body leaves nothing on disk.
std::string Component::download(const std::string& url, const std::string& dest, const std::string& sha) {
  // Written under a temporary name with a random part, never one that
  // another account could make first and write into during the download.
  PartFile part;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  ProgressWriter progress{*this};
  std::string fileErr;
  auto head = [&](const HttpHead& h) {
    set("Downloading…", 0, h.contentLength < 0 ? -1 : h.contentLength);
    fileErr = part.create(dest, 0666);
  };
  auto body = [&](const char* data, size_t n) {
    // When the file couldn't be created, the first piece stops the transfer and fileErr holds the
    // reason.
    if (part.fd < 0) return false;
    if (std::string w = writeAllFd(part.fd, data, n); !w.empty()) {
      fileErr = "write " + part.tmpPath + ": " + w;
      return false;
    }
    EVP_DigestUpdate(md.get(), data, n);
    progress.write(n);
    return true;
  };
  std::string err = httpGet(url, body, head);
  // When creation failed, its error is returned rather than the "download stopped" it caused.
  if (part.tmpPath.empty() && !fileErr.empty()) return fileErr;  // nothing was created
  // A close failure becomes the error only when the transfer itself succeeded.
  if (part.fd >= 0 && !part.closeFile() && err.empty()) err = "close " + part.tmpPath + ": " + errnoText(errno);
  // A create or write error replaces the HTTP error, because the transfer stopped on its account.
  if (!fileErr.empty()) err = fileErr;
  if (!err.empty()) return err;  // the temporary file goes with `part`
  if (!sha.empty()) {
    // Both sides are lowercased, so a checksum given in uppercase hex still matches.
    if (toLower(hexDigest(md.get())) != toLower(sha)) return "the file is damaged (checksum doesn't match). Try again.";
    a->log(ID, "info", "Checksum verified (SHA-256).");
  }
  // The move happens only after the checksum passed, so dest never holds an unchecked download.
  if (!part.moveTo(dest)) return "rename " + part.tmpPath + " " + dest + ": " + errnoText(errno);
  return "";
}

// The common end of a single-file install; it always returns true, since a hook error is only a
// warning.
bool Component::finishFile() {
  if (after) {
    if (auto err = after(*a); !err.empty()) a->log(ID, "warn", err);
  }
  logInstalled(*this);
  return true;
}

// A pick downloads its own link. Without one, a matching file in downloads/ is copied into place,
// and only when there is none or the copy fails is the latest version resolved and downloaded.
bool Component::installFile(const std::optional<VersionOpt>& picked) {
  const std::string target = a->path(file);
  std::string url, sha;
  if (picked) {
    a->log(ID, "info", "Installing " + Name + " (" + picked->v + ")…");
    url = picked->url;
    sha = shaFrom(picked->sha, picked->url);
  } else {
    std::string local = findLocalZip(), data;
    if (!local.empty()) {
      a->log(ID, "info", "Using " + baseName(local) + " from the downloads folder.");
      // The local copy is written atomically with mode 0755; a failure at any step falls through
      // to a fresh download instead of failing the install.
      if (mkdirAll(dirName(target)).empty() && readFile(local, data) &&
          writeFileAtomic(target, data, 0755, true).empty())
        return finishFile();
    }
    set("Finding the latest version…", 0, 0);
    if (auto err = resolve(*a, url, sha); !err.empty()) {
      a->log(ID, "error", "Couldn't find the " + Name + " download: " + err);
      return false;
    }
  }
  std::string name = lastElement(url);
  // A link ending in a slash or a dot segment names no file of its own.
  if (name.empty() || name == "." || name == "..") name = downloadName(*this, url, picked ? &*picked : nullptr);
  const std::string dl = joinPath(a->path("downloads"), name);
  a->log(ID, "info", "Downloading " + lastElement(url) + "…");
  if (auto err = download(url, dl, sha); !err.empty()) {
    a->log(ID, "error", "Download failed: " + err);
    a->log(ID, "info", "You can download it yourself from " + url + " and put it in the downloads folder, then click Install again.");
    return false;
  }
  mkdirAll(dirName(target));
  // A .tgz link has the entry named like the target extracted and the archive deleted afterwards;
  // any other download is renamed onto the target.
  if (endsWith(url, ".tgz")) {
    if (auto err = extractTgzFile(dl, baseName(target), target); !err.empty()) {
      a->log(ID, "error", "Couldn't unpack: " + err);
      return false;
    }
    ::unlink(dl.c_str());
  } else if (std::rename(dl.c_str(), target.c_str()) != 0) {
    a->log(ID, "error", "rename " + dl + " " + target + ": " + errnoText(errno));
    return false;
  }
  ::chmod(target.c_str(), 0755);
  return finishFile();
}

// Runs one install on the calling thread. busy is claimed and the stored pick taken under one
// lock, so a concurrent call returns false at once and each pick is used by one install only. The
// install then follows the entry's kind: system packages, a single file, or an archive. busy,
// stage and the counters are reset at the end whatever the result.
bool Component::Install() {
  std::optional<VersionOpt> picked;
  {
    std::lock_guard<std::mutex> l(mu);
    if (busy) return false;
    busy = true;
    picked = std::move(pick);
    pick.reset();
  }
  // A skeleton problem is only logged as a warning; the install goes on.
  if (std::string bad = ensureSkeleton(*a); !bad.empty()) a->log(ID, "warn", bad);
  bool ok;
  if (system) ok = installSystemMode(*a, {this}, Installed());  // a picked version has no say here
  else if (!file.empty()) ok = installFile(picked);
  else ok = installArchive(*this, picked);
  std::lock_guard<std::mutex> l(mu);
  busy = false;
  stage.clear();
  progress = total = 0;
  return ok;
}

// Saves the series only for the "php" and "mariadb" IDs, and only when branchOf gives a bare
// major.minor such as "8.3"; the log line is written only after a successful save.
void keepSeries(App& a, const std::string& id, const std::string& v) {
  static const RE2 series(R"(^\d+\.\d+$)");
  std::string b = branchOf(v);
  if (!RE2::FullMatch(b, series)) return;
  Settings s = a.S();
  std::string* key = id == "php" ? &s.PHPBranch : id == "mariadb" ? &s.MariaDBBranch : nullptr;
  // Nothing is saved or logged when the series is unchanged, so repeated installs within one
  // series stay quiet.
  if (!key || *key == b) return;
  *key = b;
  if (!a.saveSettings(s).empty()) return;
  a.log(id, "info", "Updates now stay on the " + b + " series (change it in Settings).");
}
