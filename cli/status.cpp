/*
 * Fetches the panel's state answer, decodes it into a cliState and prints the status screen.
 * cliStatus calls fetchCliState, which gets the answer and hands it to decodeCliState. The decoder
 * reads the top-level fields, then the module and warning lists item by item through readList,
 * then the optional panelUpdate object. Every step returns "" or an error text, and the first
 * error stops decoding, so `out` can be left partly filled. printStatus only reads the decoded
 * struct.
 */
#include "cli/status.h"

#include <iostream>

#include "cli/client.h"
#include "cli/table.h"
#include "core/json.h"
#include "core/text.h"

namespace {

// The member `key` when it is present and not null.
const Json* member(const Json& obj, const char* key) {
  // An explicit null counts as absent, so the field keeps its default instead of failing the type
  // check.
  const Json* v = findKey(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// The key and the expected type name the failing member, for example field ports of type list.
std::string typeError(const Json& v, const std::string& key, const char* want) {
  return "json: cannot unmarshal " + jsonTypeName(v) + " into field " + key + " of type " + want;
}

std::string readNumber(const Json& obj, const char* key, double& out) {
  const Json* v = member(obj, key);
  if (!v) return "";
  if (!v->is_number()) return typeError(*v, key, "number");
  out = v->get<double>();
  return "";
}

// Each port must be an integer, so 80.5 fails. Ports read before a bad one stay in `out`.
std::string readPorts(const Json& obj, std::vector<long long>& out) {
  const Json* v = member(obj, "ports");
  if (!v) return "";
  if (!v->is_array()) return typeError(*v, "ports", "list");
  for (auto& p : *v) {
    if (!p.is_number_integer()) return typeError(p, "ports", "integer");
    out.push_back(p.get<long long>());
  }
  return "";
}

// The four string reads share one reader, whose error is checked once after all of them. Ports and
// memory are read only when no string was mistyped.
std::string readModule(const Json& j, CliModule& m) {
  if (!j.is_object()) return typeError(j, "modules", "object");
  FieldReader r(j);
  r.str("id", m.id);
  r.str("name", m.name);
  r.str("status", m.status);
  r.str("version", m.version);
  if (!r.err.empty()) return r.err;
  std::string err = readPorts(j, m.ports);
  if (err.empty()) err = readNumber(j, "memMB", m.memMB);
  return err;
}

std::string readWarning(const Json& j, CliWarning& w) {
  if (!j.is_object()) return typeError(j, "warnings", "object");
  FieldReader r(j);
  r.str("level", w.level);
  r.str("text", w.text);
  return r.err;
}

// An absent or null list leaves `out` untouched. A bad item stops the read, and the items before
// it stay appended.
template <typename T>
std::string readList(const Json& obj, const char* key, std::vector<T>& out,
                     std::string (*readOne)(const Json&, T&)) {
  const Json* v = member(obj, key);
  if (!v) return "";
  if (!v->is_array()) return typeError(*v, key, "list");
  for (auto& item : *v) {
    T one;
    std::string err = readOne(item, one);
    if (!err.empty()) return err;
    out.push_back(one);
  }
  return "";
}

// For example, {80, 443} becomes "80,443".
std::string joinPorts(const std::vector<long long>& ports) {
  std::vector<std::string> parts;
  for (auto p : ports) parts.push_back(std::to_string(p));
  return join(parts, ",");
}

}  // namespace

std::string decodeCliState(const Json& j, cliState& out) {
  if (!j.is_object()) return "json: cannot unmarshal " + jsonTypeName(j) + " into an object";
  FieldReader r(j);
  r.str("version", out.version);
  r.str("root", out.root);
  r.integer("mailUnread", out.mailUnread);
  if (!r.err.empty()) return r.err;
  std::string err = readList(j, "modules", out.modules, readModule);
  if (err.empty()) err = readList(j, "warnings", out.warnings, readWarning);
  if (!err.empty()) return err;
  // panelUpdate is optional. Only its version is read, and it stays "" when the object has none.
  if (const Json* up = member(j, "panelUpdate")) {
    if (!up->is_object()) return typeError(*up, "panelUpdate", "object");
    FieldReader ur(*up);
    ur.str("version", out.panelUpdateVersion);
    if (!ur.err.empty()) return ur.err;
  }
  return "";
}

std::string fetchCliState(cliClient& c, cliState& out) {
  Json j;
  std::string err = c.get(kQuietState, &j);
  if (err.empty()) err = decodeCliState(j, out);
  return err;
}

void printStatus(const cliState& s, std::ostream& out) {
  // The version, the root and the warnings pass through terminalLines. The table cells are escaped
  // by table itself.
  out << "Wendlor Panel " << terminalLines(s.version) << "  (" << terminalLines(s.root) << ")\n\n";
  TableRows rows = {{"SERVER", "STATUS", "PORTS", "VERSION", "MEMORY"}};
  for (auto& m : s.modules)
    rows.push_back({m.name, m.status, joinPorts(m.ports), m.version,
                    m.memMB > 0 ? sprintf_("%.0f MB", m.memMB) : ""});
  table(rows, out);
  if (s.mailUnread > 0) out << "\n" << s.mailUnread << " new email(s) caught: wendlor mail\n";
  for (auto& w : s.warnings) out << "\n! " << terminalLines(w.text) << "\n";
  if (!s.panelUpdateVersion.empty())
    out << "\nWendlor Panel " << terminalLines(s.panelUpdateVersion) << " is available.\n";
  out << std::flush;
}

std::string cliStatus(cliClient& c) {
  cliState s;
  std::string err = fetchCliState(c, s);
  // On a fetch or decode error nothing is printed, and the caller gets the error.
  if (!err.empty()) return err;
  printStatus(s, std::cout);
  return "";
}
