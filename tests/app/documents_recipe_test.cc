// A recipe run by the real program that reads a PDF, a Word file and a CSV file and writes what
// it found into a new file; the PDF is read by the program's own helper process.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/documents.h"
#include "support/subprocess.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DocumentsRecipe : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvo-docrecipe-" + std::to_string(::getpid()) + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_ / "inbox");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  test::ProgramResult korvo(const std::vector<std::string>& args) {
    return test::RunProgram(test::KorvoBinary(), args,
                            {{"HOME", home_.string()},
                             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                             {"TMPDIR", (root_ / "tmp").string()},
                             {"KORVO_PROJECT_DIR", (root_ / "ws").string()}});
  }

  fs::path root_, home_;
};

TEST_F(DocumentsRecipe, ReadsAPDFAWordFileAndACSVAndWritesWhatItFound) {
  const fs::path inbox = home_ / "inbox";
  std::ofstream(inbox / "invoice.pdf", std::ios::binary)
      << test::TwoPagePDF(test::PDFTextContent("Invoice 2291 from Hart Energy"),
                          test::PDFTextContent("Total due 118.40 EUR"));
  test::WriteZip((inbox / "letter.docx").string(),
                 {{"word/document.xml",
                   test::WordXML("<w:p><w:r><w:t>Dear customer,</w:t></w:r></w:p>"
                                 "<w:p><w:r><w:t>please pay by 20 January.</w:t></w:r></w:p>")}});
  std::ofstream(inbox / "bills.csv", std::ios::binary)
      << "vendor,amount\nHart Energy,118.40\n\"Water, City\",31.05\n";
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  const fs::path recipe = root_ / "digest.json";
  std::ofstream(recipe) << R"j({"workflow_id": "digest", "tasks": [
      {"id": "pdf", "action_type": "file_op", "target": "{{home_dir}}/inbox/invoice.pdf",
       "payload": {"operation": "read_document"}},
      {"id": "word", "action_type": "file_op", "target": "{{home_dir}}/inbox/letter.docx",
       "payload": {"operation": "read_document"}},
      {"id": "bills", "action_type": "file_op", "target": "{{home_dir}}/inbox/bills.csv",
       "payload": {"operation": "read_csv"}},
      {"id": "save", "action_type": "file_op", "target": "{{home_dir}}/digest/found.txt",
       "payload": {"operation": "write",
                   "content": "PDF:\n{{pdf}}\nWord:\n{{word}}\nBills: {{bills}}\n"}}]})j";

  auto r = korvo({"run", recipe.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("success": true)"), std::string::npos) << r.out;

  const std::string found = slurp(home_ / "digest" / "found.txt");
  EXPECT_NE(found.find("Invoice 2291 from Hart Energy"), std::string::npos) << found;
  EXPECT_NE(found.find("Total due 118.40 EUR"), std::string::npos) << found;
  EXPECT_LT(found.find("Invoice 2291"), found.find("Total due")) << found;
  EXPECT_NE(found.find("Dear customer,\nplease pay by 20 January."), std::string::npos) << found;
  EXPECT_NE(found.find("Bills: [{\"amount\":\"118.40\",\"vendor\":\"Hart Energy\"},"
                       "{\"amount\":\"31.05\",\"vendor\":\"Water, City\"}]\n"),
            std::string::npos)
      << found;
  EXPECT_EQ(found.find("{{"), std::string::npos) << found;

  // The inputs are as they were.
  EXPECT_EQ(slurp(inbox / "bills.csv"),
            "vendor,amount\nHart Energy,118.40\n\"Water, City\",31.05\n");
}

}  // namespace
}  // namespace korvo::app
