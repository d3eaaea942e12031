// Zip archives: entries read with a bound on what they unpack to (a small archive can unpack to
// gigabytes), and archives of deflated entries built in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::formats {

// Why an entry could not be unpacked. reason holds the library's words as it gives them (empty
// for kTooLarge), so each caller words its own sentence.
struct UnpackError {
  enum class Kind : std::uint8_t { kOpen, kRead, kTooLarge };
  Kind kind;
  std::string reason;
};

// A read-only archive; closing it never writes anything back. Not thread-safe: one reader per
// thread.
class ZipReader {
 public:
  // The archive held in data, which must outlive the reader. Error: the library's reason.
  [[nodiscard]] static std::expected<ZipReader, std::string> FromBuffer(std::string_view data);
  // The archive behind an open descriptor, which the reader takes over when it succeeds; on
  // failure the descriptor stays the caller's to close. Error: the library's reason for its
  // common codes ("Not a zip archive"), else "libzip error N" with its code.
  [[nodiscard]] static std::expected<ZipReader, std::string> FromDescriptor(int fd);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The index of the first entry named exactly name (bytes as stored), or -1.
  std::int64_t Find(std::string_view name) const;
  // Every entry's name, in the archive's order ("" for an entry without one).
  std::vector<std::string> Names() const;
  std::string Name(std::int64_t index) const;

  // How many entries the archive lists.
  std::int64_t Count() const;

  // What the central directory says of an entry, before anything is unpacked.
  struct EntryInfo {
    std::string name;        // bytes as stored
    std::uint64_t size = 0;  // the unpacked size it states (not to be trusted)
    bool folder = false;     // a name ending in "/" or "\", or a Unix folder mode
    bool link = false;       // made on Unix with a symbolic link's mode
  };
  EntryInfo Info(std::int64_t index) const;

  // The entry unpacked whole, counting what comes out rather than trusting the stated size:
  // more than limit bytes is kTooLarge.
  [[nodiscard]] std::expected<std::string, UnpackError> Read(std::int64_t index,
                                                             std::size_t limit) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ZipEntry {
  std::string_view name;
  std::string_view data;
};

// An archive of the entries in the given order, each deflated at level (1 fastest .. 9 smallest).
// Error: the library's reason; "" when the archive was built but could not be read back from
// memory.
[[nodiscard]] std::expected<std::string, std::string> ZipDeflated(std::span<const ZipEntry> entries,
                                                                  int level);

}  // namespace korvo::formats
