#include "kernel/src/messages/body.h"

#include <algorithm>

namespace vemor::messages {

namespace {
auto key_less = [](const MessageBody::Entry& entry, std::uint64_t key) { return entry.first < key; };
}  // namespace

const cbor::Value* MessageBody::find(std::uint64_t key) const {
  if (entries_.size() <= 16) {
    // Bodies mostly hold a handful of keys: a straight walk beats a search.
    for (const auto& entry : entries_) {
      if (entry.first == key) return &entry.second;
      if (entry.first > key) break;
    }
    return nullptr;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

cbor::Value* MessageBody::find(std::uint64_t key) {
  return const_cast<cbor::Value*>(std::as_const(*this).find(key));
}

void MessageBody::set(std::uint64_t key, cbor::Value value) {
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(key, std::move(value));
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (it != entries_.end() && it->first == key) it->second = std::move(value);
  else entries_.emplace(it, key, std::move(value));
}

Result<MessageBody> read_body(ByteView bytes) {
  using Entry = MessageBody::Entry;
  auto decoded = cbor::decode(bytes);
  if (!decoded) return fail(decoded.error().to_error().context("čtení CBOR"));
  if (!decoded->value.is_map()) return fail("tělo zprávy není mapa", ErrorKind::invalid_data);
  // Sorted once rather than inserted one by one, so that a peer's body with
  // many keys in descending order costs no more than an ascending one.
  auto& entries = decoded->value.map();
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries)
    if (entry.key.is_unsigned()) kept.emplace_back(entry.key.payload(), std::move(entry.value));
  MessageBody body;
  auto out_of_order = [](const Entry& a, const Entry& b) { return a.first >= b.first; };
  if (std::adjacent_find(kept.begin(), kept.end(), out_of_order) == kept.end()) {
    body.entries_ = std::move(kept);
    return body;
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  for (auto& entry : kept) {
    if (!body.entries_.empty() && body.entries_.back().first == entry.first) body.entries_.back().second = std::move(entry.second);
    else body.entries_.push_back(std::move(entry));
  }
  return body;
}

Bytes write_body(const MessageBody& body) {
  Bytes out;
  cbor::Writer writer(out);
  writer.map(body.size());
  for (const auto& [key, value] : body.entries()) {
    writer.unsigned_integer(key);
    writer.value(value);
  }
  return out;
}

Result<std::uint64_t> read_u64(const cbor::Value* value, std::uint64_t key) {
  if (!value || !value->is_integer()) return failf("chybí celočíselný klíč {}", key);
  if (value->is_negative()) return failf("klíč {} není kladné celé číslo", key);
  return value->payload();
}

Result<void> check_text(const cbor::Value* value, std::uint64_t key) {
  if (!value || !value->is_text()) return failf("chybí textový klíč {}", key);
  return {};
}

Result<void> check_bytes(const cbor::Value* value, std::uint64_t key) {
  if (!value || !value->is_bytes()) return failf("chybí bajtový klíč {}", key);
  return {};
}

Result<void> check_array(const cbor::Value* value, std::uint64_t key) {
  if (!value || !value->is_array()) return failf("chybí pole u klíče {}", key);
  return {};
}

Result<std::uint64_t> get_u64(const MessageBody& body, std::uint64_t key) { return read_u64(body.find(key), key); }

Result<std::uint32_t> get_u32(const MessageBody& body, std::uint64_t key) {
  return static_cast<std::uint32_t>(TRY(get_u64(body, key)));
}

Result<std::string> get_text(const MessageBody& body, std::uint64_t key) {
  const auto* value = body.find(key);
  TRY(check_text(value, key));
  return value->text();
}

Result<Bytes> get_bytes(const MessageBody& body, std::uint64_t key) {
  const auto* value = body.find(key);
  TRY(check_bytes(value, key));
  return value->bytes();
}

Result<std::span<const cbor::Value>> get_array(const MessageBody& body, std::uint64_t key) {
  const auto* value = body.find(key);
  TRY(check_array(value, key));
  return std::span<const cbor::Value>(value->array());
}

}  // namespace vemor::messages
