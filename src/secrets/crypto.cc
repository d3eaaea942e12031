// Argon2id through libargon2; AES-256-GCM, SHA-256 and random bytes through OpenSSL.
#include "secrets/crypto.h"

#include <algorithm>
#include <argon2.h>
#include <climits>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace korvo::secrets {
namespace {

// OpenGCM returns this same text for a sealing of impossible length and for a failed tag check, so
// a caller cannot tell a wrong key from a changed byte.
constexpr const char* kAuthFailed = "cipher: message authentication failed";

// Deleter for the cipher-context handle, so every early return in SealGCM and OpenGCM frees the
// context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Pops the oldest queued OpenSSL error, formats it into a 256-byte buffer, and uses "unknown
// error" when the queue is empty. It then clears what remains so a later call does not report a
// stale error.
std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// Reinterprets the view's characters as unsigned bytes for OpenSSL without copying, so the pointer
// is valid only while the viewed data lives.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// argon2id_hash_raw takes passes, memory in KiB and lanes in that order and fills all 32 bytes of
// key. Any code other than ARGON2_OK becomes text through argon2_error_message.
std::expected<Key, std::string> DeriveKeyArgon2id(std::string_view passphrase,
                                                  std::string_view salt, Argon2Params params) {
  Key key{};
  int rc = argon2id_hash_raw(params.passes, params.memory_kib, params.lanes, passphrase.data(),
                             passphrase.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string("argon2id: ") + argon2_error_message(rc));
  return key;
}

std::expected<std::string, std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int length, so larger requests are refused rather than cut short by the
  // cast.
  if (n > INT_MAX) return std::unexpected(std::string("random source: request too large"));
  // A request for zero bytes skips OpenSSL and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(opensslError("random source"));
  }
  return out;
}

// The global qualifier reaches OpenSSL's one-shot digest, which writes 32 raw bytes into the
// preallocated string, rather than this same-named function.
std::string SHA256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The output is the ciphertext, the same length as the plaintext, followed by the 16-byte tag, so
// 5 plaintext bytes give 21. The nonce is not included; Store::save prepends it.
std::expected<std::string, std::string> SealGCM(const Key& key, std::string_view nonce,
                                                std::string_view plaintext) {
  if (nonce.size() != kNonceSize) {
    return std::unexpected(std::string("cipher: incorrect nonce length given to GCM"));
  }
  // This keeps plaintext plus tag within INT_MAX, the same upper bound OpenGCM puts on a sealing,
  // so anything sealed here can be opened.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagSize) {
    return std::unexpected(std::string("cipher: message too large for GCM"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(opensslError("cipher"));
  // The cipher is set first without key or nonce, so the nonce length can be fixed at 12 before
  // the key and nonce are installed.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1) {
    return std::unexpected(opensslError("cipher"));
  }
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // An empty plaintext skips the update, so len stays 0 and Final writes at the start of the
  // buffer.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(opensslError("cipher"));
  }
  int tail = 0;
  // Final adds no bytes in GCM but completes the tag. The tag can only be read after it and is
  // written directly behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1) {
    return std::unexpected(opensslError("cipher"));
  }
  return out;
}

std::expected<std::string, std::string> OpenGCM(const Key& key, std::string_view nonce,
                                                std::string_view sealed) {
  if (nonce.size() != kNonceSize) {
    return std::unexpected(std::string("cipher: incorrect nonce length given to GCM"));
  }
  // A sealing shorter than 16 bytes cannot hold a tag. The upper bound exists because the length
  // is passed to OpenSSL as an int.
  if (sealed.size() < kTagSize || sealed.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string(kAuthFailed));
  }
  // The ciphertext length: a 21-byte sealing gives n = 5, with the tag in bytes 5 through 20.
  const std::size_t n = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(opensslError("cipher"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1) {
    return std::unexpected(opensslError("cipher"));
  }
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // Decryption yields plaintext before authentication; it leaves this function only after Final
  // has checked the tag.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(sealed), static_cast<int>(n)) != 1) {
    return std::unexpected(opensslError("cipher"));
  }
  // OpenSSL wants a writable tag buffer.
  unsigned char tag[kTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  int tail = 0;
  // The expected tag must be set before Final, which verifies it. On failure the error queue is
  // cleared so no later opensslError reports it, and the unverified plaintext is wiped.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    ERR_clear_error();
    Wipe(out.data(), out.size());
    return std::unexpected(std::string(kAuthFailed));
  }
  return out;
}

void Wipe(void* data, std::size_t size) {
  // Writes through a volatile pointer, which the compiler must keep; not the crypto library's
  // own wipe, so forgetting a key never opens that library (the in-memory store does so at
  // every exit).
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  // A size of 0 writes nothing.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace korvo::secrets
