// Apache's name-based virtual hosts: a default host and one host per site, on
// the HTTP port and, when HTTPS is ready, on the HTTPS port with TLS.
#include "sites/vhosts.h"

#include <mutex>
#include <set>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "servers/launcher.h"
#include "sharing/sharing.h"
#include "sites/watcher.h"

namespace {

const std::string kIndent = "    ";

// These TLS lines are shared by every HTTPS block; all sites use the one certificate and key under
// the root's config/ssl folder.
std::string tlsLines(const std::string& root) {
  return kIndent + "SSLEngine on\n" + kIndent + "SSLCertificateFile \"" + root + "/config/ssl/sites.crt\"\n" + kIndent +
         "SSLCertificateKeyFile \"" + root + "/config/ssl/sites.key\"\n";
}

// A share's host name comes from the tunnel service: only a plain host name
// may stand in ServerAlias.
bool plainHostName(const std::string& h) {
  // 253 is the longest DNS name. Only ASCII letters, digits, dashes and dots pass, so no space,
  // quote or line break can reach the directive.
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// Proxying needs a running dev server with a positive port and Apache's proxy_http module;
// otherwise the site is served from its folder.
bool proxied(const Site& s, const VhostEnv& env) {
  return s.Dev && s.Dev->Running && s.Dev->Port > 0 && env.proxyModule;
}

std::string siteHost(const Site& site, long long port, bool tls, const VhostEnv& env) {
  bool viaDev = proxied(site, env);
  bool js = isJSKind(site.Kind);
  std::string docRoot = site.DocRoot;
  // A JavaScript project with neither a running proxy nor a build points at the stopped-project
  // page, and the call also creates or restores that page.
  if (js && !viaDev && site.Built.empty()) docRoot = env.stoppedDir();
  std::string aliases = "*." + site.Domain;
  if (env.shareHosts)
    for (auto& h : env.shareHosts(site.Name))
      if (plainHostName(h)) aliases += " " + h;

  std::string t = "<VirtualHost *:" + std::to_string(port) + ">\n";
  t += kIndent + "ServerName " + site.Domain + "\n";
  t += kIndent + "ServerAlias " + aliases + "\n";
  t += kIndent + "DocumentRoot \"" + docRoot + "\"\n";
  if (tls) t += tlsLines(env.root);
  // The site folder itself gets no extra block; any other document root, such as the stopped page,
  // gets overrides allowed and access granted.
  if (docRoot != site.Dir) {
    t += kIndent + "<Directory \"" + docRoot + "\">\n";
    t += kIndent + kIndent + "AllowOverride All\n";
    t += kIndent + kIndent + "Require all granted\n";
    t += kIndent + "</Directory>\n";
  }
  // A built project answers unknown paths with its index.html, so client-side routes load when
  // visited directly.
  if (js && !viaDev && !site.Built.empty()) t += kIndent + "FallbackResource /index.html\n";
  if (viaDev) {
    std::string target = "\"http://127.0.0.1:" + std::to_string(site.Dev->Port) + "/\"";
    t += kIndent + "ProxyPreserveHost Off\n";
    // upgrade=websocket lets the dev server's websocket connections pass through; with
    // ProxyPreserveHost Off the target sees its own host name.
    t += kIndent + "ProxyPass \"/\" " + target + " upgrade=websocket\n";
    t += kIndent + "ProxyPassReverse \"/\" " + target + "\n";
  }
  t += "</VirtualHost>\n";
  return t;
}

// Apache takes the first virtual host on a port as the default for names no other host matches, so
// the localhost block for htdocs comes before the sites.
std::string portBlock(long long port, bool tls, const std::vector<const Site*>& served, const VhostEnv& env) {
  std::string t = "<VirtualHost *:" + std::to_string(port) + ">\n";
  t += kIndent + "ServerName localhost\n";
  t += kIndent + "DocumentRoot \"" + env.root + "/htdocs\"\n";
  if (tls) t += tlsLines(env.root);
  t += "</VirtualHost>\n";
  for (auto* s : served) t += siteHost(*s, port, tls, env);
  return t;
}

}  // namespace

// Bytes from 0x80 up pass, so UTF-8 folder names are allowed.
bool confSafeName(const std::string& name) {
  // A quote or backslash ends or escapes the quoted path, a line break starts a
  // new directive, and "$" names a variable in Nginx (and "${...}" in Apache).
  for (unsigned char c : name)
    if (c == '"' || c == '\\' || c == '$' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// Sites whose names fail confSafeName are left out of both blocks and returned in unserved. The
// HTTP block is always written, while the Listen line, session cache, TLS 1.2/1.3 limit and HTTPS
// block are added only when https is set.
VhostText buildVhosts(const Settings& s, bool https, const std::vector<Site>& sites, const VhostEnv& env) {
  VhostText out;
  std::vector<const Site*> served;
  for (auto& site : sites) {
    if (confSafeName(site.Name)) served.push_back(&site);
    else out.unserved.push_back(site.Name);
  }
  out.text = "\n# Sites: every folder in htdocs gets its own address\n";
  out.text += portBlock(s.ApachePort, false, served, env);
  if (https) {
    out.text += "\n# HTTPS\n";
    out.text += "Listen " + listenAddr(s.HTTPSPort, s.AllowLAN) + "\n";
    out.text += "SSLSessionCache \"shmcb:" + env.root + "/tmp/ssl_scache(512000)\"\n";
    out.text += "SSLProtocol -all +TLSv1.2 +TLSv1.3\n";
    out.text += portBlock(s.HTTPSPort, true, served, env);
  }
  return out;
}

void noteUnservedSite(const App& a, const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> l(mu);
    // The key joins root and name, so each folder is warned about once per root for the life of
    // the process; a repeat insert fails and returns early.
    if (!told.insert(a.Root + "\n" + name).second) return;
  }
  // The log belongs to the application object the caller only reads from.
  const_cast<App&>(a).log("sites", "warn",
                          "The folder " + quote(name) +
                              " in htdocs has a character the web servers' settings can't hold "
                              "(a quote, a backslash, \"$\" or a control character), so it gets no address of "
                              "its own. Rename the folder to serve it.");
}

std::string vhostConf(const App& a, const Settings& s, bool https) {
  VhostEnv env;
  env.root = a.Root;
  env.proxyModule = apacheHas(a, "proxy_http");
  env.stoppedDir = [&a] { return devStoppedDir(a); };
  env.shareHosts = shareHosts;
  std::vector<Site> list = sites(a);
  // The signature is taken from the same list the text is built from, so the watcher can tell when
  // a running Apache serves outdated sites.
  noteApacheSites(a, signatureOf(list));
  VhostText v = buildVhosts(s, https, list, env);
  for (auto& name : v.unserved) noteUnservedSite(a, name);
  return v.text;
}

bool apacheHas(const App& a, const std::string& module) {
  std::string dir = a.layout().ApacheModDir;
  return !dir.empty() && fileExists(joinPath(dir, "mod_" + module + ".so"));
}

std::string signatureOf(const std::vector<Site>& sites) {
  std::vector<std::string> parts;
  for (auto& s : sites) {
    // A running dev server's port is part of the signature and is 0 otherwise, so starting or
    // stopping one changes it; for example "a.test=/srv/a|3000".
    int port = s.Dev && s.Dev->Running ? s.Dev->Port : 0;
    parts.push_back(s.Domain + "=" + s.DocRoot + "|" + std::to_string(port));
  }
  return join(parts, "|");
}

std::string sitesSignature(const App& a) { return signatureOf(sites(a)); }
