/*
 * Tests the Apache virtual-host text built from a list of sites. Most tests call buildVhosts on
 * sites made in memory under a made-up root "/w", with a VhostEnv that fixes the stopped-page
 * folder, whether the proxy module is there, and the share hosts. They compare either the whole
 * text or one host's lines, taken out with hostLines. Other tests go through an App: vhostConf
 * scans a real htdocs/, devStoppedDir writes the page served for JS projects whose dev server is
 * down, and apacheHas looks for a module file. The last test hands the built text to an installed
 * Apache for a syntax check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "sites/sites.h"
#include "sites/vhosts.h"
#include "tests/test_util.h"

namespace {

// Shapes a Site as sites() would, without touching the disk. Only JS kinds get a Dev record, which
// the proxy cases need.
Site makeSite(const std::string& name, const std::string& kind, const std::string& docRootRel = "",
              const std::string& built = "") {
  Site s;
  s.Name = name;
  s.Slug = slugify(name);
  s.Dir = "/w/htdocs/" + name;
  // For example, makeSite("Shop", "laravel", "public") gives Dir /w/htdocs/Shop, DocRoot
  // /w/htdocs/Shop/public and the domain shop.localhost.
  s.DocRoot = docRootRel.empty() ? s.Dir : s.Dir + "/" + docRootRel;
  s.Kind = kind;
  s.Domain = s.Slug + ".localhost";
  s.Built = built;
  if (isJSKind(kind)) s.Dev = std::make_shared<DevInfo>();
  return s;
}

// The default env has the proxy module available, a fixed stopped-page folder, and no share host
// names for any site.
VhostEnv env(bool proxyModule = true) {
  VhostEnv e;
  e.root = "/w";
  e.proxyModule = proxyModule;
  e.stoppedDir = [] { return std::string("/w/tmp/devstopped"); };
  e.shareHosts = [](const std::string&) { return std::vector<std::string>{}; };
  return e;
}

Settings ports(long long http, long long https) {
  Settings s;
  s.ApachePort = http;
  s.HTTPSPort = https;
  return s;
}

// The lines of one site's virtual host on the first port block, without indentation.
std::vector<std::string> hostLines(const std::string& text, const std::string& domain) {
  std::vector<std::string> out;
  auto lines = split(text, "\n");
  // Only the first matching ServerName is used. The HTTP blocks are written before the HTTPS
  // section, so this is the HTTP host.
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i] != "    ServerName " + domain) continue;
    // Collects lines until the block's closing tag. The alias line follows ServerName, so index 0
    // is the ServerAlias line in the tests below.
    for (size_t j = i + 1; j < lines.size() && lines[j] != "</VirtualHost>"; j++) out.push_back(trimSpace(lines[j]));
    break;
  }
  return out;
}

}  // namespace

// With https off and no sites, only the catch-all localhost host on the HTTP port is written.
TEST(Vhosts, NoSitesHttpOnly) {
  EXPECT_EQ(buildVhosts(ports(8080, 8443), false, {}, env()).text,
            "\n# Sites: every folder in htdocs gets its own address\n"
            "<VirtualHost *:8080>\n"
            "    ServerName localhost\n"
            "    DocumentRoot \"/w/htdocs\"\n"
            "</VirtualHost>\n");
}

TEST(Vhosts, PhpAndLaravelSitesOverHttpAndHttps) {
  std::vector<Site> list = {makeSite("blog", "php"), makeSite("Shop", "laravel", "public")};
  EXPECT_EQ(buildVhosts(ports(80, 443), true, list, env()).text,
            "\n# Sites: every folder in htdocs gets its own address\n"
            "<VirtualHost *:80>\n"
            "    ServerName localhost\n"
            "    DocumentRoot \"/w/htdocs\"\n"
            "</VirtualHost>\n"
            "<VirtualHost *:80>\n"
            "    ServerName blog.localhost\n"
            "    ServerAlias *.blog.localhost\n"
            "    DocumentRoot \"/w/htdocs/blog\"\n"
            "</VirtualHost>\n"
            "<VirtualHost *:80>\n"
            "    ServerName shop.localhost\n"
            "    ServerAlias *.shop.localhost\n"
            "    DocumentRoot \"/w/htdocs/Shop/public\"\n"
            "    <Directory \"/w/htdocs/Shop/public\">\n"
            "        AllowOverride All\n"
            "        Require all granted\n"
            "    </Directory>\n"
            "</VirtualHost>\n"
            "\n"
            "# HTTPS\n"
            "Listen 127.0.0.1:443\n"
            "SSLSessionCache \"shmcb:/w/tmp/ssl_scache(512000)\"\n"
            "SSLProtocol -all +TLSv1.2 +TLSv1.3\n"
            "<VirtualHost *:443>\n"
            "    ServerName localhost\n"
            "    DocumentRoot \"/w/htdocs\"\n"
            "    SSLEngine on\n"
            "    SSLCertificateFile \"/w/config/ssl/sites.crt\"\n"
            "    SSLCertificateKeyFile \"/w/config/ssl/sites.key\"\n"
            "</VirtualHost>\n"
            "<VirtualHost *:443>\n"
            "    ServerName blog.localhost\n"
            "    ServerAlias *.blog.localhost\n"
            "    DocumentRoot \"/w/htdocs/blog\"\n"
            "    SSLEngine on\n"
            "    SSLCertificateFile \"/w/config/ssl/sites.crt\"\n"
            "    SSLCertificateKeyFile \"/w/config/ssl/sites.key\"\n"
            "</VirtualHost>\n"
            "<VirtualHost *:443>\n"
            "    ServerName shop.localhost\n"
            "    ServerAlias *.shop.localhost\n"
            "    DocumentRoot \"/w/htdocs/Shop/public\"\n"
            "    SSLEngine on\n"
            "    SSLCertificateFile \"/w/config/ssl/sites.crt\"\n"
            "    SSLCertificateKeyFile \"/w/config/ssl/sites.key\"\n"
            "    <Directory \"/w/htdocs/Shop/public\">\n"
            "        AllowOverride All\n"
            "        Require all granted\n"
            "    </Directory>\n"
            "</VirtualHost>\n");
}

TEST(Vhosts, LanOpensTheHttpsListener) {
  Settings s = ports(8080, 8443);
  s.AllowLAN = true;
  EXPECT_TRUE(contains(buildVhosts(s, true, {}, env()).text, "\n# HTTPS\nListen 0.0.0.0:8443\n"));
}

TEST(Vhosts, JavaScriptProjects) {
  // These are the proxy lines for a dev server on 5201, the port the running cases set below.
  const std::vector<std::string> proxy = {"ProxyPreserveHost Off",
                                          "ProxyPass \"/\" \"http://127.0.0.1:5201/\" upgrade=websocket",
                                          "ProxyPassReverse \"/\" \"http://127.0.0.1:5201/\""};
  struct Case {
    const char* label;
    Site site;
    bool running, proxyModule;
    // A running server with the module is proxied. Without the module, a build is served with
    // FallbackResource, and without a build the stopped page is served. A stopped server gets the
    // stopped page even when the module is there. A node project without a build is proxied from
    // its own folder, with no Directory block.
    std::vector<std::string> want;
  } cases[] = {
      {"running, proxy module there",
       makeSite("app", "react", "build", "build"),
       true,
       true,
       {"ServerAlias *.app.localhost", "DocumentRoot \"/w/htdocs/app/build\"", "<Directory \"/w/htdocs/app/build\">",
        "AllowOverride All", "Require all granted", "</Directory>", proxy[0], proxy[1], proxy[2]}},
      {"running, no proxy module, built",
       makeSite("app", "react", "build", "build"),
       true,
       false,
       {"ServerAlias *.app.localhost", "DocumentRoot \"/w/htdocs/app/build\"", "<Directory \"/w/htdocs/app/build\">",
        "AllowOverride All", "Require all granted", "</Directory>", "FallbackResource /index.html"}},
      {"running, no proxy module, no build",
       makeSite("app", "react"),
       true,
       false,
       {"ServerAlias *.app.localhost", "DocumentRoot \"/w/tmp/devstopped\"", "<Directory \"/w/tmp/devstopped\">",
        "AllowOverride All", "Require all granted", "</Directory>"}},
      {"stopped, no build",
       makeSite("app", "next"),
       false,
       true,
       {"ServerAlias *.app.localhost", "DocumentRoot \"/w/tmp/devstopped\"", "<Directory \"/w/tmp/devstopped\">",
        "AllowOverride All", "Require all granted", "</Directory>"}},
      {"running without a build keeps its folder",
       makeSite("app", "node"),
       true,
       true,
       {"ServerAlias *.app.localhost", "DocumentRoot \"/w/htdocs/app\"", proxy[0], proxy[1], proxy[2]}},
  };
  for (auto& c : cases) {
    // Each row's makeSite created its own Dev record, so setting Running and Port here does not
    // reach the other rows.
    c.site.Dev->Running = c.running;
    c.site.Dev->Port = c.running ? 5201 : 0;
    std::string text = buildVhosts(ports(80, 443), false, {c.site}, env(c.proxyModule)).text;
    EXPECT_EQ(hostLines(text, "app.localhost"), c.want) << c.label;
  }
}

TEST(Vhosts, ShareHostJoinsTheAliasesWhenItIsAPlainHostName) {
  VhostEnv e = env();
  // blog gets a plain host name. Every other site gets a name that carries a line break and an
  // extra directive.
  e.shareHosts = [](const std::string& name) {
    if (name == "blog") return std::vector<std::string>{"blog-x1.share.example"};
    return std::vector<std::string>{"evil.example\n    Alias /etc /etc"};
  };
  std::string text = buildVhosts(ports(80, 443), false, {makeSite("blog", "php"), makeSite("shop", "php")}, e).text;
  // The plain name joins the alias line. The other is dropped whole, so shop keeps only its
  // wildcard alias and no injected line reaches the text.
  EXPECT_EQ(hostLines(text, "blog.localhost")[0], "ServerAlias *.blog.localhost blog-x1.share.example");
  EXPECT_EQ(hostLines(text, "shop.localhost")[0], "ServerAlias *.shop.localhost");
  EXPECT_FALSE(contains(text, "Alias /etc"));
}

TEST(Vhosts, FolderNamesThatWouldChangeTheConfigGetNoHost) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"plain name", true}, {"ünï [1] (x) 'q' {a;b} #x", true}, {"say \"hi\"", false}, {"back\\slash", false},
      {"line\nbreak", false}, {"cr\rhere", false},           {"tab\tname", false},       {"cost$5", false},
      {"del\x7f", false},
  };
  // Non-ASCII letters, brackets, parentheses, single quotes, braces, semicolons and '#' all pass.
  // A double quote, a backslash, a line break, CR, tab, DEL or '$' makes a name unsafe.
  for (auto& c : cases) EXPECT_EQ(confSafeName(c.name), c.safe) << quote(c.name);

  std::vector<Site> list = {makeSite("say \"hi\"", "php", "public"), makeSite("ok", "php")};
  VhostText v = buildVhosts(ports(80, 443), true, list, env());
  // The unsafe site is reported in unserved and appears nowhere in the text, HTTPS hosts included,
  // while "ok" is still served.
  EXPECT_EQ(v.unserved, (std::vector<std::string>{"say \"hi\""}));
  EXPECT_FALSE(contains(v.text, "say"));
  EXPECT_EQ(hostLines(v.text, "ok.localhost")[0], "ServerAlias *.ok.localhost");
}

TEST(Vhosts, ConfFromTheRootFolder) {
  TempDir t;
  auto a = makeTestApp(t.path, R"({"apachePort": 18080, "httpsPort": 18443})");
  writeText(t.file("htdocs/blog/index.php"), "");
  writeText(t.file("htdocs/spa/package.json"), R"({"dependencies":{"vue":"3"}})");
  // A folder whose name holds a double quote must get no host.
  writeText(t.file("htdocs/bad\"name/index.php"), "");
  std::string text = vhostConf(*a, a->S(), true);
  EXPECT_TRUE(contains(text, "<VirtualHost *:18080>\n    ServerName blog.localhost\n"));
  EXPECT_TRUE(contains(text, "DocumentRoot \"" + t.path + "/htdocs\"\n"));
  EXPECT_TRUE(contains(text, "SSLCertificateFile \"" + t.path + "/config/ssl/sites.crt\"\n"));
  // The vue project has no dist/, so it is served from the root's tmp/devstopped, and vhostConf
  // writes the stopped page there.
  EXPECT_TRUE(contains(text, "    ServerName spa.localhost\n    ServerAlias *.spa.localhost\n    DocumentRoot \"" +
                                 t.path + "/tmp/devstopped\"\n"));
  EXPECT_FALSE(contains(text, "bad"));
  EXPECT_TRUE(fileExists(t.file("tmp/devstopped/index.html")));

  // The reason is logged once, however often Apache starts.
  vhostConf(*a, a->S(), false);
  // Counts the warn entries from "sites" that name the folder in quoted form, with its quote
  // escaped.
  int told = 0;
  for (auto& e : a->logsSince(0))
    if (contains(e.Msg, "\"bad\\\"name\"") && e.Src == "sites" && e.Level == "warn") told++;
  EXPECT_EQ(told, 1);
}

TEST(StoppedPage, IsPutBackAfterAnEdit) {
  TempDir t;
  auto a = makeTestApp(t.path);
  // devStoppedDir returns tmp/devstopped under the root and writes index.html into it. The page
  // carries no script.
  std::string dir = devStoppedDir(*a);
  EXPECT_EQ(dir, t.file("tmp/devstopped"));
  std::string page = readText(dir + "/index.html");
  EXPECT_TRUE(contains(page, "<title>Dev server not running</title>"));
  EXPECT_TRUE(contains(page, "This project isn't running yet"));
  EXPECT_TRUE(contains(page, "Open <b>Wendlor Panel → Sites</b> and click <b>Run dev</b>."));
  EXPECT_FALSE(contains(page, "<script"));
  writeText(dir + "/index.html", "edited");
  // A second call puts the original page back over the edit.
  devStoppedDir(*a);
  EXPECT_EQ(readText(dir + "/index.html"), page);
}

// The web servers serve tmp/devstopped: whatever another account made first
// at that name is taken away, never followed or served, and the page is
// written into a folder of the panel's own.
TEST(StoppedPage, WhateverStandsInItsPlaceIsReplacedNeverFollowed) {
  // The reference page comes from a clean root, to compare against after each planted case.
  std::string page;
  {
    TempDir fresh;
    page = readText(devStoppedDir(*makeTestApp(fresh.path)) + "/index.html");
  }
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& outside)> plant;
    // Giving a folder to another uid with chown works only as root, so that case is skipped
    // otherwise.
    bool needsRoot = false;
  } cases[] = {
      {"a link to a folder outside",
       [](const std::string& dir, const std::string& outside) { symlink(outside.c_str(), dir.c_str()); }},
      {"a file", [](const std::string& dir, const std::string&) { writeText(dir, "not a folder"); }},
      {"another account's folder with a script of its own",
       [](const std::string& dir, const std::string&) {
         writeText(dir + "/evil.php", "<?php system($_GET['c']);");
         (void)!chown(dir.c_str(), 54321, 54321);
       },
       true},
      {"a link in place of the page",
       [](const std::string& dir, const std::string& outside) {
         mkdirAll(dir);
         symlink((outside + "/secret").c_str(), (dir + "/index.html").c_str());
       }},
  };
  for (auto& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    TempDir t;
    // The App's root is t/r, so the outside folder sits beside the root rather than inside it.
    auto a = makeTestApp(t.file("r"));
    std::string dir = a->path("tmp/devstopped"), outside = t.file("outside");
    // This file must come through untouched, and the outside folder must gain nothing.
    writeText(outside + "/secret", "root's own");
    mkdirAll(a->path("tmp"));
    c.plant(dir, outside);

    EXPECT_EQ(devStoppedDir(*a), dir) << c.what;
    struct stat st{};
    // lstat rather than stat, so a link left at the name would be seen as a link and fail the
    // folder check.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    // The folder must belong to this process, have mode 0755 and hold only index.html. The page
    // must be a regular file with mode 0644 and the reference text.
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
    EXPECT_EQ(modeOf(dir), 0755) << c.what;
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"index.html"}) << c.what;
    ASSERT_EQ(lstat((dir + "/index.html").c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(modeOf(dir + "/index.html"), 0644) << c.what;
    EXPECT_EQ(readText(dir + "/index.html"), page) << c.what;
    EXPECT_EQ(listDir(outside), std::vector<std::string>{"secret"}) << c.what;
    EXPECT_EQ(readText(outside + "/secret"), "root's own") << c.what;
  }
}

TEST(ApacheHas, LooksForTheModuleFile) {
  TempDir t;
  auto a = makeTestApp(t.path);
  std::string dir = a->layout().ApacheModDir;
  // The expected answer comes from whether the layout's module folder holds mod_proxy_http.so, so
  // the test holds on any host.
  bool there = !dir.empty() && fileExists(dir + "/mod_proxy_http.so");
  EXPECT_EQ(apacheHas(*a, "proxy_http"), there);
  EXPECT_FALSE(apacheHas(*a, "no_such_module_here"));
}

TEST(Vhosts, ApacheAcceptsTheText) {
  const std::string apache = "/usr/sbin/apache2", mods = "/usr/lib/apache2/modules";
  // The test is skipped when Apache is not installed at this path.
  if (!fileExists(apache)) GTEST_SKIP() << "Apache isn't installed";
  TempDir t;
  auto a = makeTestApp(t.path, R"({"apachePort": 18080, "httpsPort": 18443})");
  writeText(t.file("htdocs/blog/index.php"), "");
  writeText(t.file("htdocs/Shop/artisan"), "");
  writeText(t.file("htdocs/Shop/public/index.php"), "");
  writeText(t.file("htdocs/spa/package.json"), R"({"dependencies":{"vue":"3"}})");
  writeText(t.file("htdocs/spa/dist/index.html"), "");
  writeText(t.file("htdocs/app/package.json"), R"({"dependencies":{"react":"18"}})");
  // ensureSiteCert returns "" on success, so that the certificate files named in the HTTPS hosts
  // exist.
  ASSERT_EQ(ensureSiteCert(*a), "");

  std::vector<Site> list = sites(*a);
  Site live = list.front();  // "app": a dev server that runs
  live.Dev->Running = true;
  live.Dev->Port = 5201;
  // The copy is renamed "live" with its own domain, so a running dev host is added to the text and
  // ProxyPass appears.
  list.push_back(live);
  list.back().Name = list.back().Slug = "live";
  list.back().Domain = "live.localhost";
  VhostEnv e;
  e.root = t.path;
  e.proxyModule = true;
  // The real stopped folder is used, so the DocumentRoot paths exist on disk.
  e.stoppedDir = [&a] { return devStoppedDir(*a); };
  std::string text = buildVhosts(a->S(), true, list, e).text;
  ASSERT_TRUE(contains(text, "ProxyPass"));

  // A minimal server config: root, name, one Listen, the modules the text uses, pid file and error
  // log under the root. The built text is appended at the end.
  std::string conf = "ServerRoot \"" + t.path + "\"\nServerName localhost\nListen 127.0.0.1:18080\n";
  for (const char* m : {"mpm_prefork", "authz_core", "dir", "mime", "socache_shmcb", "ssl", "proxy", "proxy_http"})
    conf += std::string("LoadModule ") + m + "_module " + mods + "/mod_" + m + ".so\n";
  conf += "PidFile \"" + t.path + "/tmp/httpd.pid\"\nErrorLog \"" + t.path + "/logs/apache_error.log\"\n";
  conf += "DocumentRoot \"" + t.path + "/htdocs\"\n" + text;
  writeText(t.file("config/check.conf"), conf);
  // apache2 -t checks the syntax only. Its output is shown with the text when the check fails.
  RunResult r = runProgram({apache, "-t", "-f", t.file("config/check.conf")}, std::chrono::seconds(30), nullptr, "", true);
  EXPECT_EQ(r.exitCode, 0) << r.out << "\n" << text;
  EXPECT_TRUE(contains(r.out, "Syntax OK")) << r.out;
}
