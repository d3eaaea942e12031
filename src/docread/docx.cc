// The Word (.docx) reader: the paragraphs of word/document.xml, read from the ZIP package.
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "docread/readers.h"
#include "formats/xml.h"
#include "formats/zip.h"
#include "sysutil/files.h"

namespace korvo::docread {
namespace {

constexpr const char* kNotReadable = "this is not a readable Word (.docx) file";

// Only direct children count: text in tables, text boxes, hyperlinks and fields is not read.
std::string paragraphsText(pugi::xml_node body) {
  std::string text;
  for (pugi::xml_node p : body.children()) {
    if (p.type() != pugi::node_element || formats::LocalName(p.name()) != "p") continue;
    for (pugi::xml_node r : p.children()) {
      if (r.type() != pugi::node_element || formats::LocalName(r.name()) != "r") continue;
      for (pugi::xml_node t : r.children()) {
        if (t.type() != pugi::node_element || formats::LocalName(t.name()) != "t") continue;
        formats::AppendText(text, t);
      }
    }
    text += '\n';
  }
  return text;
}

// Opens the archive through our own descriptor, so a FIFO or device is refused before libzip
// could block on it.
std::optional<formats::ZipReader> openArchive(const std::string& path) {
  auto opened = sysutil::OpenRegular(path);
  if (!opened) return std::nullopt;
  auto za = formats::ZipReader::FromDescriptor(opened->fd.Get());
  // On success the archive owns the descriptor; on failure it stays ours and closes here.
  if (!za) return std::nullopt;
  (void)opened->fd.Release();
  return std::move(*za);
}

std::expected<Result, std::string> readWord(const std::string& path) {
  auto za = openArchive(path);
  if (!za) return std::unexpected(kNotReadable);
  const std::int64_t index = za->Find("word/document.xml");
  if (index < 0) return std::unexpected("this is not a standard Word (.docx) file");
  // Unpacked with a count of what comes out, never trusting the size the archive states: a
  // small file can unpack to gigabytes.
  auto xml = za->Read(index, kMaxFileBytes);
  if (!xml && xml.error().kind == formats::UnpackError::Kind::kOpen) {
    return std::unexpected(
        base::Sprintf("cannot open the Word file's contents: %w", xml.error().reason));
  }
  if (!xml && xml.error().kind == formats::UnpackError::Kind::kRead) {
    return std::unexpected(
        base::Sprintf("cannot read the Word file's contents: %w", xml.error().reason));
  }
  if (!xml) {
    return std::unexpected(
        "cannot read the Word file's contents: it unpacks to more than 64 MiB of text, which is more than a Word document holds");
  }
  pugi::xml_document doc;
  // No DOCTYPE handling and no entity expansion beyond the five XML ones; whitespace-only
  // text of a "t" element (a lone space between runs) is kept.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) return std::unexpected("the Word file's contents could not be understood");
  pugi::xml_node body = formats::FirstByLocalName(doc.root(), "body");
  Result r{.Text = body ? paragraphsText(body) : "", .Kind = "word", .Method = "word"};
  if (base::TrimSpace(r.Text).empty()) {
    r.Note = "The Word file has no plain text in it. It may hold only pictures or tables.";
  }
  return r;
}

}  // namespace

std::expected<Result, std::string> ReadWord(const std::string& path) {
  try {
    return readWord(path);
  } catch (...) {
    return std::unexpected(
        "this Word file could not be read. It may be damaged or password-protected");
  }
}

}  // namespace korvo::docread
