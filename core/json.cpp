#include "core/json.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "core/text.h"

namespace {

bool htmlSpecial(char c) { return c == '<' || c == '>' || c == '&'; }

// The serializer's output, with <, > and & written as \u escapes on the way:
// they only ever occur inside strings, so escaping them everywhere is safe.
// With `out` null it only counts, so that the text can be made in one buffer
// of its final size: a large answer then takes no second copy, nor the spare
// room of a growing string.
struct HtmlSafeOutput : nlohmann::detail::output_adapter_protocol<char> {
  std::string* out;
  size_t size = 0;
  explicit HtmlSafeOutput(std::string* s) : out(s) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    const char* end = s + length;
    while (s < end) {
      const char* special = std::find_if(s, end, htmlSpecial);
      size += size_t(special - s);
      if (out) out->append(s, size_t(special - s));
      if (special == end) break;
      size += 6;
      if (out) out->append(*special == '<' ? "\\u003c" : *special == '>' ? "\\u003e" : "\\u0026");
      s = special + 1;
    }
  }
};

void dumpHtmlSafe(const Json& v, bool pretty, HtmlSafeOutput* sink) {
  nlohmann::detail::serializer<Json> writer(std::shared_ptr<HtmlSafeOutput>(sink, [](HtmlSafeOutput*) {}), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(v, pretty, false, pretty ? 2 : 0);
}

std::string dumpHtmlSafe(const Json& v, bool pretty) {
  HtmlSafeOutput counter(nullptr);
  dumpHtmlSafe(v, pretty, &counter);
  std::string text;
  text.reserve(counter.size + 1);  // room for the line feed an answer ends with
  HtmlSafeOutput writer(&text);
  dumpHtmlSafe(v, pretty, &writer);
  return text;
}

// Writes `v` into `out` and lets each part go once written: the members of
// objects and the items of arrays down to `depth` levels, then whole values.
void writeReleasing(HtmlSafeOutput& out, Json& v, int depth) {
  if (depth == 0 || !v.is_structured() || v.empty()) {
    dumpHtmlSafe(v, false, &out);
  } else if (v.is_object()) {
    char sep = '{';
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.write_character(sep);
      dumpHtmlSafe(Json(it.key()), false, &out);
      out.write_character(':');
      writeReleasing(out, it.value(), depth - 1);
      sep = ',';
    }
    out.write_character('}');
  } else {
    char sep = '[';
    for (auto& item : v) {
      out.write_character(sep);
      writeReleasing(out, item, depth - 1);
      sep = ',';
    }
    out.write_character(']');
  }
  v = nullptr;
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

std::string encodeJson(const Json& v) { return dumpHtmlSafe(v, false); }

std::string encodeJsonReleasing(Json v) {
  HtmlSafeOutput counter(nullptr);
  dumpHtmlSafe(v, false, &counter);
  std::string text;
  // Reserved pages are only taken as they are written, so the answer grows
  // while what it was made from shrinks.
  text.reserve(counter.size + 1);
  HtmlSafeOutput writer(&text);
  writeReleasing(writer, v, 3);
  return text;
}

std::string encodeJsonFile(const Json& v) {
  return dumpHtmlSafe(v, true);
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
