#pragma once
// A protobuf (proto3) codec driven by per-message field tables.
//
// A message is a plain struct that lists its fields once, in ascending tag
// order, with NUSK_PROTO_MESSAGE:
//
//   struct KeyRange {
//     std::string start_key;
//     std::string end_key;
//     bool operator==(const KeyRange&) const = default;
//     NUSK_PROTO_MESSAGE(KeyRange,
//                        NUSK_PROTO_FIELD(1, start_key, Bytes),
//                        NUSK_PROTO_FIELD(2, end_key, Bytes));
//   };
//
// The member's C++ type gives the cardinality:
//   T                   singular; a scalar is written unless it holds its
//                       default, a message (Kind::Message) is always written
//   std::optional<T>    explicit presence: written whenever present
//   std::vector<T>      repeated; numeric kinds are written packed and read
//                       packed or unpacked, texts and messages one per element
//   std::map<K, V>      map field, declared with NUSK_PROTO_MAP(tag, member,
//                       KeyKind, ValueKind)
// Kinds: Int32 Int64 UInt32 UInt64 SInt32 SInt64 Bool Enum Fixed32 Fixed64
// SFixed32 SFixed64 Float Double String Bytes Message Map. Strings and byte
// strings are std::string; an Enum member is an enum with an int32
// underlying type (or int32_t) and keeps values that name no enumerator.
// A oneof can be declared as separate optional members.
//
// One generic encoder, sizer and decoder serve every message:
//   size_t encoded_len(const M&)                exact encoded size
//   void encode(const M&, std::string& out)     appends the encoding
//   std::string encode(const M&)
//   Result<M> decode<M>(std::string_view)       fresh message
//   Status merge(M&, std::string_view)          merge into an existing one
//   bool merge_raw(M&, bytes, DecodeFailure*)   same, failure kept structured
// Decode errors read "failed to decode Protobuf message: " followed by one
// "Message.field: " piece per enclosing field, innermost first, and the
// reason. The field table is introspectable with for_each_field<M>(fn): fn
// receives each descriptor (name, tag, kind, member, get(msg)).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/proto/wire.hpp"

namespace nusk::proto {

enum class Kind : uint8_t {
  Int32,
  Int64,
  UInt32,
  UInt64,
  SInt32,
  SInt64,
  Bool,
  Enum,
  Fixed32,
  Fixed64,
  SFixed32,
  SFixed64,
  Float,
  Double,
  String,
  Bytes,
  Message,
  Map,
};

std::string_view kind_name(Kind k);

constexpr WireType wire_type_of(Kind k) {
  switch (k) {
    case Kind::Fixed64:
    case Kind::SFixed64:
    case Kind::Double:
      return WireType::SixtyFourBit;
    case Kind::Fixed32:
    case Kind::SFixed32:
    case Kind::Float:
      return WireType::ThirtyTwoBit;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
    case Kind::Map:
      return WireType::LengthDelimited;
    default:
      return WireType::Varint;
  }
}

constexpr bool is_packable(Kind k) { return wire_type_of(k) != WireType::LengthDelimited; }

// Nesting budget of one decode: fields of the top-level message sit at this
// depth, every nested message or skipped group one deeper.
inline constexpr int kRecursionLimit = 100;

namespace detail {
template <class T>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

// One entry of a message's field table.
template <auto Member, uint32_t Tag, Kind K, Kind KeyK = Kind::String, Kind ValueK = Kind::String>
struct Field {
  using Owner = typename detail::member_traits<decltype(Member)>::owner;
  using Type = typename detail::member_traits<decltype(Member)>::type;
  static constexpr uint32_t tag = Tag;
  static constexpr Kind kind = K;
  static constexpr Kind map_key_kind = KeyK;
  static constexpr Kind map_value_kind = ValueK;
  static constexpr auto member = Member;
  static constexpr bool repeated = detail::is_vector<Type>::value;
  static constexpr bool optional = detail::is_optional<Type>::value;
  static constexpr bool packed = repeated && is_packable(K);
  static_assert(Tag >= 1 && Tag <= 0x1FFFFFFF, "field tag out of range");
  static_assert((K == Kind::Map) == detail::is_map<Type>::value, "map fields need std::map members");

  std::string_view name;

  static constexpr const Type& get(const Owner& m) { return m.*Member; }
  static constexpr Type& get(Owner& m) { return m.*Member; }
};

template <class T>
concept Message = requires {
  T::proto_fields();
  T::proto_name;
};

#define NUSK_PROTO_MESSAGE(Type, ...)                   \
  static constexpr std::string_view proto_name = #Type; \
  static constexpr auto proto_fields() {                \
    using proto_self_ [[maybe_unused]] = Type;          \
    return std::make_tuple(__VA_ARGS__);                \
  }

#define NUSK_PROTO_FIELD(tag, member, kind) \
  ::nusk::proto::Field<&proto_self_::member, tag, ::nusk::proto::Kind::kind> { #member }

#define NUSK_PROTO_MAP(tag, member, key_kind, value_kind)                                                  \
  ::nusk::proto::Field<&proto_self_::member, tag, ::nusk::proto::Kind::Map, ::nusk::proto::Kind::key_kind, \
                       ::nusk::proto::Kind::value_kind> {                                                  \
#member                                                                                                \
  }

// Calls fn(descriptor) for every field of M, in tag order.
template <Message M, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... fd) { (fn(fd), ...); }, M::proto_fields());
}

// ---------------------------------------------------------------------------
// Decode failures.

enum class Reason : uint8_t {
  InvalidVarint,
  BufferUnderflow,
  DelimitedLengthExceeded,
  InvalidTagZero,
  InvalidKeyValue,
  InvalidWireTypeValue,
  InvalidWireType,
  InvalidUtf8,
  RecursionLimit,
  UnexpectedEndGroup,
  // The decode would allocate more than its DecodeBudget granted.
  MemoryBudget,
};

// Memory a decode may allocate for the message's containers and strings,
// granted in steps while the decode grows them. A refusal ends the decode
// with Reason::MemoryBudget before the allocation is made.
class DecodeBudget {
 public:
  virtual ~DecodeBudget() = default;
  // Grants `bytes` more, or returns false when they are not available.
  virtual bool take(size_t bytes) = 0;
};

struct DecodeFailure {
  Reason reason = Reason::InvalidVarint;
  uint64_t value = 0;  // the key or wire type value of the invalid-value reasons
  WireType found = WireType::Varint;
  WireType expected = WireType::Varint;
  // (message, field) pieces, innermost first.
  std::vector<std::pair<std::string_view, std::string_view>> path;

  std::string reason_text() const;
  // "failed to decode Protobuf message: " + pieces + reason.
  std::string text() const;
};

namespace detail {

struct Decoder {
  // Charges are handed to the budget in steps of this size.
  static constexpr size_t kChargeStep = 64 * 1024;

  const uint8_t* p;
  const uint8_t* end;
  DecodeFailure fail;
  DecodeBudget* budget = nullptr;
  size_t pending = 0;  // charged here, not yet taken from the budget

  // Accounts for an allocation of n bytes that the decode is about to make.
  bool charge(size_t n) {
    if (!budget) return true;
    pending += n;
    if (pending < kChargeStep) return true;
    return settle();
  }
  // Takes what is still pending from the budget.
  bool settle() {
    if (!budget || pending == 0) return true;
    size_t n = pending;
    pending = 0;
    if (budget->take(n)) return true;
    return error(Reason::MemoryBudget);
  }

  [[gnu::cold, gnu::noinline]] bool error(Reason r) {
    fail.reason = r;
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool error_value(Reason r, uint64_t v) {
    fail.reason = r;
    fail.value = v;
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool wire_error(WireType found, WireType expected) {
    fail.reason = Reason::InvalidWireType;
    fail.found = found;
    fail.expected = expected;
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool push(std::string_view message, std::string_view field) {
    fail.path.emplace_back(message, field);
    return false;
  }
  size_t remaining() const { return size_t(end - p); }
};

// Inlined into every field loop: out of line, the call and the results
// passed through memory cost as much as the key's checks.
[[gnu::always_inline]] inline bool read_key(Decoder& d, uint32_t& tag, WireType& wt) {
  uint64_t key = 0;
  if (d.p < d.end && *d.p < 0x80) [[likely]] {
    key = *d.p++;
  } else if (!read_varint(d.p, d.end, key)) {
    return d.error(Reason::InvalidVarint);
  }
  if (key > 0xFFFFFFFFu) [[unlikely]]
    return d.error_value(Reason::InvalidKeyValue, key);
  uint32_t w = uint32_t(key) & 7;
  if (w > 5) [[unlikely]]
    return d.error_value(Reason::InvalidWireTypeValue, w);
  tag = uint32_t(key) >> 3;
  if (tag == 0) [[unlikely]]
    return d.error(Reason::InvalidTagZero);
  wt = WireType(w);
  return true;
}

// Reads the length prefix of a length-delimited value, which must fit in
// what is left of the whole input.
[[gnu::always_inline]] inline bool read_length(Decoder& d, uint64_t& len) {
  if (!read_varint(d.p, d.end, len)) return d.error(Reason::InvalidVarint);
  if (len > d.remaining()) return d.error(Reason::BufferUnderflow);
  return true;
}

// Skips one field of an unknown tag, groups included.
bool skip_field(Decoder& d, WireType wt, uint32_t tag, int depth);

// Counts the fields with this key from p (at a key) up to limit, reading only
// keys and lengths; stops early at anything it cannot step over (the decode
// proper reports it). Lets a repeated field allocate its elements once.
size_t count_key(const uint8_t* p, const uint8_t* end, const uint8_t* limit, uint64_t key);

// Before a vector grows by one element: charges the capacity it is about to
// allocate (libstdc++ doubles it).
template <class V>
inline bool charge_growth(Decoder& d, const V& v) {
  if (v.size() < v.capacity()) [[likely]]
    return true;
  const size_t cap = v.capacity();
  return d.charge((cap ? cap : 1) * sizeof(typename V::value_type));
}

// Reserves room for n more elements, charged first. The hint never exceeds
// the bytes that remain: every element takes at least one of them.
template <class V>
inline bool reserve_more(Decoder& d, V& v, size_t n, size_t bytes_left) {
  n = std::min(n, bytes_left);
  if (v.capacity() - v.size() >= n) return true;
  if (!d.charge((v.size() + n - v.capacity()) * sizeof(typename V::value_type))) return false;
  v.reserve(v.size() + n);
  return true;
}

template <class T>
constexpr bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<uint64_t>(v) == 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(v) == 0;
  } else {
    return v == T{};
  }
}

template <Kind K, class T>
constexpr uint64_t to_varint(const T& v) {
  if constexpr (K == Kind::Int32 || K == Kind::Enum) {
    return uint64_t(int64_t(int32_t(v)));
  } else if constexpr (K == Kind::Int64) {
    return uint64_t(int64_t(v));
  } else if constexpr (K == Kind::UInt32) {
    return uint64_t(uint32_t(v));
  } else if constexpr (K == Kind::UInt64) {
    return uint64_t(v);
  } else if constexpr (K == Kind::SInt32) {
    return uint64_t(zigzag32(int32_t(v)));
  } else if constexpr (K == Kind::SInt64) {
    return zigzag64(int64_t(v));
  } else {
    static_assert(K == Kind::Bool);
    return v ? 1 : 0;
  }
}

template <Kind K, class T>
constexpr T from_varint(uint64_t v) {
  if constexpr (K == Kind::Int32 || K == Kind::Enum) {
    return static_cast<T>(int32_t(uint32_t(v)));
  } else if constexpr (K == Kind::Int64) {
    return static_cast<T>(int64_t(v));
  } else if constexpr (K == Kind::UInt32) {
    return static_cast<T>(uint32_t(v));
  } else if constexpr (K == Kind::UInt64) {
    return static_cast<T>(v);
  } else if constexpr (K == Kind::SInt32) {
    return static_cast<T>(unzigzag32(uint32_t(v)));
  } else if constexpr (K == Kind::SInt64) {
    return static_cast<T>(unzigzag64(v));
  } else {
    static_assert(K == Kind::Bool);
    return v != 0;
  }
}

// Sizes of nested messages (and packed payloads, map entries) recorded in
// pre-order by the size pass and consumed in the same order by the write
// pass, so that nothing is sized twice.
struct SizeSlots {
  // The room; the first `used` entries are this encode's sizes. Grown out of
  // line, so that taking a slot stays a compare and an increment.
  std::vector<size_t> v;
  size_t used = 0;
  size_t reserve() {
    if (used == v.size()) [[unlikely]]
      grow();
    return used++;
  }
  void push(size_t n) { v[reserve()] = n; }
  [[gnu::noinline]] void grow() { v.resize(v.empty() ? 256 : 2 * v.size()); }
};

template <Message M>
size_t fields_size(const M& m, SizeSlots* s);
template <Message M>
uint8_t* write_fields(const M& m, uint8_t* p, const size_t*& slot);
template <Message M>
bool merge_fields(Decoder& d, M& m, const uint8_t* limit, int depth);

template <uint32_t Tag, WireType W>
constexpr uint64_t kKey = make_key(Tag, W);
template <uint32_t Tag, WireType W>
constexpr size_t kKeySize = varint_size(kKey<Tag, W>);

template <uint32_t Tag, WireType W>
inline uint8_t* write_key(uint8_t* p) {
  if constexpr (kKeySize<Tag, W> == 1) {
    *p++ = uint8_t(kKey<Tag, W>);
    return p;
  } else {
    return write_varint(p, kKey<Tag, W>);
  }
}

// Size of one value without its key (length prefix included).
template <Kind K, class T>
inline size_t elem_size(const T& v, SizeSlots* s) {
  if constexpr (K == Kind::Message) {
    size_t idx = s ? s->reserve() : 0;
    size_t n = fields_size(v, s);
    if (s) s->v[idx] = n;
    return varint_size(n) + n;
  } else if constexpr (K == Kind::String || K == Kind::Bytes) {
    return varint_size(v.size()) + v.size();
  } else if constexpr (wire_type_of(K) == WireType::SixtyFourBit) {
    return 8;
  } else if constexpr (wire_type_of(K) == WireType::ThirtyTwoBit) {
    return 4;
  } else {
    return varint_size(to_varint<K>(v));
  }
}

template <Kind K, class T>
inline uint8_t* elem_write(uint8_t* p, const T& v, const size_t*& slot) {
  if constexpr (K == Kind::Message) {
    size_t n = *slot++;
    p = write_varint(p, n);
    return write_fields(v, p, slot);
  } else if constexpr (K == Kind::String || K == Kind::Bytes) {
    return write_bytes(p, v);
  } else if constexpr (K == Kind::Double) {
    return write_fixed64(p, std::bit_cast<uint64_t>(double(v)));
  } else if constexpr (K == Kind::Float) {
    return write_fixed32(p, std::bit_cast<uint32_t>(float(v)));
  } else if constexpr (wire_type_of(K) == WireType::SixtyFourBit) {
    return write_fixed64(p, uint64_t(v));
  } else if constexpr (wire_type_of(K) == WireType::ThirtyTwoBit) {
    return write_fixed32(p, uint32_t(v));
  } else {
    return write_varint(p, to_varint<K>(v));
  }
}

// Sets `out` to the n bytes at src. Not assign(): for a text longer than the
// inline room it goes through the general replace and grow paths, several
// calls per string; here the string's steps are flattened into one call, and
// the allocation is the only other.
[[gnu::flatten]] inline void fill_string(std::string& out, const char* src, size_t n) {
  out.clear();
  out.resize_and_overwrite(n, [src, n](char* buf, size_t) {
    copy_bytes(reinterpret_cast<uint8_t*>(buf), src, n);
    return n;
  });
}

// Reads one value whose wire type has been checked. Inlined into its field's
// reader: the number readers are a few instructions each.
template <Kind K, class T>
[[gnu::always_inline]] inline bool elem_read(Decoder& d, T& out, int depth) {
  if constexpr (K == Kind::Message) {
    if (depth == 0) [[unlikely]]
      return d.error(Reason::RecursionLimit);
    uint64_t len = 0;
    if (!read_length(d, len)) return false;
    const uint8_t* limit = d.p + len;
    if (!merge_fields(d, out, limit, depth - 1)) return false;
    if (d.p != limit) [[unlikely]]
      return d.error(Reason::DelimitedLengthExceeded);
    return true;
  } else if constexpr (K == Kind::String || K == Kind::Bytes) {
    uint64_t len = 0;
    if (!read_length(d, len)) return false;
    if constexpr (K == Kind::String) {
      if (!is_utf8(std::string_view(reinterpret_cast<const char*>(d.p), size_t(len))))
        return d.error(Reason::InvalidUtf8);
    }
    if (!d.charge(size_t(len))) return false;
    fill_string(out, reinterpret_cast<const char*>(d.p), size_t(len));
    d.p += len;
    return true;
  } else if constexpr (wire_type_of(K) == WireType::SixtyFourBit) {
    if (d.remaining() < 8) return d.error(Reason::BufferUnderflow);
    uint64_t v = load_fixed64(d.p);
    d.p += 8;
    if constexpr (K == Kind::Double) {
      out = std::bit_cast<double>(v);
    } else {
      out = static_cast<T>(v);
    }
    return true;
  } else if constexpr (wire_type_of(K) == WireType::ThirtyTwoBit) {
    if (d.remaining() < 4) return d.error(Reason::BufferUnderflow);
    uint32_t v = load_fixed32(d.p);
    d.p += 4;
    if constexpr (K == Kind::Float) {
      out = std::bit_cast<float>(v);
    } else {
      out = static_cast<T>(v);
    }
    return true;
  } else {
    uint64_t v = 0;
    if (!read_varint(d.p, d.end, v)) return d.error(Reason::InvalidVarint);
    out = from_varint<K, T>(v);
    return true;
  }
}

// A map entry: key at tag 1, value at tag 2, each left out at its default
// (a message value is always written).
template <Kind KK, Kind VK, class Key, class Val>
inline size_t entry_size(const Key& k, const Val& v, SizeSlots* s) {
  size_t n = is_default(k) ? 0 : 1 + elem_size<KK>(k, s);
  if constexpr (VK == Kind::Message) {
    n += 1 + elem_size<VK>(v, s);
  } else {
    n += is_default(v) ? 0 : 1 + elem_size<VK>(v, s);
  }
  return n;
}

template <Kind KK, Kind VK, class Map>
bool read_map_entry(Decoder& d, Map& map, int depth) {
  if (depth == 0) [[unlikely]]
    return d.error(Reason::RecursionLimit);
  uint64_t len = 0;
  if (!read_length(d, len)) return false;
  const uint8_t* limit = d.p + len;
  typename Map::key_type key{};
  typename Map::mapped_type val{};
  while (d.p < limit) {
    uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!read_key(d, tag, wt)) return false;
    if (tag == 1) {
      if (wt != wire_type_of(KK)) return d.wire_error(wt, wire_type_of(KK));
      if (!elem_read<KK>(d, key, depth - 1)) return false;
    } else if (tag == 2) {
      if (wt != wire_type_of(VK)) return d.wire_error(wt, wire_type_of(VK));
      if (!elem_read<VK>(d, val, depth - 1)) return false;
    } else if (!skip_field(d, wt, tag, depth - 1)) {
      return false;
    }
  }
  if (d.p != limit) return d.error(Reason::DelimitedLengthExceeded);
  // A tree node: the entry and its links.
  if (!d.charge(sizeof(typename Map::value_type) + 4 * sizeof(void*))) return false;
  map.insert_or_assign(std::move(key), std::move(val));
  return true;
}

template <class F, Message M>
inline size_t field_size(const M& m, SizeSlots* s) {
  using T = typename F::Type;
  constexpr Kind K = F::kind;
  const T& v = m.*F::member;
  if constexpr (K == Kind::Map) {
    constexpr size_t ks = kKeySize<F::tag, WireType::LengthDelimited>;
    size_t n = 0;
    for (const auto& [key, val] : v) {
      size_t idx = s ? s->reserve() : 0;
      size_t es = entry_size<F::map_key_kind, F::map_value_kind>(key, val, s);
      if (s) s->v[idx] = es;
      n += ks + varint_size(es) + es;
    }
    return n;
  } else if constexpr (F::packed) {
    if (v.empty()) return 0;
    constexpr size_t ks = kKeySize<F::tag, WireType::LengthDelimited>;
    size_t payload;
    if constexpr (wire_type_of(K) == WireType::SixtyFourBit) {
      payload = v.size() * 8;
    } else if constexpr (wire_type_of(K) == WireType::ThirtyTwoBit) {
      payload = v.size() * 4;
    } else {
      payload = 0;
      for (const auto& e : v) payload += varint_size(to_varint<K>(e));
    }
    if (s) s->push(payload);
    return ks + varint_size(payload) + payload;
  } else {
    constexpr size_t ks = kKeySize<F::tag, wire_type_of(K)>;
    if constexpr (F::repeated) {
      size_t n = 0;
      for (const auto& e : v) n += ks + elem_size<K>(e, s);
      return n;
    } else if constexpr (F::optional) {
      return v ? ks + elem_size<K>(*v, s) : 0;
    } else if constexpr (K == Kind::Message) {
      return ks + elem_size<K>(v, s);
    } else {
      return is_default(v) ? 0 : ks + elem_size<K>(v, s);
    }
  }
}

template <class F, Message M>
inline uint8_t* field_write(const M& m, uint8_t* p, const size_t*& slot) {
  using T = typename F::Type;
  constexpr Kind K = F::kind;
  const T& v = m.*F::member;
  if constexpr (K == Kind::Map) {
    for (const auto& [key, val] : v) {
      p = write_key<F::tag, WireType::LengthDelimited>(p);
      p = write_varint(p, *slot++);
      if (!is_default(key)) {
        p = write_key<1, wire_type_of(F::map_key_kind)>(p);
        p = elem_write<F::map_key_kind>(p, key, slot);
      }
      bool write_value;
      if constexpr (F::map_value_kind == Kind::Message) {
        write_value = true;
      } else {
        write_value = !is_default(val);
      }
      if (write_value) {
        p = write_key<2, wire_type_of(F::map_value_kind)>(p);
        p = elem_write<F::map_value_kind>(p, val, slot);
      }
    }
    return p;
  } else if constexpr (F::packed) {
    if (v.empty()) return p;
    p = write_key<F::tag, WireType::LengthDelimited>(p);
    p = write_varint(p, *slot++);
    for (const auto& e : v) p = elem_write<K>(p, e, slot);
    return p;
  } else {
    constexpr WireType W = wire_type_of(K);
    if constexpr (F::repeated) {
      for (const auto& e : v) {
        p = write_key<F::tag, W>(p);
        p = elem_write<K>(p, e, slot);
      }
      return p;
    } else if constexpr (F::optional) {
      if (!v) return p;
      p = write_key<F::tag, W>(p);
      return elem_write<K>(p, *v, slot);
    } else if constexpr (K == Kind::Message) {
      p = write_key<F::tag, W>(p);
      return elem_write<K>(p, v, slot);
    } else {
      if (is_default(v)) return p;
      p = write_key<F::tag, W>(p);
      return elem_write<K>(p, v, slot);
    }
  }
}

template <class F, Message M>
inline bool field_read(Decoder& d, M& m, WireType wt, int depth, const uint8_t* limit) {
  using T = typename F::Type;
  constexpr Kind K = F::kind;
  T& v = m.*F::member;
  if constexpr (K == Kind::Map) {
    if (wt != WireType::LengthDelimited) return d.wire_error(wt, WireType::LengthDelimited);
    return read_map_entry<F::map_key_kind, F::map_value_kind>(d, v, depth);
  } else if constexpr (F::packed) {
    using E = typename T::value_type;
    if (wt == WireType::LengthDelimited) {
      uint64_t len = 0;
      if (!read_length(d, len)) return false;
      const uint8_t* limit = d.p + len;
      // Exactly the elements of the payload: every varint ends with the one
      // byte of it that has the high bit clear.
      size_t n = size_t(len);
      if constexpr (wire_type_of(K) == WireType::SixtyFourBit) n /= 8;
      if constexpr (wire_type_of(K) == WireType::ThirtyTwoBit) n /= 4;
      if constexpr (wire_type_of(K) == WireType::Varint) {
        n = 0;
        for (const uint8_t* q = d.p; q < limit; ++q) n += *q < 0x80;
      }
      if (!reserve_more(d, v, n, size_t(len))) return false;
      while (d.p < limit) {
        E e{};
        if (!elem_read<K>(d, e, depth)) return false;
        if (!charge_growth(d, v)) return false;
        v.push_back(e);
      }
      if (d.p != limit) return d.error(Reason::DelimitedLengthExceeded);
      return true;
    }
    if (wt != wire_type_of(K)) return d.wire_error(wt, wire_type_of(K));
    E e{};
    if (!elem_read<K>(d, e, depth)) return false;
    if (!charge_growth(d, v)) return false;
    v.push_back(e);
    return true;
  } else {
    if (wt != wire_type_of(K)) [[unlikely]]
      return d.wire_error(wt, wire_type_of(K));
    if constexpr (F::repeated) {
      if constexpr (K == Kind::Message) {
        // This occurrence and the ones that follow it in this message: the
        // count starts at the key after this element.
        if (v.capacity() == 0) {
          const uint8_t* q = d.p;
          uint64_t len = 0;
          if (read_varint(q, d.end, len) && len <= uint64_t(d.end - q)) {
            const uint8_t* next = q + len;
            size_t more = count_key(next, d.end, limit, kKey<F::tag, WireType::LengthDelimited>);
            if (!reserve_more(d, v, 1 + more, size_t(limit - d.p))) return false;
          }
        }
      }
      if (!charge_growth(d, v)) return false;
      v.emplace_back();
      return elem_read<K>(d, v.back(), depth);
    } else if constexpr (F::optional) {
      if (!v) v.emplace();
      return elem_read<K>(d, *v, depth);
    } else {
      return elem_read<K>(d, v, depth);
    }
  }
}

template <Message M>
using FieldTuple = decltype(M::proto_fields());

template <Message M, size_t... I>
constexpr bool tags_ascending(std::index_sequence<I...>) {
  constexpr uint32_t tags[] = {0, std::tuple_element_t<I, FieldTuple<M>>::tag...};
  for (size_t i = 1; i < sizeof(tags) / sizeof(tags[0]); ++i)
    if (tags[i] <= tags[i - 1]) return false;
  return true;
}

template <Message M>
constexpr size_t field_count = std::tuple_size_v<FieldTuple<M>>;

template <Message M, size_t... I>
inline size_t fields_size_impl(const M& m, [[maybe_unused]] SizeSlots* s, std::index_sequence<I...>) {
  static_assert(tags_ascending<M>(std::index_sequence<I...>{}),
                "fields must be declared in ascending tag order");
  return (size_t{0} + ... + field_size<std::tuple_element_t<I, FieldTuple<M>>>(m, s));
}

template <Message M>
size_t fields_size(const M& m, SizeSlots* s) {
  return fields_size_impl(m, s, std::make_index_sequence<field_count<M>>{});
}

template <Message M, size_t... I>
inline uint8_t* write_fields_impl(const M& m, uint8_t* p, const size_t*& slot, std::index_sequence<I...>) {
  ((p = field_write<std::tuple_element_t<I, FieldTuple<M>>>(m, p, slot)), ...);
  return p;
}

template <Message M>
uint8_t* write_fields(const M& m, uint8_t* p, const size_t*& slot) {
  return write_fields_impl(m, p, slot, std::make_index_sequence<field_count<M>>{});
}

template <Message M, size_t I>
inline bool read_one(Decoder& d, M& m, WireType wt, int depth, const uint8_t* limit) {
  using F = std::tuple_element_t<I, FieldTuple<M>>;
  if (field_read<F>(d, m, wt, depth, limit)) [[likely]]
    return true;
  return d.push(M::proto_name, std::get<I>(M::proto_fields()).name);
}

template <Message M, size_t... I>
inline bool dispatch(Decoder& d, M& m, uint32_t tag, WireType wt, int depth, const uint8_t* limit,
                     std::index_sequence<I...>) {
  bool ok = true;
  bool known = ((tag == std::tuple_element_t<I, FieldTuple<M>>::tag &&
                 ((ok = read_one<M, I>(d, m, wt, depth, limit)), true)) ||
                ...);
  if (!known) return skip_field(d, wt, tag, depth);
  return ok;
}

template <Message M>
bool merge_fields(Decoder& d, M& m, const uint8_t* limit, int depth) {
  while (d.p < limit) {
    uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!read_key(d, tag, wt)) return false;
    if (!dispatch(d, m, tag, wt, depth, limit, std::make_index_sequence<field_count<M>>{})) return false;
  }
  return true;
}

// Reused by every encode on a thread; encoders never re-enter.
SizeSlots& thread_slots();

Error to_error(const DecodeFailure& f);

}  // namespace detail

template <Message M>
size_t encoded_len(const M& m) {
  return detail::fields_size(m, nullptr);
}

template <Message M>
void encode(const M& m, std::string& out) {
  detail::SizeSlots& slots = detail::thread_slots();
  slots.used = 0;
  size_t n = detail::fields_size(m, &slots);
  size_t old = out.size();
  out.resize_and_overwrite(old + n, [&](char* buf, size_t) {
    const size_t* slot = slots.v.data();
    detail::write_fields(m, reinterpret_cast<uint8_t*>(buf) + old, slot);
    return old + n;
  });
  // A huge message leaves no lasting footprint on the thread.
  if (slots.v.size() > (size_t{1} << 16)) std::vector<size_t>().swap(slots.v);
}

template <Message M>
std::string encode(const M& m) {
  std::string out;
  encode(m, out);
  return out;
}

// Decodes with the failure kept structured (pieces and reason), for callers
// that inspect it; merge() and decode() turn it into an Error.
// With a budget, the allocations of the decode are charged to it (see
// DecodeBudget).
template <Message M>
bool merge_raw(M& m, std::string_view bytes, DecodeFailure* failure, DecodeBudget* budget = nullptr) {
  auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  detail::Decoder d{b, b + bytes.size(), {}, budget};
  if (detail::merge_fields(d, m, d.end, kRecursionLimit) && d.settle()) return true;
  if (failure) *failure = std::move(d.fail);
  return false;
}

// Merges the fields of bytes into m (scalars replaced, lists extended,
// sub-messages merged). After a failure m holds part of the input; callers
// that keep m on failure should decode into a fresh message instead.
template <Message M>
Status merge(M& m, std::string_view bytes) {
  auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  detail::Decoder d{b, b + bytes.size(), {}};
  if (detail::merge_fields(d, m, d.end, kRecursionLimit)) [[likely]]
    return {};
  return std::unexpected(detail::to_error(d.fail));
}

template <Message M>
Result<M> decode(std::string_view bytes) {
  Result<M> r{std::in_place};
  if (auto st = merge(*r, bytes); !st) return std::unexpected(std::move(st).error());
  return r;
}

}  // namespace nusk::proto
