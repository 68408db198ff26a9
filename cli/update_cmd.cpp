// update: asks the panel to look for new component versions and prints what
// it found, or to install every available update.
#include <algorithm>
#include <iostream>
#include <thread>

#include "cli/answers.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/table.h"
#include "core/json.h"

namespace {

constexpr int kCheckPolls = 120;
constexpr std::chrono::seconds kCheckPause{1};

// The note of one component's row; `available` tells whether it counts.
std::string updateNote(const Json& info, bool& available) {
  // The checks run in order: an available update wins over an error text, and an error wins over a
  // newer series. A component with none of these gets an empty note.
  available = isTrue(info, "available");
  if (available) return "update available";
  std::string err = textOf(info, "error");
  if (!err.empty()) return err;
  std::string newer = textOf(info, "newer");
  return newer.empty() ? "" : "newer series: " + newer;
}

}  // namespace

std::string cliUpdate(cliClient& c, const CliWords& args) {
  // The install request does not wait. Progress only shows in the panel's log.
  if (!args.empty() && args[0] == "install") {
    std::string err = c.post("updates", Json{{"Action", "installall"}}, nullptr);
    if (!err.empty()) return err;
    std::cout << "Installing updates. Watch progress with: wendlor logs panel -f" << std::endl;
    return "";
  }
  std::string err = c.post("updates", Json{{"Action", "check"}}, nullptr);
  if (!err.empty()) return err;
  std::cout << "Checking for updates…" << std::endl;
  Json answer;
  // Each poll sleeps first, so the first read comes one second after the check request. After 120
  // polls, the last answer is shown even if the panel still reports checking.
  for (int poll = 0; poll < kCheckPolls; poll++) {
    std::this_thread::sleep_for(kCheckPause);
    err = c.getObject("updates", answer);
    if (!err.empty()) return err;
    if (!isTrue(answer, "checking")) break;
  }
  std::vector<std::pair<std::string, Json>> items;
  // A missing or non-object items member leaves only the header row.
  const Json* map = findKey(answer, "items");
  if (map && map->is_object())
    for (auto& [id, info] : map->items()) items.emplace_back(id, info);
  // Rows are sorted by component ID, not by the order of the answer.
  std::sort(items.begin(), items.end(), [](auto& x, auto& y) { return x.first < y.first; });

  TableRows rows = {{"COMPONENT", "INSTALLED", "LATEST", ""}};
  int availableCount = 0;
  for (auto& [id, info] : items) {
    bool available = false;
    std::string note = updateNote(info, available);
    if (available) availableCount++;
    rows.push_back({textOf(info, "name"), textOf(info, "installed"), textOf(info, "latest"), note});
  }
  table(rows);
  // The count covers only rows whose note came from an available update.
  if (availableCount > 0) std::cout << "\nInstall them with: wendlor update install" << std::endl;
  return "";
}
