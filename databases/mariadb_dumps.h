// Dumps, imports and the daily backup of MariaDB databases. A dump streams
// from the dump tool straight into its file; an import streams the SQL text
// into the client as it arrives. Neither is held in memory.
#pragma once
#include <functional>
#include <string>

struct App;

// A source of bytes read piece by piece: it calls the sink for every piece and
// returns false when reading failed (or the sink asked it to stop).
using ChunkSink = std::function<bool(const char* data, size_t len)>;
using ChunkSource = std::function<bool(const ChunkSink&)>;

// The most an import reads: 4 GiB.
constexpr unsigned long long kImportLimit = 4ULL << 30;

// Creates `db` when missing and runs the SQL text from `src` into it; "" or
// "import failed: <the client's message>".
std::string importSQL(App& a, const std::string& db, const ChunkSource& src,
                      unsigned long long limit = kImportLimit);

// Dumps every user database into backups/databases/<stamp>; stops at the
// first failure. "" or the error.
std::string backupAll(App& a);

// One cycle of the daily backup (the loop calls it every 10 minutes).
void dailyBackupOnce(App& a);
// Deletes the oldest day folders of `dir` until `keep` remain (below 1: 7).
void pruneDailyBackups(const std::string& dir, long long keep);
