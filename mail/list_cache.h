// What the message list needs of each caught message (its summary), kept
// between polls and keyed by file name with the file's size and times, so that
// a poll reads only the files that are new or changed. The folder's own times
// say whether anything was added or removed; the read state is kept the same
// way, keyed by the times of .read.json. Nothing here is ever trusted over the
// disk: a stamp that is too recent to tell changes apart is read again.
#pragma once
#include <string>
#include <vector>

struct App;
struct MailSummary;

// Every message of the mail folder, newest first; each file whose stamp
// changed since the last call is read again, the others come from memory.
std::vector<MailSummary> cachedMailList(const App& a);
// The same list as the mail route answers it, already encoded: each message's
// JSON is kept with its summary.
std::string cachedMailListJson(const App& a);
// The ids of the mail folder's messages, newest first; re-lists the folder
// only when its stamp changed.
std::vector<std::string> cachedMailIds(const App& a);
// Sets `ids` and returns true when the folder's ids changed since `gen` (the
// value this call last left there, -1 at first); else returns false at the
// cost of one stat call.
bool mailIdsChanged(const App& a, long long& gen, std::vector<std::string>& ids);
// The summaries of the given ids (those that can be read), in that order.
std::vector<MailSummary> cachedSummaries(const App& a, const std::vector<std::string>& ids);
// How many message files were read for their summary so far in this process,
// so that tests can tell a poll served from memory from one that read files.
long long mailFilesSummarized();
