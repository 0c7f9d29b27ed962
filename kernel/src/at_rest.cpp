#include "kernel/src/at_rest.h"

#include <mutex>
#include <shared_mutex>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace vemor::at_rest {

namespace {

std::shared_mutex key_lock;
std::optional<std::pair<std::filesystem::path, StoreKey>> store_key;

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

std::optional<StoreKey> store_key_for(const std::filesystem::path& path) {
  std::shared_lock lock(key_lock);
  if (store_key && lies_under(path, store_key->first)) return store_key->second;
  return std::nullopt;
}

void set_store_key(std::optional<std::pair<std::filesystem::path, StoreKey>> key) {
  std::unique_lock lock(key_lock);
  store_key = std::move(key);
}

Bytes seal(const StoreKey& key, ByteView plaintext) {
  auto nonce = crypto::random_array<crypto::kAeadNonceSize>();
  auto header = as_bytes(kHeader);
  auto sealed = crypto::chacha20_poly1305_seal(key, nonce, header, plaintext);
  Bytes out;
  out.reserve(header.size() + nonce.size() + sealed.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<Bytes> open(const std::optional<StoreKey>& key, ByteView file) {
  const size_t header_size = kHeader.size();
  if (file.size() < header_size || as_chars(file.first(header_size)) != kHeader) {
    return Bytes(file.begin(), file.end());
  }
  if (!key) return fail("soubor je zašifrovaný a klíč úložiště chybí", ErrorKind::invalid_data);
  if (file.size() <= header_size + crypto::kAeadNonceSize - 1) {
    return fail("zašifrovaný soubor je useknutý", ErrorKind::invalid_data);
  }
  auto nonce = file.subspan(header_size, crypto::kAeadNonceSize);
  auto body = file.subspan(header_size + crypto::kAeadNonceSize);
  std::optional<Bytes> plain;
  if (body.size() >= crypto::kAeadTagSize) {
    plain = crypto::chacha20_poly1305_open(*key, nonce, file.first(header_size), body);
  }
  if (!plain) return fail("soubor nejde rozšifrovat tímhle klíčem", ErrorKind::invalid_data);
  return std::move(*plain);
}

Result<void> write_sealed(const std::filesystem::path& path, ByteView bytes, bool no_replace) {
  auto key = store_key_for(path);
  Bytes sealed;
  if (key) {
    sealed = seal(*key, bytes);
    bytes = sealed;
  }
  return fs::write_file_atomic(path, as_chars(bytes), {.mode = 0600, .no_replace = no_replace})
      .context(fmt::format("zápis {}", path.string()));
}

Result<Bytes> read_sealed(const std::filesystem::path& path) {
  auto content = TRY(fs::read_file(path));
  return open(store_key_for(path), as_bytes(content));
}

}  // namespace vemor::at_rest
