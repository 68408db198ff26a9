// Unpacking a component's archive (zip or gzip-compressed tar) into a staging
// folder beside the component's folder, and swapping it in. Entries are
// written below the staging folder only: nothing is created through a
// symbolic link, and links that would lead out of the folder are not kept.
#pragma once
#include <sys/types.h>

#include <string>

struct archive;

// Lexical clean of a slash-separated path: empty and "." elements dropped,
// ".." taken back with the element before it, no trailing slash; "." when
// nothing is left. A relative path keeps its leading ".." elements.
std::string cleanSlashPath(const std::string& p);

// Writes `data` to `rel` below the folder `base` (parents created), reaching it
// without following links and replacing whatever stands there; "" or the error.
std::string writeBelow(const std::string& base, const std::string& rel, const std::string& data, mode_t mode);

// Copies the current entry of an open archive into `dest` (created with mode
// 0755, or truncated keeping its mode; a link at `dest` is never followed).
std::string extractFile(struct archive* ar, const std::string& dest);

// Copies the first regular file of a .tar.gz whose last path element is
// `name` to `dest` (mode 0755, at most 500 MiB); "" or the error.
std::string extractTgzFile(const std::string& archivePath, const std::string& name, const std::string& dest);
