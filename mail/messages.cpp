#include "mail/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "mail/list_cache.h"
#include "mail/mail.h"
#include "mail/mime.h"
#include "mail/store.h"

namespace {

std::string localDateTime(std::time_t t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// The Date header in local time, else the file's time.
std::string messageDate(const MailHeader* h, std::time_t mtime) {
  std::time_t t = 0;
  if (h && parseMailDate(h->get("Date"), t)) return localDateTime(t);
  return localDateTime(mtime);
}

// The start of an open file up to the empty line that ends its header, read
// in small pieces: at most `max` bytes, and never the body of a message whose
// header ends early. `whole` tells whether the end of the file was reached.
std::string readHeaderBytes(int fd, size_t max, bool& whole) {
  std::string out;
  whole = false;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    size_t from = out.size() > 2 ? out.size() - 2 : 0;
    out.append(buf, size_t(n));
    if (out.find("\n\n", from) != std::string::npos || out.find("\n\r\n", from) != std::string::npos) break;
  }
  return out;
}

// The catcher takes at most 500 recipients a message, each on a command line
// of at most 1,000 bytes. An envelope line that claims more was written by
// the sender itself: the recipients past these bounds are not looked for.
constexpr size_t kMaxEnvelopeRecipients = 1000;
constexpr size_t kMaxRecipientBytes = 1000;

// Which of a set of texts occur inside one long text, compared in ASCII
// lower case, found in one pass over it (Aho-Corasick). The texts' trie is
// built breadth first from the sorted texts, so that each node's children lie
// side by side in byte order.
struct NeedleMatcher {
  // One node of the trie: the text from the root to it.
  struct Node {
    unsigned char ch = 0;
    uint32_t first = 0, count = 0;  // its children: nodes[first, first + count)
    uint32_t fail = 0;              // the node of its longest proper suffix in the trie
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<Node> nodes;
  std::vector<uint32_t> ends;  // the node each text ends at

  // `needles`: non-empty, in lower case.
  explicit NeedleMatcher(const std::vector<std::string>& needles) {
    std::vector<uint32_t> order(needles.size());
    for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return needles[x] < needles[y]; });
    ends.assign(needles.size(), 0);
    // The texts below each node: a range of `order`, all sharing the node's
    // text as their first `depth` bytes.
    struct Span {
      uint32_t lo, hi, depth;
    };
    std::vector<Span> spans{{0, uint32_t(order.size()), 0}};
    nodes.emplace_back();
    for (uint32_t v = 0; v < nodes.size(); v++) {
      Span sp = spans[v];
      while (sp.lo < sp.hi && needles[order[sp.lo]].size() == sp.depth) ends[order[sp.lo++]] = v;
      nodes[v].first = uint32_t(nodes.size());
      while (sp.lo < sp.hi) {
        unsigned char c = needles[order[sp.lo]][sp.depth];
        uint32_t e = sp.lo;
        while (e < sp.hi && (unsigned char)needles[order[e]][sp.depth] == c) e++;
        nodes.push_back(Node{c});
        spans.push_back({sp.lo, e, sp.depth + 1});
        sp.lo = e;
      }
      nodes[v].count = uint32_t(nodes.size()) - nodes[v].first;
      // Every shallower node has its children by now, all the fail links need.
      for (uint32_t w = nodes[v].first; w < nodes[v].first + nodes[v].count; w++)
        nodes[w].fail = v == 0 ? 0 : step(nodes[v].fail, nodes[w].ch);
    }
  }

  uint32_t child(uint32_t v, unsigned char c) const {
    uint32_t lo = nodes[v].first, hi = lo + nodes[v].count;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (nodes[mid].ch < c) lo = mid + 1;
      else hi = mid;
    }
    return lo < nodes[v].first + nodes[v].count && nodes[lo].ch == c ? lo : kNone;
  }

  // The node reached from `v` by the byte `c`.
  uint32_t step(uint32_t v, unsigned char c) const {
    while (true) {
      uint32_t to = child(v, c);
      if (to != kNone) return to;
      if (v == 0) return 0;
      v = nodes[v].fail;
    }
  }

  // For each text, whether it occurs inside `hay`.
  std::vector<bool> occurIn(std::string_view hay) const {
    std::vector<bool> reached(nodes.size(), false);
    uint32_t v = 0;
    for (char ch : hay) {
      v = step(v, (unsigned char)(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
      reached[v] = true;
    }
    // Reaching a node means its suffixes on the fail chain occur too; breadth
    // first order puts each fail link before the node.
    for (size_t n = nodes.size(); n-- > 1;)
      if (reached[n]) reached[nodes[n].fail] = true;
    std::vector<bool> out(ends.size());
    for (size_t i = 0; i < ends.size(); i++) out[i] = reached[ends[i]];
    return out;
  }
};

// Envelope recipients that To and Cc don't name: compared in lower case,
// anywhere inside the To text.
std::vector<std::string> blindCopies(std::string_view to, std::string_view envelopeTo) {
  std::vector<std::string> addrs, lower;
  for (size_t pos = 0; pos <= envelopeTo.size() && addrs.size() < kMaxEnvelopeRecipients;) {
    size_t comma = std::min(envelopeTo.find(',', pos), envelopeTo.size());
    std::string addr = trimSpace(envelopeTo.substr(pos, comma - pos));
    pos = comma + 1;
    if (addr.empty() || addr.size() > kMaxRecipientBytes) continue;
    lower.push_back(toLower(addr));
    addrs.push_back(std::move(addr));
  }
  std::vector<bool> named = NeedleMatcher(lower).occurIn(to);
  std::vector<std::string> out;
  for (size_t i = 0; i < addrs.size(); i++)
    if (!named[i]) out.push_back(std::move(addrs[i]));
  return out;
}

// A header value decoded; one with no encoded word in it is taken as it is.
std::string decodedValue(std::string value) {
  return contains(value, "=?") ? decodeHeaderValue(value) : std::move(value);
}

// The first value of a field, decoded; "" when absent.
std::string decodedField(const MailHeader& h, std::string_view name) {
  const std::string* value = h.find(name);
  return value ? decodeHeaderValue(*value) : "";
}

// An object with room for `members`. Its members live in a vector whose
// elements (with their const names) are copied, not moved, when it grows, and
// an initializer list copies each value too: a message's large texts must be
// moved into room made first.
Json objectFor(size_t members) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(members);
  return j;
}

// The summary's JSON, its texts moved into it; `more` members may follow.
Json summaryJson(MailSummary&& m, size_t more = 0) {
  Json j = objectFor(7 + more);
  j["id"] = std::move(m.ID);
  j["from"] = std::move(m.From);
  j["to"] = std::move(m.To);
  j["subject"] = std::move(m.Subject);
  j["date"] = std::move(m.Date);
  j["size"] = m.Size;
  j["read"] = m.Read;
  return j;
}

// A part's Content-Type; a part with none is plain text in UTF-8.
std::string contentTypeOf(const MailHeader& h) {
  std::string type = h.get("Content-Type");
  return type.empty() ? "text/plain; charset=utf-8" : type;
}

// A leaf part: an attachment, the text, the HTML, or nothing shown.
void takeLeaf(const MailHeader& h, std::string_view body, const std::string& contentType, const MediaType& type,
              MailFull& m, bool files) {
  MediaType disposition = parseMediaType(h.get("Content-Disposition"));
  std::string name = disposition.param("filename");
  if (name.empty()) name = type.param("name");
  bool attachment = disposition.type == "attachment" ||
                    (!name.empty() && type.type != "text/plain" && type.type != "text/html");
  bool html = type.type == "text/html", text = type.type == "text/plain" || type.type.empty();
  // A part that isn't shown is never decoded.
  if (!attachment && !(html && m.HTML.empty()) && !(text && m.Text.empty())) return;
  std::string content = decodeBody(body, h.get("Content-Transfer-Encoding"), contentType);
  if (attachment) {
    MailPart p;
    p.Name = decodeHeaderValue(name);
    if (p.Name.empty()) p.Name = "attachment";
    p.Type = type.type;
    p.Size = (long long)content.size();
    if (files) p.Data = encodeBase64(content);
    m.Files.push_back(std::move(p));
  } else if (html) {
    m.HTML = std::move(content);
  } else {
    m.Text = std::move(content);
  }
}

}  // namespace

std::vector<MailSummary> mailList(const App& a) { return cachedMailList(a); }

bool summarizeMessage(const std::string& path, const std::string& id, MailSummary& m, struct stat& st) {
  // The web server's account may write into mail/: only a regular file there
  // is a message; a link, a FIFO or a device is refused without blocking, and
  // a file larger than the viewer would open is no message either.
  int fd = openRegularNoFollow(path, O_RDONLY);
  if (fd < 0) return false;
  if (fstat(fd, &st) != 0 || !isMessageStat(st)) {
    close(fd);
    return false;
  }
  bool whole = false;
  std::string head = readHeaderBytes(fd, kMailListHeaderBytes, whole);
  close(fd);
  m = MailSummary{};
  m.ID = id;
  m.Size = st.st_size;
  MailHeader h;
  size_t bodyAt = 0;
  bool parsed = parseHeader(head, h, bodyAt, whole);
  if (parsed) {
    m.From = decodedField(h, "From");
    m.To = decodedField(h, "To");
    m.Subject = decodedField(h, "Subject");
  }
  m.Date = messageDate(parsed ? &h : nullptr, st.st_mtime);
  if (m.Subject.empty()) m.Subject = "(no subject)";
  return true;
}

void walkParts(const MailHeader& header, std::string_view body, MailFull& m, bool files) {
  std::string contentType = contentTypeOf(header);
  MediaType type = parseMediaType(contentType);
  if (!startsWith(type.type, "multipart/")) return takeLeaf(header, body, contentType, type, m, files);
  for (auto& part : multipartLeaves(body, type.param("boundary"), {kMailMaxPart, kMaxPartDepth, kMaxParts})) {
    std::string partType = contentTypeOf(part.header);
    takeLeaf(part.header, part.body, partType, parseMediaType(partType), m, files);
  }
}

std::string mailGet(App& a, const std::string& id, bool files, MailFull& m) {
  m = MailFull{};
  if (!validMailId(id)) return "invalid message id";
  std::string path = joinPath(mailDir(a), id + ".eml");
  std::string data;
  if (!readForeignFile(path, kMailFileBytes, FileLinks::refuse, data)) return "message not found";
  struct stat st{};
  bool haveTime = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  m.ID = id;
  m.Size = (long long)data.size();

  MailHeader h;
  size_t bodyAt = 0;
  if (!parseHeader(data, h, bodyAt)) {
    m.Text = std::move(data);
    return "";
  }
  walkParts(h, std::string_view(data).substr(bodyAt), m, files);
  if (data.size() > kMailRawBytes) m.Raw = data.substr(0, kMailRawBytes) + "\n\u2026";
  else m.Raw = std::move(data);
  // The header holds its own copies of its values: the file's text goes
  // before they are decoded, so a huge header isn't held three times.
  std::string().swap(data);

  m.From = decodedField(h, "From");
  m.To = decodedField(h, "To");
  m.Subject = decodedField(h, "Subject");
  if (h.has("Cc")) m.To += ", " + decodedField(h, "Cc");
  if (auto envelopeTo = h.find("X-Wendlor-Envelope-To")) m.Bcc = blindCopies(m.To, *envelopeTo);
  std::time_t t = 0;
  if (parseMailDate(h.get("Date"), t)) m.Date = localDateTime(t);
  else if (haveTime) m.Date = localDateTime(st.st_mtime);

  // The header is read by now: its values move into the list of headers.
  m.Headers.reserve(h.fields.size());
  for (auto& [name, value] : h.fields) m.Headers.emplace_back(std::move(name), decodedValue(std::move(value)));
  std::stable_sort(m.Headers.begin(), m.Headers.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });

  // Shown as read only once that is saved: on a full disk it stays unread.
  m.Read = markRead(a, {id}).empty();
  return "";
}

Json toJson(const MailSummary& m) { return summaryJson(MailSummary(m)); }

Json toJson(MailFull m) {
  Json j = summaryJson(std::move(static_cast<MailSummary&>(m)), 6);
  if (!m.Bcc.empty()) j["bcc"] = std::move(m.Bcc);
  Json headers = nullptr;
  if (!m.Headers.empty()) {
    headers = Json::array();
    headers.get_ref<Json::array_t&>().reserve(m.Headers.size());
  }
  for (auto& [name, value] : m.Headers) {
    Json pair = Json::array();
    pair.push_back(std::move(name));
    pair.push_back(std::move(value));
    headers.push_back(std::move(pair));
  }
  j["headers"] = std::move(headers);
  j["text"] = std::move(m.Text);
  j["html"] = std::move(m.HTML);
  Json parts = nullptr;
  for (auto& p : m.Files) {
    Json f = objectFor(4);
    f["name"] = std::move(p.Name);
    f["type"] = std::move(p.Type);
    f["size"] = p.Size;
    if (!p.Data.empty()) f["data"] = std::move(p.Data);
    parts.push_back(std::move(f));
  }
  j["files"] = std::move(parts);
  j["raw"] = std::move(m.Raw);
  return j;
}

Json toJson(const std::vector<MailSummary>& list) {
  Json out = Json::array();
  for (auto& m : list) out.push_back(toJson(m));
  return out;
}
