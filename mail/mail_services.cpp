// What the panel core asks of the mail catcher: its status, the unread count
// and restarting the listener after a settings change.
#include "core/app.h"
#include "core/services.h"
#include "mail/mail.h"

namespace {

ServicesRegistrar mailServices([](Services& s) {
  s.mailStatus = mailStatus;
  s.mailUnread = mailUnread;
  s.startMailCatcher = startMailCatcher;
});

}  // namespace
