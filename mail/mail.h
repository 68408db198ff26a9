// What the rest of the panel uses of the mail catcher: the sendmail mode, the
// SMTP listener, the folder watcher, its status and the read state.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <set>
#include <string>

struct App;

// Files standard input as a caught message under <root>/mail; the exit status.
int runSendmail(const std::string& root);
// Closes the catcher's listener, if any, and opens it again as the settings say.
void startMailCatcher(App& a);
// Logs each message that arrives in the mail folder until the panel quits.
void watchMail(App& a);
// {"on": listening, "port": the port last asked for, "error": why it isn't listening}.
nlohmann::ordered_json mailStatus();
// Ids of the messages marked read in mail/.read.json.
std::set<std::string> readSet(const App& a);
// Caught messages (mail/*.eml) whose id isn't marked read. Costs two stat
// calls while neither the mail folder nor the read state changed.
int mailUnread(const App& a);
