// What the rest of the panel uses of the mail catcher: the sendmail mode, the
// SMTP listener, the folder watcher, its status and the read state.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <set>
#include <string>

struct App;

// Files standard input as a caught message under <root>/mail; the exit status.
int runSendmail(const std::string& root);
void startMailCatcher(App& a);
void watchMail(App& a);
nlohmann::ordered_json mailStatus();
// Ids of the messages marked read in mail/.read.json.
std::set<std::string> readSet(const App& a);
