// What the panel core asks of the mail catcher: its status, the unread count
// and restarting the listener after a settings change.
#include "core/app.h"
#include "core/files.h"
#include "core/services.h"
#include "core/text.h"
#include "mail/mail.h"

int mailUnread(const App& a) {
  auto read = readSet(a);
  int n = 0;
  for (auto& name : listDir(a.path("mail"))) {
    if (!endsWith(name, ".eml")) continue;
    if (!read.count(name.substr(0, name.size() - 4))) n++;
  }
  return n;
}

namespace {

ServicesRegistrar registrar([](Services& s) {
  s.mailStatus = mailStatus;
  s.mailUnread = mailUnread;
  s.startMailCatcher = startMailCatcher;
});

}  // namespace
