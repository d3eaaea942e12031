// libzip and libcrypto, loaded on first use. Binding libcrypto's 20,000-odd relocations took
// most of the dynamic loader's time at every start of korvo, yet only Word files, workbooks,
// the secrets store and proof receipts need these libraries. So korvo does not link them: the
// functions it calls are defined here, and the first call of one opens the library with dlopen
// and looks the function up; later calls go straight through.
//
// A new call into either library needs its line here (the link fails with an undefined
// reference until it has one). When the library cannot be opened, the program stops with a
// log line that names it: before, the program would not have started at all.
#include <cstdlib>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string>
#include <zip.h>

#include "base/log.h"

// The file names carry the interface version the headers describe.
static_assert(OPENSSL_VERSION_MAJOR == 3, "libcrypto.so.3 is opened by name");
static_assert(LIBZIP_VERSION_MAJOR == 1, "libzip.so.4 is opened by name");

namespace korvo::sysutil {
namespace {

// Opened once, kept for the life of the process: both libraries keep global state.
void* openOnce(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    base::Logf("korvo: cannot load the library %s: %v", file, why ? why : "unknown reason");
    std::abort();
  }
  return handle;
}

void* symbol(void* library, const char* name) {
  void* found = ::dlsym(library, name);
  if (found == nullptr) {
    base::Logf("korvo: the library has no function %s", name);
    std::abort();
  }
  return found;
}

void* zipLibrary() {
  static void* const handle = openOnce("libzip.so.4");
  return handle;
}

void* cryptoLibrary() {
  static void* const handle = openOnce("libcrypto.so.3");
  return handle;
}

}  // namespace
}  // namespace korvo::sysutil

// One definition per function: the same signature as the library's, forwarding to it. The
// arguments are a type, a name and parameter lists, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KORVO_LAZY(library, result, name, params, args)                                       \
  extern "C" result name params {                                                             \
    using Function = result(*) params;                                                        \
    static const Function korvo_forward_ =                                                    \
        reinterpret_cast<Function>(korvo::sysutil::symbol(korvo::sysutil::library(), #name)); \
    return korvo_forward_ args;                                                               \
  }
// NOLINTEND(bugprone-macro-parentheses)

// libzip
KORVO_LAZY(zipLibrary, zip_t*, zip_open, (const char* p, int f, int* e), (p, f, e))
KORVO_LAZY(zipLibrary, zip_t*, zip_fdopen, (int fd, int f, int* e), (fd, f, e))
KORVO_LAZY(zipLibrary, zip_t*, zip_open_from_source, (zip_source_t * s, int f, zip_error_t* e),
           (s, f, e))
KORVO_LAZY(zipLibrary, int, zip_close, (zip_t * z), (z))
KORVO_LAZY(zipLibrary, void, zip_discard, (zip_t * z), (z))
KORVO_LAZY(zipLibrary, const char*, zip_strerror, (zip_t * z), (z))
KORVO_LAZY(zipLibrary, zip_int64_t, zip_get_num_entries, (zip_t * z, zip_flags_t f), (z, f))
KORVO_LAZY(zipLibrary, const char*, zip_get_name, (zip_t * z, zip_uint64_t i, zip_flags_t f),
           (z, i, f))
KORVO_LAZY(zipLibrary, zip_int64_t, zip_name_locate, (zip_t * z, const char* n, zip_flags_t f),
           (z, n, f))
KORVO_LAZY(zipLibrary, void, zip_stat_init, (zip_stat_t * s), (s))
KORVO_LAZY(zipLibrary, int, zip_stat, (zip_t * z, const char* n, zip_flags_t f, zip_stat_t* s),
           (z, n, f, s))
KORVO_LAZY(zipLibrary, int, zip_stat_index,
           (zip_t * z, zip_uint64_t i, zip_flags_t f, zip_stat_t* s), (z, i, f, s))
KORVO_LAZY(zipLibrary, zip_file_t*, zip_fopen, (zip_t * z, const char* n, zip_flags_t f), (z, n, f))
KORVO_LAZY(zipLibrary, zip_file_t*, zip_fopen_index, (zip_t * z, zip_uint64_t i, zip_flags_t f),
           (z, i, f))
KORVO_LAZY(zipLibrary, zip_int64_t, zip_fread, (zip_file_t * f, void* b, zip_uint64_t n), (f, b, n))
KORVO_LAZY(zipLibrary, int, zip_fclose, (zip_file_t * f), (f))
KORVO_LAZY(zipLibrary, const char*, zip_file_strerror, (zip_file_t * f), (f))
KORVO_LAZY(zipLibrary, zip_int64_t, zip_file_add,
           (zip_t * z, const char* n, zip_source_t* s, zip_flags_t f), (z, n, s, f))
KORVO_LAZY(zipLibrary, int, zip_file_get_external_attributes,
           (zip_t * z, zip_uint64_t i, zip_flags_t f, zip_uint8_t* o, zip_uint32_t* a),
           (z, i, f, o, a))
KORVO_LAZY(zipLibrary, int, zip_set_file_compression,
           (zip_t * z, zip_uint64_t i, zip_int32_t m, zip_uint32_t l), (z, i, m, l))
KORVO_LAZY(zipLibrary, zip_source_t*, zip_source_buffer,
           (zip_t * z, const void* d, zip_uint64_t n, int f), (z, d, n, f))
KORVO_LAZY(zipLibrary, zip_source_t*, zip_source_buffer_create,
           (const void* d, zip_uint64_t n, int f, zip_error_t* e), (d, n, f, e))
KORVO_LAZY(zipLibrary, void, zip_source_free, (zip_source_t * s), (s))
KORVO_LAZY(zipLibrary, void, zip_source_keep, (zip_source_t * s), (s))
KORVO_LAZY(zipLibrary, int, zip_source_open, (zip_source_t * s), (s))
KORVO_LAZY(zipLibrary, int, zip_source_close, (zip_source_t * s), (s))
KORVO_LAZY(zipLibrary, zip_int64_t, zip_source_read, (zip_source_t * s, void* b, zip_uint64_t n),
           (s, b, n))
KORVO_LAZY(zipLibrary, int, zip_source_stat, (zip_source_t * s, zip_stat_t* st), (s, st))
KORVO_LAZY(zipLibrary, void, zip_error_init, (zip_error_t * e), (e))
KORVO_LAZY(zipLibrary, void, zip_error_fini, (zip_error_t * e), (e))
KORVO_LAZY(zipLibrary, const char*, zip_error_strerror, (zip_error_t * e), (e))

// libcrypto
KORVO_LAZY(cryptoLibrary, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
KORVO_LAZY(cryptoLibrary, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
KORVO_LAZY(cryptoLibrary, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * c, int t, int a, void* p),
           (c, t, a, p))
KORVO_LAZY(cryptoLibrary, const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
KORVO_LAZY(cryptoLibrary, int, EVP_EncryptInit_ex,
           (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
            const unsigned char* iv),
           (ctx, cipher, impl, key, iv))
KORVO_LAZY(cryptoLibrary, int, EVP_EncryptUpdate,
           (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
           (ctx, out, outl, in, inl))
KORVO_LAZY(cryptoLibrary, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* o, int* l),
           (c, o, l))
KORVO_LAZY(cryptoLibrary, int, EVP_DecryptInit_ex,
           (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
            const unsigned char* iv),
           (ctx, cipher, impl, key, iv))
KORVO_LAZY(cryptoLibrary, int, EVP_DecryptUpdate,
           (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
           (ctx, out, outl, in, inl))
KORVO_LAZY(cryptoLibrary, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* o, int* l),
           (c, o, l))
KORVO_LAZY(cryptoLibrary, const EVP_MD*, EVP_sha256, (void), ())
KORVO_LAZY(cryptoLibrary, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
KORVO_LAZY(cryptoLibrary, void, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c))
KORVO_LAZY(cryptoLibrary, int, EVP_DigestInit_ex,
           (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
KORVO_LAZY(cryptoLibrary, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt),
           (ctx, d, cnt))
KORVO_LAZY(cryptoLibrary, int, EVP_DigestFinal_ex,
           (EVP_MD_CTX * c, unsigned char* md, unsigned int* s), (c, md, s))
KORVO_LAZY(cryptoLibrary, unsigned char*, SHA256,
           (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
KORVO_LAZY(cryptoLibrary, int, RAND_bytes, (unsigned char* b, int n), (b, n))
KORVO_LAZY(cryptoLibrary, void, ERR_clear_error, (void), ())
KORVO_LAZY(cryptoLibrary, unsigned long, ERR_get_error, (void), ())
KORVO_LAZY(cryptoLibrary, void, ERR_error_string_n, (unsigned long e, char* b, size_t n), (e, b, n))
