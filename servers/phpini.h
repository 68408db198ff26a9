// The panel's php.ini: seeded once from PHP's template with development
// defaults, then kept in step with the root folder and the settings on every
// write, leaving every other line to the user.
#pragma once
#include <string>
#include <vector>

struct App;

// Sets `key` to `value` on the key's first active line, else on its first
// commented-out line, else on a line appended with `eol`; returns the new text.
std::string setIni(const std::string& text, const std::string& key, const std::string& value, const std::string& eol);

// The settings that name where PHP writes sessions, uploads and temporary files.
extern const std::vector<std::string> phpWritePathKeys;

// `text` with the settings of phpWritePathKeys all naming the folder `dir`.
std::string setPHPWritePaths(const std::string& text, const std::string& dir, const std::string& eol);

// The shell command PHP's mail() runs to hand a message to the mail catcher.
std::string sendmailCommand(const std::string& exe, const std::string& root);

// Brings the php.ini at `path` up to date, seeding a missing one from the first
// readable template. Writes only when the text changed; "" or the write error.
std::string writePHPIniFile(App& a, const std::string& path, const std::vector<std::string>& templates);

// writePHPIniFile for <root>/config/php.ini with the layout's templates.
std::string writePHPIni(App& a);
