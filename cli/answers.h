// Reading the panel's answers as the commands need them, and the escaping of
// words that go into a request path or query.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

using Json = nlohmann::ordered_json;
struct cliClient;

// The items of a list answer; null counts as an empty list, any other
// non-list is the decoder's error.
std::string listItems(const Json& answer, std::vector<Json>& out);

// The list member `key` of an object (matched without regard to case); an
// absent member is an empty list.
std::string memberList(const Json& obj, const char* key, std::vector<Json>& out);
// GET of a list answer into its items; "" or the request's or decoder's error.
std::string fetchList(cliClient& c, const std::string& path, std::vector<Json>& out);

// Form encoding for a query value: a space becomes "+".
std::string queryEscape(const std::string& s);
// Escaping for one path segment: a space becomes "%20", "/" is escaped.
std::string pathEscape(const std::string& s);

// A member as text: "" when absent, null or not a text.
std::string textOf(const Json& obj, const char* key);
// True only for the boolean true.
bool isTrue(const Json& obj, const char* key);
// A whole number member; 0 when absent or not a number.
long long numberOf(const Json& obj, const char* key);
