// What the panel core asks of the components: the catalogue of a new App, its
// entries in the state answer, the install actions and the update state.
#include <thread>

#include "components/component.h"
#include "components/updates.h"
#include "core/app.h"
#include "core/json.h"
#include "core/services.h"
#include "core/text.h"

// Linear search by ID; the returned pointer stays valid only as long as the App holds the
// component's shared_ptr.
Component* findComponent(const App& a, const std::string& id) {
  for (auto& c : a.components)
    if (c->ID == id) return c.get();
  return nullptr;
}

namespace {

// Expects a path of exactly two parts, the second being the component ID. A chosen version (query
// v) is refused for system entries, resolved with pickVersion, and stored as the pick under the
// lock after a second busy check. The install then runs on a detached thread, so the answer only
// says the install started, not whether it succeeded.
ApiResult installOne(App& a, const Request& r, const std::vector<std::string>& parts) {
  if (parts.size() != 2) return ApiResult::fail("bad request");
  Component* c = findComponent(a, parts[1]);
  if (!c) return ApiResult::fail("unknown component");
  std::string err = c->canInstall();
  if (!err.empty()) return ApiResult::fail(err);
  std::string v = r.query("v");
  if (!v.empty()) {
    if (c->system) return ApiResult::fail(c->Name + " comes from the system packages here, so its version can't be chosen");
    VersionOpt opt;
    err = pickVersion(a, c->ID, v, opt);
    if (!err.empty()) return ApiResult::fail(err);
    std::lock_guard<std::mutex> l(c->mu);
    if (c->busy) return ApiResult::fail(c->Name + " is already being installed");
    c->pick = opt;
  }
  std::thread([c] { c->Install(); }).detach();
  return ApiResult::ok(okResp());
}

// Installs every missing system entry in one batch first, then each missing non-optional
// downloaded entry in turn on this thread. Entries skipped because canInstall refused them are not
// reported; a system entry still missing afterwards, or a downloaded one whose Install failed, is
// named in one closing warning.
void installAll(App& app) {
  App* a = &app;
  std::vector<Component*> batch;
  for (auto& c : a->components)
    if (c->system && !c->Installed() && c->canInstall().empty()) batch.push_back(c.get());
  installSystemMode(*a, batch, false);
  std::vector<std::string> missing;
  for (auto& c : a->components) {
    if (c->system) {
      if (!c->Installed()) missing.push_back(c->Name);
      continue;
    }
    if (c->optional || c->Installed()) continue;
    if (!c->canInstall().empty()) continue;
    if (!c->Install()) missing.push_back(c->Name);
  }
  if (!missing.empty())
    a->log("panel", "warn", "Not installed: " + join(missing, ", ") + ". See the messages above.");
}

Json componentsJson(const App& a) {
  Json list = Json::array();
  for (auto& c : a.components) list.push_back(c->info());
  return list;
}

// Optional entries are never counted as missing.
std::vector<std::string> missingComponents(const App& a) {
  std::vector<std::string> names;
  for (auto& c : a.components)
    if (!c->optional && !c->Installed()) names.push_back(c->Name);
  return names;
}

ServicesRegistrar componentsServices([](Services& s) {
  s.newComponents = newComponents;
  s.componentsJson = componentsJson;
  s.installOne = installOne;
  s.installAll = installAll;
  s.missingComponents = missingComponents;
  s.updatesSnapshot = updatesSnapshot;
  s.panelUpdate = panelUpdate;
  s.sourceLink = sourceLink;
});

}  // namespace
