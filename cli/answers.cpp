/*
 * Decodes the panel's JSON answers into the shapes the commands want, and escapes words for
 * request paths and queries. Every member reader goes through present, so a missing key, a null
 * value or a holder that is not an object all count as absent. Lists then treat absent as empty,
 * and the single-value readers fall back to "", false or 0. fetchList returns the request's error
 * when there is one, and only otherwise the list decoder's.
 */
#include "cli/answers.h"

#include "cli/client.h"
#include "core/json.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Each byte outside the unreserved set becomes "%" and two upper-case hex digits, high half first.
// So "a/b c" gives "a%2Fb+c" with spaceAsPlus and "a%2Fb%20c" without.
std::string percentEscape(const std::string& s, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += char(c);
    else if (c == ' ' && spaceAsPlus) out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const Json* present(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const Json* v = findKey(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

std::string listItems(const Json& answer, std::vector<Json>& out) {
  out.clear();
  if (answer.is_null()) return "";
  if (!answer.is_array()) return "json: cannot unmarshal " + jsonTypeName(answer) + " into a list";
  for (auto& item : answer) out.push_back(item);
  return "";
}

std::string memberList(const Json& obj, const char* key, std::vector<Json>& out) {
  const Json* v = present(obj, key);
  return listItems(v ? *v : Json(), out);
}

std::string fetchList(cliClient& c, const std::string& path, std::vector<Json>& out) {
  Json answer;
  std::string err = c.get(path, &answer);
  return err.empty() ? listItems(answer, out) : err;
}

std::string queryEscape(const std::string& s) { return percentEscape(s, true); }
std::string pathEscape(const std::string& s) { return percentEscape(s, false); }

std::string textOf(const Json& obj, const char* key) {
  const Json* v = present(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool isTrue(const Json& obj, const char* key) {
  const Json* v = present(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

long long numberOf(const Json& obj, const char* key) {
  const Json* v = present(obj, key);
  if (!v || !v->is_number()) return 0;
  // A float is cut toward zero by the cast, so 3.9 gives 3 and -2.5 gives -2.
  return v->is_number_float() ? (long long)v->get<double>() : v->get<long long>();
}
