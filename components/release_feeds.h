// The PHP and MariaDB release feeds: the series a user can choose, and one
// download of the chosen series for the "php-releases" and "mariadb-rest"
// recipe types.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct App;
struct Recipe;
struct RecipeResult;

// One MariaDB series as the downloads service lists it.
struct MariaBranch {
  std::string id, status, supportType, eolDate;
  // "Stable" and not past its end date (an empty or unreadable date counts as maintained).
  bool supported() const;
  bool lts() const;
};

// The PHP release index: series ("8.4") to its undecoded series object.
using PHPIndex = std::map<std::string, nlohmann::ordered_json>;

std::string phpReleases(const Recipe& r, PHPIndex& out);
// The series keys of an index, newest first.
std::vector<std::string> sortedBranches(const PHPIndex& index);
std::string resolvePHPReleases(App& a, const Recipe& r, RecipeResult& out);
// The major-release list, newest first.
std::string mariaBranches(const Recipe& r, std::vector<MariaBranch>& out);
std::string resolveMariaREST(App& a, const Recipe& r, RecipeResult& out);
// {"php": [series...], "mariadb": [{"id","lts","eol"}...]}; feeds that fail leave their list empty.
nlohmann::ordered_json availableBranches();
