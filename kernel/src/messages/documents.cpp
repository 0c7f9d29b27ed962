#include "kernel/src/messages/documents.h"

#include <cstring>

#include "kernel/src/messages/wire.h"

namespace vemor::messages {
namespace {

constexpr const char* kHashLength = "otisk nemá 32 B";

// Reads an Item with its checks in their order.
Result<void> read_item(cbor::Value& value, void* out) {
  auto& item = *static_cast<Item*>(out);
  if (!value.is_array()) return fail("položka není pole");
  auto& e = value.array();
  if (e.size() < 4) return fail("položka má málo prvků");
  if (!e[0].is_text()) return fail("název není text");
  if (!e[1].is_integer()) return fail("druh není číslo");
  if (e[1].is_negative() || (e[1].payload() != 1 && e[1].payload() != 2)) return fail("neznámý druh položky");
  if (!e[2].is_bytes()) return fail("otisk nejsou bajty");
  if (!e[3].is_integer()) return fail("velikost není číslo");
  if (e[2].bytes().size() != item.hash.size()) return fail(kHashLength);
  if (e[3].is_negative()) return fail("number too small to fit in target type");
  item.name = std::move(e[0].text());
  item.kind = e[1].payload() == 1 ? ItemKind::File : ItemKind::Directory;
  std::memcpy(item.hash.data(), e[2].bytes().data(), item.hash.size());
  item.size = e[3].payload();
  item.not_expanded = e.size() > 4 && e[4].is_true();
  item.not_transferred = e.size() > 5 && e[5].is_true();
  return {};
}

}  // namespace

RECORD_READ_BY(Item, &read_item,
               FIELD(name, 0),
               FIELD(kind, 1),
               FIELD(hash, 2),
               FIELD(size, 3),
               FIELD(not_expanded, 4),
               FIELD(not_transferred, 5));

MESSAGE(MirrorHello, 1,
        FIELD(root_hash, 1, .required = true, .length_error = kHashLength),
        FIELD(all_files, 2, .omit_empty = true));
UNIT(MirrorUpToDate, 2);
MESSAGE(NodeRequest, 3, FIELD(path, 1, .required = true));
MESSAGE(Node, 4,
        FIELD(path, 1, .required = true),
        FIELD(items, 2, .required = true, .strict = true));
MESSAGE(DocRequest, 5,
        FIELD(path, 1, .required = true),
        FIELD(hash, 2, .required = true, .length_error = kHashLength),
        FIELD(offset, 3));
MESSAGE(DocChunk, 6,
        FIELD(offset, 1, .required = true),
        FIELD(data, 2, .required = true));
MESSAGE(DocEnd, 7,
        FIELD(hash, 1, .required = true, .length_error = kHashLength),
        FIELD(size, 2, .required = true));
MESSAGE(MirrorAck, 8, FIELD(root_hash, 1, .required = true, .length_error = kHashLength));
MESSAGE(MirrorChanged, 9, FIELD(root_hash, 1, .required = true, .length_error = kHashLength));
MESSAGE(DocWrite, 10,
        FIELD(path, 1, .required = true),
        FIELD(original_hash, 2, .required = true, .length_error = kHashLength),
        FIELD(size, 3));
MESSAGE(DocWriteChunk, 11,
        FIELD(data, 1, .required = true),
        FIELD(end, 2));
MESSAGE(DocMkdir, 15, FIELD(path, 1, .required = true));
MESSAGE(DocRmdir, 16,
        FIELD(path, 1, .required = true),
        FIELD(everything, 2, .omit_empty = true));
MESSAGE(DocMove, 17,
        FIELD(from, 1, .required = true),
        FIELD(to, 2, .required = true));
MESSAGE(DocDelete, 14,
        FIELD(path, 1, .required = true),
        FIELD(hash, 2, .required = true, .length_error = kHashLength));
MESSAGE(DocError, 13,
        FIELD(code, 1, .required = true),
        FIELD(description, 2));
MESSAGE(DocWriteResult, 12,
        FIELD(code, 1, .required = true),
        FIELD(description, 2),
        FIELD(hash, 3, .required = true, .length_error = kHashLength));
FAMILY(DocumentsVariant, "neznámý typ zprávy Dokumentů {}");
template struct Sealed<DocumentsVariant>;

Bytes encode_documents(const DocumentsMessage& message) { return wire::encode_message(message.variant()); }

Result<DocumentsMessage> decode_documents(std::uint64_t type, ByteView body) {
  return seal<DocumentsMessage>(wire::decode_message<DocumentsVariant>(type, body));
}

cbor::Value encode_node_item(const Item& item) {
  return cbor::Value(cbor::Array{
      cbor::Value(item.name),
      cbor::Value::unsigned_integer(static_cast<std::uint64_t>(item.kind) + 1),
      cbor::Value(Bytes(item.hash.begin(), item.hash.end())),
      cbor::Value::unsigned_integer(item.size),
      cbor::Value::boolean(item.not_expanded),
      cbor::Value::boolean(item.not_transferred),
  });
}

Result<Item> decode_node_item(cbor::Value value) {
  Item item;
  TRY(read_item(value, &item));
  return item;
}

std::string describe(const DocumentsMessage& message) { return wire::describe(message.variant()); }

}  // namespace vemor::messages
