// mail: the caught messages, unread ones marked, and emptying the catcher.
#include <iostream>

#include "cli/answers.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/table.h"
#include "core/json.h"

std::string cliMail(cliClient& c, const CliWords& args) {
  // "clear" asks the panel to delete every caught message; the answer isn't read, only the error
  // text is returned.
  if (!args.empty() && args[0] == "clear") return c.post("mail", Json{{"Action", "deleteall"}}, nullptr);
  Json answer;
  std::vector<Json> list;
  std::string err = c.get("mail", &answer);
  if (err.empty()) err = listItems(answer, list);
  if (!err.empty()) return err;
  if (list.empty()) {
    std::cout << "No emails caught yet." << std::endl;
    return "";
  }
  TableRows rows = {{"", "DATE", "TO", "SUBJECT"}};
  for (auto& m : list)
    rows.push_back({isTrue(m, "read") ? " " : "•", textOf(m, "date"), textOf(m, "to"), textOf(m, "subject")});
  table(rows);
  return "";
}
