// The Documents stream's messages: the Client keeps its copy of the Server's
// documents mirror up to date (root hash, listings, contents) and writes
// changes back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kernel/src/messages/common.h"
#include "kernel/src/messages/sealed.h"
#include "platform/bytes.h"
#include "platform/cbor.h"
#include "platform/error.h"

namespace vemor::messages {

enum class ItemKind : std::uint8_t { File, Directory };
template <>
struct EnumNames<ItemKind> {
  static constexpr std::string_view names[] = {"File", "Directory"};
};

// One entry of a Node listing.
struct Item {
  std::string name;  // the path below the listed folder, "/" between folders
  ItemKind kind = ItemKind::File;
  Hash hash{};
  std::uint64_t size = 0;
  bool not_expanded = false;     // a Directory whose entries this Node leaves out
  bool not_transferred = false;  // a File whose content the mirror does not carry
  bool operator==(const Item&) const = default;
};

struct MirrorHello {
  Hash root_hash{};
  bool all_files = false;
  bool operator==(const MirrorHello&) const = default;
};
struct MirrorUpToDate {
  bool operator==(const MirrorUpToDate&) const = default;
};
struct NodeRequest {
  std::string path;
  bool operator==(const NodeRequest&) const = default;
};
struct Node {
  std::string path;
  std::vector<Item> items;
  bool operator==(const Node&) const = default;
};
struct DocRequest {
  std::string path;
  Hash hash{};
  std::uint64_t offset = 0;
  bool operator==(const DocRequest&) const = default;
};
struct DocChunk {
  std::uint64_t offset = 0;
  Bytes data;
  bool operator==(const DocChunk&) const = default;
};
struct DocEnd {
  Hash hash{};
  std::uint64_t size = 0;
  bool operator==(const DocEnd&) const = default;
};
struct MirrorAck {
  Hash root_hash{};
  bool operator==(const MirrorAck&) const = default;
};
struct MirrorChanged {
  Hash root_hash{};
  bool operator==(const MirrorChanged&) const = default;
};
// 32 zero bytes as original_hash: a new document.
struct DocWrite {
  std::string path;
  Hash original_hash{};
  std::uint64_t size = 0;
  bool operator==(const DocWrite&) const = default;
};
struct DocWriteChunk {
  Bytes data;
  bool end = false;
  bool operator==(const DocWriteChunk&) const = default;
};
struct DocMkdir {
  std::string path;
  bool operator==(const DocMkdir&) const = default;
};
struct DocRmdir {
  std::string path;
  bool everything = false;
  bool operator==(const DocRmdir&) const = default;
};
struct DocMove {
  std::string from;
  std::string to;
  bool operator==(const DocMove&) const = default;
};
struct DocDelete {
  std::string path;
  Hash hash{};
  bool operator==(const DocDelete&) const = default;
};
struct DocError {
  std::uint32_t code = 0;
  std::string description;
  bool operator==(const DocError&) const = default;
};
// Code 0: done; any other code is a refusal that the description explains.
struct DocWriteResult {
  std::uint32_t code = 0;
  std::string description;
  Hash hash{};
  bool operator==(const DocWriteResult&) const = default;
};

using DocumentsVariant =
    std::variant<MirrorHello, MirrorUpToDate, NodeRequest, Node, DocRequest, DocChunk, DocEnd, MirrorAck,
                 MirrorChanged, DocWrite, DocWriteChunk, DocMkdir, DocRmdir, DocMove, DocDelete, DocError,
                 DocWriteResult>;
using DocumentsMessage = Sealed<DocumentsVariant>;
extern template struct Sealed<DocumentsVariant>;

Bytes encode_documents(const DocumentsMessage& message);
Result<DocumentsMessage> decode_documents(std::uint64_t type, ByteView body);

// An Item as its six-member array, and back.
cbor::Value encode_node_item(const Item& item);
Result<Item> decode_node_item(cbor::Value value);

std::string describe(const DocumentsMessage& message);

}  // namespace vemor::messages
