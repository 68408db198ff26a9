// Paths inside a folder that another account can change (a site under a panel
// run as root): reached one part at a time, each opened relative to the one
// before, never through a symbolic link and never above the folder. A part
// the other account swaps for a link meanwhile is refused where it stands,
// and a folder already opened stays the folder it was, wherever it is moved,
// so nothing reached this way lies outside the folder.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <string>

// Opens `rel` ('/'-separated) inside the open folder `dirFd`: the folders on
// the way as folders, the last part with `flags`, none of them followed when
// it is a link. O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC are added, so
// neither a FIFO nor a device blocks the open. Empty and "." parts are
// skipped. -1 with errno: ELOOP for a link at any part, EXDEV for an absolute
// `rel` or a ".." part (either would leave the folder), ENOTDIR for something
// other than a folder on the way, or the open's own.
int openInside(int dirFd, const std::string& rel, int flags);

// What lstat shows of `rel` inside the folder `dir` (a link at the last part
// shows as a link), the folders on the way reached as openInside reaches them.
// `dir` itself is opened by its path, links and all: it is the caller's to
// trust. False with errno as openInside gives it.
bool lstatInside(const std::string& dir, const std::string& rel, struct stat& st);

// Reads `rel` inside the folder `dir` as readForeignFile does with links
// refused (a regular file of at most `cap` bytes), reached as lstatInside
// reaches it. False with `out` empty and errno as openInside or
// readForeignFile give it.
bool readForeignFileInside(const std::string& dir, const std::string& rel, size_t cap, std::string& out);
