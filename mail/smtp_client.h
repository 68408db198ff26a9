// The SMTP client of compose: one dialogue that hands a finished message to
// the panel's own mail catcher or to the user's outgoing mail server (plain,
// STARTTLS or TLS from the first byte, with the server's certificate and host
// name checked against the system's trust store).
#pragma once
#include <string>
#include <vector>

struct Settings;

// The relay's port as the settings give it: relayPort, else 465 for "ssl",
// 25 for "none" and 587 for anything else.
int relayPortOf(const Settings& s);
// Whether the relay runs on this computer, where a password may travel unencrypted.
bool relayIsLocal(const std::string& host);
// Sends through the outgoing mail server of the settings; "" or the error text.
std::string relaySend(const Settings& s, const std::string& sender, const std::vector<std::string>& recipients,
                      const std::string& data);
// Sends a test message to the mail catcher on 127.0.0.1:<port>; "" or the error text.
std::string catcherSend(int port, const std::string& sender, const std::vector<std::string>& recipients,
                        const std::string& data);
