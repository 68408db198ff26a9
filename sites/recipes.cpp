// The body of a new-site job: one recipe per kind fills htdocs/<name>, then
// the site is recorded, Apache picks it up and a JavaScript project's dev
// server starts. A failed job removes the folder it made, and only that.
//
// Under a root panel the site belongs to the worker account, so that PHP can
// write into it. What root does itself (starter pages, unpacking, cloning,
// WordPress's configuration) it does in a folder no other account can enter,
// handed over only once it is filled. The project's own tools run as the
// worker: the generators (Composer, Vite, Next.js, Astro) in a folder of its
// own in tmp/, from which the project folder they made moves into htdocs/;
// npm and Composer after a clone in the site's folder, already its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>

#include "components/recipes.h"
#include "core/app.h"
#include "core/files.h"
#include "core/module.h"
#include "core/outside.h"
#include "core/own_folders.h"
#include "core/private_file.h"
#include "core/process.h"
#include "core/text.h"
#include "databases/databases.h"
#include "sites/jsdev.h"
#include "sites/newsite.h"
#include "sites/sites.h"
#include "sites/watcher.h"

namespace {

struct ComposerProject {
  std::string package, title;
};

const std::map<std::string, ComposerProject>& composerProjects() {
  static const std::map<std::string, ComposerProject> table = {
      {"laravel", {"laravel/laravel", "Laravel"}},
      {"symfony", {"symfony/skeleton", "Symfony"}},
      {"codeigniter", {"codeigniter4/appstarter", "CodeIgniter"}},
      {"cakephp", {"cakephp/app", "CakePHP"}},
      {"drupal", {"drupal/recommended-project", "Drupal"}},
      {"yii", {"yiisoft/yii2-app-basic", "Yii"}},
      {"slim", {"slim/slim-skeleton", "Slim"}},
  };
  return table;
}

const std::map<std::string, std::string>& viteTemplates() {
  static const std::map<std::string, std::string> table = {
      {"react", "react"}, {"vue", "vue"}, {"svelte", "svelte"}, {"preact", "preact"}, {"vite", "vanilla"},
  };
  return table;
}

const char* const kGitSite = "https://git-scm.com";

// The head of both starter pages and the opening of their body, up to the heading.
void starterTop(TextLines& t, const std::string& name, const std::string& textColour) {
  t << "<!DOCTYPE html>"
    << "<html lang=\"en\">"
    << "<head>"
    << "<meta charset=\"utf-8\">"
    << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    << "<title>" + name + "</title>"
    << "<style>"
    << "body { font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; max-width: 640px;"
       " margin: 64px auto 0; padding: 0 20px;" + textColour + " }"
    << "h1 { color: #ea580c; }"
    << ".foot { font-size: 13px; color: #6b7385; }"
    << "</style>"
    << "</head>"
    << "<body>"
    << "<h1>" + name + "</h1>";
}

std::string phpStarter(const std::string& name) {
  TextLines t;
  t << "<?php"
    << "// " + name + ": made with Wendlor Panel. Edit this file to start."
    << "?>";
  starterTop(t, name, " color: #1c2433;");
  t << "<p>Your new site is ready. This page is <code><?= htmlspecialchars(__FILE__) ?></code>.</p>"
    << "<p>PHP <?= PHP_VERSION ?> · <?= date('Y-m-d H:i') ?></p>"
    << "<p class=\"foot\">Made with Wendlor Panel</p>"
    << "</body>"
    << "</html>";
  return t.text;
}

std::string htmlStarter(const std::string& name) {
  TextLines t;
  starterTop(t, name, "");
  t << "<p>Your new static site. Edit index.html to start.</p>"
    << "</body>"
    << "</html>";
  return t.text;
}

// One job's run of a recipe and what it keeps between the steps.
struct SiteBuild {
  App& a;
  Job& job;
  NewSiteReq req;
  std::string dir;
  Settings s;
  SiteMeta meta;
  SiteAccount owner;  // whom the site is made for; its tools run as this account
  bool touched = false;
  std::string suffix = "/";

  std::string htdocs() const { return a.path("htdocs"); }
  bool handsOver() const { return !owner.isPanel(); }

  // Makes the site folder itself; it must not exist, so that a clean-up after
  // a failure can only take what this job made. A folder to be handed over
  // is root's alone until then.
  std::string claimFolder() {
    std::string err = mkdirAll(htdocs(), 0755);
    if (!err.empty()) return err;
    if (mkdir(dir.c_str(), handsOver() ? 0700 : 0755) != 0) {
      if (errno == EEXIST) return "a site called " + req.Name + " already exists";
      return "mkdir " + dir + ": " + errnoText(errno);
    }
    touched = true;
    return "";
  }

  std::string handOver() { return handOverSite(dir, owner); }

  // The account's home and temporary folder, before a tool runs as it.
  std::string toolsReady() { return handsOver() ? newSiteAccount(a, true, owner) : ""; }

  // Runs a generator that makes the project folder from the site's name,
  // given where to run it: htdocs/ for the panel's own account; for another
  // account a generator folder of its own, from which the made folder moves
  // into htdocs/<name>. "" or the error.
  std::string generate(const std::function<std::string(const std::string& where)>& run) {
    if (!handsOver()) {
      touched = true;
      return run(htdocs());
    }
    GeneratorFolder generator;
    std::string err = toolsReady();
    if (err.empty()) err = generator.make(a, owner);
    if (err.empty()) err = run(generator.path);
    if (err.empty()) err = generator.moveOut(a, req.Name, dir, owner, touched);
    return err;
  }

  // A generator that ended well may still have made nothing, or not here.
  std::string madeProject(const std::string& tool, const std::string& manifest) const {
    if (projectHasFile(dir, manifest)) return "";
    return tool + " made no project: there is no " + manifest + " in htdocs/" + req.Name + ". See the output above.";
  }

  std::string starterPage(const std::string& file, const std::string& text) {
    std::string err = claimFolder();
    if (err.empty()) err = writeFileAtomic(joinPath(dir, file), text, 0644, false);
    return err.empty() ? handOver() : err;
  }

  std::string wordpress() {
    std::string err = dbReady(a);
    if (!err.empty()) return "WordPress needs MySQL: " + err;
    if (a.layout().PHPModule.empty()) return "WordPress needs PHP. Install it on the Components page.";
    job.set("Downloading WordPress…");
    a.log("sites", "info", "Downloading WordPress…");
    std::string zip = a.path("downloads/wordpress-latest.zip");
    RecipeResult latest;
    if (!resolveLatest(a, "wordpress", latest).empty() || latest.URL.empty())
      latest = {outsideURL("wordpress") + "/latest.zip", "", "", ""};
    err = fetch(latest.URL, zip, latest.SHA, [this](int64_t done, int64_t total) {
      job.set("Downloading WordPress… " + fmtMB(done, total));
    });
    if (!err.empty() && !fileExists(zip))
      return "download failed (" + err + "). You can put wordpress-latest.zip in the downloads folder and try again";
    job.set("Unpacking…");
    if (!(err = claimFolder()).empty()) return err;
    if (!(err = extractZip(zip, dir, true)).empty()) return err;
    std::string db = "wp_" + replaceAll(toLower(slugify(req.Name)), "-", "_");
    job.set("Creating the database " + db + "…");
    if (!(err = createDB(a, db)).empty()) return err;
    meta.DB = db;
    if (!(err = writeWPConfig(dir, db, s)).empty()) return err;
    suffix = "/wp-admin/install.php";
    return handOver();
  }

  std::string composer() {
    const ComposerProject& p = composerProjects().at(req.Kind);
    a.log("sites", "info", "Running composer create-project " + p.package + " " + req.Name + "…");
    std::string err = generate([&](const std::string& where) {
      return composerCreate(a, job, "sites", where, req.Name, p.package, p.title, owner);
    });
    if (err.empty()) err = madeProject("Composer", "composer.json");
    if (err.empty() && req.Kind == "drupal") suffix = "/core/install.php";
    return err;
  }

  std::string vite() {
    job.set("Creating the project with Vite…");
    std::string err = generate([&](const std::string& where) {
      return npmExec(a, job, "sites", where,
                     {"exec", "--yes", "--", "create-vite@latest", req.Name, "--template",
                      viteTemplates().at(req.Kind), "--no-interactive"},
                     owner);
    });
    if (!err.empty()) return err;
    if (!projectHasFile(dir, "package.json")) return "Vite didn't create the project. See the output above.";
    job.set("Installing packages (npm install)…");
    return npmExec(a, job, "sites", dir, {"install", "--no-audit", "--no-fund"}, owner);
  }

  std::string next() {
    job.set("Creating the Next.js project (this takes a minute or two)…");
    std::string err = generate([&](const std::string& where) {
      return npmExec(a, job, "sites", where,
                     {"exec", "--yes", "--", "create-next-app@latest", req.Name, "--yes", "--use-npm", "--disable-git"},
                     owner);
    });
    return err.empty() ? madeProject("create-next-app", "package.json") : err;
  }

  std::string astro() {
    job.set("Creating the Astro project…");
    std::string err = generate([&](const std::string& where) {
      return npmExec(a, job, "sites", where,
                     {"exec", "--yes", "--", "create-astro@latest", req.Name, "--template", "basics", "--install",
                      "--no-git", "--yes", "--skip-houston"},
                     owner);
    });
    return err.empty() ? madeProject("create-astro", "package.json") : err;
  }

  std::string git() {
    std::string program = lookPath("git");
    if (program.empty()) return std::string("Git isn't installed on this computer (") + kGitSite + ")";
    std::string source = trimSpace(req.Source);
    if (source.empty() || startsWith(source, "-")) return "enter the repository address";
    job.set("Cloning…");
    touched = true;
    // Root clones into an empty folder of its own, which git fills as it would make it.
    std::string err = handsOver() ? claimFolder() : "";
    if (!err.empty()) return err;
    // A host that asks for a password or a host key fails instead of waiting for an answer.
    err = runStreamedEnv(a, job, "sites", htdocs(), {"GIT_SSH_COMMAND=ssh -o BatchMode=yes"}, program,
                         {"clone", "--depth", "1", "--", source, req.Name});
    if (!err.empty()) return err;
    bool composerJSON = projectHasFile(dir, "composer.json");
    if (!(err = handOver()).empty()) return err;
    std::string phar = a.path("tools/composer.phar");
    std::string php = phpCLI(a);
    if (composerJSON && fileExists(phar) && !php.empty()) {
      job.set("Installing Composer packages…");
      // The project's own scripts run with it: as the site's account.
      if (!(err = siteAccountOf(a, dir, owner)).empty()) return err;
      runStreamedEnv(a, job, "sites", dir, {}, php, {phar, "install", "--no-interaction"}, owner);
    }
    return "";
  }

  std::string zip() {
    std::string source = trimSpace(req.Source);
    if (!startsWith(source, "https://") && !startsWith(source, "http://"))
      return "enter a link that starts with https://";
    job.set("Downloading…");
    // The archive is read back by its name after the download: it lives in a
    // folder of the panel's own that nobody else can enter (0700), gone with
    // everything in it when the job ends, however it ends.
    mkdirAll(a.path("tmp"), 0755);
    PrivateFolder scratch;
    std::string err = scratch.create(a.path("tmp"), "newsite");
    if (!err.empty()) return err;
    std::string archive = joinPath(scratch.tmpPath, "newsite.zip");
    err = fetch(source, archive, "", [this](int64_t done, int64_t total) {
      job.set("Downloading… " + fmtMB(done, total));
    });
    if (!err.empty()) return err;
    job.set("Unpacking…");
    if (!(err = claimFolder()).empty()) return err;
    err = extractZip(archive, dir, true);
    if (!err.empty()) return "that link isn't a zip file I can open: " + err;
    return handOver();
  }

  std::string blank() { return starterPage("index.php", phpStarter(req.Name)); }
  std::string plain() { return starterPage("index.html", htmlStarter(req.Name)); }

  // The kinds with a recipe of their own; the Composer and Vite kinds come
  // from their tables.
  using Recipe = std::string (SiteBuild::*)();
  static const std::map<std::string, Recipe>& ownRecipes() {
    static const std::map<std::string, Recipe> table = {
        {"blank", &SiteBuild::blank}, {"static", &SiteBuild::plain}, {"wordpress", &SiteBuild::wordpress},
        {"next", &SiteBuild::next},   {"astro", &SiteBuild::astro},  {"git", &SiteBuild::git},
        {"zip", &SiteBuild::zip},
    };
    return table;
  }

  std::string recipe() {
    const std::string& k = req.Kind;
    auto own = ownRecipes().find(k);
    if (own != ownRecipes().end()) return (this->*own->second)();
    if (composerProjects().count(k)) return composer();
    if (viteTemplates().count(k)) return vite();
    return "unknown site type";
  }

  std::string address() const {
    std::string addr = "http://" + slugify(req.Name) + "." + s.TLD;
    if (s.ApachePort != 80) addr += ":" + std::to_string(s.ApachePort);
    return addr + suffix;
  }

  void succeed() {
    setMeta(a, req.Name, meta);
    Module* apache = a.module("apache");
    // The site watcher may be restarting Apache for this very site already.
    if (apache && (apache->Running() || !apache->busyWord().empty())) {
      job.set("Reloading Apache…");
      refreshApacheSites(a, "");
    }
    std::string addr = address();
    job.add("");
    job.add("✔ " + req.Name + " is ready: " + addr);
    if (!jsKind(dir).empty() && projectHasFile(dir, "package.json") &&
        !projectHasFile(dir, "composer.json")) {
      job.add("  Starting the dev server (Run dev)…");
      startDev(a, req.Name);
    }
    job.succeed(addr);
    a.log("sites", "ok", "Site " + req.Name + " is ready: " + addr);
  }

  void fail(const std::string& err) {
    job.add("");
    job.add("✘ " + err);
    job.fail(err);
    a.log("sites", "error", "Couldn't create " + req.Name + ": " + err);
  }

  void cleanUp() {
    if (!touched || job.snapshot().Error.empty()) return;
    // The folder may be another account's by now, which can swap a folder in
    // it for a link while it goes, or move in what it may not delete itself:
    // nothing is followed, and that account's tree goes with its rights.
    std::string left = removeTreeNoFollow(dir);
    if (!left.empty()) a.log("sites", "warn", "Some of htdocs/" + req.Name + " couldn't be removed:\n" + left);
  }
};

}  // namespace

bool knownSiteKind(const std::string& kind) {
  return SiteBuild::ownRecipes().count(kind) || composerProjects().count(kind) || viteTemplates().count(kind);
}

std::string fmtMB(int64_t done, int64_t total) {
  constexpr double mb = 1048576.0;
  if (total > 0) return sprintf_("%.1f of %.1f MB", double(done) / mb, double(total) / mb);
  return sprintf_("%.1f MB", double(done) / mb);
}

void newSite(App& a, const NewSiteReq& req, Job& job) {
  SiteBuild b{a, job, req, a.path("htdocs/" + req.Name), a.S(), {}};
  b.meta.Kind = req.Kind;
  b.meta.Created = formatLocal(std::time(nullptr), "%Y-%m-%d");
  std::string err = newSiteAccount(a, false, b.owner);
  if (err.empty()) err = b.recipe();
  // Deleted meanwhile: whatever its tools said, the site is gone, and what
  // stands at its name now is not this job's.
  bool deleted = job.cancelled();
  if (deleted) err = deletedWhileMade(req.Name);
  if (err.empty()) b.succeed();
  else b.fail(err);
  if (!deleted) b.cleanUp();
}
