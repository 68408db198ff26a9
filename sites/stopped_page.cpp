// The page served for a JavaScript project whose dev server isn't running and
// which has no build yet.
#include "core/app.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "sites/sites.h"

namespace {

const char* const kStoppedPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<title>Dev server not running</title>\n"
    "<style>\n"
    "body{font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;background:#f5f6f8;color:#1c2433;margin:0;"
    "display:grid;place-items:center;min-height:100vh}\n"
    ".c{background:#fff;border:1px solid #e3e6eb;border-radius:16px;padding:32px 36px;max-width:440px;"
    "text-align:center}\n"
    ".m{width:48px;height:48px;border-radius:14px;background:#ea580c;color:#fff;font-weight:800;font-size:24px;"
    "display:flex;align-items:center;justify-content:center;margin:0 auto 16px}\n"
    "h1{font-size:22px;margin:0 0 8px}\n"
    "p{color:#6b7385;line-height:1.55;margin:0}\n"
    "p b{color:#c2410c}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"c\">\n"
    "<div class=\"m\">W</div>\n"
    "<h1>This project isn't running yet</h1>\n"
    "<p>Open <b>Wendlor Panel \xE2\x86\x92 Sites</b> and click <b>Run dev</b>. This page turns into your app by "
    "itself. Or click <b>Build</b> to serve the production build here.</p>\n"
    "</div>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::string devStoppedDir(const App& a) {
  std::string dir = a.path("tmp/devstopped");
  mkdirAll(a.path("tmp"), 0755);
  // The web servers serve this folder: a link, a file or another account's
  // folder in its place is taken away, never followed, and the folder made anew.
  if (!ensureOwnFolder(dir, 0755, Misplaced::remove).empty()) return dir;
  std::string page = joinPath(dir, "index.html"), have;
  // A page someone edited is put back, so every stopped project looks the
  // same; a link or anything but a regular file in its place is replaced too.
  const std::string want = kStoppedPage;
  if (!readForeignFile(page, want.size(), FileLinks::refuse, have) || have != want)
    writeFileAtomic(page, want, 0644, false);
  return dir;
}
