// Case folding and address labels for folder names.
#pragma once
#include <string>
#include <string_view>

// Full Unicode lower-casing of a UTF-8 text; a byte that is not valid UTF-8
// becomes U+FFFD.
std::string lowerUnicode(std::string_view s);
