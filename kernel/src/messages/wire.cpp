#include "kernel/src/messages/wire.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "kernel/src/frame.h"
#include "platform/text.h"

namespace vemor::messages::wire {
namespace {

// ---- writing ----

bool is_empty(const Type& type, const void* p) {
  switch (type.kind) {
    case Kind::u16: return *static_cast<const std::uint16_t*>(p) == 0;
    case Kind::u32: return *static_cast<const std::uint32_t*>(p) == 0;
    case Kind::u64: return *static_cast<const std::uint64_t*>(p) == 0;
    case Kind::i32: return *static_cast<const std::int32_t*>(p) == 0;
    case Kind::i64: return *static_cast<const std::int64_t*>(p) == 0;
    case Kind::boolean: return !*static_cast<const bool*>(p);
    case Kind::text: return static_cast<const std::string*>(p)->empty();
    case Kind::bytes: return static_cast<const Bytes*>(p)->empty();
    case Kind::list: return type.list->size(p) == 0;
    case Kind::optional: return type.optional->get(p) == nullptr;
    default: return false;
  }
}

// Whether a field of a map is written at all.
bool present(const Field& f, const void* p) {
  if (f.type->kind == Kind::optional && !f.type->optional->get(p)) return false;
  return !(f.rule.omit_empty && is_empty(*f.type, p));
}

void* member(const Field& f, const void* object) { return f.at(const_cast<void*>(object)); }

const Record& alternative_of(const Family& family, const void* variant, const void*& object) {
  size_t index;
  object = family.get(variant, index);
  return *family.alternatives[index];
}

bool is_fallback(const Family& family, const Record& record) {
  return !family.unknown_error && &record == family.alternatives.back();
}

size_t array_length(const Record& record, const void* object);
void write_items(const Record& record, const void* object, cbor::Writer& w);
size_t entry_count(const Record& record, const void* object);
void write_entries(const Record& record, const void* object, cbor::Writer& w);

void write_value(const Type& type, const Rule& rule, const void* p, cbor::Writer& w) {
  switch (type.kind) {
    case Kind::u16: w.unsigned_integer(*static_cast<const std::uint16_t*>(p)); break;
    case Kind::u32: w.unsigned_integer(*static_cast<const std::uint32_t*>(p)); break;
    case Kind::u64: w.unsigned_integer(*static_cast<const std::uint64_t*>(p)); break;
    case Kind::i32: w.integer(*static_cast<const std::int32_t*>(p)); break;
    case Kind::i64: w.integer(*static_cast<const std::int64_t*>(p)); break;
    case Kind::boolean:
      if (rule.as_int) w.unsigned_integer(*static_cast<const bool*>(p) ? 1 : 0);
      else w.boolean(*static_cast<const bool*>(p));
      break;
    case Kind::text: w.text(*static_cast<const std::string*>(p)); break;
    case Kind::bytes: w.bytes(*static_cast<const Bytes*>(p)); break;
    case Kind::fixed_bytes: w.bytes(ByteView(static_cast<const std::uint8_t*>(p), type.size)); break;
    case Kind::enumeration: w.unsigned_integer(*static_cast<const std::uint8_t*>(p) + 1u); break;
    case Kind::record:
      w.array(array_length(*type.record, p));
      write_items(*type.record, p, w);
      break;
    case Kind::list: {
      size_t n = type.list->size(p);
      w.array(n);
      for (size_t i = 0; i < n; ++i) {
        const void* item = type.list->item(p, i);
        if (rule.embedded) {
          Bytes body;
          cbor::Writer inner(body);
          write_body(*type.inner->record, item, inner);
          w.bytes(body);
        } else {
          write_value(*type.inner, rule, item, w);
        }
      }
      break;
    }
    case Kind::optional:
      if (const void* inner = type.optional->get(p)) write_value(*type.inner, rule, inner, w);
      else if (type.inner->kind == Kind::enumeration) w.unsigned_integer(0);  // none, inside an array
      else w.null();
      break;
    case Kind::variant: break;  // written as entries of the enclosing map
  }
}

// Items of a record written as an array: a flattened member counts its own
// items; an omitted member can only be the last.
size_t array_length(const Record& record, const void* object) {
  size_t n = 0;
  for (auto i : record.order) {
    const Field& f = record.fields[i];
    const void* p = member(f, object);
    if (f.rule.flatten) n += array_length(*f.type->record, p);
    else if (!(f.rule.omit_empty && is_empty(*f.type, p))) ++n;
  }
  return n;
}

void write_items(const Record& record, const void* object, cbor::Writer& w) {
  for (auto i : record.order) {
    const Field& f = record.fields[i];
    const void* p = member(f, object);
    if (f.rule.flatten) write_items(*f.type->record, p, w);
    else if (!(f.rule.omit_empty && is_empty(*f.type, p))) write_value(*f.type, f.rule, p, w);
  }
}

size_t entry_count(const Record& record, const void* object) {
  size_t n = 0;
  for (const Field& f : record.fields) {
    const void* p = member(f, object);
    if (f.rule.flatten) {
      n += entry_count(*f.type->record, p);
    } else if (f.type->kind == Kind::variant) {
      const void* alternative;
      const Record& chosen = alternative_of(*f.type->family, p, alternative);
      n += 1 + (is_fallback(*f.type->family, chosen) ? 0 : entry_count(chosen, alternative));
    } else if (present(f, p)) {
      ++n;
    }
  }
  return n;
}

void write_entries(const Record& record, const void* object, cbor::Writer& w) {
  for (auto i : record.order) {
    const Field& f = record.fields[i];
    const void* p = member(f, object);
    if (f.rule.flatten) {
      write_entries(*f.type->record, p, w);
    } else if (f.type->kind == Kind::variant) {
      // The code under the field's key, then the alternative's own keys
      // (which follow it in key order).
      const void* alternative;
      const Record& chosen = alternative_of(*f.type->family, p, alternative);
      w.unsigned_integer(f.key);
      if (is_fallback(*f.type->family, chosen)) {
        w.unsigned_integer(*static_cast<const std::uint64_t*>(member(chosen.fields[0], alternative)));
      } else {
        w.unsigned_integer(chosen.code);
        write_entries(chosen, alternative, w);
      }
    } else if (present(f, p)) {
      w.unsigned_integer(f.key);
      write_value(*f.type, f.rule, p, w);
    }
  }
}

// ---- reading ----

// Where a record's fields come from: the keys of a body or the positions of
// an array, counted from an offset for flattened members.
struct Source {
  MessageBody* body = nullptr;
  cbor::Array* items = nullptr;
  std::uint64_t offset = 0;

  cbor::Value* at(std::uint64_t key) const {
    if (body) return body->find(offset + key);
    return offset + key < items->size() ? &(*items)[offset + key] : nullptr;
  }
};

Result<void> read_fields(const Record& record, const Source& source, void* object);

// Why an integer field could not be read: missing or of another kind, or
// out of the field's range.
std::unexpected<vemor::Error> integer_error(const cbor::Value* v, std::uint64_t key) {
  if (!v || !v->is_integer()) return failf("chybí celočíselný klíč {}", key);
  if (v->is_negative()) return failf("klíč {} není kladné celé číslo", key);
  return fail("number too large to fit in target type");
}

template <class T>
void store(void* p, std::uint64_t v) {
  *static_cast<T*>(p) = static_cast<T>(v);
}

Result<void> read_unsigned(const Type& type, const Rule& rule, bool required, cbor::Value* v, std::uint64_t key,
                           void* p) {
  std::uint64_t max = type.kind == Kind::u16   ? 0xffff
                      : type.kind == Kind::u32 ? 0xffffffff
                                               : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = static_cast<std::uint64_t>(rule.def);
  if (v && v->is_unsigned() && !(rule.exact && v->payload() > max)) {
    value = v->payload();
  } else if (required) {
    return integer_error(v, key);
  }
  switch (type.kind) {
    case Kind::u16: store<std::uint16_t>(p, value); break;
    case Kind::u32: store<std::uint32_t>(p, value); break;
    default: store<std::uint64_t>(p, value); break;
  }
  return {};
}

Result<void> read_signed(const Type& type, const Rule& rule, bool required, cbor::Value* v, std::uint64_t key,
                         void* p) {
  std::int64_t value = rule.def;
  bool ok = v && v->fits_int64();
  if (ok) {
    value = v->as_int64();
    if (rule.min < rule.max) value = std::clamp(value, rule.min, rule.max);
    else if (type.kind == Kind::i32 && (value < INT32_MIN || value > INT32_MAX)) ok = false;
    if (!ok) value = rule.def;
  }
  if (!ok && required) {
    if (v && v->is_negative()) return fail("number too small to fit in target type");
    return integer_error(v, key);
  }
  if (type.kind == Kind::i32) *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(value);
  else *static_cast<std::int64_t*>(p) = value;
  return {};
}

Result<void> read_enumeration(const Type& type, const Rule& rule, bool required, cbor::Value* v, std::uint64_t key,
                              void* p) {
  auto& out = *static_cast<std::uint8_t*>(p);
  if (v && v->is_unsigned()) {
    std::uint64_t code = v->payload();
    if (code >= 1 && code <= type.size) {
      out = static_cast<std::uint8_t>(code - 1);
      return {};
    }
    if (rule.unknown_error) return failf(fmt::runtime(rule.unknown_error), code);
    if (required && rule.unknown < 0) return failf("neznámá hodnota {} u klíče {}", code, key);
    out = static_cast<std::uint8_t>(rule.unknown >= 0 ? rule.unknown : rule.def);
    return {};
  }
  if (required) return integer_error(v, key);
  out = static_cast<std::uint8_t>(rule.def);
  return {};
}

Result<void> read_record(const Record& record, cbor::Value* v, std::uint64_t key, void* p) {
  if (record.read) {
    if (!v) return failf("chybí pole u klíče {}", key);
    return record.read(*v, p);
  }
  TRY(check_array(v, key));
  return read_fields(record, Source{nullptr, &v->array(), 0}, p);
}

Result<void> read_value(const Type& type, const Rule& rule, bool required, cbor::Value* v, std::uint64_t key,
                        void* p);

Result<void> read_list(const Type& type, const Rule& rule, bool required, cbor::Value* v, std::uint64_t key,
                       void* p) {
  const ListOps& ops = *type.list;
  ops.clear(p);
  if (!v || !v->is_array()) {
    if (required) return failf("chybí pole u klíče {}", key);
    return {};
  }
  auto& items = v->array();
  for (size_t i = 0; i < items.size(); ++i) {
    cbor::Value& item = items[i];
    if (rule.embedded) {
      // A byte string holding a whole body; other members are skipped, but a
      // body that does not read fails the list.
      if (!item.is_bytes()) continue;
      auto body = TRY(messages::read_body(item.bytes()));
      void* out = ops.append(p);
      if (auto r = read_fields(*type.inner->record, Source{&body}, out); !r) {
        if (rule.strict) return r;
        ops.drop_last(p);
      }
      continue;
    }
    void* out = ops.append(p);
    if (auto r = read_value(*type.inner, rule, true, &item, i, out); !r) {
      if (rule.strict) return r;
      ops.drop_last(p);
    }
  }
  return {};
}

Result<void> read_value(const Type& type, const Rule& rule, bool required, cbor::Value* v, std::uint64_t key,
                        void* p) {
  switch (type.kind) {
    case Kind::u16:
    case Kind::u32:
    case Kind::u64: return read_unsigned(type, rule, required, v, key, p);
    case Kind::i32:
    case Kind::i64: return read_signed(type, rule, required, v, key, p);
    case Kind::boolean: {
      bool& out = *static_cast<bool*>(p);
      out = rule.def != 0;
      if (rule.as_int) {
        if (v && v->is_unsigned()) out = v->payload() != 0;
      } else if (v && v->is_boolean()) {
        out = v->as_bool();
      }
      return {};
    }
    case Kind::text: {
      auto& out = *static_cast<std::string*>(p);
      if (v && v->is_text()) out = std::move(v->text());
      else if (required) return check_text(v, key);
      else out.clear();
      return {};
    }
    case Kind::bytes: {
      auto& out = *static_cast<Bytes*>(p);
      if (v && v->is_bytes()) out = std::move(v->bytes());
      else if (required) return check_bytes(v, key);
      else out.clear();
      return {};
    }
    case Kind::fixed_bytes: {
      auto* out = static_cast<std::uint8_t*>(p);
      if (v && v->is_bytes() && v->bytes().size() == type.size) {
        std::memcpy(out, v->bytes().data(), type.size);
        return {};
      }
      if (required) {
        TRY(check_bytes(v, key));
        return fail(rule.length_error ? rule.length_error : "bajty mají jinou délku");
      }
      std::memset(out, 0, type.size);
      return {};
    }
    case Kind::enumeration: return read_enumeration(type, rule, required, v, key, p);
    case Kind::record: {
      auto r = read_record(*type.record, v, key, p);
      if (!r && !required) {
        // Only records declared with RECORD (not messages) may stand as
        // optional members: they can be reset to their defaults.
        assert(type.record->reset);
        type.record->reset(p);
        return {};
      }
      return r;
    }
    case Kind::list: return read_list(type, rule, required, v, key, p);
    case Kind::optional: {
      const OptionalOps& ops = *type.optional;
      ops.reset(p);
      // An enumeration's 0 stands for none.
      if (!v || (type.inner->kind == Kind::enumeration && v->is_unsigned() && v->payload() == 0)) return {};
      if (!read_value(*type.inner, rule, true, v, key, ops.emplace(p))) ops.reset(p);
      return {};
    }
    case Kind::variant: break;  // read by read_fields
  }
  return {};
}

Result<void> read_variant(const Family& family, std::uint64_t code, const Source& source, void* variant) {
  auto alternatives = family.alternatives;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    if (alternatives[i]->code == code && !is_fallback(family, *alternatives[i]))
      return read_fields(*alternatives[i], source, family.emplace(variant, i));
  }
  if (family.unknown_error) return failf(fmt::runtime(family.unknown_error), code);
  void* fallback = family.emplace(variant, alternatives.size() - 1);
  *static_cast<std::uint64_t*>(alternatives.back()->fields[0].at(fallback)) = code;
  return {};
}

Result<void> read_fields(const Record& record, const Source& source, void* object) {
  for (auto i : record.read_order.empty() ? record.order : record.read_order) {
    const Field& f = record.fields[i];
    void* p = f.at(object);
    if (f.rule.flatten) {
      Source inner = source;
      inner.offset += f.key;
      TRY(read_fields(*f.type->record, inner, p));
    } else if (f.type->kind == Kind::variant) {
      std::uint64_t code = TRY(read_u64(source.at(f.key), f.key));
      TRY(read_variant(*f.type->family, code, source, p));
    } else {
      TRY(read_value(*f.type, f.rule, f.rule.required, source.at(f.key), f.key, p));
    }
  }
  return {};
}

// ---- describing ----

void byte_list(ByteView bytes, std::string& out) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
}

void describe_record(const Record& record, const void* object, std::string& out);

void describe_value(const Type& type, const Rule& rule, const void* p, std::string& out) {
  if (rule.secret && !is_empty(type, p) && type.kind != Kind::optional) {
    out += "***";
    return;
  }
  auto put = [&](auto v) { fmt::format_to(std::back_inserter(out), "{}", v); };
  switch (type.kind) {
    case Kind::u16: put(*static_cast<const std::uint16_t*>(p)); break;
    case Kind::u32: put(*static_cast<const std::uint32_t*>(p)); break;
    case Kind::u64: put(*static_cast<const std::uint64_t*>(p)); break;
    case Kind::i32: put(*static_cast<const std::int32_t*>(p)); break;
    case Kind::i64: put(*static_cast<const std::int64_t*>(p)); break;
    case Kind::boolean: out += *static_cast<const bool*>(p) ? "true" : "false"; break;
    case Kind::text: text::append_quoted(*static_cast<const std::string*>(p), out); break;
    case Kind::bytes: byte_list(*static_cast<const Bytes*>(p), out); break;
    case Kind::fixed_bytes: byte_list(ByteView(static_cast<const std::uint8_t*>(p), type.size), out); break;
    case Kind::enumeration: {
      auto i = *static_cast<const std::uint8_t*>(p);
      out += i < type.size ? type.names[i] : std::string_view("?");
      break;
    }
    case Kind::record: describe_record(*type.record, p, out); break;
    case Kind::list: {
      out += '[';
      size_t n = type.list->size(p);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        describe_value(*type.inner, rule, type.list->item(p, i), out);
      }
      out += ']';
      break;
    }
    case Kind::optional:
      if (const void* inner = type.optional->get(p)) {
        out += "Some(";
        describe_value(*type.inner, rule, inner, out);
        out += ')';
      } else {
        out += "None";
      }
      break;
    case Kind::variant: {
      const void* alternative;
      const Record& chosen = alternative_of(*type.family, p, alternative);
      if (chosen.wrapped) {
        out += chosen.name;
        out += '(';
        describe_record(chosen, alternative, out);
        out += ')';
      } else {
        describe_record(chosen, alternative, out);
      }
      break;
    }
  }
}

void describe_record(const Record& record, const void* object, std::string& out) {
  out += record.name;
  if (record.fields.empty()) return;
  out += " { ";
  bool first = true;
  for (const Field& f : record.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    describe_value(*f.type, f.rule, member(f, object), out);
  }
  out += " }";
}

}  // namespace

void write_body(const Record& record, const void* object, cbor::Writer& writer) {
  writer.map(entry_count(record, object));
  write_entries(record, object, writer);
}

Result<void> read_body(const Record& record, MessageBody& body, void* object) {
  return read_fields(record, Source{&body}, object);
}

Bytes encode_frame(const Family& family, const void* variant) {
  const void* object;
  const Record& record = alternative_of(family, variant, object);
  return encode_frame(record, object);
}

Bytes encode_frame(const Record& record, const void* object) {
  Bytes out;
  out.reserve(128);
  out.resize(frame::kHeadroom);
  cbor::Writer writer(out);
  write_body(record, object, writer);
  frame::finish_in_place(record.code, out);
  return out;
}

Result<void> read_alternative(const Family& family, std::uint64_t code, MessageBody& body, void* variant) {
  return read_variant(family, code, Source{&body}, variant);
}

Result<void> decode_frame(const Family& family, std::uint64_t code, ByteView bytes, void* variant) {
  auto body = TRY(messages::read_body(bytes));
  return read_alternative(family, code, body, variant);
}

void describe(const Type& type, const void* object, std::string& out) { describe_value(type, Rule{}, object, out); }

}  // namespace vemor::messages::wire
