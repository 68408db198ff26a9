// Running developer tools for a new site (git, Composer, npm): the output is
// streamed line by line into the job, its latest line is the job's stage and
// the first lines reach the activity log. Tools never get to ask questions.
#include <re2/re2.h>

#include <cstdlib>

#include "components/component.h"
#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "sites/jsdev.h"
#include "sites/line_reader.h"
#include "sites/newsite.h"

namespace {

constexpr int kLoggedLines = 60;

// The last `n` bytes of a text, starting on a whole UTF-8 character.
std::string lastWholeChars(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) from++;
  return s.substr(from);
}

std::string trimEndBlanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// One raw output line as the job shows it: no colour codes, and of a line a
// progress bar redrew with carriage returns only its final state.
std::string cleanToolLine(std::string line) {
  static const RE2 ansi(R"(\x1b\[[0-9;?]*[A-Za-z])");
  RE2::GlobalReplace(&line, ansi, "");
  size_t cr = line.rfind('\r');
  if (cr != std::string::npos) line.erase(0, cr + 1);
  return trimEndBlanks(line);
}

}  // namespace

std::vector<std::string> shortArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (auto& arg : args) {
    bool pathLike = arg.find('/') != std::string::npos || arg.find('\\') != std::string::npos;
    out.push_back(pathLike && fileExists(arg) ? baseName(arg) : arg);
  }
  return out;
}

std::string runStreamedEnv(App& a, Job& job, const std::string& src, const std::string& dir,
                           const std::vector<std::string>& extraEnv, const std::string& program,
                           const std::vector<std::string>& args, const SiteAccount& as) {
  EnvMap env = EnvMap::fromList(a.panelEnv());
  setAccountEnv(as, env);
  env.set("COMPOSER_NO_INTERACTION", "1");
  env.set("GIT_TERMINAL_PROMPT", "0");
  for (auto& [name, value] : EnvMap::fromList(extraEnv).vars) env.set(name, value);

  std::string site = job.snapshot().Name;
  if (job.cancelled()) return deletedWhileMade(site);
  std::string name = baseName(program);
  std::vector<std::string> shown = shortArgs(args);
  job.add("$ " + name + (shown.empty() ? "" : " " + join(shown, " ")));

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  auto run = startPiped(argv, env, dir, err, as);
  if (!run) return err;
  // Among the site's runs, so that deleting the site ends the tool too.
  keepSiteRun(a, site, run, as);

  LineReader reader{run->out, &run->abandoned};
  std::string raw;
  int logged = 0;
  while (reader.next(raw)) {
    std::string line = cleanToolLine(raw);
    job.add(line);
    std::string trimmed = trimSpace(line);
    if (trimmed.empty()) continue;
    job.setStageQuiet(lastWholeChars(trimmed, 100));
    if (logged < kLoggedLines) {
      a.log(src, "info", lastWholeChars(trimmed, 200));
      logged++;
    }
  }
  int code = run->wait();
  if (job.cancelled()) return deletedWhileMade(site);
  if (code != 0) return sprintf_("%s stopped with an error (code %d)", name.c_str(), code);
  return "";
}

std::string npmExec(App& a, Job& job, const std::string& src, const std::string& dir,
                    const std::vector<std::string>& args, const SiteAccount& as) {
  std::string node = nodeExe(a);
  if (node.empty()) return "JavaScript projects need Node.js. Install it on the Components page.";
  std::string cli = npmCLI(node);
  if (cli.empty()) return "npm wasn't found next to Node.js. Reinstall Node.js from Components.";
  // The scripts npm starts must find this same Node.js first.
  const char* own = getenv("PATH");
  std::vector<std::string> extra = {"CI=1",
                                    "npm_config_yes=true",
                                    "npm_config_fund=false",
                                    "npm_config_update_notifier=false",
                                    "FORCE_COLOR=0",
                                    "PATH=" + dirName(node) + ":" + a.path("tools") + ":" + (own ? own : "")};
  std::vector<std::string> full = {cli};
  full.insert(full.end(), args.begin(), args.end());
  return runStreamedEnv(a, job, src, dir, extra, node, full, as);
}

std::string composerCreate(App& a, Job& job, const std::string& src, const std::string& where,
                           const std::string& name, const std::string& package, const std::string& title,
                           const SiteAccount& as) {
  std::string php = phpCLI(a);
  if (php.empty()) return title + " needs PHP. Install it on the Components page.";
  std::string phar = a.path("tools/composer.phar");
  if (!fileExists(phar)) {
    job.set("Installing Composer…");
    Component* c = findComponent(a, "composer");
    if (!c || !c->Install()) return "Composer couldn't be installed";
  }
  job.set("Creating the " + title + " project (this takes a minute or two)…");
  return runStreamedEnv(a, job, src, where, {}, php,
                        {phar, "create-project", package, name, "--prefer-dist", "--no-interaction"}, as);
}
