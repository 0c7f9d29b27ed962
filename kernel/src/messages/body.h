// The body of every frame of the Client protocol: one CBOR map whose keys are
// small unsigned integers, one key per field of the message, and the typed
// getters that message decoders take their fields out with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/cbor.h"
#include "platform/error.h"

namespace vemor::messages {

// Keys ascending and unique; owns its values.
class MessageBody {
 public:
  using Entry = std::pair<std::uint64_t, cbor::Value>;

  const cbor::Value* find(std::uint64_t key) const;
  cbor::Value* find(std::uint64_t key);
  // Inserts, or replaces the value already under the key.
  void set(std::uint64_t key, cbor::Value value);

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  friend Result<MessageBody> read_body(ByteView bytes);
  std::vector<Entry> entries_;
};

// Reads one CBOR item from the start (bytes behind it are not looked at); it
// must be a map. Entries under keys that are not unsigned integers are
// dropped; a repeated key keeps its last value.
Result<MessageBody> read_body(ByteView bytes);
// Writes a definite-length map, keys ascending, in preferred serialization.
Bytes write_body(const MessageBody& body);

// The typed getters. A key that is absent or holds another kind gives the
// "missing" text of the getter's kind.
Result<std::uint64_t> get_u64(const MessageBody& body, std::uint64_t key);
// As get_u64, keeping the low 32 bits.
Result<std::uint32_t> get_u32(const MessageBody& body, std::uint64_t key);
Result<std::string> get_text(const MessageBody& body, std::uint64_t key);
Result<Bytes> get_bytes(const MessageBody& body, std::uint64_t key);
// A view of the array inside the body.
Result<std::span<const cbor::Value>> get_array(const MessageBody& body, std::uint64_t key);

// The same checks on a value that may be missing (null), for decoders that
// read positions of an array as well as keys of a map. `key` only fills the
// error text.
Result<std::uint64_t> read_u64(const cbor::Value* value, std::uint64_t key);
Result<void> check_text(const cbor::Value* value, std::uint64_t key);
Result<void> check_bytes(const cbor::Value* value, std::uint64_t key);
Result<void> check_array(const cbor::Value* value, std::uint64_t key);

}  // namespace vemor::messages
