// libcrypto, loaded on first use.
//
// Linking libcrypto (shared or from its archive) made every start of `vorn`
// pay for it: the archive brought tens of thousands of relocations of its
// tables and a CPU probe at start, the shared library its own loading. This
// file defines the OpenSSL entry points our code calls; each resolves the real
// one from the shared libcrypto with dlopen/dlsym the first time it is used.
// The process thus has one libcrypto, the same one libcurl's TLS loads later.
// When libcrypto cannot be loaded, the calls fail the way OpenSSL reports
// failure (null or 0), so callers take their usual error paths.
//
// Only programs that start often link this (see vorn_crypto in the top
// CMakeLists.txt); they export none of these names, so the shared libraries
// loaded later bind to libcrypto's own.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <string.h>

#include "cli/internal/sys/library.hpp"

namespace {

#if defined(__APPLE__)
constexpr const char* kLibcrypto[] = {"libcrypto.3.dylib", "libcrypto.dylib"};
#else
constexpr const char* kLibcrypto[] = {"libcrypto.so.3", "libcrypto.so"};
#endif

void* library() {
  static void* lib = vorn::sys::openLibrary(kLibcrypto);
  return lib;
}

// The real function name, or null when libcrypto or the name is missing.
template <class F>
F resolve(const char* name) {
  F fn = nullptr;
  if (void* lib = library()) vorn::sys::bindSymbol(lib, name, fn);
  return fn;
}

}  // namespace

// Each definition takes its type from the OpenSSL header, so a mismatch does
// not compile. FAIL is what the call returns when libcrypto is missing.
#define VORN_LAZY(ret, name, params, args, fail)                     \
  ret name params {                                                  \
    static const auto fn = resolve<decltype(&::name)>(#name);        \
    if (!fn) return fail;                                            \
    return fn args;                                                  \
  }
#define VORN_LAZY_VOID(name, params, args)                           \
  void name params {                                                 \
    static const auto fn = resolve<decltype(&::name)>(#name);        \
    if (fn) fn args;                                                 \
  }

extern "C" {

// Computed here: zeroing or comparing memory needs no library, and callers
// that wipe secrets should not load one to do it.
void OPENSSL_cleanse(void* ptr, size_t len) { explicit_bzero(ptr, len); }

int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= x[i] ^ y[i];
  return diff;
}

VORN_LAZY_VOID(CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
VORN_LAZY_VOID(ERR_clear_error, (void), ())

VORN_LAZY(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg), 0)
VORN_LAZY(int, BIO_free, (BIO * a), (a), 0)
VORN_LAZY(BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)
VORN_LAZY(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len), nullptr)
VORN_LAZY(const BIO_METHOD*, BIO_s_mem, (void), (), nullptr)
VORN_LAZY(int, PEM_read_bio,
          (BIO * bp, char** name, char** header, unsigned char** data, long* len),
          (bp, name, header, data, len), 0)
VORN_LAZY(int, PEM_write_bio,
          (BIO * bp, const char* name, const char* hdr, const unsigned char* data, long len),
          (bp, name, hdr, data, len), 0)
VORN_LAZY(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len), nullptr)
VORN_LAZY_VOID(X509_free, (X509 * a), (a))

VORN_LAZY(const EVP_MD*, EVP_sha1, (void), (), nullptr)
VORN_LAZY(const EVP_MD*, EVP_sha256, (void), (), nullptr)
VORN_LAZY(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
          (ctx, algorithm, properties), nullptr)
VORN_LAZY(int, EVP_MD_get_block_size, (const EVP_MD* md), (md), -1)
VORN_LAZY(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
VORN_LAZY_VOID(EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VORN_LAZY(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
          (ctx, type, impl), 0)
VORN_LAZY(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt), 0)
VORN_LAZY(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
          (ctx, md, s), 0)
VORN_LAZY(int, EVP_Digest,
          (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
           ENGINE* impl),
          (data, count, md, size, type, impl), 0)
VORN_LAZY(unsigned char*, HMAC,
          (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
           size_t data_len, unsigned char* md, unsigned int* md_len),
          (evp_md, key, key_len, data, data_len, md, md_len), nullptr)
VORN_LAZY(int, PKCS5_PBKDF2_HMAC_SHA1,
          (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
           int keylen, unsigned char* out),
          (pass, passlen, salt, saltlen, iter, keylen, out), 0)

VORN_LAZY(const EVP_CIPHER*, EVP_aes_128_cbc, (void), (), nullptr)
VORN_LAZY(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), (), nullptr)
VORN_LAZY_VOID(EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
VORN_LAZY(int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * c, int pad), (c, pad), 0)
VORN_LAZY(int, EVP_CipherInit_ex,
          (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
           const unsigned char* iv, int enc),
          (ctx, cipher, impl, key, iv, enc), 0)
VORN_LAZY(int, EVP_CipherUpdate,
          (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
          (ctx, out, outl, in, inl), 0)
VORN_LAZY(int, EVP_CipherFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
          (ctx, outm, outl), 0)

VORN_LAZY(int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)

}  // extern "C"
