// The cryptography of the secrets store: Argon2id keys, AES-256-GCM sealing, SHA-256, random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvo::secrets {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

struct Argon2Params {
  std::uint32_t passes;
  std::uint32_t memory_kib;
  std::uint32_t lanes;
};

// Argon2id (version 0x13) over the passphrase's bytes, 32 bytes out. Fails only when the
// library refuses the parameters or cannot get the memory.
[[nodiscard]] std::expected<Key, std::string> DeriveKeyArgon2id(std::string_view passphrase,
                                                                std::string_view salt,
                                                                Argon2Params params);

// n bytes from the system's cryptographic random source.
[[nodiscard]] std::expected<std::string, std::string> RandomBytes(std::size_t n);

// The 32-byte SHA-256 digest, raw.
std::string SHA256(std::string_view data);

// AES-256-GCM without additional data: the ciphertext followed by the 16-byte tag. The nonce
// must be kNonceSize bytes.
[[nodiscard]] std::expected<std::string, std::string> SealGCM(const Key& key,
                                                              std::string_view nonce,
                                                              std::string_view plaintext);

// The reverse of SealGCM. A wrong key, a changed byte or a sealing shorter than the tag all give
// "cipher: message authentication failed", the wording stores written elsewhere expect.
[[nodiscard]] std::expected<std::string, std::string> OpenGCM(const Key& key,
                                                              std::string_view nonce,
                                                              std::string_view sealed);

// Overwrites the bytes in a way the compiler does not remove.
void Wipe(void* data, std::size_t size);

}  // namespace korvo::secrets
