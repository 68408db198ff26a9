// The log files the page shows: the table of served logs, the reader that
// takes the last lines of a large file cheaply, and the log endpoint that
// serves and empties them.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <vector>

struct App;

// Log id to its file under the root folder's logs/ folder.
std::map<std::string, std::string> logFiles(const App& a);

// The last `n` lines of a file, reading at most its last 2 MiB; the first line
// of a window that starts inside the file is dropped, being most likely cut.
// CR LF ends come back as LF, trailing line feeds are dropped, an empty file
// gives one empty line and a file that can't be read none.
std::vector<std::string> tailLinesBig(const std::string& path, size_t n);

// The line count of a log request: `lines` read as a leading decimal number,
// 400 when it isn't one or lies outside 10..5000.
size_t logLineCount(const std::string& lines);

// The GET answer for the log `name` with `lines` as sent: "" with `out`
// filled, or the refusal. A log that isn't there yet is answered, not refused.
std::string readLogAnswer(const App& a, const std::string& name, const std::string& lines, nlohmann::ordered_json& out);
// The POST of the log endpoint (empties a log): "" or the refusal.
std::string changeLog(const App& a, const std::string& body);
