// sites, new and open: the site list, the new-site job followed stage by stage,
// and the things the panel opens on this computer.
#include <iostream>
#include <thread>

#include "cli/answers.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/table.h"
#include "core/json.h"
#include "core/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returned as the error text when the kind or the name is missing.
const char* kNewUsage =
    "usage: wendlor new <kind> <name> [zip or git address]\n"
    "kinds: blank, wordpress, laravel, symfony, codeigniter, cakephp, drupal, yii, slim, react, next, vue, svelte, "
    "astro, preact, vite, static, zip, git";

// A site's address: HTTPS when it has one.
std::string siteAddress(const Json& site) {
  // An empty httpsUrl falls back to the plain url.
  std::string https = textOf(site, "httpsUrl");
  return https.empty() ? textOf(site, "url") : https;
}

// The folders of the root folder that open by their word.
bool isFolderWord(const std::string& w) {
  // Only these exact lower-case words match. They open as "folder:<word>", so a site with the same
  // name can't be reached this way by open.
  for (const char* f : {"logs", "mail", "root", "config", "htdocs", "backups", "downloads"})
    if (w == f) return true;
  return false;
}

std::string openTarget(cliClient& c, const std::string& what) {
  return c.post("open", Json{{"What", what}}, nullptr);
}

// "15 minutes", or seconds for a shorter time.
std::string durationText(std::chrono::milliseconds d) {
  // Counts whole minutes, truncated: 150 s shows "2 minutes", 59 s shows "59 seconds".
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs >= 60) return std::to_string(secs / 60) + " minutes";
  return std::to_string(secs) + " seconds";
}

}  // namespace

std::string cliSites(cliClient& c) {
  std::vector<Json> list;
  std::string err = fetchList(c, "sites", list);
  if (!err.empty()) return err;
  if (list.empty()) {
    std::cout << "No sites yet. Make one: wendlor new wordpress myblog" << std::endl;
    return "";
  }
  TableRows rows = {{"SITE", "KIND", "ADDRESS", "DATABASE", "SHARED"}};
  for (auto& s : list)
    rows.push_back({textOf(s, "name"), textOf(s, "kind"), siteAddress(s), textOf(s, "db"), textOf(s, "share")});
  table(rows);
  return "";
}

std::string cliNewSite(cliClient& c, const CliWords& args) {
  // A third word, when present, is the source; words past the third are ignored.
  if (args.size() < 2) return kNewUsage;
  const std::string& kind = args[0];
  std::string source = args.size() > 2 ? args[2] : "";
  // zip and git need a source, while other kinds send source as "".
  if ((kind == "zip" || kind == "git") && source.empty()) return "give the " + kind + " address too";
  std::string err = c.post("newsite", Json{{"kind", kind}, {"name", args[1]}, {"source", source}}, nullptr);
  if (!err.empty()) return err;
  std::cout << "Making " << args[1] << "…" << std::endl;
  std::string done;
  // The panel runs the job on its own, and its progress is read back from the same "newsite" path.
  err = waitJob(c, "newsite", done);
  if (!err.empty()) return err;
  std::cout << "Ready: " << terminalLines(done) << std::endl;
  return "";
}

// Polls path until busy turns false, then returns the job's error, or sets done and returns "".
// Progress is any change in the whole encoded record; a record unchanged for watch.stallLimit ends
// the wait, and there is no other time limit.
std::string waitJob(cliClient& c, const std::string& path, std::string& done, const JobWatch& watch) {
  std::string lastStage, lastAnswer;
  auto lastChange = Clock::now();
  for (;;) {
    Json job;
    std::string err = c.getObject(path, job);
    if (!err.empty()) return err;
    std::string stage = textOf(job, "stage");
    // A stage is printed only when it changes, and "Done" is never printed.
    if (stage != lastStage && !stage.empty() && stage != "Done") {
      std::cout << "  " << terminalLines(stage) << std::endl;
      lastStage = stage;
    }
    if (!isTrue(job, "busy")) {
      std::string jobErr = textOf(job, "error");
      if (!jobErr.empty()) return jobErr;
      done = textOf(job, "done");
      return "";
    }
    // Any change of the record (a new stage, a download's growing size) is progress.
    std::string answer = encodeJson(job);
    if (answer != lastAnswer) {
      lastAnswer = answer;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange >= watch.stallLimit) {
      return "the job made no progress for " + durationText(watch.stallLimit) + " (last stage: " +
             (stage.empty() ? "none" : stage) + "); see the Activity log in the panel";
    }
    std::this_thread::sleep_for(watch.pause);
  }
}

std::string cliOpen(cliClient& c, const CliWords& args) {
  // With no word, the Apache admin target opens.
  if (args.empty()) return openTarget(c, "admin:apache");
  const std::string& word = args[0];
  if (word == "pma" || word == "phpmyadmin") return openTarget(c, "admin:mysql");
  if (isFolderWord(word)) return openTarget(c, "folder:" + word);
  std::vector<Json> list;
  std::string err = fetchList(c, "sites", list);
  if (!err.empty()) return err;
  for (auto& s : list) {
    // A site matches by name without regard to case, or by exact slug; the first match wins, so
    // "MyBlog" matches "myblog".
    if (toLower(textOf(s, "name")) != toLower(word) && textOf(s, "slug") != word) continue;
    std::string address = siteAddress(s);
    // The address is printed before the panel is asked to open it, so it stays visible even when
    // opening fails.
    std::cout << terminalLines(address) << std::endl;
    return c.post("openurl", Json{{"URL", address}}, nullptr);
  }
  return "no site called " + word;
}
