// Document reading on real files the tests write themselves: text, Word packages built with
// libzip, and PDFs written byte by byte (intact, with a wrong pointer, incrementally saved,
// without a text layer, damaged, truncated), read through the real helper process.
#include "docread/docread.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zip.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "docread/readers.h"
#include "support/documents.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"

namespace korvo::docread {
namespace {

namespace fs = std::filesystem;

// The helper program of this build, set before any test runs, so every test of this binary
// that reads a PDF uses it (by default it would be looked for beside korvo_tests).
const bool kHelperIsSet = (SetPDFHelperProgram(KORVO_PDF_HELPER), true);

// These are the notes and errors the reader returns. The tests compare them whole, so their
// wording must match here exactly.
constexpr const char* kDamagedNote =
    "This PDF is damaged. The text below was recovered from it and may be incomplete or out of order.";
constexpr const char* kNoTextNote =
    "This PDF has little or no text layer. The text below was recovered from it and may be incomplete.";
constexpr const char* kRepairedNote =
    "This PDF had a small fault that was repaired before reading.";
// The error given when neither the helper nor salvage yields any text.
constexpr const char* kUnreadablePDF =
    "this PDF could not be read. It may be a scan with no text in it, or password-protected, or damaged";
// The error given for files whose kind the reader does not handle.
constexpr const char* kUnknownKind =
    "this kind of file is not one Quen Engine can read yet. It reads text, CSV, Word (.docx) and PDF files";

// ---- PDF writing ----

using test::BuildPDF;
using test::PDFOffset10;
using test::PDFPageObject;
using test::PDFStream;
using test::PDFTextContent;
using test::TwoPagePDF;
using test::WordXML;
using test::WriteZip;

// Finds the last "startxref\n", skips its 10 characters and parses the digits up to the next
// newline. The text must contain that marker.
std::size_t lastStartXrefValue(const std::string& pdf) {
  const std::size_t at = pdf.rfind("startxref\n") + 10;
  return std::stoul(pdf.substr(at, pdf.find('\n', at) - at));
}

// The last "startxref" number replaced by another of the same width or wider.
std::string withLastStartXref(std::string pdf, std::size_t value) {
  // Replaces those digits with the new number's decimal form; a wider number makes the text
  // longer.
  const std::size_t at = pdf.rfind("startxref\n") + 10;
  pdf.replace(at, pdf.find('\n', at) - at, std::to_string(value));
  return pdf;
}

// The two-page PDF with object 5 (page one's text) replaced by a later revision appended to the
// file, as an incremental save writes it.
std::string incrementalPDF() {
  // Appends a new object 5 at the end of the file. After it come an xref section with the free
  // head entry and one entry at the new object's offset, and a trailer whose /Prev names the old
  // table. A reader that follows the newest table then sees the revised text for page one.
  std::string pdf = TwoPagePDF(PDFTextContent("Hello page one"), PDFTextContent("Hello page two"));
  const std::size_t prev = lastStartXrefValue(pdf);
  const std::size_t object = pdf.size();
  pdf += "5 0 obj\n" + PDFStream(PDFTextContent("Hello page one, revised")) + "\nendobj\n";
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 1\n0000000000 65535 f \n5 1\n" + PDFOffset10(object) + " 00000 n \ntrailer\n" +
         "<< /Size 8 /Root 1 0 R /Prev " + std::to_string(prev) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// One page without text; strings only in an annotation and the information dictionary.
std::string scannedPDF(bool with_strings) {
  // With strings, the page gets an annotation and the file an information dictionary. The page's
  // "q Q" content draws nothing, so those strings are the only text.
  const std::string annots = with_strings ? " /Annots [5 0 R]" : "";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R" + annots + " >>",
      PDFStream("q Q")};
  if (!with_strings) return BuildPDF(objects);
  objects.push_back(
      "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (Signed by the customer) >>");
  // These include strings salvage drops: the too-short "ab", the letterless "12345 - 678", the
  // mostly-control Creator, and an Author that repeats the annotation. The expected scan text
  // keeps only the annotation and the title.
  objects.push_back(
      "<< /Title (Quarterly Report Scan) /Author (Signed by the customer) /Subject (ab) "
      "/Keywords (12345 - 678) /Creator (\\001\\002\\003\\004x) >>");
  // Object 6 is the information dictionary, and it is named in the trailer.
  return BuildPDF(objects, " /Info 6 0 R");
}

// ---- Word packages ----

const char* const kLetterBody =
    "<w:p><w:r><w:t>Dear Ms Hart,</w:t></w:r></w:p>"
    "<w:p><w:r><w:t xml:space=\"preserve\">The invoice </w:t></w:r><w:r><w:t>&amp; receipt</w:t>"
    "<w:tab/><w:t xml:space=\"preserve\"> </w:t><w:t>are attached.</w:t></w:r>"
    "<w:hyperlink><w:r><w:t>link text</w:t></w:r></w:hyperlink></w:p>"
    "<w:p/>"
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>in a table</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:p><w:r><w:t>Kind regards</w:t></w:r></w:p>";

// Its only text is inside a table. Together with the letter's expected text, it shows four things:
// table text and hyperlink runs are left out, an empty paragraph gives an empty line, and a tab
// followed by a space between runs comes out as one space.
const char* const kTableBody =
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Only in a table</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:sectPr/>";

// ---- fixture ----

class DocReadTest : public testing::Test {
 protected:
  // One folder per process and test name. It is removed first so that files left by an earlier run
  // cannot change the results.
  void SetUp() override {
    dir_ = (fs::temp_directory_path() /
            ("korvo-docread-test-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The error_code form keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A file that claims to be bigger than 64 MiB, with its first bytes given (the rest a hole).
  std::string writeHuge(const std::string& name, const std::string& head) {
    const std::string path = write(name, head);
    fs::resize_file(path, (64u << 20) + 1);
    return path;
  }

  // Read, write and execute for the owner only, so the script can be run as the helper.
  std::string writeScript(const std::string& name, const std::string& body) {
    const std::string path = write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string dir_;
};

// Puts the helper program and time limit back after a test changed them.
struct HelperGuard {
  // Restores the build's helper and the 60-second limit when it leaves scope, including when an
  // ASSERT ends the test early.
  ~HelperGuard() {
    SetPDFHelperProgram(KORVO_PDF_HELPER);
    SetPDFTimeLimit(std::chrono::seconds(60));
  }
};

// ---- tests ----

TEST_F(DocReadTest, DetectsKindByFirstBytes) {
  std::string docx = dir_ + "/letter.docx";
  WriteZip(docx, {{"word/document.xml", WordXML(kLetterBody)}});
  std::string zipped_word = dir_ + "/letter.zip";
  WriteZip(zipped_word, {{"word/document.xml", WordXML(kLetterBody)}});
  std::string upper = dir_ + "/LETTER.DOCX";
  WriteZip(upper, {{"word/document.xml", WordXML(kLetterBody)}});
  std::string xlsx = dir_ + "/sheet.xlsx";
  WriteZip(xlsx, {{"xl/workbook.xml", "<workbook/>"}});
  std::string texty(100, 'a');
  // 10 control bytes in 100 leave 90 percent text, which still counts as text. The 11 below leave
  // 89 percent and make the file unknown, and a single zero byte does the same.
  texty.replace(0, 10, std::string(10, '\x01'));  // exactly 90 percent text
  std::string binaryish(100, 'a');
  binaryish.replace(0, 11, std::string(11, '\x01'));
  struct Case {
    std::string path;
    std::string want;
  } const cases[] = {
      {write("report.pdf", "just some plain words\n"), "text"},
      {write("report.txt", "%PDF-1.4\nnot really\n"), "pdf"},
      {docx, "word"},
      {upper, "word"},
      {zipped_word, "unknown"},
      {xlsx, "unknown"},
      {write("a.jpg", "\xFF\xD8\xFF\xE0rest"), "image"},
      {write("a.png", "\x89PNG\r\n\x1a\n"), "image"},
      {write("a.gif", "GIF89a"), "image"},
      {write("a.bmp", "BMxxxx"), "image"},
      {write("le.tif", std::string("II\x2A\x00rest", 8)), "image"},
      {write("be.tif", std::string("MM\x00\x2Arest", 8)), "image"},
      {write("empty.txt", ""), "text"},
      {write("latin1.txt",
             "Caf\xE9 cr\xE8me br\xFBl\xE9"
             "e\n"),
       "text"},
      {write("texty.bin", texty), "text"},
      {write("binaryish.bin", binaryish), "unknown"},
      {write("zero.bin", std::string("abc\0def", 7)), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto kind = Detect(c.path);
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(*kind, c.want);
  }

  // Detect refuses anything it cannot open as a regular file. A missing path gets the open error;
  // a pipe or a folder gets "is not a regular file".
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Bad {
    std::string path;
    std::string want;
  } const bad[] = {
      {dir_ + "/missing.txt",
       "cannot open the file: open " + dir_ + "/missing.txt: No such file or directory"},
      {fifo, "cannot open the file: " + fifo + " is not a regular file"},
      {dir_, "cannot open the file: " + dir_ + " is not a regular file"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.path);
    auto kind = Detect(c.path);
    ASSERT_FALSE(kind.has_value()) << *kind;
    EXPECT_EQ(kind.error(), c.want);
  }
}

// Read trims surrounding whitespace, strips a byte-order mark and drops bytes that are not UTF-8.
// A limit caps the text in bytes without splitting a letter: "abcd" plus a two-byte letter with
// limit 5 keeps 4 bytes and sets Truncated. A negative limit uses 200000. Read's errors are worded
// for the user, unlike Detect's, and files over 64 MiB are refused whatever their kind.
TEST_F(DocReadTest, ReadsTextAndRefusesWhatItCannotRead) {
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zipped_word = dir_ + "/letter.zip";
  WriteZip(zipped_word, {{"word/document.xml", WordXML(kLetterBody)}});
  struct Case {
    std::string path;
    long long limit;
    bool ok;
    std::string want;  // Text when ok, else the error
    bool truncated;
  } const cases[] = {
      {write("bom.txt", "\xEF\xBB\xBFHello"), 0, true, "Hello", false},
      {write("latin1.txt",
             "Caf\xE9 cr\xE8me br\xFBl\xE9"
             "e"),
       0, true, "Caf crme brle", false},
      {write("empty.txt", ""), 0, true, "", false},
      {write("spaces.csv", "  \n name,total\n\"Hart\",12\n\t "), 0, true, "name,total\n\"Hart\",12",
       false},
      {write("exact.txt", "abcde"), 5, true, "abcde", false},
      {write("over.txt", "abcdef"), 5, true, "abcde", true},
      {write("split.txt", "abcd\xC3\xA9"), 5, true, "abcd", true},
      {write("default.txt", std::string(200001, 'a')), -1, true, std::string(200000, 'a'), true},
      {write("report.pdf", "plain words, not a PDF"), 0, true, "plain words, not a PDF", false},
      {dir_ + "/missing.txt", 0, false, "that file is not there: " + dir_ + "/missing.txt", false},
      {dir_, 0, false, "that is a folder, not a file: " + dir_, false},
      {fifo, 0, false,
       "that is not an ordinary file (it may be a pipe or a device), so it cannot be read: " + fifo,
       false},
      {write("scan.png", "\x89PNG\r\n\x1a\nrest"), 0, false,
       "this is a picture or a scan. Reading text out of pictures is not built in yet", false},
      {write("data.bin", std::string("\x00\x01\x02", 3)), 0, false, kUnknownKind, false},
      {zipped_word, 0, false, kUnknownKind, false},
      {writeHuge("huge.txt", std::string(512, 'a')), 0, false,
       "cannot read the file: " + dir_ + "/huge.txt is larger than 64 MiB", false},
      {writeHuge("huge.pdf", "%PDF-1.4\n"), 0, false,
       "cannot read the file: " + dir_ + "/huge.pdf is larger than 64 MiB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Read(c.path, c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->Text : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), c.want);
      continue;
    }
    EXPECT_EQ(got->Text, c.want);
    EXPECT_EQ(got->Kind, "text");
    EXPECT_EQ(got->Method, "direct");
    EXPECT_EQ(got->Pages, 0);
    EXPECT_EQ(got->Truncated, c.truncated);
    EXPECT_EQ(got->Note, "");
  }
}

TEST_F(DocReadTest, ReadsWordParagraphs) {
  // More than 64 MiB of spaces that pack small, so the limit applies to the unpacked text and not
  // to the file on disk.
  const std::string bomb_xml =
      WordXML("<w:p><w:r><w:t>" + std::string((64u << 20) + 1, ' ') + "</w:t></w:r></w:p>");
  // The DOCTYPE declares nested entities. The expected text keeps "&lol2;" as written, so entities
  // are not expanded.
  const std::string entity_bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:r><w:t>Plain &lol2; words</w:t></w:r></w:p></w:body></w:document>";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // empty: write raw bytes instead
    std::string raw;
    bool ok;
    std::string want;  // Text when ok, else the error
    std::string note;
  } const cases[] = {
      {"letter.docx",
       {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", WordXML(kLetterBody)}},
       "",
       true,
       "Dear Ms Hart,\nThe invoice & receipt are attached.\n\nKind regards",
       ""},
      {"table.docx",
       {{"word/document.xml", WordXML(kTableBody)}},
       "",
       true,
       "",
       "The Word file has no plain text in it. It may hold only pictures or tables."},
      {"renamed.docx",
       {{"Word/Document.xml", WordXML(kLetterBody)}, {"notes.txt", "hello"}},
       "",
       false,
       "this is not a standard Word (.docx) file",
       ""},
      {"broken.docx",
       {},
       std::string("PK\x03\x04", 4) + " this is no archive at all",
       false,
       "this is not a readable Word (.docx) file",
       ""},
      {"garbled.docx",
       {{"word/document.xml", "<w:document><w:body><w:p>"}},
       "",
       false,
       "the Word file's contents could not be understood",
       ""},
      {"entities.docx", {{"word/document.xml", entity_bomb}}, "", true, "Plain &lol2; words", ""},
      {"bomb.docx",
       {{"word/document.xml", bomb_xml}},
       "",
       false,
       "cannot read the Word file's contents: it unpacks to more than 64 MiB of text, which is more than a Word document holds",
       ""},
  };
  // A case with entries is packed with libzip; one without has its raw bytes written, which here
  // begin like a zip but are not one. Entry names are matched with their letter case, so
  // Word/Document.xml is not found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    if (c.entries.empty()) {
      write(c.name, c.raw);
    } else {
      WriteZip(path, c.entries);
    }
    auto got = Read(path, 0);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->Text : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), c.want);
      continue;
    }
    EXPECT_EQ(got->Text, c.want);
    EXPECT_EQ(got->Kind, "word");
    EXPECT_EQ(got->Method, "word");
    EXPECT_EQ(got->Pages, 0);
    EXPECT_EQ(got->Note, c.note);
  }
  // The refused package is under 1 MiB on disk, so the refusal came from its unpacked size.
  EXPECT_LT(fs::file_size(dir_ + "/bomb.docx"), 1u << 20);  // it was a bomb: small when packed
}

// Lists the files in the folder whose names start with "korvo-pdf-". The PDF test uses it to see
// that no temporary copy is left behind.
std::vector<std::string> repairCopies(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("korvo-pdf-")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST_F(DocReadTest, ReadsPDFText) {
  // The copy the helper reads goes to the temporary folder; make that one we can watch.
  const std::string tmp = dir_ + "/tmp";
  fs::create_directories(tmp);
  test::ScopedEnv env;
  // TMPDIR points the temporary copies made while reading at this folder.
  env.Set("TMPDIR", tmp);

  const std::string two =
      TwoPagePDF(PDFTextContent("Hello page one"), PDFTextContent("Hello page two"));
  // Page texts are joined by a blank line, a page marker and another blank line.
  const std::string two_text = "Hello page one\n\n--- Page 2 ---\n\nHello page two";
  const std::string incremental = incrementalPDF();
  // The extension does not matter: the same bytes saved as .txt are read as a PDF. An empty first
  // page gives only page two's text, with no marker, while Pages stays 2. A startxref pointer 7
  // bytes off is repaired and noted, and an incremental save is read at its newest revision.
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
    int pages;
    std::string note;
  } const cases[] = {
      {"two.pdf", two, two_text, 2, ""},
      {"saved-as.txt", two, two_text, 2, ""},
      {"first-empty.pdf", TwoPagePDF("", PDFTextContent("Only page two")), "Only page two", 2, ""},
      {"wrong-pointer.pdf", withLastStartXref(two, lastStartXrefValue(two) + 7), two_text, 2,
       kRepairedNote},
      {"incremental.pdf", incremental,
       "Hello page one, revised\n\n--- Page 2 ---\n\nHello page two", 2, ""},
      {"incremental-wrong-pointer.pdf",
       withLastStartXref(incremental, lastStartXrefValue(incremental) + 7),
       "Hello page one, revised\n\n--- Page 2 ---\n\nHello page two", 2, kRepairedNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Read(write(c.name, c.bytes), 0);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Text, c.text);
    EXPECT_EQ(got->Kind, "pdf");
    EXPECT_EQ(got->Method, "pdf");
    EXPECT_EQ(got->Pages, c.pages);
    EXPECT_FALSE(got->Truncated);
    EXPECT_EQ(got->Note, c.note);
    // After every read, a repaired one included, no temporary copy may remain in the folder.
    EXPECT_EQ(repairCopies(tmp), std::vector<std::string>{});
  }
}

TEST_F(DocReadTest, SalvagesPDFWithoutTextOrDamaged) {
  const std::string two =
      TwoPagePDF(PDFTextContent("Hello page one"), PDFTextContent("Hello page two"));
  // Cut inside page two's content stream: no cross-reference table, no trailer.
  const std::string truncated = two.substr(0, two.find("Hello page two") + 9);
  // Broken structure with readable strings scattered among control bytes. The repeated string
  // comes out once, and "(ab)" is too short to keep.
  const std::string damaged =
      "%PDF-1.4\n\x01\x02 garbage where the objects were 9 9 R <<< (Recovered invoice text) "
      ">>\n(ab) (Recovered invoice text) stream" +
      std::string("\x00\x01", 2) + " (Total due 41.50 EUR)\n";
  // Salvaged results have method pdf-salvage and Pages 0. A scan whose strings sit only in an
  // annotation and the information dictionary gets the no-text note; a scan with no strings at all
  // fails to read.
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::string want;  // Text when ok, else the error
    std::string note;
  } const cases[] = {
      {"scan.pdf", scannedPDF(true), true, "Signed by the customer\nQuarterly Report Scan",
       kNoTextNote},
      {"blank-scan.pdf", scannedPDF(false), false, kUnreadablePDF, ""},
      {"damaged.pdf", damaged, true, "Recovered invoice text\nTotal due 41.50 EUR", kDamagedNote},
      // The string cut in half has no closing parenthesis and is not salvaged.
      {"truncated.pdf", truncated, true, "Hello page one", kDamagedNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Read(write(c.name, c.bytes), 0);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->Text : got.error());
    if (!c.ok) {
      EXPECT_EQ(got.error(), c.want);
      continue;
    }
    EXPECT_EQ(got->Text, c.want);
    EXPECT_EQ(got->Kind, "pdf");
    EXPECT_EQ(got->Method, "pdf-salvage");
    EXPECT_EQ(got->Pages, 0);
    EXPECT_EQ(got->Note, c.note);
  }
}

// Every way the helper program can fail ends in the salvage path with the damaged-file note, and
// the log line says which way it failed.
TEST_F(DocReadTest, PDFHelperThatFailsEndsInSalvageAndIsLogged) {
  // The 500 ms limit gets the hanging script killed quickly. The 10-second bound below shows that
  // the shell's sleeping child did not hold the read for 30 seconds.
  HelperGuard guard;
  SetPDFTimeLimit(std::chrono::milliseconds(500));
  const std::string pdf = write(
      "two.pdf", TwoPagePDF(PDFTextContent("Hello page one"), PDFTextContent("Hello page two")));
  // A script without execute permission, used for the Permission denied case.
  const std::string not_executable = write("plain-file", "#!/bin/sh\necho '{}'\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string helper;
    std::string log;  // what the log line must contain
  } const cases[] = {
      {writeScript("crash.sh", "kill -SEGV $$"), "pdf reader process failed: ended by signal 11"},
      // The sleep is a child of the shell: the whole group must go.
      {writeScript("hang.sh", "sleep 30\necho '{\"pages\":1,\"texts\":[\"late\"]}'"),
       "pdf reader process failed: killed after 500ms"},
      {writeScript("garbage.sh", "echo 'not json at all'"),
       "pdf reader process gave an answer that is not JSON"},
      {writeScript("binary.sh", "printf '\\377\\376\\000{\"pages\":1'"),
       "pdf reader process gave an answer that is not JSON"},
      {writeScript("shape.sh", "echo '{\"pages\":\"two\",\"texts\":[]}'"),
       "pdf reader process gave an incomplete answer"},
      {writeScript("fails.sh", "echo '{\"pages\":1,\"texts\":[\"x\"]}'; exit 4"),
       "pdf reader process failed: exit status 4"},
      {writeScript("refuses.sh", "echo '{\"error\":\"the PDF is password-protected\"}'"),
       "pdf reader could not open the file: the PDF is password-protected"},
      {dir_ + "/no-such-helper", "No such file or directory"},
      {not_executable, "Permission denied"},
      {dir_, "could not start"},  // a folder where the program should be
  };
  // Whatever the failure, the intact file is salvaged to its two strings, one per line without
  // page markers, and given the damaged-file note.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    SetPDFHelperProgram(c.helper);
    std::string logged;
    const auto start = std::chrono::steady_clock::now();
    // The capture lives only while Read runs, so its text is taken before the capture goes away.
    auto got = [&] {
      test::LogCapture log;
      auto read = Read(pdf, 0);
      logged = log.Text();
      return read;
    }();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Text, "Hello page one\nHello page two");
    EXPECT_EQ(got->Method, "pdf-salvage");
    EXPECT_EQ(got->Pages, 0);
    EXPECT_EQ(got->Note, kDamagedNote);
    EXPECT_NE(logged.find("docread: "), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
  }
}

// Runs the helper directly. For a readable PDF it exits 0 and prints the page count and one text
// per page.
TEST_F(DocReadTest, PDFHelperProgramWritesPageTexts) {
  const std::string pdf = write(
      "two.pdf", TwoPagePDF(PDFTextContent("Hello page one"), PDFTextContent("Hello page two")));
  test::ProgramResult run = test::RunProgram(KORVO_PDF_HELPER, {pdf});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answer = base::ParseJSON(run.out);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["pages"], 2);
  ASSERT_EQ((*answer)["texts"].size(), 2u);
  EXPECT_EQ(base::TrimSpace((*answer)["texts"][0].get<std::string>()), "Hello page one");
  EXPECT_EQ(base::TrimSpace((*answer)["texts"][1].get<std::string>()), "Hello page two");

  // An unreadable PDF still exits 0 and prints an error object; a wrong number of arguments exits
  // 2 with the usage line.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } const cases[] = {
      {{write("junk.pdf", "%PDF-1.4\nnone")}, 0,
       R"({"error":"the PDF reader could not open the file"})"},
      {{}, 2, R"({"error":"usage: korvo-pdf PATH"})"},
      {{pdf, pdf}, 2, R"({"error":"usage: korvo-pdf PATH"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args.size() << " arguments");
    run = test::RunProgram(KORVO_PDF_HELPER, c.args);
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// RepairStartXref returns the text with its last startxref number corrected, or nullopt when the
// number is right or cannot be fixed. The body is 30 bytes, so the table starts at 30: "33"
// becomes "30", and "0100" becomes "0030" to keep four digits. "3" has too few digits to hold 30.
TEST(DocReadRepair, CorrectsTheLastStartXref) {
  const std::string body = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n";
  const std::string table = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< >>\n";
  const std::string at = std::to_string(body.size());  // where the table begins
  const auto tail = [](const std::string& number) { return "startxref\n" + number + "\n%%EOF\n"; };
  const std::string good = body + table + tail(at);
  // A second revision whose table lies within 256 bytes after the first revision's startxref.
  const std::string first_revision = good + std::string(200, '%') + "\n";
  const std::size_t second_table = first_revision.size();
  // Appends a second table after the padded first revision, followed by a startxref with the given
  // pointer.
  const auto revised = [&](std::size_t pointer) {
    return first_revision + table + tail(std::to_string(pointer));
  };
  // A pointer far past the end takes the first xref anywhere, padded to five digits. With no table
  // at all, the "xref" inside startxref, at 35, is used; when a real table exists, an earlier
  // revision's startxref inside the window is passed over for it. A pointer of 9 lands on "1 0
  // obj", as a cross-reference stream's would, and is left alone.
  struct Case {
    const char* name;
    std::string pdf;
    std::optional<std::string> want;
  } const cases[] = {
      {"right pointer", good, std::nullopt},
      {"off by a few", body + table + tail("33"), good},
      {"zero-padded to the old width", body + table + tail("0100"), body + table + tail("00" + at)},
      {"too few digits for the offset", body + table + tail("3"), std::nullopt},
      {"the last of two, not the first", good + table + tail("35"), good + table + tail(at)},
      {"an earlier startxref in the window is not the table", revised(second_table + 7),
       revised(second_table)},
      {"cross-reference stream", body + tail("9"), std::nullopt},
      {"far beyond the end: the first xref anywhere", body + table + tail("99999"),
       body + table + tail("000" + at)},
      {"no table: the xref inside startxref", body + tail("70"),
       body + tail(std::to_string(body.size() + 5))},
      {"no startxref", body + table, std::nullopt},
      {"no number", body + table + "startxref\n%%EOF\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = RepairStartXref(c.pdf);
    EXPECT_EQ(got, c.want);
    if (got) {
      // A repair never changes the text's length, so no other offset in the file moves.
      EXPECT_EQ(got->size(), c.pdf.size());
    }
  }
}

// Salvage decodes literal strings: escapes, octal codes, Latin-1 bytes as two-byte UTF-8, balanced
// nested parentheses and backslash-newline continuations. A string is kept once, after trimming,
// and only if it has at least 4 characters, a letter, and at least three quarters printable
// characters. So "\001abc" (3 of 4) and "\001\002abcdef" (6 of 8) stay, while "\001\002\003abcd"
// (4 of 7) goes. A parenthesis that never closes yields nothing, though a whole string after it is
// still found.
TEST(DocReadSalvage, KeepsReadableLiteralStrings) {
  struct Case {
    const char* name;
    std::string pdf;
    std::string want;  // "" means nothing is salvaged
  } const cases[] = {
      {"escapes", R"((Line\nbreak) (Tab\there) (\(paren\) and \\ slash))",
       "Line\nbreak\nTab\there\n(paren) and \\ slash"},
      {"octal and Latin-1", "(Caf\\351 au lait) (Caf\xE9 noir) (\\101\\102C1)",
       "Caf\xC3\xA9 au lait\nCaf\xC3\xA9 noir\nABC1"},
      {"nested", "(outer (inner) text)", "outer (inner) text"},
      {"line continuation", "(Long \\\nline)", "Long line"},
      {"unclosed, then a whole one", "(abc (Good string here)", "Good string here"},
      {"repeats kept once", "(Same words) (Other words) (Same words)", "Same words\nOther words"},
      {"trimmed before the checks", "(   Padded words   ) (  ab  )", "Padded words"},
      {"too short, no letter, control characters", "(abc) (12345 - 678) (\\001\\002\\003x)", ""},
      {"escaped closing parenthesis leaves it open", "(Ends with\\)", ""},
      {"three quarters printable", "(\\001abc) (\\001\\002\\003abcd) (\\001\\002abcdef)",
       "\x01"
       "abc\n\x01\x02"
       "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Salvage(c.pdf, "a note");
    // When nothing is kept, the result is the unreadable-PDF error and the given note is not used.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << got->Text;
      EXPECT_EQ(got.error(), kUnreadablePDF);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Text, c.want);
    EXPECT_EQ(got->Kind, "pdf");
    EXPECT_EQ(got->Method, "pdf-salvage");
    EXPECT_EQ(got->Pages, 0);
    EXPECT_EQ(got->Note, "a note");
  }
}

}  // namespace
}  // namespace korvo::docread
