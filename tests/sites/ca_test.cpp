#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <thread>

#include "core/app.h"
#include "core/files.h"
#include "core/text.h"
#include "sites/ca.h"
#include "sites/host_facts.h"
#include "sites/sites.h"
#include "tests/test_util.h"

namespace {

constexpr long kDay = 86400;

// A root folder with sites, the computer's facts pinned for the test and put back after it.
struct CertRoot {
  HostFacts saved = hostFacts();
  TempDir t;
  std::shared_ptr<App> a;
  std::time_t realNow = std::time(nullptr);
  CertRoot() {
    hostFacts().hostName = [] { return std::string("devbox"); };
    hostFacts().lanIP = [] { return std::string("10.1.2.3"); };
    setenv("TZ", "UTC", 1);
    tzset();
    writeText(t.file("htdocs/blog/index.php"), "");
    a = makeTestApp(t.path);
  }
  ~CertRoot() { hostFacts() = saved; }
  std::string ssl(const std::string& f) const { return t.file("config/ssl/" + f); }
  void at(std::time_t when) { hostFacts().now = [when] { return when; }; }
};

X509Ptr loadCert(const std::string& path) {
  std::string der;
  if (!readPEM(path, der).empty()) return nullptr;
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

std::string serialDec(X509* c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  char* dec = BN_bn2dec(bn);
  std::string s = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  return s;
}

std::time_t timeOf(const ASN1_TIME* t) {
  struct tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

bool critical(X509* c, int nid) {
  int i = X509_get_ext_by_NID(c, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(c, i));
}

std::vector<std::string> altNames(X509* c, int type) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != type) continue;
    if (type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)));
    } else {
      char buf[INET6_ADDRSTRLEN] = "?";
      int n = ASN1_STRING_length(g->d.iPAddress);
      inet_ntop(n == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), buf, sizeof buf);
      out.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string nameText(X509_NAME* n) {
  char buf[512];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

// The site certificate chains to the authority and serves `host`.
bool verifies(const std::string& caPath, const std::string& certPath, const std::string& host) {
  X509Ptr ca = loadCert(caPath), cert = loadCert(certPath);
  if (!ca || !cert) return false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), 0);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

bool keyMatches(const std::string& certPath, const std::string& keyPath) {
  X509Ptr cert = loadCert(certPath);
  std::string der;
  if (!cert || !readPEM(keyPath, der).empty()) return false;
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
  return key && X509_check_private_key(cert.get(), key.get()) == 1;
}

}  // namespace

TEST(SiteCert, AuthorityAndCertificateAsBrowsersNeedThem) {
  CertRoot r;
  writeText(r.t.file("htdocs/My Site/index.html"), "");
  ASSERT_EQ(ensureSiteCert(*r.a), "");
  EXPECT_TRUE(sslReady(*r.a));

  // Files, their PEM block types and modes.
  EXPECT_TRUE(startsWith(readText(r.ssl("ca.key")), "-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(startsWith(readText(r.ssl("sites.key")), "-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(startsWith(readText(r.ssl("ca.crt")), "-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(modeOf(r.ssl("ca.key")), 0600);
  EXPECT_EQ(modeOf(r.ssl("sites.key")), 0600);
  EXPECT_EQ(modeOf(r.ssl("ca.crt")), 0644);
  EXPECT_EQ(modeOf(r.ssl("sites.crt")), 0644);
  EXPECT_EQ(modeOf(r.t.file("config/ssl")), 0755);
  std::string tag = readText(r.ssl("sites.tag"));
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(keyMatches(r.ssl("ca.crt"), r.ssl("ca.key")));
  EXPECT_TRUE(keyMatches(r.ssl("sites.crt"), r.ssl("sites.key")));

  X509Ptr ca = loadCert(r.ssl("ca.crt")), site = loadCert(r.ssl("sites.crt"));
  ASSERT_TRUE(ca && site);
  // The authority.
  EXPECT_EQ(nameText(X509_get_subject_name(ca.get())),
            "/O=Wendlor Panel (local development only)/CN=Wendlor Panel Local CA (devbox)");
  EXPECT_EQ(nameText(X509_get_issuer_name(ca.get())), nameText(X509_get_subject_name(ca.get())));
  EXPECT_TRUE(critical(ca.get(), NID_key_usage));
  EXPECT_TRUE(critical(ca.get(), NID_basic_constraints));
  EXPECT_EQ(X509_get_key_usage(ca.get()), unsigned(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(X509_check_ca(ca.get()));
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_LT(X509_get_ext_by_NID(ca.get(), NID_authority_key_identifier, -1), 0);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(ca.get());
  SHA1(bits->data, size_t(bits->length), sha1);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca.get());
  ASSERT_TRUE(ski);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), size_t(ASN1_STRING_length(ski))),
            std::string(reinterpret_cast<const char*>(sha1), sizeof sha1));
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca.get())), 2048);
  EXPECT_NEAR(double(timeOf(X509_get0_notBefore(ca.get()))), double(r.realNow - 3600), 60);
  struct tm tenYears{};
  gmtime_r(&r.realNow, &tenYears);
  tenYears.tm_year += 10;
  EXPECT_NEAR(double(timeOf(X509_get0_notAfter(ca.get()))), double(timegm(&tenYears)), 60);

  // The site certificate.
  EXPECT_EQ(nameText(X509_get_subject_name(site.get())), "/O=Wendlor Panel/CN=localhost");
  EXPECT_EQ(nameText(X509_get_issuer_name(site.get())), nameText(X509_get_subject_name(ca.get())));
  EXPECT_EQ(altNames(site.get(), GEN_DNS), (std::vector<std::string>{"*.blog.localhost", "*.my-site.localhost",
                                                                     "blog.localhost", "localhost",
                                                                     "my-site.localhost"}));
  EXPECT_EQ(altNames(site.get(), GEN_IPADD), (std::vector<std::string>{"127.0.0.1", "::1", "10.1.2.3"}));
  EXPECT_TRUE(critical(site.get(), NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(site.get()), unsigned(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(site.get()), unsigned(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(site.get(), NID_basic_constraints, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(site.get(), NID_subject_key_identifier, -1), 0);
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(site.get());
  ASSERT_TRUE(akid);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, ski), 0);
  EXPECT_NEAR(double(timeOf(X509_get0_notAfter(site.get()))), double(r.realNow + 800 * kDay), 60);
  EXPECT_NE(serialDec(site.get()), serialDec(ca.get()));
  for (X509* c : {ca.get(), site.get()}) {
    BIGNUM* sn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
    EXPECT_FALSE(BN_is_zero(sn));
    EXPECT_LE(BN_num_bits(sn), 120);
    BN_free(sn);
  }
  for (const char* host : {"localhost", "blog.localhost", "www.blog.localhost", "my-site.localhost"})
    EXPECT_TRUE(verifies(r.ssl("ca.crt"), r.ssl("sites.crt"), host)) << host;
  EXPECT_FALSE(verifies(r.ssl("ca.crt"), r.ssl("sites.crt"), "other.localhost"));
}

TEST(SiteCert, TagNamesTheDomainsAndTheAuthority) {
  CertRoot r;
  ASSERT_EQ(ensureSiteCert(*r.a), "");
  X509Ptr ca = loadCert(r.ssl("ca.crt"));
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca.get());
  std::string skiHex;
  for (int i = 0; i < ASN1_STRING_length(ski); i++) skiHex += sprintf_("%02x", ASN1_STRING_get0_data(ski)[i]);
  std::string text = "*.blog.localhost,blog.localhost,localhost|" + skiHex + serialDec(ca.get());
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string want;
  for (int i = 0; i < 8; i++) want += sprintf_("%02x", d[i]);
  EXPECT_EQ(readText(r.ssl("sites.tag")), want);
  EXPECT_EQ(siteCertNames(*r.a), (std::vector<std::string>{"*.blog.localhost", "blog.localhost", "localhost"}));
}

TEST(SiteCert, KeptWhileTheTagHoldsAndRenewedOtherwise) {
  CertRoot r;
  ASSERT_EQ(ensureSiteCert(*r.a), "");
  std::string first = readText(r.ssl("sites.crt"));
  std::string ca = readText(r.ssl("ca.crt"));

  ASSERT_EQ(ensureSiteCert(*r.a), "");
  EXPECT_EQ(readText(r.ssl("sites.crt")), first) << "nothing changed";

  hostFacts().lanIP = [] { return std::string("10.9.9.9"); };
  ASSERT_EQ(ensureSiteCert(*r.a), "");
  EXPECT_EQ(readText(r.ssl("sites.crt")), first) << "a new LAN address alone";

  struct Change {
    const char* label;
    std::function<void()> apply;
  } changes[] = {
      {"a site added", [&] { writeText(r.t.file("htdocs/shop/index.php"), ""); }},
      {"tag with a line end", [&] { writeText(r.ssl("sites.tag"), readText(r.ssl("sites.tag")) + "\n"); }},
      {"key missing", [&] { unlink(r.ssl("sites.key").c_str()); }},
      {"certificate damaged", [&] { writeText(r.ssl("sites.crt"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }},
      {"another tld", [&] {
         Settings s = r.a->S();
         s.TLD = "test";
         r.a->saveSettings(s);
       }},
  };
  std::string before = first;
  for (auto& c : changes) {
    c.apply();
    ASSERT_EQ(ensureSiteCert(*r.a), "") << c.label;
    std::string now = readText(r.ssl("sites.crt"));
    EXPECT_NE(now, before) << c.label;
    EXPECT_TRUE(keyMatches(r.ssl("sites.crt"), r.ssl("sites.key"))) << c.label;
    before = now;
  }
  EXPECT_EQ(readText(r.ssl("ca.crt")), ca) << "the authority stays";
  X509Ptr site = loadCert(r.ssl("sites.crt"));
  EXPECT_EQ(altNames(site.get(), GEN_DNS).back(), "shop.test");
  EXPECT_EQ(altNames(site.get(), GEN_IPADD).back(), "10.9.9.9");
}

TEST(SiteCert, RenewedWithin14DaysOfItsEnd) {
  struct Case {
    long daysLeft;
    bool renewed;
  } cases[] = {{15, false}, {14, true}, {13, true}};
  for (auto& c : cases) {
    CertRoot r;
    r.at(r.realNow - (800 - c.daysLeft) * kDay);
    ASSERT_EQ(ensureSiteCert(*r.a), "");
    std::string old = readText(r.ssl("sites.crt"));
    r.at(r.realNow);
    ASSERT_EQ(ensureSiteCert(*r.a), "");
    EXPECT_EQ(readText(r.ssl("sites.crt")) != old, c.renewed) << c.daysLeft << " days left";
  }
}

TEST(LocalCA, ReplacedWithin30DaysOfItsEndAndForgetsItsTrust) {
  struct Case {
    long daysLeft;
    bool replaced;
  } cases[] = {{31, false}, {30, true}};
  for (auto& c : cases) {
    CertRoot r;
    struct tm back{};
    gmtime_r(&r.realNow, &back);
    back.tm_year -= 10;
    r.at(timegm(&back) + c.daysLeft * kDay);
    ASSERT_EQ(ensureSiteCert(*r.a), "");
    std::string oldCA = readText(r.ssl("ca.crt")), oldTag = readText(r.ssl("sites.tag"));
    writeText(r.ssl("trusted"), "2024-01-01T00:00:00Z");
    r.at(r.realNow);
    ASSERT_EQ(ensureSiteCert(*r.a), "");
    EXPECT_EQ(readText(r.ssl("ca.crt")) != oldCA, c.replaced) << c.daysLeft;
    EXPECT_EQ(readText(r.ssl("sites.tag")) != oldTag, c.replaced) << "a new authority renews the site certificate";
    EXPECT_EQ(caTrusted(*r.a), !c.replaced) << c.daysLeft;
    EXPECT_TRUE(verifies(r.ssl("ca.crt"), r.ssl("sites.crt"), "blog.localhost"));
  }
}

TEST(LocalCA, DamagedOrMismatchedFilesMakeANewAuthority) {
  struct Case {
    const char* label;
    std::function<void(const CertRoot&)> damage;
  } cases[] = {
      {"certificate missing", [](const CertRoot& r) { unlink(r.ssl("ca.crt").c_str()); }},
      {"key not PEM", [](const CertRoot& r) { writeText(r.ssl("ca.key"), "not a key"); }},
      {"key of another authority", [](const CertRoot& r) { writeText(r.ssl("ca.key"), readText(r.ssl("sites.key"))); }},
  };
  for (auto& c : cases) {
    CertRoot r;
    ASSERT_EQ(ensureSiteCert(*r.a), "");
    std::string oldCA = readText(r.ssl("ca.crt"));
    c.damage(r);
    ASSERT_EQ(ensureSiteCert(*r.a), "") << c.label;
    EXPECT_TRUE(keyMatches(r.ssl("ca.crt"), r.ssl("ca.key"))) << c.label;
    EXPECT_TRUE(verifies(r.ssl("ca.crt"), r.ssl("sites.crt"), "blog.localhost")) << c.label;
    int created = 0;
    for (auto& e : r.a->logsSince(0))
      if (startsWith(e.Msg, "Created a local certificate authority for HTTPS.") && e.Src == "panel") created++;
    EXPECT_EQ(created, 2) << c.label;
  }
}

TEST(SiteCert, StartsAtOnceFromTwoThreadsGiveOnePair) {
  CertRoot r;
  std::string e1, e2;
  std::thread t1([&] { e1 = ensureSiteCert(*r.a); });
  std::thread t2([&] { e2 = ensureSiteCert(*r.a); });
  t1.join();
  t2.join();
  EXPECT_EQ(e1, "");
  EXPECT_EQ(e2, "");
  EXPECT_TRUE(keyMatches(r.ssl("ca.crt"), r.ssl("ca.key")));
  EXPECT_TRUE(keyMatches(r.ssl("sites.crt"), r.ssl("sites.key")));
  EXPECT_TRUE(verifies(r.ssl("ca.crt"), r.ssl("sites.crt"), "blog.localhost"));
}

TEST(SiteCert, FailsWhenTheFolderCantBeWritten) {
  CertRoot r;
  writeText(r.t.file("config/ssl"), "a file where the folder belongs");
  EXPECT_NE(ensureSiteCert(*r.a), "");
  EXPECT_FALSE(sslReady(*r.a));
}

TEST(PEMFiles, ReadTheFirstBlockWhateverItsType) {
  TempDir t;
  ASSERT_EQ(writePEM(t.file("a.pem"), "SOMETHING", std::string("\x01\x02\x03", 3), 0600), "");
  EXPECT_EQ(readText(t.file("a.pem")), "-----BEGIN SOMETHING-----\nAQID\n-----END SOMETHING-----\n");
  EXPECT_EQ(modeOf(t.file("a.pem")), 0600);
  std::string der;
  EXPECT_EQ(readPEM(t.file("a.pem"), der), "");
  EXPECT_EQ(der, std::string("\x01\x02\x03", 3));
  writeText(t.file("b.pem"), "hello");
  EXPECT_EQ(readPEM(t.file("b.pem"), der), "b.pem is not a PEM file");
  EXPECT_NE(readPEM(t.file("missing.pem"), der), "");
}
