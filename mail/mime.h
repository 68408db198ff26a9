// Taking Internet messages apart: header fields, media types, encoded words,
// transfer encodings, the character sets the catcher converts, multipart
// bodies and message dates. Each decoder is exact: what it can't decode is
// reported to the caller, which keeps the input as it was.
#pragma once
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One message or part header: its fields in the order met, names canonical
// ("Content-Type", "Message-Id"), folded lines joined with one blank.
struct MailHeader {
  std::vector<std::pair<std::string, std::string>> fields;
  // The first value of a field, the name compared in canonical form; "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
};

// "content-TYPE" -> "Content-Type": first letter and each letter after a hyphen
// upper-case, every other letter lower-case.
std::string canonicalHeaderName(std::string_view name);

// Reads the header at the start of `data`, up to and including the empty line
// that ends it, and sets `bodyAt` to where the body begins. A header that runs
// to the end of `data` is whole when `dataIsWhole`, else it is cut off and
// can't be read. False for a malformed line and for empty input.
bool parseHeader(std::string_view data, MailHeader& h, size_t& bodyAt, bool dataIsWhole = true);

// A Content-Type or Content-Disposition value: the lower-case type (or
// disposition word) and its parameters, names lower-case. An unparsable value
// gives an empty type; malformed parameters alone leave the type and no
// parameters. Parameter continuations and charset-tagged values are joined
// and decoded.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
  std::string param(const std::string& name) const;  // "" when absent
};
MediaType parseMediaType(std::string_view value);

// Standard alphabet, padding required; false on anything else.
bool decodeBase64(std::string_view in, std::string& out);
std::string encodeBase64(std::string_view in);
// Quoted-printable with soft line breaks; false on a malformed escape.
bool decodeQuotedPrintable(std::string_view in, std::string& out);

// Converts text of a named character set to UTF-8. On refusal returns false
// with `err` "charset <lower-case name> not supported".
bool charsetReader(std::string_view charset, std::string_view in, std::string& out, std::string& err);

// Decodes the encoded words of a header value; false (and `out` unset) when a
// word names a character set that can't be converted. Malformed words stay as
// written.
bool decodeHeaderWords(std::string_view value, std::string& out);
// The decoded value, or the value unchanged when it can't be decoded.
std::string decodeHeaderValue(std::string_view value);

// Undoes the transfer encoding and converts to UTF-8 where the Content-Type's
// charset allows; content that can't be decoded or converted stays as it was.
std::string decodeBody(std::string_view content, std::string_view transferEncoding, std::string_view contentType);

// One part of a multipart body: its header and its raw content.
struct RawPart {
  MailHeader header;
  std::string_view body;
};
// The parts of a multipart body, in order, up to its closing delimiter. A part
// whose header is malformed or that no delimiter ends stops the list there;
// each part's content is cut to `maxPart` bytes.
std::vector<RawPart> splitMultipart(std::string_view body, std::string_view boundary, size_t maxPart);

// An Internet Message Format date ("Mon, 2 Jan 2006 15:04:05 -0700", day of
// week, seconds and a trailing comment optional, named zones allowed).
bool parseMailDate(std::string_view value, std::time_t& out);
