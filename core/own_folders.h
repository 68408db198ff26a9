// Folders the panel trusts only once it has looked at them. A panel run as
// root must never open, follow or hand over a path inside a folder another
// account can write: a name planted there first (a link to a root file, a
// folder of the other account's) would turn root's own work against it. So a
// folder is used only when it is seen to be a real folder, never a link,
// owned by the account meant to own it. Everything here works through
// descriptors and follows no link.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

// What happens to whatever stands where a folder should be but isn't that
// folder: a link, a file, a FIFO, a folder of another account.
enum class Misplaced {
  refuse,  // the folder can't be used: an error names it
  remove,  // it is removed (never through a link) and the folder made anew
};

// Makes `path` with mode `mode` for uid:gid when it is missing, else checks
// it: a real folder owned by uid. One of the panel's own account (left by an
// earlier version) is handed to uid:gid with everything in it, contents
// first. Permission bits beyond `mode` are taken away (a 1777 folder becomes
// 0755 for `mode` 0755); none are added. The parent must be a folder the
// caller trusts. "" or why the folder can't be used.
std::string ensureFolderOf(const std::string& path, uid_t uid, gid_t gid, mode_t mode, Misplaced what);
// The same for the panel's own account.
std::string ensureOwnFolder(const std::string& path, mode_t mode, Misplaced what);

// Removes the entry `name` of the open folder `dirFd` with everything below
// it, taking links away without following them and never leaving the file
// system the entry lies on: a folder below that lies on another one stays
// whole. Under root no folder is emptied with more rights than those of an
// account that may have put it where it stands, since that account may have
// moved into it what it may not delete itself: a folder of another
// account's is emptied by a child with that account's rights alone (find,
// handed the open folder), then removed by root if empty; a folder of
// root's is emptied by root; but a folder that other accounts may write,
// inside one that other accounts may write too, stays whole. `dirFd` must
// be a folder the caller trusts, and what stands at `name` must not be
// something root moved there from a folder another account can change. A
// tree deeper than a few hundred levels is left partly in place. "" when
// all of it went; else what stayed and why, one per line (a screenful at
// most), named from `shown` (the entry's path as the user knows it).
std::string removeTreeAt(int dirFd, const std::string& name, const std::string& shown);
// The same by path; the last part of `path` isn't followed either. The
// folder that holds it must be one the caller trusts.
std::string removeTreeNoFollow(const std::string& path);

// Gives `dir` and everything in it to uid:gid, the folders' contents before
// the folders, so that a hand-over cut short is taken up again while the top
// is still the old owner's. Links are never followed and stay as they are;
// only folders and regular files with a single name are handed over.
// "" or the first error.
std::string chownTreeNoFollow(const std::string& dir, uid_t uid, gid_t gid);

// Removes every entry of the folder `dir` for which `keep` (its name and
// what lstat shows of it) says no. Entries are judged and removed through
// the folder's descriptor, so a name swapped meanwhile is never followed,
// each as removeTreeAt removes it. What stayed, with why, one per line.
std::string removeEntriesExcept(const std::string& dir,
                                const std::function<bool(const std::string& name, const struct stat& st)>& keep);

// For a program run as root: "" when nobody but root can change where `path`
// leads; else why not, naming the step. The path is walked as given, the way
// the kernel resolves it: every folder on the way must be root's and writable
// by no group or other account (though a sticky folder such as /tmp may stand
// above the last), and a link counts by its own owner and the folder it lies
// in before what it points to is walked the same way. A step that doesn't
// exist yet is made a folder of root's (0755) when the walk reaches it and
// judged like the rest, so no other account can take its name meanwhile.
// Once this says "", the path leads to the same folder until root changes it.
std::string makeRootOnlyPath(const std::string& path);

// The login name of the account `uid`, or "user <uid>" when the system doesn't know it.
std::string accountName(uid_t uid);
// Whether an account other than root (or the owner) may write the entry at
// `path`, which lstat shows as `st`: its mode lets others or a group other
// than root's write it, or an access list may let a named account through.
bool othersCanChange(const std::string& path, const struct stat& st);
// Whether the entry at `path` (a link not followed) carries an access list,
// which may grant rights its mode bits don't show.
bool hasAccessList(const std::string& path);
// The same walk for a path that should exist already: nothing is made, and
// the walk ends without complaint at a step that doesn't exist.
std::string onlyRootCanChange(const std::string& path);
