/*
 * Builds small PDF and Word test files as bytes in memory. BuildPDF numbers the given object
 * bodies from 1 and records each one's byte offset as it appends it. It then writes the
 * cross-reference table and trailer from those offsets, so readers can find every object.
 * PDFStream, PDFTextContent and PDFPageObject make object bodies for it, and TwoPagePDF fixes a
 * seven-object layout whose references only hold in that order. WriteZip packs named entries into
 * a zip archive with libzip and fails the running test through gtest assertions; WordXML makes the
 * main document part such a package holds.
 */
#include "support/documents.h"

#include <cstdio>
#include <zip.h>

#include <gtest/gtest.h>

namespace korvo::test {

std::string PDFStream(const std::string& content) {
  // /Length counts only the content bytes, not the newlines around them. For example, "abc" gives
  // /Length 3.
  return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

std::string PDFTextContent(const std::string& literal) {
  // The literal goes between the parentheses unchanged, so the caller writes any PDF string
  // escapes itself.
  return "BT /F1 24 Tf 72 700 Td (" + literal + ") Tj ET";
}

std::string PDFPageObject(int contents, const std::string& extra) {
  // Parent is fixed at object 2 and /F1 at object 7. extra is appended inside the dictionary, for
  // example " /Rotate 90".
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
         std::string("7 0 R >> >> /Contents ") + std::to_string(contents) + " 0 R" + extra + " >>";
}

std::string PDFOffset10(std::size_t n) {
  char buf[24];
  // Pads to ten digits, so 42 becomes "0000000042". The 24-byte buffer also fits the largest
  // size_t, which has 20 digits.
  std::snprintf(buf, sizeof buf, "%010zu", n);
  return buf;
}

std::string BuildPDF(const std::vector<std::string>& objects, const std::string& trailer) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the "N 0 obj" line, so the table entry points at the start of the
    // object.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Entry 0 is the free head of the table, which is why the count and /Size are the number of
  // objects plus one.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) out += PDFOffset10(off) + " 00000 n \n";
  // /Root is always object 1, so objects[0] must be the catalog. startxref gives the byte position
  // of the "xref" keyword recorded above.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string TwoPagePDF(const std::string& page1, const std::string& page2) {
  // The order is object 1 catalog, 2 page tree, 3 and 4 pages, 5 and 6 their content streams, and
  // 7 the font. It must match the Parent 2 and /F1 7 hardcoded in PDFPageObject.
  return BuildPDF({"<< /Type /Catalog /Pages 2 0 R >>",
                   "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", PDFPageObject(5),
                   PDFPageObject(6), PDFStream(page1), PDFStream(page2),
                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE empties any archive already at path, so only these entries end up in it.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << path;
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(za), 0) << path;
}

std::string WordXML(const std::string& body) {
  // The body is inserted as is inside w:body. The w prefix it must use is declared on the root
  // element.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "</w:body></w:document>";
}

}  // namespace korvo::test
