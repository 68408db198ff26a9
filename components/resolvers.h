// Where the newest download of a component comes from: the sources manifest's
// recipes first, then the component's own fallback that reads the official
// release feed.
#pragma once
#include <functional>
#include <string>

struct App;

// URL and checksum (hex, or "" for no check) of a download; "" or the error.
using Resolver = std::function<std::string(App&, std::string& url, std::string& sha)>;

std::string resolveNode(App& a, std::string& url, std::string& sha);
std::string resolvePMA(App& a, std::string& url, std::string& sha);
std::string resolveComposer(App& a, std::string& url, std::string& sha);
// The manifest's newest download of `id`, else the fallback's (when there is one).
Resolver viaSources(const std::string& id, Resolver fallback);
// The link a picked version downloads from.
std::string downloadURL(const std::string& url);
