// The secrets store: memory and file stores, their file format, sharing between processes, and
// the cryptography under them.
#include "secrets/store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "secrets/crypto.h"

namespace korvo::secrets {
namespace {

namespace fs = std::filesystem;

TEST(MemoryStore, KeepsValuesUntilDeletedAndNamesWhatIsMissing) {
  auto store = Store::NewMemory();
  EXPECT_FALSE(store->Persistent());
  EXPECT_TRUE(store->List().empty());
  // A missing name fails with text that includes the command to add it.
  EXPECT_EQ(
      store->Get("github").error(),
      "korvo/secrets: credential \"github\" not found — add it with 'korvo secrets set github <value>'");
  ASSERT_TRUE(store->Set("github", "tok-1"));
  // A second Set replaces the value. Delete of an absent name still succeeds, and List order is
  // not fixed, hence the sort.
  ASSERT_TRUE(store->Set("github", "tok-2"));
  ASSERT_TRUE(store->Set("session:mail", R"({"cookie_string":"a=b"})"));
  EXPECT_EQ(store->Get("github"), "tok-2");
  std::vector<std::string> names = store->List();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"github", "session:mail"}));
  ASSERT_TRUE(store->Delete("github"));
  ASSERT_TRUE(store->Delete("never-there"));
  EXPECT_FALSE(store->Get("github"));
}

// Four threads each write 200 distinct names while reading and listing. The final count of 800
// shows no write was lost.
TEST(MemoryStore, ManyWritersAndReadersAtOnce) {
  auto store = Store::NewMemory();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "k" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_TRUE(store->Set(name, name));
        EXPECT_EQ(store->Get(name), name);
        store->List();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->List().size(), 800u);
}

// Reads pairs of hex digits. An odd trailing digit is dropped because a pair needs i+1 inside the
// string, so "0a1" gives the one byte 0x0a.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the high nibble first in lowercase, so the byte 0xAB becomes "ab".
std::string toHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string toHex(const Key& key) {
  return toHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns only the permission bits, and 0 when stat fails, so a missing path never equals 0600 or
// 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sorted so comparisons do not depend on directory order.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The two parameter sets differ only in pass count. New keys use kCurrent, and legacy files use
// kLegacy.
constexpr Argon2Params kCurrent{.passes = 3, .memory_kib = 65536, .lanes = 4};
constexpr Argon2Params kLegacy{.passes = 1, .memory_kib = 65536, .lanes = 4};

// The JSON text of a store file, opened the way any other program would: the key from the salt
// file beside it with the current parameters, the first 12 bytes as the nonce.
std::string openIndependently(const fs::path& store_file, const std::string& passphrase) {
  // The salt lives beside the store, at the store path plus ".salt".
  std::string salt = readAll(store_file.string() + ".salt");
  auto key = DeriveKeyArgon2id(passphrase, salt, kCurrent);
  if (!key) return "derive: " + key.error();
  std::string raw = readAll(store_file);
  // A file shorter than the nonce is reported instead of being sliced past its end.
  if (raw.size() < kNonceSize) return "short";
  auto plain = OpenGCM(*key, std::string_view(raw).substr(0, kNonceSize),
                       std::string_view(raw).substr(kNonceSize));
  // The failure reason is returned as text, so a comparison with the expected JSON fails and shows
  // why.
  return plain ? *plain : "open: " + plain.error();
}

// A store file sealed with the legacy key: no salt file, the salt from SHA-256 of the pepper.
std::string legacyFile(std::string_view pepper, const std::string& passphrase,
                       std::string_view json) {
  // The salt is the first 16 bytes of SHA-256 over the pepper, a colon and the passphrase. The
  // same passphrase under another pepper therefore gives another key.
  std::string salt = SHA256(std::string(pepper) + ":" + passphrase).substr(0, 16);
  auto key = DeriveKeyArgon2id(passphrase, salt, kLegacy);
  if (!key) return "";
  // Twelve characters, the nonce size. The file layout is the nonce followed by the sealed bytes.
  const std::string nonce = "fixed-nonce!";
  auto sealed = SealGCM(*key, nonce, json);
  return sealed ? nonce + *sealed : "";
}

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  // Saves any previous value so the destructor can restore it, or unset the variable if there was
  // none.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The store prefixes the cipher's own message with its explanation. A wrong key and damaged bytes
// give the same text.
const char kAuthFailed[] =
    "korvo/secrets: decrypt failed — wrong passphrase or corrupt store: cipher: message authentication failed";

TEST(SecretsCrypto, KnownAnswers) {
  EXPECT_EQ(toHex(SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // AES-256-GCM, the all-zero key, nonce and block of the GCM paper (test case 14).
  Key zero{};
  const std::string nonce(12, '\0');
  auto sealed = SealGCM(zero, nonce, std::string(16, '\0'));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(toHex(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(OpenGCM(zero, nonce, *sealed), std::string(16, '\0'));
  std::string changed = *sealed;
  // Flipping one ciphertext bit must fail authentication.
  changed[3] ^= 1;
  EXPECT_EQ(OpenGCM(zero, nonce, changed).error(), "cipher: message authentication failed");
  // Input shorter than a tag fails with the same authentication message, not a separate length
  // error.
  EXPECT_EQ(OpenGCM(zero, nonce, "short").error(), "cipher: message authentication failed");
  auto empty = SealGCM(zero, nonce, "");
  ASSERT_TRUE(empty);
  // Empty plaintext seals to just the 16-byte tag.
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(OpenGCM(zero, nonce, *empty), "");

  // Argon2id: the reference implementation's own vector, then the store's two parameter sets
  // on values computed by a separate implementation.
  auto ref =
      DeriveKeyArgon2id("password", "somesalt", {.passes = 2, .memory_kib = 65536, .lanes = 1});
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(toHex(*ref), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
  std::string salt;
  for (int i = 0; i < 16; ++i) salt.push_back(static_cast<char>(i));
  auto current = DeriveKeyArgon2id("correct horse", salt, kCurrent);
  ASSERT_TRUE(current);
  EXPECT_EQ(toHex(*current), "577f1ff37e9a3e52c97d39f8e83891c1b73b0e87ffe0429cee8ede2fb005fe44");
  // Built the way legacyFile builds its salt, for one fixed pepper text.
  std::string legacy_salt = SHA256("plume-wadrot-hex-cask:correct horse").substr(0, 16);
  EXPECT_EQ(toHex(legacy_salt), "fa5e1ec5df3ac1c1ee9ce9226353da71");
  auto legacy = DeriveKeyArgon2id("correct horse", legacy_salt, kLegacy);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(toHex(*legacy), "fd6cafca32bdcb9380f1f541b9e64ee4387ff40775b54e67cc3ebe206bc76cd1");

  auto r = RandomBytes(16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 16u);
  // Two draws must differ.
  EXPECT_NE(*r, *RandomBytes(16));
}

class FileStore : public testing::Test {
 protected:
  // Each test gets a fresh folder that is emptied first and removed afterwards.
  void SetUp() override {
    // The process id keeps apart test binaries of several build folders running at once.
    dir_ = fs::temp_directory_path() /
           ("korvo_secrets_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FileStore, FreshPathWritesTheFormatAndReopens) {
  const fs::path folder = dir_ / "nested" / "vault";
  const fs::path file = folder / "secrets.bin";
  {
    // Opening creates the missing folders at 0700 and writes the 16-byte salt at 0600 at once, but
    // not the store file.
    auto store = Store::New(file.string(), "pass phrase");
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE((*store)->Persistent());
    EXPECT_TRUE((*store)->List().empty());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(dir_ / "nested"), 0700u);
    EXPECT_EQ(fs::file_size(file.string() + ".salt"), 16u);
    EXPECT_EQ(modeOf(file.string() + ".salt"), 0600u);
    EXPECT_FALSE(fs::exists(file));  // the first change writes it

    ASSERT_TRUE((*store)->Set("a", "1"));
    // 12-byte nonce, plus JSON, plus 16-byte tag. The 9 bytes of {"a":"1"} make 37.
    EXPECT_EQ(fs::file_size(file), 12u + std::string(R"({"a":"1"})").size() + 16u);
    EXPECT_EQ(openIndependently(file, "pass phrase"), R"({"a":"1"})");

    ASSERT_TRUE((*store)->Set("session:mail", R"({"cookie_string":"a=b"})"));
    ASSERT_TRUE((*store)->Set("wörter", "\"quoted\" — ü <&>"));
    ASSERT_TRUE((*store)->Set("a", "2"));
    const std::string before = readAll(file);
    // Deleting an absent name still saves.
    ASSERT_TRUE((*store)->Delete("never-there"));
    EXPECT_NE(readAll(file), before);  // rewritten, with a fresh nonce
    EXPECT_EQ(
        openIndependently(file, "pass phrase"),
        R"({"a":"2","session:mail":"{\"cookie_string\":\"a=b\"}","wörter":"\"quoted\" — ü \u003c\u0026\u003e"})");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.string() + ".lock"), 0600u);
    // Every save went through a temporary file; none is left.
    EXPECT_EQ(filesIn(folder),
              (std::vector<std::string>{"secrets.bin", "secrets.bin.lock", "secrets.bin.salt"}));
  }
  // A second opening, as another process would: every name and value comes back unchanged.
  auto again = Store::New(file.string(), "pass phrase");
  ASSERT_TRUE(again) << again.error();
  // A reopened store lists names in sorted order.
  EXPECT_EQ((*again)->List(), (std::vector<std::string>{"a", "session:mail", "wörter"}));
  EXPECT_EQ((*again)->Get("a"), "2");
  EXPECT_EQ((*again)->Get("session:mail"), R"({"cookie_string":"a=b"})");
  EXPECT_EQ((*again)->Get("wörter"), "\"quoted\" — ü <&>");
  ASSERT_TRUE((*again)->Delete("a"));
  EXPECT_EQ(
      (*again)->Get("a").error(),
      "korvo/secrets: credential \"a\" not found — add it with 'korvo secrets set a <value>'");
}

TEST_F(FileStore, OpensFilesWrittenElsewhere) {
  // Made by a separate implementation of the same format, passphrase "correct horse".
  const std::string table =
      R"({"api":"k-1","session:mail":"{\"cookie_string\":\"a=b\"}","wörter":"\"quoted\" — ü"})";
  std::string salt;
  for (int i = 0; i < 16; ++i) salt.push_back(static_cast<char>(i));
  const fs::path current = dir_ / "current.bin";
  writeAll(current.string() + ".salt", salt);
  writeAll(
      current,
      fromHex(
          "0101010101010101010101015a1588c91fac0c1faef58051bf47d8e8c36864ea939dc0220465537b926b157f257e8f911ccb1df121fe431c6a13622823bda328b44690b92d7833ab720d96c5c455e7bf275eb024d8259454e7b055c715956652ba52e84502606712760d2de8ace64816dc91ec86"));
  const std::string current_bytes = readAll(current);
  {
    auto store = Store::New(current.string(), "correct horse");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->List(), (std::vector<std::string>{"api", "session:mail", "wörter"}));
    EXPECT_EQ((*store)->Get("wörter"), "\"quoted\" — ü");
    EXPECT_EQ((*store)->Get("session:mail"), R"({"cookie_string":"a=b"})");
  }
  // Reading a store must not rewrite it.
  EXPECT_EQ(readAll(current), current_bytes);  // opening alone writes nothing

  // Sealed with the legacy key and no salt file: it opens, and is moved to the current key at
  // once.
  const fs::path legacy = dir_ / "legacy.bin";
  writeAll(
      legacy,
      fromHex(
          "02020202020202020202020235581859962fa8daa0a4a46544eed111f264782cced692f623c0076e6c2f8bf35cc271bb4e242667cdb09aa3cb54b891c17db710df9224cbcec6704fec5a41e0904ad52fea75cffd3337173be2e4d52e9c7c6416a1addbb99bb0a32e43f0d245eeb6f2a5dc2ee953"));
  const std::string legacy_bytes = readAll(legacy);
  // The legacy file opens with the legacy key and is then rewritten with a new salt file under the
  // current key.
  auto store = Store::New(legacy.string(), "correct horse");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->Get("api"), "k-1");
  EXPECT_EQ(fs::file_size(legacy.string() + ".salt"), 16u);
  EXPECT_NE(readAll(legacy), legacy_bytes);
  EXPECT_EQ(openIndependently(legacy, "correct horse"), table);
  EXPECT_EQ(modeOf(legacy), 0600u);
}

TEST_F(FileStore, LegacyPepperIsASetting) {
  const fs::path file = dir_ / "old.bin";
  writeAll(file, legacyFile("another-build-text", "pw", R"({"tok":"v1"})"));
  const std::string bytes = readAll(file);
  {
    // With the default text the legacy key is another one: the file does not open and stays.
    auto store = Store::New(file.string(), "pw");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), kAuthFailed);
    EXPECT_EQ(readAll(file), bytes);
  }
  // KORVO_SECRETS_LEGACY_PEPPER supplies the pepper text for the legacy salt, so a file made with
  // that text opens and moves to the current key.
  EnvGuard pepper("KORVO_SECRETS_LEGACY_PEPPER", "another-build-text");
  auto store = Store::New(file.string(), "pw");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->Get("tok"), "v1");
  EXPECT_EQ(openIndependently(file, "pw"), R"({"tok":"v1"})");
}

TEST_F(FileStore, RefusesDamagedFilesAndWrongPassphrases) {
  // A store written with the passphrase "right".
  const fs::path good = dir_ / "good.bin";
  {
    auto store = Store::New(good.string(), "right");
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->Set("k", "v"));
  }
  const std::string good_bytes = readAll(good);
  const std::string good_salt = readAll(good.string() + ".salt");
  const std::string salt_path = (dir_ / "case.bin").string() + ".salt";

  struct Case {
    const char* name;
    std::optional<std::string> store;  // nullopt: no store file
    std::string salt;
    const char* passphrase;
    std::string want;  // empty: opens
  } const cases[] = {
      {"empty store file", std::string(), good_salt, "right",
       "korvo/secrets: store file is too short — may be corrupt"},
      {"5-byte store file", std::string("abcde"), good_salt, "right",
       "korvo/secrets: store file is too short — may be corrupt"},
      {"nonce only", std::string(12, 'n'), good_salt, "right", kAuthFailed},
      {"flipped byte", good_bytes.substr(0, 20) + char(good_bytes[20] ^ 1) + good_bytes.substr(21),
       good_salt, "right", kAuthFailed},
      {"wrong passphrase", good_bytes, good_salt, "wrong", kAuthFailed},
      {"damaged salt beside a store", good_bytes, "0123456", "right",
       "korvo/secrets: salt file \"" + salt_path +
           "\" is 7 bytes, not 16 — it is damaged; restore it from a backup, or move the store file away to start a new store"},
      {"empty salt beside a store", good_bytes, "", "right",
       "korvo/secrets: salt file \"" + salt_path +
           "\" is 0 bytes, not 16 — it is damaged; restore it from a backup, or move the store file away to start a new store"},
      {"damaged salt and no store: a new one", std::nullopt, "0123456", "right", ""},
      {"good", good_bytes, good_salt, "right", ""},
  };
  const fs::path file = dir_ / "case.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case so the cases with no store file start without one.
    fs::remove(file);
    if (c.store) writeAll(file, *c.store);
    writeAll(salt_path, c.salt);
    auto store = Store::New(file.string(), c.passphrase);
    if (c.want.empty()) {
      ASSERT_TRUE(store) << store.error();
      EXPECT_EQ(fs::file_size(salt_path), 16u);
      if (c.store) {
        EXPECT_EQ((*store)->Get("k"), "v");
      }
      continue;
    }
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.want);
    // A store that did not open is left exactly as it was.
    if (c.store) {
      EXPECT_EQ(readAll(file), *c.store);
    }
    // A damaged salt is left as it was for the user to restore.
    if (c.salt.size() != 16) {
      EXPECT_EQ(readAll(salt_path), c.salt);
    }
  }
}

TEST_F(FileStore, AChangeNeverOverwritesWhatItCannotRead) {
  const fs::path file = dir_ / "s.bin";
  const std::string salt_path = file.string() + ".salt";
  auto opened = Store::New(file.string(), "pw");
  ASSERT_TRUE(opened) << opened.error();
  Store& store = **opened;
  ASSERT_TRUE(store.Set("a", "1"));

  // The file became unreadable after opening: the change stays in this process only.
  const std::string good = readAll(file);
  const std::string garbage(40, 'x');
  writeAll(file, garbage);
  // Each save first reads the file back. Because this one cannot be decrypted, nothing is written,
  // while the table in memory keeps the change.
  auto st = store.Set("b", "2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kAuthFailed);
  EXPECT_EQ(readAll(file), garbage);
  EXPECT_EQ(store.Get("b"), "2");
  writeAll(file, good);

  // A salt that went missing is put back, so what is written still opens.
  const std::string salt = readAll(salt_path);
  // A missing salt is written back with the same bytes.
  fs::remove(salt_path);
  ASSERT_TRUE(store.Set("c", "3"));
  EXPECT_EQ(readAll(salt_path), salt);
  // The file holds a and c but not b, so a save applies its own change to the table read from the
  // file rather than writing this process's whole table.
  EXPECT_EQ(openIndependently(file, "pw"), R"({"a":"1","c":"3"})");

  // A salt replaced by another process belongs to a store this key cannot write.
  writeAll(salt_path, std::string(16, 's'));
  // A salt of the right size but different content is refused, and the error asks for a restart.
  st = store.Set("d", "4");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error(),
      "korvo/secrets: salt file \"" + salt_path +
          "\" changed after the store was opened — start the program again to open the store as it is now");
}

TEST_F(FileStore, AFailedSaveKeepsTheOldFile) {
  const fs::path file = dir_ / "s.bin";
  auto opened = Store::New(file.string(), "pw");
  ASSERT_TRUE(opened) << opened.error();
  Store& store = **opened;
  ASSERT_TRUE(store.Set("a", "1"));
  const std::string before = readAll(file);

  // Writes past 200 bytes fail (as on a full disk), even for root.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ is ignored so an oversized write returns an error instead of ending the process.
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = old_limit;
  small.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = store.Set("big", std::string(1000, 'b'));
  // The limit and handler are restored before any assertion, so a failing assertion cannot leave
  // them in place.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(st);
  // The error names the temporary file, the store path plus ".tmp-", and ends with the system's
  // message.
  EXPECT_TRUE(st.error().starts_with("write " + file.string() + ".tmp-")) << st.error();
  EXPECT_TRUE(st.error().ends_with(": File too large")) << st.error();
  EXPECT_EQ(store.Get("big"), std::string(1000, 'b'));  // the table keeps the change
  EXPECT_EQ(readAll(file), before);
  // The temporary file is removed after the failure.
  EXPECT_EQ(filesIn(dir_), (std::vector<std::string>{"s.bin", "s.bin.lock", "s.bin.salt"}));
  EXPECT_EQ(openIndependently(file, "pw"), R"({"a":"1"})");
}

TEST_F(FileStore, ConcurrentChangesFromTwoStoresLoseNothing) {
  // Two Store objects on one file stand for the dashboard and a `korvo secrets` command: each
  // has its own table, and only the file lock keeps their changes apart.
  const fs::path file = dir_ / "shared.bin";
  auto first = Store::New(file.string(), "pw");
  ASSERT_TRUE(first) << first.error();
  auto second = Store::New(file.string(), "pw");
  ASSERT_TRUE(second) << second.error();
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  Store* stores[] = {first->get(), second->get()};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([store = stores[t], t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(store->Set(name, name + "-value"));
        // A name set and deleted again must stay deleted.
        EXPECT_TRUE(store->Set("gone" + std::to_string(t), "x"));
        EXPECT_TRUE(store->Delete("gone" + std::to_string(t)));
        EXPECT_EQ(store->Get(name), name + "-value");
      }
    });
  }
  for (auto& th : threads) th.join();

  auto reopened = Store::New(file.string(), "pw");
  ASSERT_TRUE(reopened) << reopened.error();
  std::vector<std::string> names = (*reopened)->List();
  // Exactly the 60 named values remain, and no "gone" name.
  EXPECT_EQ(names.size(), 2u * kRounds);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ((*reopened)->Get(name), name + "-value");
    }
  }
  EXPECT_EQ(filesIn(dir_),
            (std::vector<std::string>{"shared.bin", "shared.bin.lock", "shared.bin.salt"}));
}

}  // namespace
}  // namespace korvo::secrets
