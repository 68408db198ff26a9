// MariaDB databases and accounts as the panel shows and changes them. The
// panel keeps nothing of its own: every list is read from the server.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

struct App;

// One database of the list.
struct DbInfo {
  std::string Name;
  long long Tables = 0;
  long long Size = 0;  // data plus index length, bytes
  std::string Site;    // the site whose metadata names it, "" when none
};
nlohmann::ordered_json dbInfoJson(const DbInfo& d);

// The user's databases ordered by name (system schemas left out), or `err`.
std::vector<DbInfo> databases(App& a, std::string& err);
// Dumps (when it can), then drops the database; "" or the error.
std::string dropDB(App& a, const std::string& name);
// Creates or updates an account on both local host forms and grants it all
// rights on `db` ("" or "*": every database); "" or the error.
std::string createUser(App& a, const std::string& user, const std::string& password, const std::string& db);
// The server's account names (anonymous and internal ones left out), or `err`.
std::vector<std::string> users(App& a, std::string& err);
