// The credential store: names to values, kept in memory or in an encrypted file.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "secrets/session_writer.h"

namespace korvo::secrets {

// Thread-safe: mu_ guards the members (reads take it shared). Serves as the session writer of
// human checkpoints through Get and Set.
//
// A file store may be changed by several processes at once (the dashboard and `korvo secrets`).
// Every change therefore takes an exclusive flock on path + ".lock", reads the file afresh,
// applies itself to what it read and saves, so no process undoes another's change. Get and List
// answer from the table as this object last read or wrote it.
class Store : public SessionWriter {
 public:
  // A store held only in memory: it starts empty and keeps nothing after the process ends.
  static std::unique_ptr<Store> NewMemory();

  // The encrypted store at path (files path, path + ".salt", path + ".lock", all 0600; the folder
  // is created 0700). A missing store file is no error: the first change writes it. A file
  // written with the legacy key is rewritten at once with the current key. Errors include
  // "korvo/secrets: decrypt failed — wrong passphrase or corrupt store: %w", "korvo/secrets:
  // store file is too short — may be corrupt" and a damaged salt file beside an existing store.
  // Derives one or two Argon2id keys of 64 MiB each: expect a fraction of a second.
  static std::expected<std::unique_ptr<Store>, std::string> New(const std::string& path,
                                                                const std::string& passphrase);

  ~Store() override;

  // The value, or "korvo/secrets: credential %q not found — add it with 'korvo secrets set %s
  // <value>'".
  std::expected<std::string, std::string> Get(std::string_view name) override;
  // Adds or replaces, then saves. When saving fails the error is returned and this object's
  // table keeps the change.
  [[nodiscard]] Status Set(std::string_view name, std::string_view value) override;
  // Removes (a missing name is no error), then saves.
  [[nodiscard]] Status Delete(std::string_view name);
  // All names, in ascending byte order.
  std::vector<std::string> List();

  // Whether values outlive the process.
  bool Persistent() const { return !path_.empty(); }

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  using Key = std::array<unsigned char, 32>;

  Store() = default;

  // Requires mu_ held exclusively. Under the file lock: checks the salt file, reads the store
  // file into a fresh table, applies the change and saves. When the file cannot be read the
  // change stays in this object's table only and the file is left as it is.
  [[nodiscard]] Status change(const std::function<void(Table&)>& apply);
  // Writes the table sealed under key_ and a fresh nonce, replacing the file atomically.
  [[nodiscard]] Status save();
  // Reads the store file with key into `into`, adding to what is there.
  [[nodiscard]] Status load(const Key& key, Table& into) const;
  // The 16-byte salt; a missing one is created. A salt of the wrong length is replaced only when
  // no store file exists, since a new salt makes an existing store unreadable.
  [[nodiscard]] static std::expected<std::string, std::string> loadOrCreateSalt(
      const std::string& salt_path, bool store_exists);
  // The key older store files were sealed with (salt from KORVO_SECRETS_LEGACY_PEPPER).
  [[nodiscard]] static std::expected<Key, std::string> legacyDeriveKey(std::string_view passphrase);

  mutable std::shared_mutex mu_;
  Table data_;        // guarded by mu_
  std::string path_;  // empty for memory; fixed after New
  std::string salt_;  // the salt key_ was derived with; fixed after New
  Key key_{};         // fixed after New
};

}  // namespace korvo::secrets
