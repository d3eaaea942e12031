// Read and Detect: the kind of a file by its first bytes, the text reader, and the clean-up of
// every reader's text (valid UTF-8, trimmed, cut to the limit).
#include "docread/docread.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "docread/readers.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::docread {
namespace {

// Detect decides from at most this many leading bytes, so content further in never changes the
// kind.
constexpr std::size_t kDetectBytes = 512;

// The extension after the last dot of the last path element, as filepath.Ext gives it.
std::string extension(std::string_view path) {
  // Only the last path element is searched for a dot. "a.d/file" gives "", "x/b.tar.docx" gives
  // ".docx", and ".profile" gives ".profile".
  const std::size_t slash = path.find_last_of(sysutil::kDirSeparators);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

// Any NUL byte means not text. Otherwise at least 90% of bytes must be tab, CR, LF or 32 and up
// except 127, so UTF-8 bytes of 128 and above count. The integer test avoids fractions: for 512
// bytes, 461 such bytes pass (4610 ≥ 4608) and 460 fail.
bool looksLikeText(std::string_view head) {
  std::size_t texty = 0;
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return false;
    if (c == '\n' || c == '\r' || c == '\t' || (c >= 32 && c != 127)) ++texty;
  }
  return texty * 10 >= head.size() * 9;
}

std::expected<Result, std::string> readText(const std::string& path) {
  auto data = sysutil::ReadWhole(path, kMaxFileBytes);
  if (!data) {
    return std::unexpected(
        base::Sprintf("cannot read the file: %w", ReadFailure(path, data.error())));
  }
  // A UTF-8 byte order mark is removed so it never reaches the text; byte validity is left to
  // Read.
  if (data->starts_with("\xEF\xBB\xBF")) data->erase(0, 3);
  return Result{.Text = std::move(*data), .Kind = "text", .Method = "direct"};
}

// Deletes every byte that is not part of well-formed UTF-8; nothing takes its place.
std::string dropInvalidUTF8(std::string_view text) {
  // Fast path: a text with no invalid byte is copied as it is. Otherwise the valid prefix is kept
  // and each byte that starts no valid sequence (length 0) is skipped alone, so "a\xFFb" becomes
  // "ab".
  std::size_t i = base::FirstInvalidUTF8(text);
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    const std::size_t n = base::ValidUTF8Length(p + i, text.size() - i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string ReadFailure(const std::string& path, const sysutil::ReadError& error) {
  // A folder gets a sentence of its own; every other fault passes on the reader's message.
  if (error.fault == sysutil::ReadFault::kFolder) return path + " is not a regular file";
  return error.message;
}

std::expected<std::string, std::string> Detect(const std::string& path) {
  auto head = sysutil::ReadHead(path, kDetectBytes);
  if (!head) {
    return std::unexpected(
        base::Sprintf("cannot open the file: %w", ReadFailure(path, head.error())));
  }
  const std::string_view b = *head;
  // Checked in this order: PDF, ZIP, image signatures, then empty, then the text heuristic. A ZIP
  // counts as Word only with a .docx extension in any letter case; an .xlsx or .zip gives
  // "unknown".
  if (b.starts_with("%PDF-")) return "pdf";
  if (b.starts_with(std::string_view("PK\x03\x04", 4))) {
    return base::EqualFoldASCII(extension(path), ".docx") ? "word" : "unknown";
  }
  if (b.starts_with("\xFF\xD8\xFF") || b.starts_with("\x89PNG") || b.starts_with("GIF") ||
      b.starts_with("BM") || b.starts_with(std::string_view("II\x2A\x00", 4)) ||
      b.starts_with(std::string_view("MM\x00\x2A", 4))) {
    return "image";
  }
  // An empty file counts as text.
  if (b.empty()) return "text";
  return looksLikeText(b) ? "text" : "unknown";
}

// A limit of zero or less means kDefaultTextLimit, 200000 bytes. The status checks come before
// Detect opens anything, so a pipe or device is refused by its type.
std::expected<Result, std::string> Read(const std::string& path, long long limit) {
  if (limit <= 0) limit = kDefaultTextLimit;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(sysutil::ToPath(path), ec);
  if (ec || !std::filesystem::exists(st)) {
    return std::unexpected(base::Sprintf("that file is not there: %s", path));
  }
  if (std::filesystem::is_directory(st)) {
    return std::unexpected(base::Sprintf("that is a folder, not a file: %s", path));
  }
  if (!std::filesystem::is_regular_file(st)) {
    return std::unexpected(base::Sprintf(
        "that is not an ordinary file (it may be a pipe or a device), so it cannot be read: %s",
        path));
  }
  auto kind = Detect(path);
  if (!kind) return std::unexpected(kind.error());
  std::expected<Result, std::string> got;
  if (*kind == "text") {
    got = readText(path);
  } else if (*kind == "word") {
    got = ReadWord(path);
  } else if (*kind == "pdf") {
    got = ReadPDF(path);
  } else if (*kind == "image") {
    return std::unexpected(
        "this is a picture or a scan. Reading text out of pictures is not built in yet");
  } else {
    return std::unexpected(
        "this kind of file is not one Quen Engine can read yet. It reads text, CSV, Word (.docx) and PDF files");
  }
  // A reader's error is returned unchanged, without the clean-up below.
  if (!got) return got;
  Result r = std::move(*got);
  // Invalid bytes are dropped before trimming, so "\xFF  hi " ends as "hi" rather than keeping the
  // spaces after the stray byte.
  r.Text = std::string(base::TrimSpace(dropInvalidUTF8(r.Text)));
  const auto max = static_cast<std::size_t>(limit);
  if (r.Text.size() > max) {
    // The text is shortened to the prefix CutUTF8 gives for max bytes, which may be shorter than
    // max. Truncated is set only when a cut happened.
    r.Text.resize(base::CutUTF8(r.Text, max).size());
    r.Truncated = true;
  }
  return r;
}

}  // namespace korvo::docread
