// Zip archives through libzip: bounded reading of entries, deflated archives in memory.
#include "formats/zip.h"

#include <algorithm>
#include <utility>
#include <zip.h>

namespace korvo::formats {
namespace {

struct ArchiveCloser {
  // Read-only: discarding never writes the archive back.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

}  // namespace

struct ZipReader::Impl {
  std::unique_ptr<zip_t, ArchiveCloser> za;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// The buffer source is made with freep 0, so libzip reads data in place and never frees it; that
// is why data must outlive the reader.
std::expected<ZipReader, std::string> ZipReader::FromBuffer(std::string_view data) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (za == nullptr) {
    // A source the archive failed to open from is still the caller's and is freed here; on success
    // the archive owns it.
    if (src != nullptr) zip_source_free(src);
    // The message is copied before zip_error_fini releases the error.
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(std::move(why));
  }
  zip_error_fini(&ze);
  auto impl = std::make_unique<Impl>();
  impl->za.reset(za);
  return ZipReader(std::move(impl));
}

std::expected<ZipReader, std::string> ZipReader::FromDescriptor(int fd) {
  int err = 0;
  // On failure fd is left open for the caller, and only the code in err says why.
  zip_t* za = zip_fdopen(fd, 0, &err);
  if (za == nullptr) {
    switch (err) {
      case ZIP_ER_NOZIP:
        return std::unexpected("Not a zip archive");
      case ZIP_ER_INCONS:
        return std::unexpected("Zip archive inconsistent");
      case ZIP_ER_READ:
        return std::unexpected("Read error");
      case ZIP_ER_MEMORY:
        return std::unexpected("Malloc failure");
      default:
        return std::unexpected("libzip error " + std::to_string(err));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->za.reset(za);
  return ZipReader(std::move(impl));
}

std::int64_t ZipReader::Find(std::string_view name) const {
  // name is copied to get the terminating NUL libzip needs, and ZIP_FL_ENC_RAW compares the stored
  // bytes with no encoding conversion.
  return zip_name_locate(impl_->za.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW);
}

std::string ZipReader::Name(std::int64_t index) const {
  const char* name =
      zip_get_name(impl_->za.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  return name != nullptr ? name : "";
}

std::vector<std::string> ZipReader::Names() const {
  std::vector<std::string> names;
  // A negative count from libzip leaves the loop unrun and the list empty.
  const zip_int64_t n = zip_get_num_entries(impl_->za.get(), 0);
  if (n > 0) names.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) names.push_back(Name(i));
  return names;
}

std::int64_t ZipReader::Count() const { return zip_get_num_entries(impl_->za.get(), 0); }

ZipReader::EntryInfo ZipReader::Info(std::int64_t index) const {
  zip_t* za = impl_->za.get();
  const auto i = static_cast<zip_uint64_t>(index);
  EntryInfo info;
  info.name = Name(index);
  zip_stat_t st;
  zip_stat_init(&st);
  // The stated size is kept only when libzip marks it valid; otherwise size stays 0.
  if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    info.size = st.size;
  }
  info.folder = info.name.ends_with('/') || info.name.ends_with('\\');
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // For entries made on Unix the high 16 bits of the external attributes hold the file mode; its
  // type bits give the POSIX values 0120000 for a symbolic link and 0040000 for a directory. A
  // Unix mode can add the folder mark but never clears one set by a trailing slash.
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    constexpr zip_uint32_t kTypeMask = 0170000;
    const zip_uint32_t type = (attributes >> 16) & kTypeMask;
    info.link = type == 0120000;
    info.folder = info.folder || type == 0040000;
  }
  return info;
}

std::expected<std::string, UnpackError> ZipReader::Read(std::int64_t index,
                                                        std::size_t limit) const {
  zip_t* za = impl_->za.get();
  std::unique_ptr<zip_file_t, EntryCloser> zf(
      zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0));
  if (!zf) return std::unexpected(UnpackError{UnpackError::Kind::kOpen, zip_strerror(za)});
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE) != 0) {
    // Reserving the smaller of the stated size and limit means a false stated size cannot force a
    // large allocation up front.
    out.reserve(std::min<std::size_t>(st.size, limit) + 1);
  }
  char buf[65536];
  while (true) {
    const zip_int64_t n = zip_fread(zf.get(), buf, sizeof buf);
    if (n < 0) {
      return std::unexpected(UnpackError{UnpackError::Kind::kRead, zip_file_strerror(zf.get())});
    }
    if (n == 0) break;
    // The bound is checked before each append, so out never holds more than limit bytes; a limit
    // of 0 accepts only an empty entry.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(UnpackError{UnpackError::Kind::kTooLarge, ""});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> ZipDeflated(std::span<const ZipEntry> entries, int level) {
  zip_error_t ze;
  zip_error_init(&ze);
  // An empty growable buffer source opened with ZIP_TRUNCATE gives a new archive held wholly in
  // memory.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* za = buffer != nullptr ? zip_open_from_source(buffer, ZIP_TRUNCATE, &ze) : nullptr;
  if (za == nullptr) {
    if (buffer != nullptr) zip_source_free(buffer);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(std::move(why));
  }
  zip_error_fini(&ze);
  zip_source_keep(buffer);  // the archive in memory outlives zip_close
  // The message belongs to the archive: copy it before the archive goes.
  auto fail = [&](const char* why) -> std::unexpected<std::string> {
    std::string message = why;
    zip_discard(za);
    zip_source_free(buffer);
    return std::unexpected(std::move(message));
  };
  for (const ZipEntry& entry : entries) {
    // Entry data is referenced, not copied, and libzip reads it only inside zip_close, so each
    // entry's bytes must stay alive until this function returns.
    zip_source_t* src = zip_source_buffer(za, entry.data.data(), entry.data.size(), 0);
    if (src == nullptr) return fail(zip_strerror(za));
    const zip_int64_t index = zip_file_add(za, std::string(entry.name).c_str(), src, 0);
    if (index < 0) {
      // A source that zip_file_add refused still belongs to the caller.
      zip_source_free(src);
      return fail(zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(level)) != 0) {
      return fail(zip_strerror(za));
    }
  }
  // Compression and writing all happen in zip_close; when it fails the archive is still open and
  // fail discards it.
  if (zip_close(za) != 0) return fail(zip_strerror(za));
  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  // Reading back: open the buffer, take its size from stat, and read exactly that many bytes; a
  // short read counts as failure.
  bool ok = zip_source_open(buffer) == 0;
  if (ok) {
    ok = zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
    if (ok) {
      bytes.resize(st.size);
      ok = zip_source_read(buffer, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size);
    }
    zip_source_close(buffer);
  }
  // Drops the reference taken by zip_source_keep, freeing the buffer now that bytes holds a copy.
  zip_source_free(buffer);
  // The empty message tells callers the archive was built but not read back.
  if (!ok) return std::unexpected("");
  return bytes;
}

}  // namespace korvo::formats
