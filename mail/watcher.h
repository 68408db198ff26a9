// The mail watcher: notices messages arriving in the mail folder, whoever put
// them there, and announces each once in the activity log.
#pragma once
#include <set>
#include <string>

struct App;
struct MailSummary;

// What the watcher has seen so far; it only grows.
struct MailWatcher {
  std::set<std::string> seen;
  long long listing = -1;  // the folder listing last looked at
  // Remembers every message there now, announcing none.
  void prime(const App& a);
  // Announces each message not seen before, newest first.
  void pass(App& a);
};

// "Caught an email to <to>: <quoted subject>", on one line.
std::string caughtMessage(const MailSummary& m);
