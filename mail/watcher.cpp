#include "mail/watcher.h"

#include <unistd.h>

#include <chrono>

#include "core/app.h"
#include "core/text.h"
#include "mail/list_cache.h"
#include "mail/mail_folder.h"
#include "mail/mail.h"
#include "mail/messages.h"
#include "mail/smtp.h"

std::string caughtMessage(const MailSummary& m) {
  // The recipient is outside text: a line break in it would split the log entry.
  return "Caught an email to " + noCRLF(m.To) + ": " + quote(m.Subject);
}

void MailWatcher::prime(const App& a) {
  std::vector<std::string> ids;
  if (mailIdsChanged(a, listing, ids)) seen.insert(ids.begin(), ids.end());
}

// A pass costs one stat call while the folder is unchanged; otherwise only
// the new messages are read.
void MailWatcher::pass(App& a) {
  std::vector<std::string> ids, fresh;
  if (!mailIdsChanged(a, listing, ids)) return;
  for (auto& id : ids)
    if (!seen.count(id)) fresh.push_back(id);
  if (fresh.empty()) return;
  for (auto& m : cachedSummaries(a, fresh)) {
    seen.insert(m.ID);
    a.log("mail", "info", caughtMessage(m));
  }
}

void watchMail(App& a) {
  // Under root PHP's mail() files messages as the web servers' worker
  // account, which can't make the folder in root's root folder itself.
  if (geteuid() == 0) prepareMailFolder(a.path("mail"));
  MailWatcher w;
  w.prime(a);
  // Reads every summary once now, in the background, so that the first look
  // at the Mail view doesn't wait for a folder full of messages.
  cachedMailList(a);
  while (!a.quit.waitFor(std::chrono::seconds(2))) w.pass(a);
}
