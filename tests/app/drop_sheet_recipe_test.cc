// A drop folder set up by an AI client over MCP turns a dropped PDF into a row of a workbook on
// the Desktop, through the real korvo programs and a loopback AI server.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "formats/xlsx.h"
#include "support/ai_servers.h"
#include "support/documents.h"
#include "support/raw_http.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "support/subprocess.h"
#include "workspace/workspace.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture in which the ai_ chat server is the only AI the spawned korvo programs can reach;
// aiEnv() hands its port to every child, and it holds a single canned reply.
class DropSheetRecipe : public test::FileSandbox {
 protected:
  // The AI on this PC is the loopback server; no other local AI answers.
  std::map<std::string, std::string> aiEnv() const {
    // Both other AI ports point at one port from ClosedPort, so any probe there fails and the
    // program has to fall through to the chat server on ai_.Port().
    const int closed = test::ClosedPort();
    return {{"KORVO_AI_HOST", "127.0.0.1"},
            {"KORVO_MIREL_PORT", std::to_string(closed)},
            {"KORVO_OLLAMA_PORT", std::to_string(ai_.Port())},
            {"KORVO_LMSTUDIO_PORT", std::to_string(closed)},
            {"KORVO_OLLAMA_KEEP_ALIVE", "-1"},
            {"KORVO_NO_OPEN_BROWSER", "true"},
            {"KORVO_UPDATE_URL", ""}};
  }
  // The reply carries a vendor and a total that match the two columns asked for in the tool call;
  // the workbook row is later expected to hold exactly these values.
  test::ChatServer ai_{
      {test::ChatReply(R"({"matches":"yes","vendor":"Hart Energy","total":"118.40"})")}};
};

TEST_F(DropSheetRecipe, ADroppedPDFBecomesARowOfTheWorkbook) {
  // The folder has to exist before make_drop_folder is called on it.
  fs::create_directories(P("Bills"));
  // A JSON-RPC tools/call with id 2. The "sheet" argument "bills" is what the test later looks for
  // as bills.xlsx in ProofDir().
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params",
                      {{"name", "make_drop_folder"},
                       {"arguments",
                        {{"folder", P("Bills")},
                         {"columns", {"Vendor", "Total"}},
                         {"kind", "bill or invoice"},
                         {"sheet", "bills"}}}}}};
  // Two newline-terminated messages go to standard input, with initialize (id 1) sent before the
  // tool call.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n" +
      call.dump() + "\n";
  test::ProgramResult made =
      test::RunProgramWithInput(test::KorvoBinary(), {"mcp"}, input, aiEnv());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // On a miss, the whole standard output is printed so the failure can be read.
  ASSERT_NE(made.out.find("Drop folder ready as drop_folder_bills."), std::string::npos)
      << made.out;

  // The PDF is written before serve starts, so the watcher has to pick up a file already waiting
  // in the folder. The total sits on the second page.
  std::ofstream(P("Bills/invoice.pdf"), std::ios::binary)
      << test::TwoPagePDF(test::PDFTextContent("Invoice 2291 from Hart Energy"),
                          test::PDFTextContent("Total due 118.40 EUR"));
  const int port = test::FreeLoopbackPort();
  // serve gets the same aiEnv as the mcp run, so it reaches the same loopback AI server.
  test::ServeProcess serve(test::KorvoBinary(), {"serve", "--port", std::to_string(port)}, aiEnv());
  ASSERT_TRUE(serve.WaitHealthy(port)) << serve.Err();

  const std::string sheet = (fs::path(workspace::ProofDir()) / "bills.xlsx").string();
  // Poll every 200 ms for up to 90 s. Stop only when the workbook exists and the PDF has moved to
  // Done, since the two may appear at different moments.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(fs::exists(sheet) && fs::exists(P("Bills/Done/invoice.pdf"))) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A timeout ends up here, and the serve process's standard error is attached to the failure.
  ASSERT_TRUE(fs::exists(P("Bills/Done/invoice.pdf"))) << serve.Err();
  auto rows = formats::readXLSX(sheet);
  ASSERT_TRUE(rows) << rows.error() << serve.Err();
  ASSERT_EQ(rows->size(), 2u);
  // The header row is the two requested columns with "File" appended.
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"Vendor", "Total", "File"}));
  ASSERT_EQ((*rows)[1].size(), 3u);
  EXPECT_EQ((*rows)[1][0], "Hart Energy");
  // The total is checked only by its prefix, since the cell may come back as "118.4" rather than
  // "118.40".
  EXPECT_TRUE((*rows)[1][1].starts_with("118.4")) << (*rows)[1][1];
  EXPECT_EQ((*rows)[1][2], "invoice.pdf");
  // The AI read the document.
  auto asked = ai_.Bodies();
  ASSERT_FALSE(asked.empty());
  // This text is on the second page, so finding it in the first request's user message shows the
  // whole document reached the AI.
  EXPECT_NE(test::MessageOf(asked[0], "user").find("Total due 118.40 EUR"), std::string::npos);
}

}  // namespace
}  // namespace korvo::app
