// The account a site's own code runs as: npm and the scripts it starts, the
// dev servers, Composer and its scripts, git and the project generators.
//
// A panel run by an ordinary user runs them as itself. Under a root panel
// root runs none of them: npm and node reach far beyond a project's own tree
// (every parent folder's node_modules, file: dependencies, links), so no
// check of the tree could make that safe. The account that owns the site's
// folder runs them instead: the web servers' worker account for the sites
// the panel makes (with a home of its own in tmp/home for npm's and
// Composer's caches), another account the system knows with that account's
// home. A folder of root's is refused, with the chown that hands it over.
#pragma once
#include <sys/types.h>

#include <string>

struct AccountIds;
struct App;
struct EnvMap;

// One account to run a site's tools as, with what its environment needs.
struct SiteAccount {
  std::string user, group;  // names; both empty: the panel's own account
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // HOME, and with it npm's and Composer's caches
  std::string tmp;   // TMPDIR; "" leaves it to the system
  std::string phpSettings;  // a folder of PHP settings read after php.ini; "" none
  bool isPanel() const { return user.empty(); }
};

// Who runs a site's tools.
enum class SiteRunner { panel, worker, owner };

// What the choice rests on, as siteFolderFacts reads it from the system.
struct SiteFolderFacts {
  bool panelIsRoot = false;
  bool realFolder = false;  // a folder itself, not a link to one
  uid_t owner = 0;
  bool ownerKnown = false;  // the system's user database knows the owner
  uid_t workerUid = uid_t(-1);
  std::string worker;  // "user:group" of the worker account, for the hint
};

// The choice for the site folder `dir`; "" with `out` set, or why no account may run its tools.
std::string chooseSiteRunner(const SiteFolderFacts& f, const std::string& dir, SiteRunner& out);
// Reads the facts about `dir` without following a link; under a user's panel
// only `panelIsRoot` (false) is filled in.
SiteFolderFacts siteFolderFacts(const std::string& dir);
// What of the site `dir` the account `who` may not change, as its tools
// must; "" when there is none. First a file of `dir` itself that npm and
// Composer rewrite in place (package.json, package-lock.json, composer.json,
// composer.lock) which the account can't read and write, then the first
// folder from `dir` down, `dir` included, in which it may not add or remove
// entries. Links are not followed and a tree deeper than a few hundred
// levels is looked at only that far: this spares a tool a failure halfway,
// it keeps nobody out.
std::string firstPlaceClosedTo(const std::string& dir, const AccountIds& who);

// The account that runs the tools of the existing site folder `dir`; "" or
// why none may. Under root a folder in the site, or a file its tools
// rewrite, that this account can't change is refused too, with the chown
// that hands the site to it.
std::string siteAccountOf(App& a, const std::string& dir, SiteAccount& out);
// The account a new site is made for: under root the worker account, else
// the panel's own. With `forTools` the worker's home and temporary folder are
// made ready too, for tools run as it. "" or why it can't be used.
std::string newSiteAccount(App& a, bool forTools, SiteAccount& out);
// Makes the panel's child environment `env` that of the account: only the
// names that pass to another account (otherAccountEnv) are kept, and HOME,
// USER, LOGNAME and TMPDIR are the account's own, so nothing of root's
// environment reaches it and no tool's caches or settings lead into the
// panel's home; PHP reads the account's phpSettings after php.ini. Applied
// before the tool's own variables are added. Nothing changes for the
// panel's own account.
void setAccountEnv(const SiteAccount& who, EnvMap& env);
