// The OpenSSL functions resolved on first use (crypto_lazy.cpp): this program
// links them instead of libcrypto, so every call below goes through them.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> unhex(std::string_view s) {
  std::vector<unsigned char> v;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return v;
}

// Known answers from the algorithms' published test vectors.
TEST(CryptoLazy, DigestsMacsKeyDerivationAndCipherGiveTheKnownAnswers) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(hex(md, n), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "ab", 2), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "c", 1), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(ctx, md, &n), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(hex(md, n), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Kept for the program's lifetime, as the exports code keeps its digest.
  static const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(EVP_MD_get_block_size(fetched), 64);

  const std::string data = "what do ya want for nothing?";
  ASSERT_NE(HMAC(EVP_sha256(), "Jefe", 4, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                 md, &n),
            nullptr);
  EXPECT_EQ(hex(md, n), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  unsigned char key[20];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4, 4096,
                                   sizeof key, key),
            1);
  EXPECT_EQ(hex(key, sizeof key), "4b007901b765489abead49d926f721d065a429c1");

  // AES-128-CBC, first block of the standard CBC example, without padding.
  auto k = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  auto plain = unhex("6bc1bee22e409f96e93d7e117393172a");
  for (int enc : {1, 0}) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, k.data(), iv.data(), enc), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_padding(c, 0), 1);
    auto in = enc ? plain : unhex("7649abac8119b246cee98e9b12e9197d");
    unsigned char out[32];
    int len = 0, fin = 0;
    ASSERT_EQ(EVP_CipherUpdate(c, out, &len, in.data(), static_cast<int>(in.size())), 1);
    ASSERT_EQ(EVP_CipherFinal_ex(c, out + len, &fin), 1);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(hex(out, len + fin), enc ? "7649abac8119b246cee98e9b12e9197d" : hex(plain.data(), plain.size()));
  }
}

TEST(CryptoLazy, RandomBytesPemMemoryHelpersAndFailures) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
  EXPECT_NE(CRYPTO_memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(CRYPTO_memcmp(a, a, sizeof a), 0);
  OPENSSL_cleanse(a, sizeof a);
  EXPECT_EQ(CRYPTO_memcmp(a, std::vector<unsigned char>(32).data(), sizeof a), 0);

  // PEM out and back in through memory BIOs; the decoded buffers are freed by
  // libcrypto's allocator (OPENSSL_free).
  const unsigned char der[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  BIO* w = BIO_new(BIO_s_mem());
  ASSERT_NE(w, nullptr);
  ASSERT_GT(PEM_write_bio(w, "CERTIFICATE", "", der, sizeof der), 0);
  char* text = nullptr;
  long n = BIO_get_mem_data(w, &text);
  ASSERT_GT(n, 0);
  std::string pem(text, static_cast<std::size_t>(n));
  BIO_free(w);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << pem;

  BIO* r = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ASSERT_NE(r, nullptr);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(r, &name, &header, &data, &len), 1);
  EXPECT_STREQ(name, "CERTIFICATE");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)),
            std::string(reinterpret_cast<const char*>(der), sizeof der));
  // Not a certificate: the parser fails the usual way.
  const unsigned char* p = data;
  EXPECT_EQ(d2i_X509(nullptr, &p, len), nullptr);
  X509_free(nullptr);
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(r);
}

// The program exports none of these definitions: libssl (loaded later for
// TLS, into the global scope here) must bind to libcrypto's own functions,
// and the process has one libcrypto.
TEST(CryptoLazy, LibrariesLoadedLaterBindToTheSharedLibcrypto) {
  ASSERT_NE(EVP_sha256(), nullptr);  // loads libcrypto
  void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(ssl, nullptr) << dlerror();
  void* seen = dlsym(RTLD_DEFAULT, "EVP_sha256");
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, reinterpret_cast<void*>(&EVP_sha256));
  Dl_info info{};
  ASSERT_NE(dladdr(seen, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libcrypto"), std::string::npos) << info.dli_fname;
  // What our definition returns is libcrypto's own object.
  using Sha = const EVP_MD* (*)();
  EXPECT_EQ(reinterpret_cast<Sha>(seen)(), EVP_sha256());
}

}  // namespace
