// The layer every PostgreSQL operation of the manager goes through: names and
// quoting, the pool of connections per port and database, running statements
// under a deadline (cancelled at the server when it passes) and reading results.
#include <libpq-fe.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/text.h"
#include "databases/pg.h"
#include "core/module.h"
#include "servers/servers.h"

const char* const kPgNulError = "names and values can't hold a NUL character";

bool pgNameOK(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '$' && c != '-') return false;
  return true;
}

std::string pgIdent(const std::string& s) { return "\"" + replaceAll(s, "\"", "\"\"") + "\""; }

std::string pgTable(const std::string& schema, const std::string& table) {
  return pgIdent(schema.empty() ? "public" : schema) + "." + pgIdent(table);
}

std::string pqQuote(const std::string& s) { return "'" + replaceAll(s, "'", "''") + "'"; }

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string pgConnString(int port, const std::string& db) {
  // ISO dates and UTF-8 whatever the server's defaults, so value texts are
  // always read the same way; a session reset returns to these.
  return sprintf_(
      "host=127.0.0.1 port=%d user=postgres dbname=%s sslmode=disable connect_timeout=5 "
      "application_name=wendlor-manager client_encoding=UTF8 options='-c datestyle=ISO,MDY'",
      port, pqQuote(db).c_str());
}

// ---- the pool ----

namespace {
constexpr int kMaxOpen = 4;
constexpr auto kIdleLimit = std::chrono::seconds(120);

// libpq's own texts go on with indented hints; the first line says what happened.
std::string connError(PGconn* c) {
  std::string e = c ? trimSpace(PQerrorMessage(c)) : "out of memory";
  e = e.substr(0, e.find('\n'));
  return e.empty() ? "the connection to PostgreSQL failed" : e;
}
}  // namespace

struct PgPool {
  std::string conninfo;
  std::mutex mu;
  std::condition_variable cv;
  struct Idle {
    PGconn* c;
    PgClock::time_point since;
  };
  std::vector<Idle> idle;
  int open = 0;
  bool closed = false;

  ~PgPool() {
    for (auto& i : idle) PQfinish(i.c);
  }

  // A pooled connection whose server went away (a restart) has its end of the
  // socket readable; such a connection is dropped rather than handed out.
  // Its last words (a termination notice) and the end of the stream may come
  // in separate reads, so it is read until nothing more is waiting.
  static bool looksAlive(PGconn* c) {
    for (int i = 0; i < 8; i++) {
      if (PQstatus(c) != CONNECTION_OK) return false;
      pollfd p{PQsocket(c), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return true;
      if (!PQconsumeInput(c)) return false;
    }
    return false;
  }

  void reapLocked(PgClock::time_point now) {
    for (size_t i = 0; i < idle.size();) {
      if (now - idle[i].since >= kIdleLimit) {
        PQfinish(idle[i].c);
        idle.erase(idle.begin() + long(i));
        open--;
        cv.notify_one();
      } else {
        i++;
      }
    }
  }

  std::string acquire(PgClock::time_point deadline, PGconn*& out) {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      reapLocked(PgClock::now());
      while (!idle.empty()) {
        PGconn* c = idle.back().c;
        idle.pop_back();
        if (looksAlive(c)) {
          out = c;
          return "";
        }
        PQfinish(c);
        open--;
      }
      if (open < kMaxOpen) {
        open++;
        lk.unlock();
        PGconn* c = PQconnectdb(conninfo.c_str());
        if (c && PQstatus(c) == CONNECTION_OK) {
          out = c;
          return "";
        }
        std::string e = connError(c);
        PQfinish(c);
        lk.lock();
        open--;
        cv.notify_one();
        return e;
      }
      if (cv.wait_until(lk, deadline) == std::cv_status::timeout && PgClock::now() >= deadline)
        return "no connection to PostgreSQL came free in time";
    }
  }

  void release(PGconn* c, bool reusable) {
    bool keep = reusable && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
    std::lock_guard<std::mutex> lk(mu);
    if (keep && !closed) {
      idle.push_back({c, PgClock::now()});
    } else {
      PQfinish(c);
      open--;
    }
    cv.notify_one();
  }

  void closeIdle() {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
    for (auto& i : idle) PQfinish(i.c);
    open -= int(idle.size());
    idle.clear();
  }
};

PgLease::~PgLease() {
  if (pool && c) pool->release(c, reusable);
}

namespace {
std::mutex pgPoolMu;
std::map<std::string, std::shared_ptr<PgPool>>& pgPool() {
  static std::map<std::string, std::shared_ptr<PgPool>> m;
  return m;
}

// Closes connections that sat idle too long, even when nobody asks the pool again.
void startReaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::vector<std::shared_ptr<PgPool>> pools;
        {
          std::lock_guard<std::mutex> lk(pgPoolMu);
          for (auto& kv : pgPool()) pools.push_back(kv.second);
        }
        for (auto& p : pools) {
          std::lock_guard<std::mutex> lk(p->mu);
          p->reapLocked(PgClock::now());
        }
      }
    }).detach();
  });
}
}  // namespace

std::string pgConn(App& a, std::string db, std::shared_ptr<PgPool>& out) {
  Module* m = a.module("postgres");
  if (!m || !m->Running()) return "PostgreSQL isn't running. Start it on the Control panel.";
  if (db.empty()) db = "postgres";
  if (!pgNameOK(db)) return "invalid database name";
  int port = pgPort(a.S());
  std::string key = sprintf_("%d/%s", port, db.c_str());
  std::lock_guard<std::mutex> lk(pgPoolMu);
  auto& reg = pgPool();
  auto it = reg.find(key);
  if (it != reg.end()) {
    out = it->second;
    return "";
  }
  auto p = std::make_shared<PgPool>();
  p->conninfo = pgConnString(port, db);
  reg[key] = p;
  out = p;
  startReaper();
  return "";
}

void pgForget(const std::string& db) {
  std::vector<std::shared_ptr<PgPool>> gone;
  {
    std::lock_guard<std::mutex> lk(pgPoolMu);
    auto& reg = pgPool();
    for (auto it = reg.begin(); it != reg.end();) {
      if (endsWith(it->first, "/" + db)) {
        gone.push_back(it->second);
        it = reg.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Connections in use are closed when their lease ends.
  for (auto& p : gone) p->closeIdle();
}

std::string pgLease(App& a, const std::string& db, PgClock::time_point deadline, PgLease& out) {
  std::shared_ptr<PgPool> pool;
  std::string err = pgConn(a, db, pool);
  if (!err.empty()) return err;
  PGconn* c = nullptr;
  err = pool->acquire(deadline, c);
  if (!err.empty()) return err;
  out.pool = pool;
  out.c = c;
  return "";
}

// ---- running statements ----

namespace {
std::string resultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string e = primary ? primary : trimSpace(PQresultErrorMessage(r));
  return e.empty() ? "the statement failed" : e;
}

// Waits until the connection has a whole result to hand over. At the deadline the
// statement is cancelled once; a server that doesn't answer the cancel in 10 s
// ends the wait (the connection is then left busy and is closed by its lease).
std::string waitResult(PGconn* c, PgClock::time_point& deadline, bool& cancelled) {
  while (PQisBusy(c)) {
    auto now = PgClock::now();
    if (now >= deadline) {
      if (cancelled) return "PostgreSQL didn't answer in time";
      cancelled = true;
      if (PGcancel* cn = PQgetCancel(c)) {
        char buf[256];
        PQcancel(cn, buf, sizeof buf);
        PQfreeCancel(cn);
      }
      deadline = now + std::chrono::seconds(10);
      continue;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{PQsocket(c), POLLIN, 0};
    int n = poll(&p, 1, int(std::min<long long>(ms + 1, 1000)));
    if (n < 0 && errno != EINTR) return connError(c);
    if (n > 0 && !PQconsumeInput(c)) return connError(c);
  }
  return "";
}

// Reads and drops the data of a COPY TO STDOUT: the console shows no such output.
std::string drainCopyOut(PGconn* c, PgClock::time_point& deadline, bool& cancelled) {
  for (;;) {
    char* buf = nullptr;
    int n = PQgetCopyData(c, &buf, 1);
    if (buf) PQfreemem(buf);
    if (n > 0) continue;
    if (n == -1) return "";
    if (n == -2) return connError(c);
    auto now = PgClock::now();
    if (now >= deadline) return "PostgreSQL didn't answer in time";
    pollfd p{PQsocket(c), POLLIN, 0};
    poll(&p, 1, 200);
    if (!PQconsumeInput(c)) return connError(c);
  }
}
}  // namespace

std::string pgRun(PGconn* c, const std::string& sql, const std::vector<PgValue>* params, bool singleRow,
                  PgClock::time_point deadline, const std::function<void(PGresult*)>& each) {
  if (hasNul(sql)) return kPgNulError;
  int sent;
  if (params) {
    std::vector<const char*> vals;
    for (auto& p : *params) {
      if (p && hasNul(*p)) return kPgNulError;
      vals.push_back(p ? p->c_str() : nullptr);
    }
    sent = PQsendQueryParams(c, sql.c_str(), int(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0);
  } else {
    sent = PQsendQuery(c, sql.c_str());
  }
  if (!sent) return connError(c);
  if (singleRow) PQsetSingleRowMode(c);
  std::string first;
  bool cancelled = false;
  for (;;) {
    std::string err = waitResult(c, deadline, cancelled);
    if (!err.empty()) return first.empty() ? err : first;
    PGresult* r = PQgetResult(c);
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN) {
      PQputCopyEnd(c, "copying from the client isn't available here");
    } else if (st == PGRES_COPY_OUT) {
      err = drainCopyOut(c, deadline, cancelled);
      if (!err.empty() && first.empty()) first = err;
    } else if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (first.empty())
        first = cancelled ? sprintf_("the statement ran too long and was cancelled") : resultError(r);
    }
    each(r);
    PQclear(r);
  }
  return first;
}

// ---- reading results ----

void pgRead(PGresult* r, size_t limit, PgSet& out) {
  int nf = PQnfields(r);
  if (out.Columns.empty()) {
    for (int i = 0; i < nf; i++) out.Columns.push_back(PQfname(r, i));
  }
  std::vector<std::string> types;
  for (int i = 0; i < nf; i++) types.push_back(pgTypeName(PQftype(r, i)));
  int nt = PQntuples(r);
  for (int row = 0; row < nt; row++) {
    if (limit > 0 && out.Rows.size() >= limit) {
      out.More = true;
      return;
    }
    std::vector<PgValue> cells;
    cells.reserve(size_t(nf));
    for (int i = 0; i < nf; i++) {
      if (PQgetisnull(r, row, i)) cells.emplace_back(std::nullopt);
      else cells.push_back(pgText(PQgetvalue(r, row, i), size_t(PQgetlength(r, row, i)), types[size_t(i)]));
    }
    out.Rows.push_back(std::move(cells));
  }
}

std::string pgQuery(App& a, const std::string& db, const std::string& sql, const std::vector<PgValue>& args,
                    PgSet& out) {
  out = PgSet{};
  auto deadline = PgClock::now() + kPgQueryLimit;
  PgLease lease;
  std::string err = pgLease(a, db, deadline, lease);
  if (!err.empty()) return err;
  bool got = false;
  err = pgRun(lease.c, sql, args.empty() ? nullptr : &args, false, deadline, [&](PGresult* r) {
    ExecStatusType st = PQresultStatus(r);
    if (got || (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)) return;
    got = true;
    pgRead(r, 0, out);
  });
  if (!err.empty()) lease.reusable = PQtransactionStatus(lease.c) == PQTRANS_IDLE;
  return err;
}
