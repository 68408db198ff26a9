// Who may read caught mail. Messages hold password-reset links, sign-up codes
// and the like, so only the panel's account reads them, and under root the
// web server's worker account too: PHP's mail() runs the sendmail mode as
// that account, which files its messages into the same folder.
// - Under root the folder is root's, of the worker's group, mode 02770 (the
//   set-group-ID bit gives what the worker files the same group), and each
//   file is 0660.
// - Otherwise the folder is 0700 and each file 0600.
// Every writer (the SMTP catcher, the sendmail mode, compose, the read state)
// goes through here, so the first of them to make the folder makes it the
// same way. Only a real folder of the running account is ever changed: a
// link in its place is used as it is. Messages an earlier version left 0644
// keep their mode: the closed folder shuts them in, and the panel changes no
// file in a folder the worker may write.
#pragma once
#include <sys/types.h>

#include <string>

// Makes `dir` (its parents 0755) with the layout above, or brings a folder of
// the running account to it. A failure shows only when a file is written there.
void prepareMailFolder(const std::string& dir);
// The root panel's layout for the worker group `group`.
void shareMailFolder(const std::string& dir, gid_t group);
// The mode of a file made in `dir`: 0660 where the folder is shared with a
// group (set-group-ID and group-writable), else 0600.
mode_t mailFileMode(const std::string& dir);
