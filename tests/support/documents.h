// Small real documents written by the tests themselves: PDFs built object by object with a true
// cross-reference table, and zip packages such as Word files.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace korvo::test {

// A PDF stream object holding `content`.
std::string PDFStream(const std::string& content);

// A content stream that shows one line of text in Helvetica (font resource /F1).
std::string PDFTextContent(const std::string& literal);

// A page whose contents are object `contents` and whose /F1 is object 7.
std::string PDFPageObject(int contents, const std::string& extra = "");

// A ten-digit, zero-padded offset as cross-reference entries write it.
std::string PDFOffset10(std::size_t n);

// Objects numbered from 1, a cross-reference table with their true offsets, and the trailer
// (with `trailer` added inside its dictionary).
std::string BuildPDF(const std::vector<std::string>& objects, const std::string& trailer = "");

// Catalog, pages, one page per content stream (objects 3.. and 5..), Helvetica as object 7.
std::string TwoPagePDF(const std::string& page1, const std::string& page2);

// A zip file with the given entries (name, bytes); fails the current test when it cannot.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries);

// word/document.xml with `body` inside <w:body>.
std::string WordXML(const std::string& body);

}  // namespace korvo::test
