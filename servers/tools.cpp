/*
 * Runs the servers' helper programs and turns a run's result into a short reason.
 */
#include "servers/tools.h"

#include "core/text.h"

RunResult runServerTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const EnvMap* env) {
  return runProgram(argv, limit, env, "", true);
}

std::string toolFailure(const RunResult& r, std::chrono::milliseconds limit) {
  if (!r.started) return r.err.empty() ? "it couldn't be started" : r.err;
  if (r.timedOut)
    return sprintf_("it ran longer than %lld s and was stopped",
                    (long long)std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (r.exitCode == 0) return "";
  // A negative exit code is taken to mean that a signal ended the tool.
  if (r.exitCode < 0) return "it was ended by a signal";
  return sprintf_("exit status %d", r.exitCode);
}

std::string lastBytes(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }
