// Taking Internet messages apart: header fields, media types, encoded words,
// transfer encodings, the character sets the catcher converts, multipart
// bodies and message dates. Each decoder is exact: what it can't decode is
// reported to the caller, which keeps the input as it was.
#pragma once
#include <ctime>
#include <initializer_list>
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
  // The first value of a field, kept where it is; nullptr when absent.
  const std::string* find(std::string_view name) const;
};

// "content-TYPE" -> "Content-Type": first letter and each letter after a hyphen
// upper-case, every other letter lower-case.
std::string canonicalHeaderName(std::string_view name);

// The most fields one header keeps. Real mail carries a few dozen, a long
// trail of Received lines a few hundred; anyone may send a message of a
// million header lines, and each kept field costs far more than its bytes.
constexpr size_t kMaxHeaderFields = 20000;

// Reads the header at the start of `data`, up to and including the empty line
// that ends it, and sets `bodyAt` to where the body begins. A header that runs
// to the end of `data` is whole when `dataIsWhole`, else it is cut off and
// can't be read. False for a malformed line and for empty input. Fields past
// the first kMaxHeaderFields are read (a malformed one still fails the
// header) but not kept.
bool parseHeader(std::string_view data, MailHeader& h, size_t& bodyAt, bool dataIsWhole = true);
// Reads a whole header as parseHeader does, keeping only the first field of
// each of `names`: what is not kept costs nothing to hold.
bool parseHeaderKeeping(std::string_view data, std::initializer_list<std::string_view> names, MailHeader& h,
                        size_t& bodyAt);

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

// How much of a multipart body is taken apart. What lies past a limit is
// left as it is: a multipart nested deeper is one part with its raw content,
// and the parts after the last one read are not read at all.
struct PartLimits {
  size_t maxPart;   // bytes of one part's content kept
  size_t maxDepth;  // multiparts inside one another that are taken apart, the outermost counted
  size_t maxParts;  // parts read in all, at every depth
};
// A message nests multiparts a few levels deep (a forward of a forward of a
// reply with attachments) and holds a few dozen parts, a few hundred in a
// digest; past these no mail program shows anything.
constexpr size_t kMaxPartDepth = 32;
constexpr size_t kMaxParts = 5000;

// The parts of a multipart body that aren't multiparts themselves, in the
// order met: the parts of every multipart nested in it are read in the same
// single pass over its lines. A multipart ends at its closing delimiter, at
// a delimiter of a multipart around it, or at a part whose header is
// malformed; a part that no delimiter ends is dropped with everything found
// inside it. Each part keeps only the first of its Content-Type,
// Content-Transfer-Encoding and Content-Disposition fields, which is all that
// is read of a part's header.
std::vector<RawPart> multipartLeaves(std::string_view body, std::string_view boundary, const PartLimits& limits);
// The parts of one multipart body, in order, read as multipartLeaves reads
// them: a multipart part is one part here, its content not taken apart.
std::vector<RawPart> splitMultipart(std::string_view body, std::string_view boundary, size_t maxPart);

// An Internet Message Format date ("Mon, 2 Jan 2006 15:04:05 -0700", day of
// week, seconds and a trailing comment optional, named zones allowed).
bool parseMailDate(std::string_view value, std::time_t& out);
