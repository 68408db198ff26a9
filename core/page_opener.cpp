#include "core/page_opener.h"

#include <unistd.h>

#include <cctype>

#include "core/desktop.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace {

// An attribute value: the markup escapes, and the quote that would end it.
std::string htmlAttr(const std::string& s) { return replaceAll(xmlEscape(s), "\"", "&quot;"); }

}  // namespace

std::string forwardingPage(const std::string& address) {
  std::string attr = htmlAttr(address);
  // The script replaces this page in the history, so Back doesn't land on it
  // again; the refresh and the link serve a browser without scripts. The
  // panel's JSON writes <, > and & as escapes: nothing in the string can end
  // the script element.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + attr + "\">\n"
         "<title>Wendlor Panel</title>\n"
         "<script>location.replace(" + encodeJson(Json(address)) + ");</script>\n"
         "</head>\n<body>\n<p><a href=\"" + attr + "\">Open Wendlor Panel</a></p>\n</body>\n</html>\n";
}

std::string fileAddress(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absPath(path)) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string writePageOpener(const std::string& root, const std::string& name, const std::string& address,
                            std::string& fileURL) {
  std::string path = joinPath(root, name);
  // It holds the run token: private whatever an older file's mode was.
  std::string err = writeFileAtomic(path, forwardingPage(address), 0600, false);
  if (err.empty()) fileURL = fileAddress(path);
  return err;
}

void removePageOpeners(const std::string& root) {
  for (const char* name : {kPanelOpener, kPostgresOpener}) unlink(joinPath(root, name).c_str());
}
