// A recipe run by the real program that reads a PDF invoice, asks the AI on this PC (a loopback
// stand-in on Ollama's port) three times for the total, keeps the agreed answer only when the
// invoice holds it, and files it into a workbook.
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "formats/xlsx.h"
#include "support/ai_servers.h"
#include "support/documents.h"
#include "support/subprocess.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

class AIRecipe : public testing::Test {
 protected:
  // Every path hangs off a fresh mkdtemp folder, and canonical gives its resolved form. The recipe
  // reads the two-page PDF, asks the local AI three times for a number that must occur in the
  // text, and appends a row to a workbook.
  void SetUp() override {
    std::string tmpl = "/tmp/korvo-airecipe-" + std::to_string(::getpid()) + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_ / "inbox");
    fs::create_directories(root_ / "tmp");
    std::ofstream(home_ / "inbox" / "invoice.pdf", std::ios::binary)
        << test::TwoPagePDF(test::PDFTextContent("Invoice 2291 from Hart Energy"),
                            test::PDFTextContent("Total due 118.40 EUR"));
    std::ofstream(root_ / "file.json") << R"j({"workflow_id": "file-invoice", "tasks": [
      {"id": "pdf", "action_type": "file_op", "target": "{{home_dir}}/inbox/invoice.pdf",
       "payload": {"operation": "read_document"}},
      {"id": "total", "action_type": "ai_call", "target": "local",
       "payload": {"prompt": "What is the total due? Answer with the number only.\nDOCUMENT:\n{{pdf}}",
                   "ask_times": 3, "expect_type": "number", "must_exist_in_source": true}},
      {"id": "file", "action_type": "file_op", "target": "{{home_dir}}/books/invoices.xlsx",
       "payload": {"operation": "add_row", "headers": ["Invoice", "Total"],
                   "values": ["2291", "{{total}}"]}}]})j";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // HOME, the config, temp and workspace folders all point inside the test folder. Mirel's and LM
  // Studio's ports are closed, so the local pick falls on the Ollama port where the chat server
  // listens, and a keep-alive of "-1" keeps memory calls away from it.
  test::ProgramResult korvo() {
    const int closed = test::ClosedPort();
    return test::RunProgram(test::KorvoBinary(), {"run", (root_ / "file.json").string()},
                            {{"HOME", home_.string()},
                             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                             {"TMPDIR", (root_ / "tmp").string()},
                             {"KORVO_PROJECT_DIR", (root_ / "ws").string()},
                             {"KORVO_AI_HOST", "127.0.0.1"},
                             {"KORVO_MIREL_PORT", std::to_string(closed)},
                             {"KORVO_OLLAMA_PORT", std::to_string(server_.Port())},
                             {"KORVO_LMSTUDIO_PORT", std::to_string(closed)},
                             {"KORVO_OLLAMA_KEEP_ALIVE", "-1"}});
  }
  fs::path root_, home_;
  test::ChatServer server_;
};

// Two answers are "118.40" and one is "The total is 118.40"; they agree on 118.40, which the
// second PDF page contains. Three bodies arrive because ask_times is 3.
TEST_F(AIRecipe, FilesTheAgreedTotalWhenTheInvoiceHasIt) {
  server_.Script({test::ChatReply("118.40"), test::ChatReply("The total is 118.40"),
                  test::ChatReply("118.40")});
  auto r = korvo();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& b : bodies) {
    EXPECT_EQ(b["model"], "llama3.2:3b");
    // Every request carries the same model and a temperature of 0.5.
    EXPECT_DOUBLE_EQ(b["temperature"].get<double>(), 0.5);
    EXPECT_NE(test::MessageOf(b, "user").find("Total due 118.40 EUR"), std::string::npos);
  }
  auto rows = formats::readXLSX((home_ / "books" / "invoices.xlsx").string());
  ASSERT_TRUE(rows) << rows.error();
  // Row 0 holds the headers and row 1 the values; the total is matched only by its start because
  // the workbook may store it as a number.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1][0], "2291");
  EXPECT_TRUE((*rows)[1][1].starts_with("118.4")) << (*rows)[1][1];
}

// 120.00 is not in the invoice text, so the run exits with 1 and the add_row step never creates
// the workbook.
TEST_F(AIRecipe, FilesNothingWhenTheAgreedTotalIsMadeUp) {
  server_.Script({test::ChatReply("120.00")});
  auto r = korvo();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("the AI answered «120.00», which does not appear in the source text"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(home_ / "books" / "invoices.xlsx"));
}

}  // namespace
}  // namespace korvo::app
