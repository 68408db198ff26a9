#include "mail/watcher.h"

#include <chrono>

#include "core/app.h"
#include "core/text.h"
#include "mail/mail.h"
#include "mail/messages.h"
#include "mail/smtp.h"

std::string caughtMessage(const MailSummary& m) {
  // The recipient is outside text: a line break in it would split the log entry.
  return "Caught an email to " + noCRLF(m.To) + ": " + quote(m.Subject);
}

void MailWatcher::prime(const App& a) {
  for (auto& m : mailList(a)) seen.insert(m.ID);
}

void MailWatcher::pass(App& a) {
  for (auto& m : mailList(a)) {
    if (!seen.insert(m.ID).second) continue;
    a.log("mail", "info", caughtMessage(m));
  }
}

void watchMail(App& a) {
  MailWatcher w;
  w.prime(a);
  while (!a.quit.waitFor(std::chrono::seconds(2))) w.pass(a);
}
