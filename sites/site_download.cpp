// Downloads for new sites (one file, through a temporary part file, with an
// optional checksum and a size limit) and unpacking a ZIP archive into a site
// folder without ever writing outside it.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <set>

#include "components/http_client.h"
#include "core/files.h"
#include "core/private_file.h"
#include "core/text.h"
#include "sites/newsite.h"

namespace {

std::string mbLimit(int64_t bytes) { return std::to_string(bytes / 1048576); }

// One download in progress: the part file, the digest and the progress clock.
struct Download {
  std::string dest;
  // A temporary name with a random part: nobody can make it first and write
  // into it, or have it lead elsewhere, while the download runs.
  PartFile part;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  int64_t done = 0, declared = -1, maxBytes = 0;
  const ProgressFn* progress = nullptr;
  std::chrono::steady_clock::time_point lastReport = std::chrono::steady_clock::now();
  std::string abortWhy;  // set when the body sink stopped the transfer

  ~Download() { EVP_MD_CTX_free(md); }

  std::string tooBig() const { return "the download is larger than " + mbLimit(maxBytes) + " MB"; }

  // After a 200 answer: the part file, which exists from here on.
  bool openPart() {
    std::string err = mkdirAll(dirName(dest), 0755);
    if (err.empty()) err = part.create(dest, 0666);
    if (!err.empty()) return (abortWhy = err), false;
    return true;
  }

  bool write(const char* data, size_t n) {
    if (part.fd < 0) return false;  // the part file couldn't be made
    done += int64_t(n);
    if (done > maxBytes) return (abortWhy = tooBig()), false;
    if (std::string err = writeAllFd(part.fd, data, n); !err.empty())
      return (abortWhy = "write " + part.tmpPath + ": " + err), false;
    EVP_DigestUpdate(md, data, n);
    auto now = std::chrono::steady_clock::now();
    if (*progress && now - lastReport > std::chrono::milliseconds(200)) {
      (*progress)(done, declared);
      lastReport = now;
    }
    return true;
  }
};

std::string digestHex(EVP_MD_CTX* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, buf, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

}  // namespace

std::string fetch(const std::string& url, const std::string& dest, const std::string& checksum,
                  const ProgressFn& progress, int64_t maxBytes) {
  std::string lower = toLower(url);
  if (!startsWith(lower, "http://") && !startsWith(lower, "https://"))
    return "only http and https links can be downloaded";
  Download d;
  d.dest = dest;
  d.maxBytes = maxBytes;
  d.progress = &progress;
  if (!d.md) return "the download couldn't be started";
  EVP_DigestInit_ex(d.md, checksum.size() == 40 ? EVP_sha1() : EVP_sha256(), nullptr);
  std::string err = httpGet(
      url, [&d](const char* data, size_t n) { return d.write(data, n); },
      [&d](const HttpHead& head) {
        d.declared = head.contentLength;
        if (d.declared > d.maxBytes) d.abortWhy = d.tooBig();
        else d.openPart();
      });
  if (!d.abortWhy.empty()) err = d.abortWhy;
  else if (err.empty() && d.part.fd < 0) err = "the download couldn't be saved";
  // On every failure below, the part file goes with `d`.
  if (!err.empty()) return err;
  if (!d.part.closeFile()) return "write " + d.part.tmpPath + ": " + errnoText(errno);
  if (!checksum.empty() && toLower(checksum) != digestHex(d.md))
    return "the download is damaged (checksum doesn't match)";
  if (!d.part.moveTo(dest)) return "rename " + d.part.tmpPath + ": " + errnoText(errno);
  return "";
}

// ---- ZIP archives ----

namespace {

// A slash-separated path with repeated slashes, "." and ".." resolved.
std::string cleanEntryPath(const std::string& p) {
  bool rooted = startsWith(p, "/");
  std::vector<std::string> out;
  for (auto& part : split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back("..");
      continue;
    }
    out.push_back(part);
  }
  std::string s = join(out, "/");
  if (rooted) return "/" + s;
  return s.empty() ? "." : s;
}

bool unsafeName(const std::string& n) {
  return n == "." || n == ".." || startsWith(n, "../") || startsWith(n, "/") || contains(n, ":");
}

std::string zipEntryName(archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  return replaceAll(n ? n : "", "\\", "/");
}

struct ZipReader {
  archive* ar = archive_read_new();
  std::string open(const std::string& path) {
    archive_read_support_format_zip(ar);
    if (archive_read_open_filename(ar, path.c_str(), 65536) != ARCHIVE_OK) return errorText();
    return "";
  }
  std::string errorText() {
    const char* e = archive_error_string(ar);
    return e ? e : "the archive can't be read";
  }
  ~ZipReader() { archive_read_free(ar); }
};

// The entries' names and kinds, read once before anything is written.
struct ZipListing {
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
};

std::string listZip(const std::string& path, int64_t maxEntries, ZipListing& out) {
  ZipReader z;
  std::string err = z.open(path);
  if (!err.empty()) return err;
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(z.ar, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    if (int64_t(out.entries.size()) >= maxEntries)
      return "the archive holds more than " + std::to_string(maxEntries) + " entries";
    out.entries.push_back({zipEntryName(e), archive_entry_filetype(e) == AE_IFDIR});
  }
  return r == ARCHIVE_EOF ? "" : z.errorText();
}

// The prefix that wraps every entry ("X/"), "" when there is none; `err` is
// set for an archive whose one top item is a file.
std::string topFolder(const ZipListing& l, std::string& err) {
  if (l.entries.empty()) return "";
  std::string first = split(l.entries[0].first, "/")[0];
  bool folder = false;
  for (auto& [name, isDir] : l.entries) {
    if (split(name, "/")[0] != first) return "";
    if (name.size() > first.size() || isDir) folder = true;
  }
  if (!folder) {
    err = "the archive holds only the file " + first + ", not a folder";
    return "";
  }
  return first + "/";
}

// Writes the entry's data into a new file; links become files holding their text.
std::string writeEntry(archive* ar, archive_entry* e, const std::string& target, int64_t& budget,
                       const std::string& tooBig) {
  bool exec = archive_entry_filetype(e) == AE_IFREG && (archive_entry_perm(e) & 0111);
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, exec ? 0755 : 0644);
  if (fd < 0) return "open " + target + ": " + errnoText(errno);
  auto put = [&](const char* data, size_t n) -> std::string {
    budget -= int64_t(n);
    if (budget < 0) return tooBig;
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, data + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return "write " + target + ": " + errnoText(errno);
      off += size_t(w);
    }
    return "";
  };
  std::string err;
  const char* link = archive_entry_symlink(e);
  if (archive_entry_filetype(e) == AE_IFLNK && link) err = put(link, strlen(link));
  char buf[65536];
  for (la_ssize_t n; err.empty() && (n = archive_read_data(ar, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      const char* m = archive_error_string(ar);
      err = m ? m : "the archive can't be read";
      break;
    }
    err = put(buf, size_t(n));
  }
  if (close(fd) != 0 && err.empty()) err = "write " + target + ": " + errnoText(errno);
  return err;
}

}  // namespace

std::string extractZip(const std::string& archivePath, const std::string& dest, bool strip, ZipLimits limits) {
  ZipListing listing;
  std::string err = listZip(archivePath, limits.maxEntries, listing);
  if (!err.empty()) return err;
  std::string prefix = strip ? topFolder(listing, err) : "";
  if (!err.empty()) return err;

  ZipReader z;
  if (!(err = z.open(archivePath)).empty()) return err;
  int64_t budget = limits.maxBytes;
  std::string tooBig = "the archive unpacks to more than " + mbLimit(limits.maxBytes) + " MB";
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(z.ar, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    std::string name = zipEntryName(e);
    if (!prefix.empty()) {
      if (!startsWith(name, prefix)) continue;
      name.erase(0, prefix.size());
    }
    if (name.empty()) continue;
    name = cleanEntryPath(name);
    if (unsafeName(name)) continue;
    std::string target = joinPath(dest, name);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      if (!(err = mkdirAll(target, 0755)).empty()) return err;
      continue;
    }
    if (!(err = mkdirAll(dirName(target), 0755)).empty()) return err;
    if (!(err = writeEntry(z.ar, e, target, budget, tooBig)).empty()) return err;
  }
  return r == ARCHIVE_EOF ? "" : z.errorText();
}
