// A signing key of the tests' own, so fixtures can carry valid signatures. The
// panel is pointed at its public half through WENDLOR_TEST_MANIFEST_KEY.
#pragma once
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

struct TestSigner {
  EVP_PKEY* key = nullptr;
  TestSigner() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
  }
  ~TestSigner() { EVP_PKEY_free(key); }
  std::string publicHex() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
      out += hex[raw[i] >> 4];
      out += hex[raw[i] & 15];
    }
    return out;
  }
  // Base64 of the Ed25519 signature of data.
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    unsigned char b64[100];
    int len = EVP_EncodeBlock(b64, sig, int(n));
    return std::string(reinterpret_cast<char*>(b64), size_t(len));
  }
  // Makes this key the one the panel trusts, for the life of the object.
  struct Trusted {
    explicit Trusted(const TestSigner& s) { setenv("WENDLOR_TEST_MANIFEST_KEY", s.publicHex().c_str(), 1); }
    ~Trusted() { unsetenv("WENDLOR_TEST_MANIFEST_KEY"); }
  };
};
