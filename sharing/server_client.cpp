// The HTTPS client of the remote server panels. A pinned certificate is
// checked inside the TLS handshake, so a token never reaches a server whose
// certificate doesn't match; without a pin the system's trusted roots and the
// host name decide, and a refused certificate's digest is handed back so the
// user can choose to pin it. Redirects are never followed, and an error text
// never shows the query (it can hold a key).
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

#include "components/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "sharing/server.h"

namespace {

constexpr size_t kMaxEnvelope = 16u << 20;
constexpr std::chrono::seconds kJsonTimeout{60};

// What the handshake learned about the server's certificate.
struct TlsCheck {
  std::string pin;          // lower-case hex; empty: the usual verification
  std::string host;         // checked against the certificate without a pin
  std::string refusedFp;    // digest of the certificate the usual verification refused
  std::string pinFailure;   // why a pinned certificate was refused
};

std::string certSha256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  return hexLower(md, n);
}

bool hostMatches(X509* cert, const std::string& host) {
  if (X509_check_ip_asc(cert, host.c_str(), 0) == 1) return true;
  return X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
}

// Replaces OpenSSL's chain verification for one connection.
int verifyServerCert(X509_STORE_CTX* ctx, void* arg) {
  auto* check = static_cast<TlsCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!check->pin.empty()) {
    if (!leaf) check->pinFailure = "no certificate";
    else if (certSha256(leaf) != check->pin) check->pinFailure = "the server's certificate changed since you trusted it";
    if (check->pinFailure.empty()) return 1;
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  if (!leaf) return 0;
  bool ok = X509_verify_cert(ctx) == 1;
  if (ok && !hostMatches(leaf, check->host)) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    ok = false;
  }
  if (!ok) check->refusedFp = certSha256(leaf);
  return ok ? 1 : 0;
}

CURLcode installVerifier(CURL*, void* sslCtx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), verifyServerCert, arg);
  return CURLE_OK;
}

// Form encoding of a query, keys in order.
std::string encodeQuery(const QueryMap& q) {
  std::string out;
  for (auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += urlEscape(k, true) + "=" + urlEscape(v, true);
  }
  return out;
}

// "GET" -> "Get", as the failure of a request names its method.
std::string methodWord(const std::string& m) {
  return m.empty() ? m : m.substr(0, 1) + toLower(m.substr(1));
}

// The host of an "https://host:port" address, without brackets or port.
std::string hostOf(const std::string& url) {
  size_t b = url.find("://");
  std::string rest = b == std::string::npos ? url : url.substr(b + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = rest.substr(rest.rfind('@') + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

struct PanelTransfer {
  const AnswerSink* sink;
  HttpAnswer* answer;
  CURL* h;
  bool stopped = false;
};

size_t onPanelHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<PanelTransfer*>(user);
  std::string line(data, size * n);
  if (startsWith(line, "HTTP/")) {
    size_t sp = line.find(' ');
    t->answer->statusText = sp == std::string::npos ? "" : trimSpace(line.substr(sp + 1));
  }
  return size * n;
}

size_t onPanelBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<PanelTransfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
  t->answer->status = int(code);
  if (!(*t->sink)(int(code), data, size * n)) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

bool hasLineEnd(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The CA file that replaces the system's roots, for tests that run their own
// authority. It is never a user setting.
const char* testCAFile() {
  const char* v = getenv("WENDLOR_TEST_CA_FILE");
  return v && *v ? v : nullptr;
}

}  // namespace

std::string urlEscape(const std::string& s, bool spaceAsPlus) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else if (c == ' ' && spaceAsPlus) out += '+';
    else out += sprintf_("%%%02X", c);
  }
  return out;
}

ServerError ServerError::untrusted(const std::string& fp) {
  return {"the server's certificate isn't trusted (fingerprint " + fp + ")", fp};
}

ServerError Server::call(const std::string& method, const std::string& path, const QueryMap* query,
                         const std::string* body, std::chrono::milliseconds timeout, const AnswerSink& sink,
                         HttpAnswer& answer) const {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  QueryMap q = query ? *query : QueryMap{};
  if (!Account.empty()) q["account"] = Account;
  std::string base = URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string address = base + path;
  std::string full = q.empty() ? address : address + "?" + encodeQuery(q);
  auto fail = [&](const std::string& why) { return ServerError{methodWord(method) + " " + quote(address) + ": " + why, ""}; };

  if (hasLineEnd(Token) || hasLineEnd(Device)) return fail("the stored key holds a line break");
  CURL* h = curl_easy_init();
  if (!h) return fail("couldn't start an HTTP client");

  TlsCheck check{toLower(trimSpace(Fingerprint)), hostOf(base), "", ""};
  PanelTransfer t{&sink, &answer, h};
  char errBuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, Device.empty() ? ("Authorization: Bearer " + Token).c_str()
                                                      : ("X-WL-Device: " + Device).c_str());
  // curl adds these by default; the server panel gets none of them.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, full.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);  // a refused check must end the handshake
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, check.pin.empty() ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // a resumed session would skip the check
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installVerifier);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &check);
  if (const char* ca = testCAFile()) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errBuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onPanelHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onPanelBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  answer.status = int(code);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return {};
  if (!check.pinFailure.empty()) return fail(check.pinFailure);
  if (!check.refusedFp.empty()) return ServerError::untrusted(check.refusedFp);
  return fail(errBuf[0] ? std::string(errBuf) : std::string(curl_easy_strerror(rc)));
}

ServerError Server::callJSON(const std::string& method, const std::string& path, const QueryMap* query,
                             const Json* in, Json* out) const {
  std::string body;
  if (in) body = encodeJson(*in);
  std::string got;
  HttpAnswer answer;
  AnswerSink keep = [&](int, const char* data, size_t n) {
    got.append(data, std::min(n, kMaxEnvelope - got.size()));
    return got.size() < kMaxEnvelope;
  };
  ServerError err = call(method, path, query, in ? &body : nullptr, kJsonTimeout, keep, answer);
  if (err.failed()) return err;

  Json env;
  bool isEnvelope = parseJsonWhole(got, env).empty() && (env.is_object() || env.is_null());
  const Json* ok = isEnvelope ? findKey(env, "ok") : nullptr;
  const Json* text = isEnvelope ? findKey(env, "error") : nullptr;
  if (ok && !ok->is_boolean() && !ok->is_null()) isEnvelope = false;
  if (text && !text->is_string() && !text->is_null()) isEnvelope = false;
  if (!isEnvelope)
    return {sprintf_("that address didn't answer like a Wendlor server panel (HTTP %d)", answer.status), ""};
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    std::string e = text && text->is_string() ? text->get<std::string>() : "";
    if (e.empty()) e = answer.statusText;
    if (e.empty()) e = sprintf_("HTTP %d", answer.status);
    return {e, ""};
  }
  if (out) {
    const Json* data = findKey(env, "data");
    *out = data ? *data : Json(nullptr);
  }
  return {};
}

ServerError Server::getObject(const std::string& path, Json& out) const {
  Json data;
  ServerError err = callJSON("GET", path, nullptr, nullptr, &data);
  if (err.failed()) return err;
  if (!data.is_object() && !data.is_null())
    return {"json: cannot unmarshal " + jsonTypeName(data) + " into an object", ""};
  out = std::move(data);
  return {};
}
