// Status probes of the saved server panels: each server is asked in parallel
// who the token belongs to, how the server is and which sites it hosts.
#include "sharing/server_status.h"

#include <ctime>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "sharing/server.h"

namespace {

// Checked is stamped before any call. A failed /api/v1/me sets Error, leaves Online false and
// skips the other two calls. Once it answers, a failing status or sites call is ignored and leaves
// that field null, and Sites takes only the "sites" array out of the sync answer.
ServerStatus probe(const Server& s) {
  ServerStatus st;
  st.ID = s.ID;
  st.Name = s.Name;
  st.URL = s.URL;
  st.Account = s.Account;
  st.Checked = formatLocal(std::time(nullptr), "%H:%M");
  Json me;
  ServerError err = s.getObject("/api/v1/me", me);
  if (err.failed()) {
    st.Error = err.text;
    return st;
  }
  st.Online = true;
  st.Me = me;
  Json status, sites;
  if (!s.getObject("/api/v1/status", status).failed()) st.Status = status;
  if (!s.getObject("/api/v1/sync/sites", sites).failed()) {
    const Json* list = findKey(sites, "sites");
    if (list && list->is_array()) st.Sites = *list;
  }
  return st;
}

}  // namespace

Json ServerStatus::toJson() const {
  Json j{{"id", ID}, {"name", Name}, {"url", URL}};
  if (!Account.empty()) j["account"] = Account;
  j["online"] = Online;
  if (!Error.empty()) j["error"] = Error;
  if (Status.is_object()) j["status"] = Status;
  if (Me.is_object()) j["me"] = Me;
  if (Sites.is_array()) j["sites"] = Sites;
  j["checked"] = Checked;
  return j;
}

// One thread per saved server. `out` is sized before any thread starts, so each thread writes only
// its own slot and nothing reallocates. Joining every thread before returning keeps the captured
// `servers` and `out` alive. An empty list starts no threads and yields an empty result.
std::vector<ServerStatus> serverStatuses(App& a) {
  auto servers = loadServers(a);
  std::vector<ServerStatus> out(servers.size());
  std::vector<std::thread> probes;
  for (size_t i = 0; i < servers.size(); i++)
    probes.emplace_back([&, i] { out[i] = probe(servers[i]); });
  for (auto& t : probes) t.join();
  return out;
}
