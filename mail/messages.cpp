#include "mail/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Envelope recipients that To and Cc don't name: compared in lower case,
// anywhere inside the To text.
std::vector<std::string> blindCopies(const std::string& to, const std::string& envelopeTo) {
  std::vector<std::string> out;
  std::string lowTo = toLower(to);
  for (auto& piece : split(envelopeTo, ",")) {
    std::string addr = trimSpace(piece);
    if (!addr.empty() && !contains(lowTo, toLower(addr))) out.push_back(addr);
  }
  return out;
}

// A leaf part: an attachment, the text, the HTML, or nothing shown.
void takeLeaf(const MailHeader& h, std::string_view body, const std::string& contentType, const MediaType& type,
              MailFull& m, bool files) {
  std::string content = decodeBody(body, h.get("Content-Transfer-Encoding"), contentType);
  MediaType disposition = parseMediaType(h.get("Content-Disposition"));
  std::string name = disposition.param("filename");
  if (name.empty()) name = type.param("name");
  bool attachment = disposition.type == "attachment" ||
                    (!name.empty() && type.type != "text/plain" && type.type != "text/html");
  if (attachment) {
    MailPart p;
    p.Name = decodeHeaderValue(name);
    if (p.Name.empty()) p.Name = "attachment";
    p.Type = type.type;
    p.Size = (long long)content.size();
    if (files) p.Data = encodeBase64(content);
    m.Files.push_back(std::move(p));
  } else if (type.type == "text/html") {
    if (m.HTML.empty()) m.HTML = std::move(content);
  } else if (type.type == "text/plain" || type.type.empty()) {
    if (m.Text.empty()) m.Text = std::move(content);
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
    m.From = decodeHeaderValue(h.get("From"));
    m.To = decodeHeaderValue(h.get("To"));
    m.Subject = decodeHeaderValue(h.get("Subject"));
  }
  m.Date = messageDate(parsed ? &h : nullptr, st.st_mtime);
  if (m.Subject.empty()) m.Subject = "(no subject)";
  return true;
}

void walkParts(const MailHeader& header, std::string_view body, MailFull& m, bool files) {
  // Depth first, in the order met, with a stack of its own: a message may nest
  // multiparts deeper than a thread's stack would allow.
  std::vector<RawPart> pending;
  pending.push_back({header, body});
  while (!pending.empty()) {
    RawPart part = std::move(pending.back());
    pending.pop_back();
    std::string contentType = part.header.get("Content-Type");
    if (contentType.empty()) contentType = "text/plain; charset=utf-8";
    MediaType type = parseMediaType(contentType);
    if (startsWith(type.type, "multipart/")) {
      auto children = splitMultipart(part.body, type.param("boundary"), kMailMaxPart);
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(std::move(*it));
      continue;
    }
    takeLeaf(part.header, part.body, contentType, type, m, files);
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
  for (auto& [name, value] : h.fields) m.Headers.emplace_back(name, decodeHeaderValue(value));
  std::stable_sort(m.Headers.begin(), m.Headers.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  m.From = decodeHeaderValue(h.get("From"));
  m.To = decodeHeaderValue(h.get("To"));
  m.Subject = decodeHeaderValue(h.get("Subject"));
  if (h.has("Cc")) m.To += ", " + decodeHeaderValue(h.get("Cc"));
  if (h.has("X-Wendlor-Envelope-To")) m.Bcc = blindCopies(m.To, h.get("X-Wendlor-Envelope-To"));
  std::time_t t = 0;
  if (parseMailDate(h.get("Date"), t)) m.Date = localDateTime(t);
  else if (haveTime) m.Date = localDateTime(st.st_mtime);

  walkParts(h, std::string_view(data).substr(bodyAt), m, files);

  if (data.size() > kMailRawBytes) m.Raw = data.substr(0, kMailRawBytes) + "\n\u2026";
  else m.Raw = data;

  // Shown as read only once that is saved: on a full disk it stays unread.
  m.Read = markRead(a, {id}).empty();
  return "";
}

Json toJson(const MailSummary& m) {
  return Json{{"id", m.ID},     {"from", m.From}, {"to", m.To},    {"subject", m.Subject},
              {"date", m.Date}, {"size", m.Size}, {"read", m.Read}};
}

Json toJson(const MailFull& m) {
  Json j = toJson(static_cast<const MailSummary&>(m));
  if (!m.Bcc.empty()) j["bcc"] = m.Bcc;
  Json headers = nullptr;
  for (auto& [name, value] : m.Headers) headers.push_back(Json::array({name, value}));
  j["headers"] = headers;
  j["text"] = m.Text;
  j["html"] = m.HTML;
  Json parts = nullptr;
  for (auto& p : m.Files) {
    Json f{{"name", p.Name}, {"type", p.Type}, {"size", p.Size}};
    if (!p.Data.empty()) f["data"] = p.Data;
    parts.push_back(f);
  }
  j["files"] = parts;
  j["raw"] = m.Raw;
  return j;
}

Json toJson(const std::vector<MailSummary>& list) {
  Json out = Json::array();
  for (auto& m : list) out.push_back(toJson(m));
  return out;
}
