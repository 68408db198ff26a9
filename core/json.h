// JSON as the panel speaks it: answers escape <, > and & and never fail on bad
// UTF-8; request bodies and the settings file match keys without regard to case.
// Include only where JSON is built or read; widely used headers use json_fwd.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::ordered_json;

// One JSON document as sent on the wire (no trailing line feed).
std::string encodeJson(const Json& v);
// The same text as encodeJson, for a value that is not needed afterwards: its
// large members are let go as they are written, so a large answer is not
// held twice over.
std::string encodeJsonReleasing(Json v);
// The two-space indented form used for the files the panel writes.
std::string encodeJsonFile(const Json& v);

// Reads the first JSON value of `text`; "" or the reader's error text.
std::string parseJsonPrefix(const std::string& text, Json& out);
// Reads `text` as exactly one JSON value; "" or the error text.
std::string parseJsonWhole(const std::string& text, Json& out);

// The member of `obj` named `key`: an exact match first, else the last member
// whose name matches without regard to case; nullptr when none.
const Json* findKey(const Json& obj, const std::string& key);

// Reads named members of one object into plain fields. A missing member or a
// null leaves the field alone; a wrong type keeps the field and records the
// first error, as the settings file and request bodies require.
struct FieldReader {
  explicit FieldReader(const Json& o) : obj(o) {}
  FieldReader(Json&&) = delete;  // it keeps a reference
  const Json& obj;
  std::string err;
  void str(const std::string& key, std::string& out);
  void integer(const std::string& key, long long& out);
  void integer(const std::string& key, int& out);
  void boolean(const std::string& key, bool& out);
};

// The JSON type name used in decoder errors ("string", "number", ...).
std::string jsonTypeName(const Json& v);
// Decodes a body into an object; a non-object gives the decoder's error.
std::string parseJsonObjectBody(const std::string& body, Json& out);
