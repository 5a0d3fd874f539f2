// OpenSSL (libcrypto, then libssl), loaded the first time a digest, cipher, key or TLS
// connection needs it rather than at every start: libcrypto alone has thousands of symbols to
// bind, a start uses none of them. These definitions stand in for the OpenSSL functions our
// code (and the Boost.Asio TLS streams it instantiates) calls. Without the libraries each
// answers OpenSSL's own failure value: null, 0 or -1, and RAND_bytes reports failure.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/libraries/lazy_forward.hpp"

namespace {

const halcyra::platform::LazyLibrary& crypto() {
  static const halcyra::platform::LazyLibrary library("libcrypto.so.3");
  return library;
}

const halcyra::platform::LazyLibrary& ssl() {
  crypto();  // libssl needs libcrypto: it comes first
  static const halcyra::platform::LazyLibrary library("libssl.so.3");
  return library;
}

using BioCreate = int (*)(BIO*);
using BioCtrl = long (*)(BIO*, int, long, void*);
using BioPuts = int (*)(BIO*, const char*);
using BioRead = int (*)(BIO*, char*, int);
using BioWrite = int (*)(BIO*, const char*, int);

}  // namespace

#define SSL_FWD(ret, name, params, args, fail) HALCYRA_FORWARD(ssl(), ret, name, params, args, fail)
#define SSL_FWD_VOID(name, params, args) HALCYRA_FORWARD_VOID(ssl(), name, params, args)
#define CRYPTO_FWD(ret, name, params, args, fail) \
  HALCYRA_FORWARD(crypto(), ret, name, params, args, fail)
#define CRYPTO_FWD_VOID(name, params, args) HALCYRA_FORWARD_VOID(crypto(), name, params, args)

extern "C" {

// libssl: contexts, connections and their verification.
SSL_FWD(const SSL_METHOD*, TLS_method, (void), (), nullptr)
SSL_FWD(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
SSL_FWD(const SSL_METHOD*, TLS_server_method, (void), (), nullptr)
SSL_FWD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method), nullptr)
SSL_FWD_VOID(SSL_CTX_free, (SSL_CTX * ctx), (ctx))
SSL_FWD(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),
        (ctx, cmd, larg, parg), 0)
SSL_FWD(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)
SSL_FWD(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx), 0)
SSL_FWD(X509*, SSL_CTX_get0_certificate, (const SSL_CTX* ctx), (ctx), nullptr)
SSL_FWD(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx), nullptr)
SSL_FWD_VOID(SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
SSL_FWD(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx), nullptr)
SSL_FWD(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data), 0)
SSL_FWD(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)
SSL_FWD_VOID(SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
             (ctx, mode, callback))
SSL_FWD(int, SSL_CTX_load_verify_locations,
        (SSL_CTX * ctx, const char* ca_file, const char* ca_path), (ctx, ca_file, ca_path), 0)
SSL_FWD(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)
SSL_FWD(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type),
        (ctx, file, type), 0)
SSL_FWD(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file),
        (ctx, file), 0)
SSL_FWD(SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
SSL_FWD_VOID(SSL_free, (SSL * s), (s))
SSL_FWD(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg), 0)
SSL_FWD_VOID(SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
SSL_FWD(int, SSL_accept, (SSL * s), (s), -1)
SSL_FWD(int, SSL_connect, (SSL * s), (s), -1)
SSL_FWD(int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num), -1)
SSL_FWD(int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num), -1)
SSL_FWD(int, SSL_shutdown, (SSL * s), (s), -1)
SSL_FWD(int, SSL_get_shutdown, (const SSL* s), (s), 0)
SSL_FWD(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code), SSL_ERROR_SSL)
SSL_FWD(X509*, SSL_get1_peer_certificate, (const SSL* s), (s), nullptr)
SSL_FWD(void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx), nullptr)
SSL_FWD(int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data), 0)
SSL_FWD(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), (), -1)
SSL_FWD(int, SSL_get_verify_mode, (const SSL* s), (s), SSL_VERIFY_NONE)
SSL_FWD_VOID(SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))

// libcrypto: BIOs (Asio's TLS streams run over a BIO pair; ours over a socket BIO).
CRYPTO_FWD(BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)
CRYPTO_FWD(int, BIO_free, (BIO * b), (b), 0)
CRYPTO_FWD(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
           (bio1, writebuf1, bio2, writebuf2), 0)
CRYPTO_FWD(const BIO_METHOD*, BIO_s_socket, (void), (), nullptr)
CRYPTO_FWD(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen), -1)
CRYPTO_FWD(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen), -1)
CRYPTO_FWD(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg), 0)
CRYPTO_FWD(long, BIO_int_ctrl, (BIO * b, int cmd, long larg, int iarg), (b, cmd, larg, iarg), 0)
CRYPTO_FWD(size_t, BIO_ctrl_pending, (BIO * b), (b), 0)
CRYPTO_FWD_VOID(BIO_set_flags, (BIO * b, int flags), (b, flags))
CRYPTO_FWD_VOID(BIO_clear_flags, (BIO * b, int flags), (b, flags))
CRYPTO_FWD(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name), nullptr)
CRYPTO_FWD(BioCreate, BIO_meth_get_create, (const BIO_METHOD* m), (m), nullptr)
CRYPTO_FWD(BioCreate, BIO_meth_get_destroy, (const BIO_METHOD* m), (m), nullptr)
CRYPTO_FWD(BioCtrl, BIO_meth_get_ctrl, (const BIO_METHOD* m), (m), nullptr)
CRYPTO_FWD(BioPuts, BIO_meth_get_puts, (const BIO_METHOD* m), (m), nullptr)
CRYPTO_FWD(BioRead, BIO_meth_get_read, (const BIO_METHOD* m), (m), nullptr)
CRYPTO_FWD(int, BIO_meth_set_create, (BIO_METHOD * m, BioCreate f), (m, f), 0)
CRYPTO_FWD(int, BIO_meth_set_destroy, (BIO_METHOD * m, BioCreate f), (m, f), 0)
CRYPTO_FWD(int, BIO_meth_set_ctrl, (BIO_METHOD * m, BioCtrl f), (m, f), 0)
CRYPTO_FWD(int, BIO_meth_set_puts, (BIO_METHOD * m, BioPuts f), (m, f), 0)
CRYPTO_FWD(int, BIO_meth_set_read, (BIO_METHOD * m, BioRead f), (m, f), 0)
CRYPTO_FWD(int, BIO_meth_set_write, (BIO_METHOD * m, BioWrite f), (m, f), 0)
CRYPTO_FWD_VOID(BIO_set_data, (BIO * b, void* data), (b, data))
CRYPTO_FWD(void*, BIO_get_data, (BIO * b), (b), nullptr)

// Big numbers, memory and the error queue.
CRYPTO_FWD(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret),
           nullptr)
CRYPTO_FWD_VOID(BN_free, (BIGNUM * a), (a))
CRYPTO_FWD(ASN1_INTEGER*, BN_to_ASN1_INTEGER, (const BIGNUM* bn, ASN1_INTEGER* ai), (bn, ai),
           nullptr)
CRYPTO_FWD_VOID(CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
CRYPTO_FWD_VOID(ERR_clear_error, (void), ())
CRYPTO_FWD(unsigned long, ERR_get_error, (void), (), 0)
CRYPTO_FWD(const char*, ERR_lib_error_string, (unsigned long e), (e), nullptr)
CRYPTO_FWD(const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)

// The message a caller shows for an error: without the library, that it could not be loaded.
void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  if (auto f = HALCYRA_LAZY_FUNCTION(crypto(), ERR_error_string_n)) return f(e, buf, len);
  static constexpr char kMissing[] = "libcrypto could not be loaded";
  if (buf == nullptr || len == 0) return;
  const size_t n = std::min(len - 1, sizeof kMissing - 1);
  std::memcpy(buf, kMissing, n);
  buf[n] = '\0';
}

// Digests.
CRYPTO_FWD(const EVP_MD*, EVP_md5, (void), (), nullptr)
CRYPTO_FWD(const EVP_MD*, EVP_sha1, (void), (), nullptr)
CRYPTO_FWD(const EVP_MD*, EVP_sha224, (void), (), nullptr)
CRYPTO_FWD(const EVP_MD*, EVP_sha256, (void), (), nullptr)
CRYPTO_FWD(const EVP_MD*, EVP_sha384, (void), (), nullptr)
CRYPTO_FWD(const EVP_MD*, EVP_sha512, (void), (), nullptr)
CRYPTO_FWD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
CRYPTO_FWD_VOID(EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
CRYPTO_FWD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
           (ctx, type, impl), 0)
CRYPTO_FWD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt),
           0)
CRYPTO_FWD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
           (ctx, md, s), 0)
CRYPTO_FWD(int, EVP_Digest,
           (const void* data, size_t count, unsigned char* md, unsigned int* size,
            const EVP_MD* type, ENGINE* impl),
           (data, count, md, size, type, impl), 0)
CRYPTO_FWD(unsigned char*, SHA1, (const unsigned char* d, size_t n, unsigned char* md),
           (d, n, md), nullptr)
CRYPTO_FWD(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md),
           (d, n, md), nullptr)

// Ciphers.
CRYPTO_FWD(const EVP_CIPHER*, EVP_aes_256_gcm, (void), (), nullptr)
CRYPTO_FWD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), (), nullptr)
CRYPTO_FWD_VOID(EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))
CRYPTO_FWD(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),
           (ctx, type, arg, ptr), 0)
CRYPTO_FWD(int, EVP_CipherInit_ex,
           (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
            const unsigned char* key, const unsigned char* iv, int enc),
           (ctx, cipher, impl, key, iv, enc), 0)
CRYPTO_FWD(int, EVP_EncryptInit_ex,
           (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
            const unsigned char* key, const unsigned char* iv),
           (ctx, cipher, impl, key, iv), 0)
CRYPTO_FWD(int, EVP_EncryptUpdate,
           (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
            int inl),
           (ctx, out, outl, in, inl), 0)
CRYPTO_FWD(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
           (ctx, out, outl), 0)
CRYPTO_FWD(int, EVP_DecryptInit_ex,
           (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
            const unsigned char* key, const unsigned char* iv),
           (ctx, cipher, impl, key, iv), 0)
CRYPTO_FWD(int, EVP_DecryptUpdate,
           (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
            int inl),
           (ctx, out, outl, in, inl), 0)
CRYPTO_FWD(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
           (ctx, outm, outl), 0)

// Keys and randomness.
CRYPTO_FWD_VOID(EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
CRYPTO_FWD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)

// The extra argument's type follows from the key type, as libcrypto reads it: RSA takes the
// size in bits, EC the curve's name, the others nothing.
EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  auto f = HALCYRA_LAZY_FUNCTION(crypto(), EVP_PKEY_Q_keygen);
  if (!f || type == nullptr) return nullptr;
  va_list args;
  va_start(args, type);
  EVP_PKEY* key;
  if (::strcasecmp(type, "RSA") == 0) {
    key = f(libctx, propq, type, va_arg(args, size_t));
  } else if (::strcasecmp(type, "EC") == 0) {
    key = f(libctx, propq, type, va_arg(args, char*));
  } else {
    key = f(libctx, propq, type);
  }
  va_end(args);
  return key;
}

// Certificates.
CRYPTO_FWD(X509*, X509_new, (void), (), nullptr)
CRYPTO_FWD_VOID(X509_free, (X509 * x), (x))
CRYPTO_FWD(int, X509_set_version, (X509 * x, long version), (x, version), 0)
CRYPTO_FWD(ASN1_INTEGER*, X509_get_serialNumber, (X509 * x), (x), nullptr)
CRYPTO_FWD(X509_NAME*, X509_get_subject_name, (const X509* x), (x), nullptr)
CRYPTO_FWD(int, X509_set_issuer_name, (X509 * x, const X509_NAME* name), (x, name), 0)
CRYPTO_FWD(int, X509_NAME_add_entry_by_txt,
           (X509_NAME * name, const char* field, int type, const unsigned char* bytes, int len,
            int loc, int set),
           (name, field, type, bytes, len, loc, set), 0)
CRYPTO_FWD(ASN1_TIME*, X509_getm_notBefore, (const X509* x), (x), nullptr)
CRYPTO_FWD(ASN1_TIME*, X509_getm_notAfter, (const X509* x), (x), nullptr)
CRYPTO_FWD(ASN1_TIME*, X509_gmtime_adj, (ASN1_TIME * s, long adj), (s, adj), nullptr)
CRYPTO_FWD(int, X509_set_pubkey, (X509 * x, EVP_PKEY* pkey), (x, pkey), 0)
CRYPTO_FWD(int, X509_sign, (X509 * x, EVP_PKEY* pkey, const EVP_MD* md), (x, pkey, md), 0)
CRYPTO_FWD(int, X509_digest,
           (const X509* data, const EVP_MD* type, unsigned char* md, unsigned int* len),
           (data, type, md, len), 0)
// Without the library no name matches (0, not the -1 of an internal error, which a caller
// testing for non-zero would take for a match).
CRYPTO_FWD(int, X509_check_host,
           (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
           (x, chk, chklen, flags, peername), 0)
CRYPTO_FWD(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags),
           (x, ipasc, flags), 0)
CRYPTO_FWD(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx), nullptr)
CRYPTO_FWD(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx), -1)
CRYPTO_FWD(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx),
           nullptr)
CRYPTO_FWD(int, PEM_write_X509, (FILE * fp, const X509* x), (fp, x), 0)
CRYPTO_FWD(int, PEM_write_PrivateKey,
           (FILE * fp, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr,
            int klen, pem_password_cb* cb, void* u),
           (fp, x, enc, kstr, klen, cb, u), 0)

}  // extern "C"
