// The credential store, in memory or in an encrypted file shared safely between processes.
#include "secrets/store.h"

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "secrets/crypto.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::secrets {
namespace {

constexpr std::size_t kSaltSize = 16;
constexpr Argon2Params kCurrentParams{.passes = 3, .memory_kib = 65536, .lanes = 4};
constexpr Argon2Params kLegacyParams{.passes = 1, .memory_kib = 65536, .lanes = 4};
constexpr std::string_view kDefaultLegacyPepper = "plume-wadrot-hex-cask";

// Whether something is at path; an error other than "missing" counts as something.
bool present(const std::string& path) {
  auto info = sysutil::Stat(path);
  return !info || info->kind != sysutil::FileKind::kMissing;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  return sysutil::ReplaceFileAtomic(path, data, 0600);
}

std::string lockPath(const std::string& path) { return path + ".lock"; }
std::string saltPath(const std::string& path) { return path + ".salt"; }

// The store's folder and any missing parents, created 0700 when the path names one ("" and "."
// are not created).
Status ensureFolder(const std::string& path) {
  const std::filesystem::path dir = sysutil::ToPath(path).parent_path();
  if (dir.empty() || dir == ".") return {};
  return sysutil::MakeDirsWithMode(sysutil::FromPath(dir), 0700);
}

}  // namespace

std::unique_ptr<Store> Store::NewMemory() { return std::unique_ptr<Store>(new Store()); }

std::expected<std::unique_ptr<Store>, std::string> Store::New(const std::string& path,
                                                              const std::string& passphrase) {
  std::unique_ptr<Store> store(new Store());
  store->path_ = path;
  if (auto st = ensureFolder(path); !st) {
    return std::unexpected("korvo/secrets: writing salt: " + st.error());
  }
  // Another process creating the salt or migrating the file at this moment must not interleave
  // with us. A folder where no lock file can be made (read-only) can still be read.
  std::expected<sysutil::FileLock, std::string> lock = sysutil::FileLock::Acquire(lockPath(path));

  const bool store_exists = present(path);
  auto salt = loadOrCreateSalt(saltPath(path), store_exists);
  if (!salt) return std::unexpected(salt.error());
  store->salt_ = *salt;
  auto key = DeriveKeyArgon2id(passphrase, *salt, kCurrentParams);
  if (!key) return std::unexpected("korvo/secrets: deriving key: " + key.error());
  store->key_ = *key;
  if (!store_exists) return store;

  // Nothing else can reach the new object yet; the lock only keeps the analysis quiet.
  std::unique_lock mu(store->mu_);
  Status current = store->load(store->key_, store->data_);
  if (current) return store;

  auto legacy = legacyDeriveKey(passphrase);
  if (!legacy) return std::unexpected(current.error());
  Table old;
  Status opened = store->load(*legacy, old);
  Wipe(legacy->data(), legacy->size());
  if (!opened) return std::unexpected(current.error());
  // The file predates per-installation salts: move it to the current key now.
  store->data_ = std::move(old);
  if (!lock) {
    return std::unexpected("korvo/secrets: migrating vault to per-install salt: " + lock.error());
  }
  if (auto st = store->save(); !st) {
    return std::unexpected("korvo/secrets: migrating vault to per-install salt: " + st.error());
  }
  return store;
}

Store::~Store() { Wipe(key_.data(), key_.size()); }

std::expected<std::string, std::string> Store::loadOrCreateSalt(const std::string& salt_path,
                                                                bool store_exists) {
  auto salt_info = sysutil::Stat(salt_path);
  if (salt_info && salt_info->kind != sysutil::FileKind::kMissing) {
    auto raw = sysutil::ReadWhole(salt_path);
    if (raw && raw->size() == kSaltSize) return *raw;
    if (store_exists && !raw) {
      return std::unexpected("korvo/secrets: reading salt: " + raw.error().message);
    }
    if (store_exists) {
      return std::unexpected(base::Sprintf(
          "korvo/secrets: salt file %q is %d bytes, not 16 — it is damaged; restore it from a backup, or move the store file away to start a new store",
          salt_path, raw->size()));
    }
  } else if (!salt_info && store_exists) {
    return std::unexpected("korvo/secrets: reading salt: " + salt_info.error());
  }
  // A missing salt beside a store file marks a file from before per-installation salts: New
  // opens it with the legacy key and moves it to this salt. Without a store file nothing can be
  // lost by a new salt.
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return std::unexpected("korvo/secrets: generating salt: " + salt.error());
  if (auto st = ensureFolder(salt_path); !st) {
    return std::unexpected("korvo/secrets: writing salt: " + st.error());
  }
  if (auto st = writeFileAtomic(salt_path, *salt); !st) {
    return std::unexpected("korvo/secrets: writing salt: " + st.error());
  }
  return *salt;
}

std::expected<Store::Key, std::string> Store::legacyDeriveKey(std::string_view passphrase) {
  // The text was fixed in older builds; a setting lets a build that used another text still
  // open its files.
  const std::string env = sysutil::Getenv("KORVO_SECRETS_LEGACY_PEPPER");
  std::string_view pepper = base::TrimSpace(env);
  if (pepper.empty()) pepper = kDefaultLegacyPepper;
  std::string seed(pepper);
  seed += ':';
  seed += passphrase;
  std::string salt = SHA256(seed).substr(0, kSaltSize);
  Wipe(seed.data(), seed.size());
  auto key = DeriveKeyArgon2id(passphrase, salt, kLegacyParams);
  if (!key) return std::unexpected("korvo/secrets: deriving key: " + key.error());
  return *key;
}

Status Store::load(const Key& key, Table& into) const {
  auto raw = sysutil::ReadWhole(path_);
  if (!raw) return Fail(raw.error().message);
  if (raw->size() < kNonceSize) {
    return Fail("korvo/secrets: store file is too short — may be corrupt");
  }
  std::string_view bytes(*raw);
  auto plain = OpenGCM(key, bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
  if (!plain) {
    return Fail(base::Sprintf(
        "korvo/secrets: decrypt failed — wrong passphrase or corrupt store: %w", plain.error()));
  }
  auto doc = base::ParseJSON(*plain);
  Wipe(plain->data(), plain->size());
  if (!doc) return Fail("korvo/secrets: reading store: " + doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return Fail(std::string("korvo/secrets: reading store: not a JSON object"));
  }
  for (const auto& [name, value] : doc->items()) {
    if (!value.is_string()) {
      return Fail(base::Sprintf("korvo/secrets: reading store: the value of %q is not text", name));
    }
  }
  for (const auto& [name, value] : doc->items()) {
    into.insert_or_assign(name, value.get<std::string>());
  }
  return {};
}

Status Store::save() {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : data_) object[name] = value;
  std::string plain = base::WriteJSON(object);
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) {
    Wipe(plain.data(), plain.size());
    return Fail(nonce.error());
  }
  auto sealed = SealGCM(key_, *nonce, plain);
  Wipe(plain.data(), plain.size());
  if (!sealed) return Fail(sealed.error());
  return writeFileAtomic(path_, *nonce + *sealed);
}

Status Store::change(const std::function<void(Table&)>& apply) {
  auto lock = sysutil::FileLock::Acquire(lockPath(path_));
  if (!lock) {
    apply(data_);
    return Fail("korvo/secrets: locking store: " + lock.error());
  }
  // A salt that went missing is put back, or the file we write would never open again; a salt
  // that another process replaced belongs to a store our key cannot read.
  const std::string salt_path = saltPath(path_);
  auto on_disk = sysutil::ReadWhole(salt_path);
  if (!on_disk && !present(salt_path)) {
    if (auto st = writeFileAtomic(salt_path, salt_); !st) {
      apply(data_);
      return Fail("korvo/secrets: writing salt: " + st.error());
    }
  } else if (!on_disk || *on_disk != salt_) {
    apply(data_);
    return Fail(base::Sprintf(
        "korvo/secrets: salt file %q changed after the store was opened — start the program again to open the store as it is now",
        salt_path));
  }
  Table fresh;
  if (present(path_)) {
    if (Status st = load(key_, fresh); !st) {
      apply(data_);
      return st;
    }
  }
  data_ = std::move(fresh);
  apply(data_);
  return save();
}

std::expected<std::string, std::string> Store::Get(std::string_view name) {
  std::shared_lock lock(mu_);
  auto it = data_.find(name);
  if (it == data_.end()) {
    return std::unexpected(base::Sprintf(
        "korvo/secrets: credential %q not found — add it with 'korvo secrets set %s <value>'", name,
        name));
  }
  return it->second;
}

Status Store::Set(std::string_view name, std::string_view value) {
  std::unique_lock lock(mu_);
  auto apply = [&](Table& t) { t.insert_or_assign(std::string(name), std::string(value)); };
  if (path_.empty()) {
    apply(data_);
    return {};
  }
  return change(apply);
}

Status Store::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  auto apply = [&](Table& t) {
    if (auto it = t.find(name); it != t.end()) t.erase(it);
  };
  if (path_.empty()) {
    apply(data_);
    return {};
  }
  return change(apply);
}

std::vector<std::string> Store::List() {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(data_.size());
  for (const auto& [name, value] : data_) names.push_back(name);
  return names;
}

}  // namespace korvo::secrets
