// The files through which a browser is sent to one of the panel's pages.
// Every local account can read every program's arguments, so a browser, the
// desktop opener or a second start is never handed an address with the run
// token: it gets the location of a small page file in the root folder that
// only the panel's account can read, and that page forwards the browser to
// the panel's page with the token in its address.
#pragma once
#include <string>

// The forwarding files, plain names in the root folder: a browser confined as
// a snap can't open a path through a hidden folder or file.
constexpr const char* kPanelOpener = "open-panel.html";
constexpr const char* kPostgresOpener = "open-postgres-manager.html";

// Writes `<root>/<name>` (mode 0600, whole or not at all, never through a
// link) so that it forwards to `address`, and sets `fileURL` to its file://
// address, which holds nothing secret. "" or the error.
std::string writePageOpener(const std::string& root, const std::string& name, const std::string& address,
                            std::string& fileURL);
// Removes the forwarding files; the token they hold ends with the panel.
void removePageOpeners(const std::string& root);
// The page that forwards to `address`, with a link for a browser that
// follows neither the script nor the refresh.
std::string forwardingPage(const std::string& address);
// The file:// address of a path, made absolute, with every byte other than
// letters, digits, "-._~" and "/" percent-encoded.
std::string fileAddress(const std::string& path);
