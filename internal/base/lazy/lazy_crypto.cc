// libcrypto, loaded on first use: the node agent needs it only to check a
// download's digest, the pinned join token and a CA bundle, and most of its
// commands do none of these. The definitions below stand in for the
// functions it calls.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "internal/base/lazy/lazy_load.h"

namespace {

constexpr const char kSoname[] = "libcrypto.so.3";

void* library() {
  static void* handle = orvane::lazy::openLibrary(kSoname);
  return handle;
}

}  // namespace

#define ORVANE_FORWARD(ret, name, params, args) \
  ORVANE_LAZY_FORWARD(library, kSoname, ret, name, params, args)

ORVANE_FORWARD(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
ORVANE_FORWARD(int, BIO_free, (BIO * b), (b))
ORVANE_FORWARD(BIO*, BIO_new, (const BIO_METHOD* m), (m))
ORVANE_FORWARD(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
ORVANE_FORWARD(const BIO_METHOD*, BIO_s_mem, (void), ())
ORVANE_FORWARD(void, CRYPTO_free, (void* p, const char* file, int line), (p, file, line))
ORVANE_FORWARD(void, ERR_clear_error, (void), ())
ORVANE_FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* n),
               (ctx, md, n))
ORVANE_FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
               (ctx, type, impl))
ORVANE_FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t n), (ctx, d, n))
ORVANE_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
ORVANE_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
ORVANE_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
ORVANE_FORWARD(int, PEM_read_bio,
               (BIO * bp, char** name, char** header, unsigned char** data, long* len),
               (bp, name, header, data, len))
ORVANE_FORWARD(int, PEM_write_bio_X509, (BIO * bp, const X509* x), (bp, x))
ORVANE_FORWARD(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md),
               (d, n, md))
ORVANE_FORWARD(void, X509_free, (X509 * a), (a))
ORVANE_FORWARD(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len))
