// The small helpers every command shares: the one flag grammar, the yes/no
// question and the byte-count text of listings.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// Words after a command word, split into positional words and flags. A flag
// without a value holds "1".
struct CliArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
  // The flag's value, "" when absent.
  std::string flag(const std::string& name) const;
};

CliArgs cliFlags(const std::vector<std::string>& words);

// Asks `question` with " [y/N] " unless WENDLOR_YES is set or the process was
// given -y or --yes; true for yes.
bool confirm(const std::string& question);
// The same with the process arguments, the environment value and the streams given.
bool confirmWith(const std::string& question, const std::vector<std::string>& processArgs, const char* yesEnv,
                 std::istream& in, std::ostream& out);

// "1023 B", "2 KB", "1.0 MB", "1.0 GB".
std::string humanSize(int64_t n);
