// The server's roles: the list, and create, drop and new passwords.
#include <libpq-fe.h>

#include "core/app.h"
#include "core/json.h"
#include "core/text.h"
#include "databases/pg.h"

namespace {
// Column 5 is whatever passwordColumn yields, and column 6 joins the names of the roles each role
// belongs to with ", ", or '' when there are none. The escaped underscore keeps roles named pg_...
// out, while a name like pgadmin stays.
std::string rolesQuery(const std::string& passwordColumn) {
  return "SELECT r.rolname, r.rolsuper, r.rolcanlogin, r.rolcreatedb, r.rolcreaterole, " + passwordColumn +
         ",\n\t\tCOALESCE((SELECT string_agg(b.rolname, ', ') FROM pg_auth_members m JOIN pg_roles b ON "
         "b.oid=m.roleid WHERE m.member=r.oid),'')\n\t\tFROM pg_roles r WHERE r.rolname NOT LIKE 'pg\\_%' ORDER BY "
         "r.rolname";
}

// The password as the server will store it, hashed here: the clear text never
// travels in a statement, so it can't end up in the server's log.
std::string hashedPassword(App& a, const std::string& name, const std::string& password, std::string& out) {
  if (hasNul(password)) return kPgNulError;
  PgLease lease;
  std::string err = pgLease(a, "postgres", PgClock::now() + kPgQueryLimit, lease);
  if (!err.empty()) return err;
  // With a null algorithm libpq asks the server which password_encryption method to use, so the
  // hash matches what the server would make. The role name goes in as well, since md5 hashes are
  // salted with it.
  char* h = PQencryptPasswordConn(lease.c, password.c_str(), name.c_str(), nullptr);
  if (!h) {
    // The connection is marked so the lease does not offer it again.
    lease.reusable = false;
    std::string e = trimSpace(PQerrorMessage(lease.c));
    return e.empty() ? "the password couldn't be prepared" : e;
  }
  out = h;
  PQfreemem(h);
  return "";
}
}  // namespace

std::string pgRoles(App& a, Json& out) {
  PgSet s;
  std::string err =
      pgQuery(a, "postgres",
              rolesQuery("COALESCE((SELECT x.rolpassword IS NOT NULL FROM pg_authid x WHERE x.oid=r.oid), false)"), {},
              s);
  // When pg_authid can't be read, as for a connection that isn't a superuser, the list is fetched
  // again with every password flag false instead of failing.
  if (!err.empty()) {
    err = pgQuery(a, "postgres", rolesQuery("false"), {}, s);
    if (!err.empty()) return err;
  }
  out = Json::array();
  for (auto& r : s.Rows)
    out.push_back({{"name", val(r[0])},
                   {"super", val(r[1]) == "true"},
                   {"login", val(r[2]) == "true"},
                   {"createdb", val(r[3]) == "true"},
                   {"createrole", val(r[4]) == "true"},
                   {"password", val(r[5]) == "true"},
                   {"memberOf", val(r[6])}});
  return "";
}

std::string pgRoleChange(App& a, const PgRoleReq& req) {
  // The name is checked first, so pgIdent only quotes names made of the allowed characters.
  if (!pgNameOK(req.Name)) return "use letters, numbers and _ for the user name";
  if (req.Name == "postgres" && req.Action == "drop") return "Wendlor Panel needs the postgres user, so it can't be deleted";
  std::string role = pgIdent(req.Name), err;
  PgSet s;
  // The server's own error comes back unchanged, for example when the role still owns objects.
  if (req.Action == "drop") return pgQuery(a, "postgres", "DROP ROLE " + role, {}, s);
  if (req.Action == "create") {
    // LOGIN or NOLOGIN is always stated. With Login, Super and CreateDB all set, the options read
    // LOGIN SUPERUSER CREATEDB.
    std::vector<std::string> opts = {req.Login ? "LOGIN" : "NOLOGIN"};
    if (req.Super) opts.push_back("SUPERUSER");
    if (req.CreateDB) opts.push_back("CREATEDB");
    if (!req.Password.empty()) {
      std::string hashed;
      if (!(err = hashedPassword(a, req.Name, req.Password, hashed)).empty()) return err;
      // Only the hash goes into the statement, quoted; the server keeps a value that is already
      // hashed as it is.
      opts.push_back("PASSWORD " + pqQuote(hashed));
    }
    err = pgQuery(a, "postgres", "CREATE ROLE " + role + " " + join(opts, " "), {}, s);
    if (!err.empty()) return err;
    // The database grant is optional, and its name is validated only when one is given, after
    // CREATE ROLE has already run.
    if (!req.DB.empty()) {
      if (!pgNameOK(req.DB)) return "invalid database name";
      err = pgQuery(a, "postgres", "GRANT ALL PRIVILEGES ON DATABASE " + pgIdent(req.DB) + " TO " + role, {}, s);
      if (!err.empty()) return err;
      // Schema rights live inside each database, so this grant runs on req.DB itself. Its result
      // is not checked, so the role is still reported as created.
      pgQuery(a, req.DB, "GRANT ALL ON SCHEMA public TO " + role, {}, s);
    }
    a.log("postgres", "ok", "PostgreSQL user " + req.Name + " created.");
    return "";
  }
  if (req.Action == "password") {
    // An empty password becomes NULL, which removes the role's password.
    std::string value = "NULL";
    if (!req.Password.empty()) {
      std::string hashed;
      if (!(err = hashedPassword(a, req.Name, req.Password, hashed)).empty()) return err;
      value = pqQuote(hashed);
    }
    return pgQuery(a, "postgres", "ALTER ROLE " + role + " PASSWORD " + value, {}, s);
  }
  return "unknown action";
}
