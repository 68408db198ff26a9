// The SQL console: any text the user typed, run as one simple query on a
// connection of its own, one set per statement that returns rows.
#include <libpq-fe.h>

#include "databases/pg.h"

namespace {
constexpr size_t kConsoleRows = 1000;

// A connection goes back to the pool only as a fresh session: whatever the text
// began (a transaction, SET ROLE, settings, listeners) ends here.
void resetSession(PgLease& lease, PgClock::time_point deadline) {
  if (PQstatus(lease.c) != CONNECTION_OK || PQisBusy(lease.c)) {
    lease.reusable = false;
    return;
  }
  auto noop = [](PGresult*) {};
  if (PQtransactionStatus(lease.c) != PQTRANS_IDLE &&
      !pgRun(lease.c, "ROLLBACK", nullptr, false, deadline, noop).empty()) {
    lease.reusable = false;
    return;
  }
  if (!pgRun(lease.c, "DISCARD ALL", nullptr, false, deadline, noop).empty()) lease.reusable = false;
}
}  // namespace

std::string pgSQL(App& a, const std::string& db, const std::string& text, std::vector<PgSet>& sets) {
  sets.clear();
  auto deadline = PgClock::now() + kPgQueryLimit;
  PgLease lease;
  std::string err = pgLease(a, db, deadline, lease);
  if (!err.empty()) return err;
  // Rows arrive one at a time: past the cap they are dropped as they come, so a
  // huge result is never held whole.
  PgSet cur;
  err = pgRun(lease.c, text, nullptr, true, deadline, [&](PGresult* r) {
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        pgRead(r, kConsoleRows, cur);
        break;
      case PGRES_TUPLES_OK:
        pgRead(r, kConsoleRows, cur);
        sets.push_back(std::move(cur));
        cur = PgSet{};
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        cur = PgSet{};
        break;
      default:
        break;
    }
  });
  resetSession(lease, PgClock::now() + std::chrono::seconds(10));
  if (err.empty() && sets.empty()) sets.push_back(PgSet{});
  return err;
}
