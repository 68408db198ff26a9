#include "core/json.h"

#include <limits>
#include <sstream>

#include "core/text.h"

namespace {

std::string escapeHtmlChars(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// Strips the library's "[json.exception.parse_error.101] " prefix.
std::string readerError(const std::exception& e) {
  std::string s = e.what();
  if (startsWith(s, "[json.exception.")) {
    size_t at = s.find("] ");
    if (at != std::string::npos) s = s.substr(at + 2);
  }
  return "invalid JSON: " + s;
}

}  // namespace

std::string encodeJson(const Json& v) {
  // <, > and & only ever occur inside strings, so replacing them everywhere is safe.
  return escapeHtmlChars(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string encodeJsonFile(const Json& v) {
  return escapeHtmlChars(v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string parseJsonPrefix(const std::string& text, Json& out) {
  try {
    std::istringstream in(text);
    in >> out;
    return "";
  } catch (const std::exception& e) {
    return readerError(e);
  }
}

std::string parseJsonWhole(const std::string& text, Json& out) {
  try {
    out = Json::parse(text);
    return "";
  } catch (const std::exception& e) {
    return readerError(e);
  }
}

const Json* findKey(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  const Json* found = nullptr;
  std::string lk = toLower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (toLower(i.key()) == lk) found = &i.value();
  return found;
}

std::string jsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

void FieldReader::str(const std::string& key, std::string& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return;
  if (v->is_string()) out = v->get<std::string>();
  else if (err.empty()) err = "json: cannot unmarshal " + jsonTypeName(*v) + " into field " + key + " of type string";
}

void FieldReader::integer(const std::string& key, long long& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return;
  if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                  v->get<unsigned long long>() > (unsigned long long)std::numeric_limits<long long>::max())) {
    out = v->get<long long>();
    return;
  }
  if (err.empty()) {
    std::string what = v->is_number() ? "number " + v->dump() : jsonTypeName(*v);
    err = "json: cannot unmarshal " + what + " into field " + key + " of type integer";
  }
}

void FieldReader::integer(const std::string& key, int& out) {
  long long v = out;
  std::string before = err;
  integer(key, v);
  if (err != before) return;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    if (err.empty()) err = "json: cannot unmarshal number " + std::to_string(v) + " into field " + key + " of type integer";
    return;
  }
  out = int(v);
}

void FieldReader::boolean(const std::string& key, bool& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return;
  if (v->is_boolean()) out = v->get<bool>();
  else if (err.empty()) err = "json: cannot unmarshal " + jsonTypeName(*v) + " into field " + key + " of type bool";
}

std::string parseJsonObjectBody(const std::string& body, Json& out) {
  std::string err = parseJsonPrefix(body, out);
  if (!err.empty()) return err;
  if (out.is_null()) {
    out = Json::object();
    return "";
  }
  if (!out.is_object()) return "json: cannot unmarshal " + jsonTypeName(out) + " into an object";
  return "";
}
