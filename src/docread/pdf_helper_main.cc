// The korvo-pdf program: reads one PDF for korvo in a process of its own (see pdf_helper.h).
#include <string>
#include <vector>

#include "docread/pdf_helper.h"

int main(int argc, char** argv) {
  return korvo::docread::RunPDFHelper(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
