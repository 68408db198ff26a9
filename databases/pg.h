// The PostgreSQL manager's operations, shared by its files: names and quoting,
// the connection pool, queries and their value texts, and the operations the
// pg endpoint and the download handler call. Errors are returned as text, ""
// meaning success.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "databases/db_result.h"

struct App;
struct pg_conn;
struct pg_result;

// One value as it travels to or from the server: a text, or SQL NULL.
using PgValue = std::optional<std::string>;
using PgClock = std::chrono::steady_clock;

// One statement's result as the manager shows it: the same record, and the
// same answer, as a MariaDB result set.
using PgSet = ResultSet;

// --- names and quoting ---
// Database, owner and role names: a letter or "_", then letters, digits, "_",
// "$" or "-", 63 characters at most.
bool pgNameOK(const std::string& s);
std::string pgIdent(const std::string& s);                                  // "x""y"
std::string pgTable(const std::string& schema, const std::string& table);  // "public"."t"
std::string pqQuote(const std::string& s);                                  // 'it''s'
// The connection string of one port and database.
std::string pgConnString(int port, const std::string& db);
// True when the text can't travel to the server (C strings end at a NUL).
bool hasNul(const std::string& s);
extern const char* const kPgNulError;

// --- value text ---
// The database type name ("BYTEA", "BOOL", "TIMESTAMPTZ", ...) of a type OID; "" when not one of ours.
std::string pgTypeName(unsigned oid);
// The text shown for one value of a column of that type; nullopt for SQL NULL.
PgValue pgText(const char* v, size_t len, const std::string& typeName);
// The shortest text that reads back as the same double, exponent form outside 1e-4..1e6.
std::string shortFloat(double d);
std::string val(const PgValue& p);  // "" for null

// --- pool and queries ---
// One database's pooled connections on one port: at most 4 open, idle ones closed after 120 s.
struct PgPool;
// One connection taken from a pool; goes back (or is closed when unclean) when the lease ends.
struct PgLease {
  std::shared_ptr<PgPool> pool;
  pg_conn* c = nullptr;
  bool reusable = true;
  PgLease() = default;
  PgLease(const PgLease&) = delete;
  PgLease& operator=(const PgLease&) = delete;
  ~PgLease();
};

constexpr auto kPgQueryLimit = std::chrono::seconds(120);

// The pool of a database ("" means postgres), after checking that the server runs and the name.
std::string pgConn(App& a, std::string db, std::shared_ptr<PgPool>& out);
// Closes the pooled connections of that database on every port.
void pgForget(const std::string& db);
// Takes one connection of the database's pool, waiting for a free one until the deadline.
std::string pgLease(App& a, const std::string& db, PgClock::time_point deadline, PgLease& out);
// Runs SQL on a leased connection: with `params` as one statement whose values travel
// apart from it, else as a simple query (several statements). Each result is handed to
// `each`; the first error (the server's primary message) is returned. At the deadline
// the statement is cancelled at the server.
std::string pgRun(pg_conn* c, const std::string& sql, const std::vector<PgValue>* params, bool singleRow,
                  PgClock::time_point deadline, const std::function<void(pg_result*)>& each);
// Reads one whole result into a set, keeping at most `limit` rows (0: all).
void pgRead(pg_result* r, size_t limit, PgSet& out);
// Runs one statement (values as $1, $2, ...) and gives its first result.
std::string pgQuery(App& a, const std::string& db, const std::string& sql, const std::vector<PgValue>& args,
                    PgSet& out);

// --- SQL console ---
std::string pgSQL(App& a, const std::string& db, const std::string& text, std::vector<PgSet>& sets);

// --- relations and rows ---
struct PgColumn {
  std::string Name, Type, Default, Comment;
  bool Null = false, PK = false, Identity = false;
};
nlohmann::ordered_json pgColumnJson(const PgColumn& c);
std::string pgTables(App& a, const std::string& db, nlohmann::ordered_json& out);
std::string pgColumns(App& a, const std::string& db, const std::string& schema, const std::string& table,
                      std::vector<PgColumn>& cols, std::string& kind);
std::string pgRows(App& a, const std::string& db, const std::string& schema, const std::string& table, long long page,
                   long long per, const std::string& order, bool desc, const std::string& search,
                   nlohmann::ordered_json& out);

// --- row changes ---
struct PgRowReq {
  std::string DB, Schema, Table, Action;
  std::map<std::string, PgValue> Key, Values;
};
// Builds the statement of a row change from the relation's columns; "" or the refusal.
// `skip` is set when there is nothing to send (an update without values).
std::string pgRowStatement(const PgRowReq& req, const std::vector<PgColumn>& cols, const std::string& kind,
                           std::string& sql, std::vector<PgValue>& params, bool& skip);
std::string pgRowChange(App& a, const PgRowReq& req, long long& changed);

// --- dumps, CSV, import, downloads ---
std::vector<std::string> pgToolEnv(App& a);
std::string pgDumpBytes(App& a, const std::string& db, const std::string& schema, const std::string& table,
                        bool schemaOnly, std::string& out);
std::string pgDump(App& a, const std::string& db, const std::string& schema, const std::string& table,
                   const std::string& dir, std::string& path);
// Writes the RFC 4180 text of one field (quoted when needed).
void csvField(std::string& out, const std::string& s);
std::string pgCSV(App& a, std::string& out, const std::string& db, const std::string& schema,
                  const std::string& table);
constexpr uint64_t kPgImportLimit = 2147483648ull;
// Streams the SQL file from `read` into a scratch file (refusing one beyond `limit`
// bytes) and runs it with psql; `output` gets psql's output tail.
std::string pgImport(App& a, const std::string& db,
                     const std::function<bool(const std::function<bool(const char*, size_t)>&)>& read,
                     uint64_t limit, std::string& output);
// The file name part of a download: characters outside A-Z a-z 0-9 _ . - become "_".
std::string pgDownloadBase(const std::string& db, const std::string& table);

// --- server overview and databases ---
std::string pgOverview(App& a, nlohmann::ordered_json& out);
std::string pgCreateDB(App& a, const std::string& name, const std::string& owner);
std::string pgDropDB(App& a, const std::string& name);
std::string pgRenameDB(App& a, const std::string& from, const std::string& to);

// --- structure ---
std::string cleanDDL(const std::string& s);
std::string pgStructure(App& a, const std::string& db, const std::string& schema, const std::string& table,
                        nlohmann::ordered_json& out);

// --- roles ---
struct PgRoleReq {
  std::string Action, Name, Password, DB;
  bool Super = false, Login = false, CreateDB = false;
};
std::string pgRoles(App& a, nlohmann::ordered_json& out);
std::string pgRoleChange(App& a, const PgRoleReq& req);
