// Putting a freshly unpacked staging folder in place of a component's folder,
// carrying over the files the user may have changed. A failed last step puts
// the old folder back, so a failed update never leaves the component missing.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "components/archive.h"
#include "components/component.h"
#include "core/files.h"
#include "core/own_folders.h"
#include "core/text.h"

namespace {

std::string renameError(const std::string& from, const std::string& to, int err) {
  return "rename " + from + " " + to + ": " + errnoText(err);
}

}  // namespace

std::string Component::swapIn(const std::string& staging, const std::string& folder) {
  for (auto& rel : keep) {
    struct stat st;
    std::string old = joinPath(folder, rel), text;
    if (lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !readFile(old, text)) continue;
    writeBelow(staging, rel, text, 0644);  // a failure only means this file isn't carried over
  }
  std::string old;
  if (dirExists(folder)) {
    old = sprintf_("%s.old-%lld", folder.c_str(), static_cast<long long>(std::time(nullptr)));
    if (std::rename(folder.c_str(), old.c_str()) != 0) {
      std::string why = renameError(folder, old, errno);
      removeTreeNoFollow(staging);
      return "the " + dir + " folder is in use (" + why + "). Close any program using it and try again.";
    }
  }
  if (std::rename(staging.c_str(), folder.c_str()) != 0) {
    std::string why = renameError(staging, folder, errno);
    if (!old.empty()) std::rename(old.c_str(), folder.c_str());
    return why;
  }
  if (!old.empty()) removeTreeNoFollow(old);
  return "";
}
