// The pieces of the state answer that stand on their own: the reading of the
// page's `since` and the password mask.
#pragma once
#include <string>

struct App;

// The leading sign and digits of the query value; 0 when there are none.
long long parseSince(const std::string& q);
// One "•" per byte of the stored value, so the length shows but not the text.
std::string maskPassword(const std::string& pass);
