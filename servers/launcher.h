// What every managed server shares: the launcher that runs a server and waits
// for its port, the port check that names a port's owner, the version reader
// with its cache, and the end of a log file.
#pragma once
#include <chrono>
#include <string>
#include <vector>

struct App;
struct PortUse;
struct Proc;
struct Module;
struct WorkerAccount;

// Runs the module's program with `args` in its own process group, output
// appended to logs/<logName>, and waits up to `wait` for `port` to answer.
// With `runAs` (the panel must be root) the program runs as that account.
std::string startServer(Module& m, const std::vector<std::string>& args, int port, const std::string& logName,
                        std::chrono::milliseconds wait, const WorkerAccount* runAs = nullptr);
// The line the launcher writes into a server's console log before each start,
// and its test: such a line says nothing about how the start went.
std::string startHeaderLine(const std::string& serverName);
bool isStartHeaderLine(const std::string& line);
// "" when the port can be used, else the "Port %d is already in use by …" error.
std::string portFree(const std::string& name, int port, bool lan);
// How the errors name a port's listener: "mysqld (PID 12)", "PID 12" or "another program".
std::string listenerName(const PortUse& use);
// Whether a listener on `address` (as lsof or ss write it) takes connections to 127.0.0.1.
bool reachesLoopback(const std::string& address);
// Who takes a connection to 127.0.0.1:port when that isn't the server `m`
// itself: "" when one of the server's own processes listens there and no
// other process does, else the other listener's name ("another program" when
// none can be seen), with `procs` the process list the server's own are
// picked from. Clients that hand the server a secret ask first.
std::string otherListener(const Module& m, int port, const std::vector<Proc>& procs);
// The same with a given port table and process list.
std::string otherListener(const Module& m, int port, const std::vector<PortUse>& table, const std::vector<Proc>& procs);
std::string listenAddr(long long port, bool lan);
// Whether a TCP connection to 127.0.0.1:port succeeds within 300 ms.
bool waitPort(int port);
// The first group of `pattern` in the program's output, cached per program file.
std::string exeVersion(const std::string& exe, const std::vector<std::string>& args, const std::string& pattern);
std::string phpVersion(const App& a);
// The last n lines of a file, read from its last 64 KiB only; none when it
// can't be read or isn't a regular file (a link isn't followed).
std::vector<std::string> tailLines(const std::string& path, size_t n);
