// The one new-site job of the panel and its endpoint: the checks of a request,
// one job at a time, and the job's state and numbered output lines for the
// page and the command-line client, which follow a job by polling.
#include <re2/re2.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/routes.h"
#include "core/text.h"
#include "sites/newsite.h"
#include "sites/sites.h"

namespace {

// Download progress ends in a megabyte figure: it moves the stage but would
// flood the output.
bool endsInMegabytes(const std::string& s) {
  static const RE2 re(R"(\d+(\.\d+)? (of [\d.]+ )?MB$)");
  return RE2::PartialMatch(s, re);
}

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validNewName(const std::string& n) {
  if (n.empty() || n.size() > 40 || !asciiAlnum(n[0])) return false;
  for (char c : n)
    if (!asciiAlnum(c) && c != '-' && c != '_') return false;
  return toLower(n) != "wendlor";
}

}  // namespace

Json jobInfoJson(const JobInfo& j) {
  Json o{{"busy", j.Busy}, {"stage", j.Stage}, {"name", j.Name}};
  if (!j.Kind.empty()) o["kind"] = j.Kind;
  if (!j.Done.empty()) o["done"] = j.Done;
  if (!j.Error.empty()) o["error"] = j.Error;
  return o;
}

void Job::set(const std::string& stage) {
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu_);
    changed = info_.Stage != stage;
    info_.Stage = stage;
  }
  if (changed && !endsInMegabytes(stage)) add("▸ " + stage);
}

void Job::add(const std::string& line) {
  std::lock_guard<std::mutex> l(mu_);
  lines_.push_back(line);
  if (lines_.size() > kMaxLines) {
    size_t extra = lines_.size() - kMaxLines;
    lines_ = std::vector<std::string>(lines_.begin() + long(extra), lines_.end());
    dropped_ += static_cast<long long>(extra);
  }
}

JobInfo Job::snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return info_;
}

std::vector<std::string> Job::output(long long since, long long& next) const {
  std::lock_guard<std::mutex> l(mu_);
  long long end = dropped_ + (long long)lines_.size();
  if (since < dropped_) since = dropped_;
  if (since > end) since = end;
  next = end;
  return std::vector<std::string>(lines_.begin() + long(since - dropped_), lines_.end());
}

bool Job::begin(const std::string& name, const std::string& kind) {
  std::lock_guard<std::mutex> l(mu_);
  if (info_.Busy) return false;
  info_ = JobInfo{true, "Starting…", name, kind, "", ""};
  cancelled_ = false;
  dropped_ += (long long)lines_.size();
  lines_.clear();
  return true;
}

void Job::setStageQuiet(const std::string& stage) {
  std::lock_guard<std::mutex> l(mu_);
  info_.Stage = stage;
}

void Job::succeed(const std::string& address) {
  std::lock_guard<std::mutex> l(mu_);
  info_.Busy = false;
  info_.Stage = "Done";
  info_.Done = address;
}

void Job::fail(const std::string& error) {
  std::lock_guard<std::mutex> l(mu_);
  info_.Busy = false;
  info_.Error = error;
}

void Job::cancel(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  if (info_.Busy && info_.Name == name) cancelled_ = true;
}

bool Job::cancelled() const {
  std::lock_guard<std::mutex> l(mu_);
  return cancelled_;
}

std::string deletedWhileMade(const std::string& name) { return name + " was deleted while it was being made"; }

Job& theJob() {
  static Job job;
  return job;
}

Json jobSnapshot() { return jobInfoJson(theJob().snapshot()); }

std::string startNewSite(App& a, NewSiteReq req, Job& job) {
  // Refused here, not by a job that fails later: the request itself is wrong.
  if (!knownSiteKind(req.Kind)) return "unknown site type";
  req.Name = trimSpace(req.Name);
  if (!validNewName(req.Name)) return "use letters, numbers, - and _ for the site name (up to 40)";
  std::string dir = a.path("htdocs/" + req.Name);
  if (dirExists(dir)) return "a site called " + req.Name + " already exists";
  // A file (or a dangling link) of that name would be in the new folder's way,
  // and the clean-up of a failed job must never take it.
  if (pathExists(dir)) return "htdocs already holds a file called " + req.Name;
  std::string label = slugify(req.Name);
  for (auto& s : sites(a))
    if (s.Slug == label) return req.Name + " would have the same address as " + s.Name;
  if (!job.begin(req.Name, req.Kind)) return "another site is being created";
  App* app = &a;
  Job* j = &job;
  std::thread([app, req, j] { newSite(*app, req, *j); }).detach();
  return "";
}

namespace {

ApiResult newsiteEndpoint(App& a, const Request& r, const std::vector<std::string>&) {
  Job& job = theJob();
  if (r.method == "GET") {
    long long since = -1;
    if (!r.hasQuery("since") || !parseInt64(r.query("since"), since) || since < 0)
      return ApiResult::ok(jobInfoJson(job.snapshot()));
    JobInfo info = job.snapshot();
    long long next = 0;
    auto lines = job.output(since, next);
    return ApiResult::ok(Json{{"job", jobInfoJson(info)}, {"lines", lines}, {"next", next}});
  }
  Json body;
  std::string err = parseJsonObjectBody(r.body(), body);
  NewSiteReq req;
  if (err.empty()) {
    FieldReader fr(body);
    fr.str("Kind", req.Kind);
    fr.str("Name", req.Name);
    fr.str("Source", req.Source);
    err = fr.err;
  }
  if (err.empty()) err = startNewSite(a, req, job);
  return err.empty() ? ApiResult::ok(okResp()) : ApiResult::fail(err);
}

RouteRegistrar newsiteRoute("newsite", true, newsiteEndpoint);

}  // namespace
