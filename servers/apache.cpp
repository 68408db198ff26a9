// Apache's start and stop hooks: port and HTTPS checks, php.ini, the generated
// httpd.conf with Apache's own test of it, then the launch.
#include <unistd.h>

#include <chrono>

#include "core/app.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "servers/apache.h"
#include "servers/worker_user.h"
#include "servers/httpd_conf.h"
#include "servers/launcher.h"
#include "servers/module.h"
#include "servers/phpini.h"
#include "servers/pools.h"
#include "servers/servers.h"
#include "servers/skeleton.h"
#include "sites/sites.h"

namespace {

// The text up to its first line feed, or all of it when there is none. portFree puts its advice on
// a second line, and the HTTPS warning replaces that advice with its own ending.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Whether this start serves HTTPS; says why not when something is in the way.
bool apacheHTTPS(App& a, const Settings& s, const Layout& l) {
  // Each refusal below turns HTTPS off for this start only, and Apache still starts over HTTP. A
  // missing mod_ssl.so is passed over silently, while a busy port or a failed certificate is
  // logged as a warning.
  if (!s.HTTPS) return false;
  if (!fileExists(joinPath(l.ApacheModDir, "mod_ssl.so"))) return false;
  if (std::string busy = portFree("HTTPS", int(s.HTTPSPort), s.AllowLAN); !busy.empty()) {
    a.log("apache", "warn", firstLine(busy) + " Starting without HTTPS.");
    return false;
  }
  if (std::string err = ensureSiteCert(a); !err.empty()) {
    a.log("apache", "warn", "Couldn't make the HTTPS certificate: " + err);
    return false;
  }
  return true;
}

}  // namespace

// Uses the App's current layout. The second overload takes a layout from the caller.
std::string preparePHP(App& a) { return preparePHP(a, a.layout()); }

std::string preparePHP(App& a, const Layout& l) {
  // Neither the PHP program nor the module means PHP isn't installed. A program without the module
  // is the second case. A module without the program goes on. Either refusal returns "", so the
  // config is written without PHP.
  if (!fileExists(l.PHPExe) && l.PHPModule.empty()) {
    a.log("apache", "warn", "PHP isn't installed, so Apache will only serve plain HTML. Install PHP on the Components tab.");
    return "";
  }
  if (l.PHPModule.empty()) {
    a.log("apache", "warn",
          "PHP's Apache module (libapache2-mod-php) wasn't found. Reinstall PHP from the Components tab.");
    return "";
  }
  // A php.ini that can't be written only gives a warning. The module is still returned, so Apache
  // loads PHP with whatever php.ini is there.
  if (std::string err = writePHPIniFile(a, joinPath(l.PHPIniDir, "php.ini"), l.PHPIniSrc); !err.empty()) a.log("apache", "warn", "Couldn't update php.ini: " + err);
  preparePHPWrites(a);
  return l.PHPModule;
}

std::string apacheRunningMessage(const Settings& s, bool https) {
  std::string msg = "Apache is running: ";
  msg += s.ApachePort == 80 ? "http://localhost/" : sprintf_("http://localhost:%lld/", s.ApachePort);
  if (https) msg += " and " + (s.HTTPSPort == 443 ? "https://localhost" : sprintf_("https://localhost:%lld", s.HTTPSPort));
  return msg;
}

std::string apacheStart(Module& m) {
  App& a = *m.a;
  Settings s = a.S();
  if (std::string err = portFree("Apache", int(s.ApachePort), s.AllowLAN); !err.empty()) return err;
  if (std::string bad = ensureSkeleton(a); !bad.empty()) return bad;
  Layout l = a.layout();
  bool https = apacheHTTPS(a, s, l);
  std::string phpModule = preparePHP(a);
  std::string writeErr;
  // The HTTPS choice and the PHP module decided above go into the config. writeErr is filled
  // through its reference and checked before the path is used.
  std::string conf = writeHttpdConfSSL(a, s, phpModule, https, writeErr);
  if (!writeErr.empty()) return "Couldn't write the Apache config: " + writeErr;

  // The test sees what the server will: the environment of its start.
  EnvMap env = EnvMap::fromList(a.accountEnv());
  // A configuration test that hangs must not hold the start (and the busy word) forever.
  auto test = runProgram({m.Exe(), "-t", "-f", conf}, std::chrono::seconds(60), &env, a.Root, true);
  // When the test couldn't be run, its error output is shown. When it ran and failed, its normal
  // output is shown.
  if (!test.started || test.exitCode != 0)
    return "Apache's configuration test failed:\n" + trimSpace(test.started ? test.out : test.err);

  unlink(a.path("logs/httpd.pid").c_str());
  a.log("apache", "info", sprintf_("Starting Apache on port %lld…", s.ApachePort));
  // startServer waits up to 10 seconds for the port to answer. Any error it returns becomes the
  // error of the whole start.
  if (std::string err = startServer(m, {"-f", conf}, int(s.ApachePort), "apache_console.log", std::chrono::seconds(10));
      !err.empty())
    return err;
  a.log("apache", "ok", apacheRunningMessage(s, https));
  // The hint about sites is logged only when at least one site exists.
  if (size_t n = sites(a).size(); n > 0)
    a.log("apache", "info", sprintf_("Your %zu site(s) are at <name>.%s — see the Sites page.", n, s.TLD.c_str()));
  return "";
}

// Module::Stop does the signalling and waiting itself. This hook only hands over to
// webServerStopped under the id "apache".
void apacheStop(Module& m) { webServerStopped(*m.a, "apache"); }
