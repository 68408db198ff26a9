// The local certificate authority and the site certificate, kept as PEM files
// in config/ssl/. One lock keeps the making of the authority, the site
// certificate and the trust apart, so two web servers starting at once and the
// first trust never interleave their writes.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct App;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The authority's certificate and key, as loaded or made.
struct LocalCA {
  X509Ptr cert;
  PKeyPtr key;
};

std::mutex& certMu();

// Writes one PEM block of `blockType` around `der`; "" or the write error.
std::string writePEM(const std::string& path, const std::string& blockType, const std::string& der, mode_t mode);
// The content of the file's first PEM block, whatever its type; "" or the error.
std::string readPEM(const std::string& path, std::string& der);

// The authority, loaded when it is sound and has more than 30 days left, else
// made anew. Call with certMu() held. "" or the error.
std::string ensureCALocked(App& a, LocalCA& ca);
// The site certificate's DNS names: localhost and every site's domain and its subdomains, sorted.
std::vector<std::string> siteCertNames(const App& a);
// The 16 hexadecimal digits that say which names and which authority a site certificate was made for.
std::string siteCertTag(const std::vector<std::string>& names, X509* caCert);
// The certificate's common name, "" when none.
std::string commonName(X509* cert);
