// New sites: the one new-site job with its output lines, the recipes that fill
// a new folder of htdocs/, the tool runner that streams a tool's output into
// the job, and the download, unpacking and WordPress set-up the recipes use.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "sites/site_account.h"

struct App;

// ---- The job ----

// What clients see of the job.
struct JobInfo {
  bool Busy = false;
  std::string Stage, Name, Kind, Done, Error;
};
nlohmann::ordered_json jobInfoJson(const JobInfo& j);

// The body of a request for a new site.
struct NewSiteReq {
  std::string Kind, Name, Source;
};

// The new-site job: its public state and the output lines kept for clients.
// Every output line has an absolute number that only grows, also across jobs.
struct Job {
  static constexpr size_t kMaxLines = 2000;

  // Sets the stage; a changed stage that is no megabyte figure also becomes a "▸ " line.
  void set(const std::string& stage);
  void add(const std::string& line);
  JobInfo snapshot() const;
  // The lines from number `since` on, and the number the next line gets.
  std::vector<std::string> output(long long since, long long& next) const;
  // Starts a job unless one runs; false when one runs.
  bool begin(const std::string& name, const std::string& kind);
  // The stage shown while a tool prints (no "▸ " line).
  void setStageQuiet(const std::string& stage);
  void succeed(const std::string& address);
  void fail(const std::string& error);
  // Marks a job under way for the site `name` as ended by the site's
  // deletion: it starts no more tools and fails, and its clean-up leaves
  // htdocs/<name> alone, where a new site of that name may stand by then.
  void cancel(const std::string& name);
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  JobInfo info_;
  bool cancelled_ = false;
  std::vector<std::string> lines_;
  long long dropped_ = 0;
};

// The program-wide job.
Job& theJob();
// The error of a job whose site was deleted under it.
std::string deletedWhileMade(const std::string& name);
nlohmann::ordered_json jobSnapshot();

// Checks a request and starts the job on a thread of its own; "" or the refusal.
std::string startNewSite(App& a, NewSiteReq req, Job& job);

// ---- Recipes ----

// Whether a recipe makes sites of this kind.
bool knownSiteKind(const std::string& kind);
// The body of a job: makes htdocs/<name> from the request's recipe and ends the job.
void newSite(App& a, const NewSiteReq& req, Job& job);
// The progress figure of downloads: "%.1f of %.1f MB", or "%.1f MB" without a total.
std::string fmtMB(int64_t done, int64_t total);

// ---- Tool runner ----

// Runs a program in `dir` as the account `as` to its end, with its output
// streamed into the job; "" or the error.
std::string runStreamedEnv(App& a, Job& job, const std::string& src, const std::string& dir,
                           const std::vector<std::string>& extraEnv, const std::string& program,
                           const std::vector<std::string>& args, const SiteAccount& as = {});
// Arguments for display: a path to an existing file shows as its last element.
std::vector<std::string> shortArgs(const std::vector<std::string>& args);
// Runs npm through Node.js as the account `as`; "" or the error.
std::string npmExec(App& a, Job& job, const std::string& src, const std::string& dir,
                    const std::vector<std::string>& args, const SiteAccount& as = {});
// Runs Composer's create-project for the project `name` in the folder
// `where` (htdocs/, or a generator's folder) as the account `as`; "" or the error.
std::string composerCreate(App& a, Job& job, const std::string& src, const std::string& where,
                           const std::string& name, const std::string& package, const std::string& title,
                           const SiteAccount& as);

// ---- The new site's folder under root ----

// Gives the folder `dir`, which root filled while no other account could
// enter it, to the account `to`: everything in it, then the folder itself,
// which becomes 0755. No link is followed. "" or the error.
std::string handOverSite(const std::string& dir, const SiteAccount& to);

// A folder of the account's own in tmp/ where a project generator (Composer,
// the JavaScript generators) runs for a site made under root. The generators
// are given the site's name, make the project folder of that name where they
// run and check that they may write beside it, which they can't in htdocs/,
// root's own. The made folder then moves into htdocs/. When it goes, it is
// removed with the account's rights (removeTreeAt), and what stays is logged.
struct GeneratorFolder {
  std::string path;    // "" until made
  App* app = nullptr;  // set by make(), for the log

  GeneratorFolder() = default;
  GeneratorFolder(const GeneratorFolder&) = delete;
  GeneratorFolder& operator=(const GeneratorFolder&) = delete;
  ~GeneratorFolder();
  // Makes tmp/newsite-<random>, empty, handed to `to`. "" or the error.
  std::string make(App& a, const SiteAccount& to);
  // Moves the project folder `name` made here into `site` (htdocs/<name>,
  // which must not exist): what lands there is that very folder, real and
  // `to`'s, whatever `to` swaps meanwhile, else it goes back into this
  // folder. When htdocs/ is a file system of its own, `site` is made empty
  // for `to` and the project copied into it as `to`. `placed` is set while
  // what the job made stands at `site`, for the clean-up of a failed job.
  // Nothing made is no error: "" with nothing moved. "" or the error.
  std::string moveOut(App& a, const std::string& name, const std::string& site, const SiteAccount& to, bool& placed);
};

// ---- Downloads and archives ----

using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// Downloads `url` (http or https only) to `dest` through `dest.part`; on
// failure `dest` is untouched. A checksum of 40 characters is SHA-1, any other
// SHA-256; "" checks nothing. "" or the error.
std::string fetch(const std::string& url, const std::string& dest, const std::string& checksum,
                  const ProgressFn& progress, int64_t maxBytes = int64_t(2) << 30);

// Bounds of one unpacking.
struct ZipLimits {
  int64_t maxBytes = int64_t(4) << 30;  // all entries together
  int64_t maxEntries = 200000;
};
// Unpacks a ZIP archive into `dest`, dropping its one top folder with `strip`.
// Entries that would land outside `dest` are skipped. "" or the error.
std::string extractZip(const std::string& archive, const std::string& dest, bool strip, ZipLimits limits = {});

// ---- WordPress ----

// Writes wp-config.php (0600: it holds the database password) from the site's
// wp-config-sample.php; "" or the error.
std::string writeWPConfig(const std::string& dir, const std::string& db, const Settings& s);
// A PHP single-quoted literal of the text.
std::string phpQuote(const std::string& s);
// n characters drawn uniformly from the salts' alphabet with the system's random source.
std::string randomString(size_t n);
extern const char* const kSaltAlphabet;
