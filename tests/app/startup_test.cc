// What the korvo program loads when it starts, read from the dynamic sections of the built files:
// the PDF library and its font and image codecs belong to the korvo-pdf helper only, and libcurl,
// libzip and libcrypto are opened on first use, so none of them may come back into korvo's start
// by a link line.
#include <elf.h>

#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

struct DynamicSection {
  std::vector<std::string> needed;   // DT_NEEDED, in order
  std::vector<std::string> runpath;  // DT_RUNPATH or DT_RPATH, split at ':'
};

template <class T>
bool readAt(const std::string& bytes, std::uint64_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The needed libraries and search path of a 64-bit little-endian ELF file.
std::expected<DynamicSection, std::string> readDynamicSection(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return std::unexpected("cannot read " + path.string());
  }
  Elf64_Ehdr eh;
  if (!readAt(bytes, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return std::unexpected(path.string() + " is not a 64-bit little-endian ELF file");
  }
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  bool has_dynamic = false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!readAt(bytes, eh.e_phoff + std::uint64_t{eh.e_phentsize} * i, ph)) {
      return std::unexpected(path.string() + ": program header out of the file");
    }
    if (ph.p_type == PT_LOAD) loads.push_back(ph);
    if (ph.p_type == PT_DYNAMIC) {
      dynamic = ph;
      has_dynamic = true;
    }
  }
  DynamicSection out;
  if (!has_dynamic) return out;  // a static program needs nothing

  // The string table is named by its address once loaded; its place in the file is found
  // through the loadable segment that holds that address.
  std::vector<Elf64_Xword> needed_at;
  std::vector<Elf64_Xword> runpath_at;
  Elf64_Addr strtab_addr = 0;
  for (std::uint64_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn d;
    if (!readAt(bytes, at, d)) return std::unexpected(path.string() + ": dynamic section cut");
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED) needed_at.push_back(d.d_un.d_val);
    if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH) runpath_at.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) strtab_addr = d.d_un.d_ptr;
  }
  std::uint64_t strtab = 0;
  bool found = false;
  for (const Elf64_Phdr& ph : loads) {
    if (strtab_addr >= ph.p_vaddr && strtab_addr < ph.p_vaddr + ph.p_filesz) {
      strtab = strtab_addr - ph.p_vaddr + ph.p_offset;
      found = true;
    }
  }
  if (!found) return std::unexpected(path.string() + ": string table not in a loaded segment");
  const auto text = [&](Elf64_Xword offset) -> std::expected<std::string, std::string> {
    if (strtab + offset >= bytes.size()) return std::unexpected(path.string() + ": bad name");
    const char* start = bytes.data() + strtab + offset;
    return std::string(start, strnlen(start, bytes.size() - strtab - offset));
  };
  for (Elf64_Xword at : needed_at) {
    auto name = text(at);
    if (!name) return std::unexpected(name.error());
    out.needed.push_back(*name);
  }
  for (Elf64_Xword at : runpath_at) {
    auto list = text(at);
    if (!list) return std::unexpected(list.error());
    for (std::size_t from = 0; from <= list->size();) {
      std::size_t to = list->find(':', from);
      if (to == std::string::npos) to = list->size();
      std::string dir = list->substr(from, to - from);
      if (dir.starts_with("$ORIGIN")) dir = path.parent_path().string() + dir.substr(7);
      if (!dir.empty()) out.runpath.push_back(dir);
      from = to + 1;
    }
  }
  return out;
}

// Every library the program loads at start, by file name: its needed libraries and theirs,
// looked up as the dynamic loader does on this system (search path of the file, then the
// system folders).
std::expected<std::set<std::string>, std::string> loadedAtStart(const fs::path& program) {
  const std::vector<std::string> system_dirs = {
      "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
      "/lib",                  "/usr/lib",                  "/usr/local/lib"};
  std::set<std::string> seen;
  std::vector<fs::path> todo = {program};
  while (!todo.empty()) {
    const fs::path file = todo.back();
    todo.pop_back();
    auto dyn = readDynamicSection(file);
    if (!dyn) return std::unexpected(dyn.error());
    std::vector<std::string> dirs = dyn->runpath;
    dirs.insert(dirs.end(), system_dirs.begin(), system_dirs.end());
    for (const std::string& name : dyn->needed) {
      if (!seen.insert(name).second) continue;
      fs::path found;
      for (const std::string& dir : dirs) {
        std::error_code ec;
        if (fs::is_regular_file(fs::path(dir) / name, ec)) {
          found = fs::path(dir) / name;
          break;
        }
      }
      if (found.empty()) return std::unexpected("cannot find " + name + " needed by " + file.string());
      todo.push_back(fs::canonical(found));
    }
  }
  return seen;
}

// Libraries that only some commands need: the PDF library with its font, image and crypto
// codecs (in the helper program); the HTTP client, zip and crypto libraries (opened on first use
// on this system).
constexpr const char* kNotAtStart[] = {
    "libpoppler", "libfreetype", "libfontconfig", "libjpeg",  "libopenjp2", "liblcms2",
    "libpng",     "libtiff",     "libwebp",       "libnss3",  "libsmime3",  "libnspr4",
    "libcurl",    "libzip",      "libcrypto",     "libssl",
};

bool isNotAtStart(const std::string& library) {
  for (const char* prefix : kNotAtStart) {
    if (library.starts_with(prefix)) return true;
  }
  return false;
}

TEST(Startup, KorvoDoesNotLoadThePDFLibraryOrItsCodecs) {
  auto korvo = loadedAtStart(test::KorvoBinary());
  ASSERT_TRUE(korvo.has_value()) << korvo.error();
  // The reading itself works: the C library is always there.
  EXPECT_TRUE(korvo->contains("libc.so.6")) << testing::PrintToString(*korvo);
  for (const std::string& library : *korvo) {
    EXPECT_FALSE(isNotAtStart(library)) << "korvo loads " << library << " at every start";
  }

  // The helper does link the PDF library, so the same reading would have seen it in korvo.
  auto helper = loadedAtStart(fs::path(test::KorvoBinary()).parent_path() / "korvo-pdf");
  ASSERT_TRUE(helper.has_value()) << helper.error();
  bool helper_has_pdf_library = false;
  for (const std::string& library : *helper) {
    helper_has_pdf_library = helper_has_pdf_library || library.starts_with("libpoppler");
  }
  EXPECT_TRUE(helper_has_pdf_library) << testing::PrintToString(*helper);
}

// korvo starts and runs without opening libzip or libcrypto; the first step that needs one opens
// it, and when that fails the program stops with a line naming the library. A broken copy of
// each, found first on the library search path, shows both.
TEST(Startup, ZipAndCryptoLibrariesAreOpenedOnFirstUse) {
  const fs::path dir = fs::temp_directory_path() / ("korvo-startup-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "libs");
  fs::create_directories(dir / "ws");
  for (const char* library : {"libzip.so.4", "libcrypto.so.3"}) {
    std::ofstream(dir / "libs" / library) << "not a library";
  }
  std::ofstream(dir / "letter.docx") << "PK\3\4 a Word file would be read with libzip";
  std::ofstream(dir / "note.json")
      << R"({"workflow_id": "n", "tasks": [{"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "hi"}}]})";
  std::ofstream(dir / "word.json")
      << R"({"workflow_id": "w", "tasks": [{"id": "a", "action_type": "file_op", "target": ")" +
             (dir / "letter.docx").string() +
             R"(", "payload": {"operation": "read_document"}}]})";
  std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", (dir / "libs").string()},
                                            {"KORVO_PROJECT_DIR", (dir / "ws").string()},
                                            {"HOME", dir.string()},
                                            {"XDG_CONFIG_HOME", (dir / "config").string()}};
  struct Case {
    std::vector<std::string> args;
    bool file_store;  // with an encrypted secrets file, which needs libcrypto to open
    bool ok;
    std::string err;  // what standard error must contain when not ok
  } const cases[] = {
      {{"version"}, false, true, ""},
      {{"validate", (dir / "word.json").string()}, false, true, ""},
      {{"run", (dir / "note.json").string()}, false, true, ""},
      {{"secrets", "set", "bank", "1234"}, false, true, ""},  // held in memory
      {{"run", (dir / "word.json").string()}, false, false,
       "korvo: cannot load the library libzip.so.4: "},
      {{"secrets", "set", "bank", "1234"}, true, false,
       "korvo: cannot load the library libcrypto.so.3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.file_store ? " with a secrets file" : ""));
    std::map<std::string, std::string> run_env = env;
    if (c.file_store) {
      run_env["KORVO_SECRETS_PATH"] = (dir / "secrets.enc").string();
      run_env["KORVO_SECRETS_PASSPHRASE"] = "correct horse";
    }
    test::ProgramResult r = test::RunProgram(test::KorvoBinary(), c.args, run_env);
    if (c.ok) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvo::app
