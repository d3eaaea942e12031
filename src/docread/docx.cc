// The Word (.docx) reader: the paragraphs of word/document.xml, read from the ZIP package.
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <zip.h>

#include "base/format.h"
#include "base/text.h"
#include "docread/readers.h"
#include "sysutil/files.h"

namespace korvo::docread {
namespace {

constexpr const char* kNotReadable = "this is not a readable Word (.docx) file";

struct ArchiveCloser {
  // Read-only: discarding never writes the archive back.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

std::string_view localName(const char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node firstByLocalName(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (localName(child.name()) == name) return child;
    if (pugi::xml_node found = firstByLocalName(child, name)) return found;
  }
  return {};
}

// Only direct children count: text in tables, text boxes, hyperlinks and fields is not read.
std::string paragraphsText(pugi::xml_node body) {
  std::string text;
  for (pugi::xml_node p : body.children()) {
    if (p.type() != pugi::node_element || localName(p.name()) != "p") continue;
    for (pugi::xml_node r : p.children()) {
      if (r.type() != pugi::node_element || localName(r.name()) != "r") continue;
      for (pugi::xml_node t : r.children()) {
        if (t.type() != pugi::node_element || localName(t.name()) != "t") continue;
        for (pugi::xml_node data : t.children()) {
          if (data.type() == pugi::node_pcdata || data.type() == pugi::node_cdata) {
            text += data.value();
          }
        }
      }
    }
    text += '\n';
  }
  return text;
}

// Opens the archive through our own descriptor, so a FIFO or device is refused before libzip
// could block on it.
zip_t* openArchive(const std::string& path) {
  auto opened = sysutil::OpenRegular(path);
  if (!opened) return nullptr;
  int err = 0;
  zip_t* za = zip_fdopen(opened->fd.Get(), 0, &err);
  // On success the archive owns the descriptor; on failure libzip leaves it to us.
  if (za != nullptr) (void)opened->fd.Release();
  return za;
}

std::expected<Result, std::string> readWord(const std::string& path) {
  std::unique_ptr<zip_t, ArchiveCloser> za(openArchive(path));
  if (!za) return std::unexpected(kNotReadable);
  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && std::strcmp(name, "word/document.xml") == 0) {
      index = i;
      break;
    }
  }
  if (index < 0) return std::unexpected("this is not a standard Word (.docx) file");
  std::unique_ptr<zip_file_t, EntryCloser> zf(
      zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0));
  if (!zf) {
    return std::unexpected(
        base::Sprintf("cannot open the Word file's contents: %w", zip_strerror(za.get())));
  }
  // Read by chunks and count what was unpacked, never trusting the size the archive states:
  // a small file can unpack to gigabytes.
  std::string xml;
  char buf[65536];
  while (true) {
    const zip_int64_t n = zip_fread(zf.get(), buf, sizeof buf);
    if (n < 0) {
      return std::unexpected(
          base::Sprintf("cannot read the Word file's contents: %w", zip_file_strerror(zf.get())));
    }
    if (n == 0) break;
    if (xml.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      return std::unexpected(
          "cannot read the Word file's contents: it unpacks to more than 64 MiB of text, which is more than a Word document holds");
    }
    xml.append(buf, static_cast<std::size_t>(n));
  }
  pugi::xml_document doc;
  // No DOCTYPE handling and no entity expansion beyond the five XML ones; whitespace-only
  // text of a "t" element (a lone space between runs) is kept.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) return std::unexpected("the Word file's contents could not be understood");
  pugi::xml_node body = firstByLocalName(doc, "body");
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
