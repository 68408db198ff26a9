// ssl: trusts the panel's local certificate authority on this computer, in
// this process and without a panel.
#include <ctime>
#include <iostream>

#include "cli/commands.h"
#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "sites/sites.h"

std::string cliTrust(const std::string& root) {
  std::shared_ptr<App> app = newApp(root);
  if (caTrusted(*app)) {
    std::cout << "HTTPS is already trusted on this computer." << std::endl;
    return "";
  }
  // Marks the question as put, so the panel's one automatic attempt at its
  // start doesn't ask again; a failed write doesn't stop the trust.
  mkdirAll(sslDir(*app), 0755);
  writeFileAtomic(joinPath(sslDir(*app), "asked"), rfc3339Local(std::time(nullptr)), 0644);
  std::string err = trustCA(*app);
  if (!err.empty()) return err;
  std::cout << "HTTPS is trusted on this computer. Restart your browser if it still shows a warning." << std::endl;
  return "";
}
