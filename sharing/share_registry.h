// The running shares of this panel process, one per site, and the tunnel
// client process that carries each of them.
#pragma once
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sharing/sharing.h"

struct App;
struct Site;

// One running share. `url` and `host` are empty while it connects and both
// set once it is live; they are guarded by the shares lock.
struct Share {
  std::string url;
  std::string host;
  std::string via = "wendlor";
  std::string server;      // the server id the start was asked for
  std::string serverName;  // that server's display name
  std::string tunnel;      // the link name

  // The tunnel client process; `exited` turns true once it has been reaped,
  // so a kill never reaches a reused process id.
  pid_t pid = -1;
  std::mutex procMu;
  bool exited = false;
};
using SharePtr = std::shared_ptr<Share>;

// A share start in progress for one site. The start holds it from before it
// looks at the site's share until it ends, so a second start of that site is
// refused instead of running a second tunnel client. A stop of the site
// cancels it: the start then runs no client, and one it has just started is
// killed, so nothing stays public after the stop was answered.
struct ShareStart {
  std::mutex mu;           // held while the client is spawned and put in the registry
  bool cancelled = false;  // guarded by mu
};
using ShareStartPtr = std::shared_ptr<ShareStart>;

// Claims the site for one start; null while another start of it runs or once
// the panel is closing. The claim ends with releaseShareStart.
ShareStartPtr claimShareStart(App& a, const std::string& site);
void releaseShareStart(const std::string& site, const ShareStartPtr& start);
bool shareStartCancelled(const ShareStartPtr& start);

// The site's share, connecting or live; null when none.
SharePtr shareOf(const std::string& site);

// A site of htdocs by its exact folder name; "" or the error.
std::string siteByName(App& a, const std::string& name, Site& out);

// For the tunnel client runner: puts a share in (in place of any other), and
// takes it out when the registry still holds this one (true when it did).
void registerShare(const std::string& site, const SharePtr& sh);
bool unregisterShare(const std::string& site, const SharePtr& sh);
// For a start that holds the site: ends the site's running share (takes it
// out and kills its client) without cancelling the start itself.
void endShare(const std::string& site);
// Kills a share's tunnel client unless it has been reaped already.
void killShareClient(const SharePtr& sh);

// Publishes a share's link: records it, restarts a running Apache once (so
// its virtual hosts answer to the link's host name) and logs `msg`.
void shareReady(App& a, const std::string& site, const SharePtr& sh, const std::string& url, const std::string& msg);
void reloadApacheForShares(App& a);

// Runs the tunnel client for one share of the start `start` and waits up to
// 40 s: (empty, true) when the link came up, (line, false) when the client
// couldn't start or ended first, (empty, false) when neither happened in
// time. The process is left running in every case. A cancelled start runs no
// client: (kShareStopped, false).
std::pair<std::string, bool> runTunnelClient(App& a, const std::string& site, const std::string& program,
                                             const std::string& config, const SharePtr& sh,
                                             const ShareStartPtr& start);
// Why a start ended when the site was stopped while it ran.
extern const char* const kShareStopped;
// The message the user sees for a tunnel client's error line.
std::string friendlyTunnelError(const std::string& line, const std::string& serverName);
