/*
 * Keeps a local certificate authority and one site certificate as PEM files in the ssl folder,
 * made with OpenSSL. ensureSiteCert drives it all under certMu. ensureCALocked loads the
 * authority, or makes and writes a new one. siteCertNames and siteCertTag describe what the site
 * certificate must cover. A new RSA key and certificate, signed by the authority, are written only
 * when the stored tag, the files or the time left say the old one no longer fits.
 */
#include "sites/ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "sites/host_facts.h"
#include "sites/sites.h"

namespace {

// Seconds in a day, for the 30- and 14-day renewal margins.
constexpr long kDay = 86400;

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// Takes the first queued OpenSSL error and empties the queue, so a later failure doesn't report
// this one; with an empty queue only `what` is returned.
std::string sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

// A calendar date `years` and `days` after `t`, in local time as a person counts it.
std::time_t addCalendar(std::time_t t, int years, int days) {
  struct tm tm{};
  localtime_r(&t, &tm);
  tm.tm_year += years;
  tm.tm_mday += days;
  // -1 lets mktime pick daylight saving for the new date itself. mktime also normalizes overflow:
  // ten years after 29 February may land on a day that doesn't exist and comes back as 1 March,
  // and tm_mday plus 800 rolls forward through the months and years.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::time_t notAfter(X509* cert) {
  struct tm tm{};
  // A date that doesn't parse gives 0, and every caller reads that as expired, so the certificate
  // is replaced.
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm)) return 0;
  return timegm(&tm);
}

// A fresh random serial number below 2^120, never 0.
BNPtr serial() {
  // 15 random bytes are 120 bits. A zero draw is drawn again, and a failed draw returns null, so
  // newCert fails.
  unsigned char bytes[15];
  BNPtr bn(BN_new());
  do {
    if (RAND_bytes(bytes, sizeof bytes) != 1) return nullptr;
    BN_bin2bn(bytes, sizeof bytes, bn.get());
  } while (BN_is_zero(bn.get()));
  return bn;
}

X509Ptr parseCert(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

PKeyPtr parseRSAKey(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  // Only an RSA key parses; any other kind gives null and the pair counts as damaged.
  return PKeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
}

std::string certDER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string der = n > 0 ? std::string(reinterpret_cast<char*>(out), size_t(n)) : "";
  OPENSSL_free(out);
  return der;
}

// PKCS #1 RSAPrivateKey: i2d_PrivateKey writes an RSA key in its own format.
std::string keyDER(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key, &out);
  std::string der = n > 0 ? std::string(reinterpret_cast<char*>(out), size_t(n)) : "";
  OPENSSL_free(out);
  return der;
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The issuer goes into the context so extensions derived from it, such as the key identifier
  // hash, can be resolved; for the self-signed authority it is the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool setName(X509_NAME* name, const std::string& org, const std::string& cn) {
  auto add = [name](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                      int(v.size()), -1, 0) == 1;
  };
  // O is appended before CN, and the first failure stops the chain.
  return add("O", org) && add("CN", cn);
}

// A certificate with its serial, validity and public key set.
X509Ptr newCert(EVP_PKEY* key, std::time_t from, std::time_t to) {
  X509Ptr cert(X509_new());
  BNPtr sn = serial();
  // Version 2 is X.509 v3, the version that carries the extensions added afterwards.
  if (!cert || !sn || X509_set_version(cert.get(), 2) != 1 ||
      !BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(cert.get())) ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) || !ASN1_TIME_set(X509_getm_notAfter(cert.get()), to) ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  return cert;
}

std::string makeCA(LocalCA& ca) {
  std::time_t now = hostFacts().now();
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return sslError("generating the authority's key failed");
  // Valid from an hour back, so a client whose clock is a little behind still accepts it, up to
  // ten calendar years ahead.
  X509Ptr cert = newCert(key.get(), now - 3600, addCalendar(now, 10, 0));
  if (!cert) return sslError("making the authority's certificate failed");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Subject and issuer are the same name and the certificate is signed with its own key. pathlen:0
  // lets it sign site certificates but no further authority.
  if (!setName(name, "Wendlor Panel (local development only)",
               "Wendlor Panel Local CA (" + hostFacts().hostName() + ")") ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      !addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return sslError("making the authority's certificate failed");
  ca.cert = std::move(cert);
  ca.key = std::move(key);
  return "";
}

// The pair in the folder when it reads, belongs together and has more than 30 days left.
bool loadCA(const App& a, LocalCA& ca) {
  std::string certDer, keyDer;
  if (!readPEM(joinPath(sslDir(a), "ca.crt"), certDer).empty() ||
      !readPEM(joinPath(sslDir(a), "ca.key"), keyDer).empty())
    return false;
  X509Ptr cert = parseCert(certDer);
  PKeyPtr key = parseRSAKey(keyDer);
  // Clears what a failed parse left behind, so a later sslError doesn't report it.
  ERR_clear_error();
  // A key that isn't the certificate's (a write cut short) could never sign a
  // site certificate; it counts as damaged, like a file that doesn't parse.
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // With 30 days or less left, the caller makes a new authority, which then needs trusting again.
  if (hostFacts().now() >= notAfter(cert.get()) - 30 * kDay) return false;
  ca.cert = std::move(cert);
  ca.key = std::move(key);
  return true;
}

GENERAL_NAME* dnsName(const std::string& n) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  ASN1_STRING_set(s, n.data(), int(n.size()));
  GENERAL_NAME_set0_value(g, GEN_DNS, s);
  return g;
}

GENERAL_NAME* ipName(const std::string& ip) {
  ASN1_OCTET_STRING* s = a2i_IPADDRESS(ip.c_str());
  if (!s) return nullptr;
  GENERAL_NAME* g = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(g, GEN_IPADD, s);
  return g;
}

bool addAltNames(X509* cert, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  // Every DNS name goes in; an IP text that a2i_IPADDRESS can't read is left out.
  for (auto& n : dns) sk_GENERAL_NAME_push(names, dnsName(n));
  for (auto& ip : ips)
    if (GENERAL_NAME* g = ipName(ip)) sk_GENERAL_NAME_push(names, g);
  // The stack is encoded into the extension, so it is freed here whether or not adding worked.
  bool ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

// The authority's key identifier only; no issuer name and serial.
bool addAuthorityKeyID(X509* cert, X509* caCert) {
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(caCert);
  // An authority without a subject key identifier adds no such extension, and that isn't an error.
  if (!ski) return true;
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  akid->keyid = ASN1_OCTET_STRING_dup(ski);
  bool ok = X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT) == 1;
  AUTHORITY_KEYID_free(akid);
  return ok;
}

std::string makeSiteCert(const LocalCA& ca, const std::vector<std::string>& names, X509Ptr& out, PKeyPtr& outKey) {
  // A pair that doesn't match would sign certificates that don't verify against the authority.
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
    ERR_clear_error();
    return "the local certificate authority's key doesn't match its certificate";
  }
  std::time_t now = hostFacts().now();
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return sslError("generating the site certificate's key failed");
  // 800 calendar days ahead, starting an hour back.
  X509Ptr cert = newCert(key.get(), now - 3600, addCalendar(now, 0, 800));
  // Besides the DNS names, both loopback addresses and, when known, the LAN address are listed, so
  // HTTPS by IP matches too.
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  std::string lan = hostFacts().lanIP();
  if (!lan.empty()) ips.push_back(lan);
  // The issuer name is copied from the authority's subject so the chain links. The key usages fit
  // a TLS server.
  if (!cert || !setName(X509_get_subject_name(cert.get()), "Wendlor Panel", "localhost") ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) != 1 ||
      !addExt(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addAltNames(cert.get(), names, ips) || !addAuthorityKeyID(cert.get(), ca.cert.get()) ||
      X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0)
    return sslError("making the site certificate failed");
  out = std::move(cert);
  outKey = std::move(key);
  return "";
}

// The current site certificate still serves: same tag, both files there, more than 14 days left.
bool siteCertCurrent(const App& a, const std::string& tag) {
  std::string have, der;
  // A tag that reads differently, or a missing key or certificate file, means the certificate is
  // renewed.
  if (!readFile(joinPath(sslDir(a), "sites.tag"), have) || have != tag || !sslReady(a)) return false;
  if (!readPEM(joinPath(sslDir(a), "sites.crt"), der).empty()) return false;
  X509Ptr cert = parseCert(der);
  ERR_clear_error();
  // A certificate that doesn't parse, or has 14 days or less left, is renewed.
  return cert && hostFacts().now() < notAfter(cert.get()) - 14 * kDay;
}

}  // namespace

std::mutex& certMu() {
  // A function-local static made on first use, so every caller shares one lock.
  static std::mutex mu;
  return mu;
}

std::string sslDir(const App& a) { return a.path("config/ssl"); }

bool sslReady(const App& a) {
  return fileExists(joinPath(sslDir(a), "sites.crt")) && fileExists(joinPath(sslDir(a), "sites.key"));
}

// Checks only for a marker file named trusted; ensureCALocked removes it whenever it makes a new
// authority.
bool caTrusted(const App& a) { return pathExists(joinPath(sslDir(a), "trusted")); }

std::string writePEM(const std::string& path, const std::string& blockType, const std::string& der, mode_t mode) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // The empty header string writes the block with no header lines.
  if (!bio || PEM_write_bio(bio.get(), blockType.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                            long(der.size())) <= 0)
    return sslError("encoding " + baseName(path) + " failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The whole encoded block goes to `path` in one writeFileAtomic call with `mode`.
  return writeFileAtomic(path, std::string(data, size_t(n)), mode);
}

std::string readPEM(const std::string& path, std::string& der) {
  std::string text;
  if (!readFile(path, text)) return "open " + path + ": " + errnoText(errno);
  BIOPtr bio(BIO_new_mem_buf(text.data(), int(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first block is read; its type name is discarded and the body returned as DER.
  bool ok = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  ERR_clear_error();
  if (ok) der.assign(reinterpret_cast<char*>(data), size_t(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return ok ? "" : baseName(path) + " is not a PEM file";
}

std::string ensureCALocked(App& a, LocalCA& ca) {
  std::string dir = sslDir(a);
  mkdirAll(dir, 0755);
  if (loadCA(a, ca)) return "";
  std::string err = makeCA(ca);
  if (!err.empty()) return err;
  // The key is written before the certificate. If the certificate write fails, the old certificate
  // and the new key don't match, loadCA rejects them, and the next call makes the authority again.
  err = writePEM(joinPath(dir, "ca.key"), "RSA PRIVATE KEY", keyDER(ca.key.get()), 0600);
  if (err.empty()) err = writePEM(joinPath(dir, "ca.crt"), "CERTIFICATE", certDER(ca.cert.get()), 0644);
  if (!err.empty()) return err;
  // The new authority isn't trusted anywhere yet.
  unlink(joinPath(dir, "trusted").c_str());
  a.log("panel", "info",
        "Created a local certificate authority for HTTPS. Click \"Trust HTTPS\" on the Sites page once so "
        "browsers accept it.");
  return "";
}

std::vector<std::string> siteCertNames(const App& a) {
  // localhost is always included. Each site adds its domain and a wildcard for its subdomains, and
  // duplicates stay. For one site a.test the sorted result is "*.a.test", "a.test", "localhost",
  // since '*' sorts before letters.
  std::vector<std::string> names = {"localhost"};
  for (auto& s : sites(a)) {
    names.push_back(s.Domain);
    names.push_back("*." + s.Domain);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string siteCertTag(const std::vector<std::string>& names, X509* caCert) {
  // Hashes the names joined by commas, a bar, then the authority's key identifier in hex and its
  // serial in decimal. A changed domain or a new authority therefore gives a new tag.
  std::string text = join(names, ",") + "|";
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(caCert))
    text += hexLower(ASN1_STRING_get0_data(ski), size_t(ASN1_STRING_length(ski)));
  BNPtr sn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(caCert), nullptr));
  if (sn) {
    char* dec = BN_bn2dec(sn.get());
    text += dec;
    OPENSSL_free(dec);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The first 8 bytes of the SHA-256 digest in hex, which is 16 digits.
  return hexLower(digest, 8);
}

std::string ensureSiteCert(App& a) {
  // The lock spans the authority check, the tag check and every write, so callers that arrive
  // together renew only once.
  std::lock_guard<std::mutex> l(certMu());
  LocalCA ca;
  std::string err = ensureCALocked(a, ca);
  if (!err.empty()) return err;
  std::vector<std::string> names = siteCertNames(a);
  std::string tag = siteCertTag(names, ca.cert.get());
  if (siteCertCurrent(a, tag)) return "";
  X509Ptr cert;
  PKeyPtr key;
  err = makeSiteCert(ca, names, cert, key);
  if (!err.empty()) return err;
  std::string dir = sslDir(a);
  // The tag goes last, so a renewal cut short is redone by the next call.
  err = writePEM(joinPath(dir, "sites.key"), "RSA PRIVATE KEY", keyDER(key.get()), 0600);
  if (err.empty()) err = writePEM(joinPath(dir, "sites.crt"), "CERTIFICATE", certDER(cert.get()), 0644);
  if (err.empty()) err = writeFileAtomic(joinPath(dir, "sites.tag"), tag, 0644);
  return err;
}

std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Only the first common name entry is read.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  // A failed UTF-8 conversion gives a count of zero or less, and then "".
  std::string cn = n > 0 ? std::string(reinterpret_cast<char*>(utf8), size_t(n)) : "";
  OPENSSL_free(utf8);
  return cn;
}
