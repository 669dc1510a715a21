/*
 * Turns compile-time descriptors into readers and writers. The type that describe_json returns
 * picks a Codec specialisation, and codecs call one another down through the member types, with
 * RecordOps doing the work for records and for the alternatives of tagged enums. Reading has two
 * parallel paths, straight from text through Reader or from a free Value through ValueReader; both
 * return false at the first error, and the caller must then stop and drop the half-filled result.
 * On the text path a container codec peeks to choose a form, calls enter() before consuming the
 * opening bracket and leave() after the closing one.
 */
#pragma once

// Records described once, read and written generically.
//
// A record is a plain struct with a descriptor beside it, found by argument-dependent lookup:
//
//   struct PromptRequest {
//       std::string session_id;
//       std::string text;
//       std::vector<PromptAttachment> attachments;
//   };
//   constexpr auto describe_json(json::Of<PromptRequest>) {
//       using R = PromptRequest;
//       return json::record<R>("PromptRequest",
//           json::member("session_id", &R::session_id),
//           json::member("text", &R::text),
//           json::member("attachments", &R::attachments, json::defaulted | json::skip_empty));
//   }
//
// Member presence: a plain member is required; std::optional<T> may be missing (null reads as
// absent, and it is left out when absent unless json::null_when_absent); json::defaulted keeps
// the struct's own initial value when the member is missing. A unit enum names its values in
// enumerator order (0, 1, 2 ...); an internally tagged enum is a std::variant of records with
// one tag per alternative:
//
//   constexpr auto describe_json(json::Of<SessionStatus>) {
//       return json::unit_enum<SessionStatus>("idle", "busy", "aborting");
//   }
//   constexpr auto describe_json(json::Of<SessionEventKind>) {
//       return json::tagged<SessionEventKind>("SessionEventKind", "type",
//           "session_status_changed", "session_meta_updated", ...);
//   }
//
// Operations on any described type T (and on bool, integers, double, std::string, Value,
// std::vector, std::map<std::string, X>, std::optional):
//   from_text<T>(text), from_value<T>(value)          -> Result<T, ReadError>
//   write_text(out, x), to_text(x)                      compact text (appended / returned)
//   write_indented(out, x), to_indented_text(x)         two-space indented text
//   to_value(x)                                         free value
//
// Other member types plug in by specialising json::Codec<T> (see the built-in ones below).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace kavrel::json {

// ---------------------------------------------------------------------------------------------
// Descriptors

template <class T>
struct Of {
    using type = T;
};

// Makes the name known here; the real ones are found by argument-dependent lookup.
void describe_json() = delete;

namespace flag {
// The object form and the array form have separate bits because a record may be lenient in one and
// strict in the other. required beats both missing_ok bits and also the leniency that an optional
// member has by itself.
enum : std::uint32_t {
    missing_ok_in_object = 1u << 0,
    missing_ok_in_array = 1u << 1,
    required = 1u << 2,           // even an optional member must be given
    required_in_array = 1u << 3,  // the array form must reach this member
    null_when_absent = 1u << 4,
    skip_empty = 1u << 5,  // empty text, list or map, or false
};
}

struct Options {
    std::uint32_t flags = 0;
    const char* wording = nullptr;  // replaces the type's word in error texts ("usize")
    // Flags add up, while for the wording the right operand wins if it has one. So usize |
    // skip_empty keeps "usize", because skip_empty carries a null wording.
    constexpr Options operator|(Options o) const {
        return {flags | o.flags, o.wording ? o.wording : wording};
    }
};

// Sets both bits, so the member may be left out of an object and also off the end of an array.
// Combined with required_in_array, the object may still omit it but the array must reach it.
inline constexpr Options defaulted{flag::missing_ok_in_object | flag::missing_ok_in_array};
inline constexpr Options required{flag::required};
inline constexpr Options required_in_array{flag::required_in_array};
inline constexpr Options null_when_absent{flag::null_when_absent};
inline constexpr Options skip_empty{flag::skip_empty};
// The same bit as skip_empty; it works for a flag because Codec<bool>::empty() calls false empty.
inline constexpr Options skip_false{flag::skip_empty};
inline constexpr Options usize{0, "usize"};
constexpr Options wording(const char* w) {
    return {0, w};
}

template <class C, class T>
struct Field {
    using Class = C;
    using Type = T;
    // The key is a view and is not copied, so it has to refer to text that lives as long as the
    // descriptor; string literals do.
    std::string_view key;
    T C::*ptr;
    Options opts;
};

template <class C, class T>
constexpr Field<C, T> member(std::string_view key, T C::*ptr, Options opts = {}) {
    return {key, ptr, opts};
}

template <class C, class... Fs>
struct RecordDesc {
    std::string_view name;
    std::tuple<Fs...> fields;
};

template <class C, class... Fs>
constexpr RecordDesc<C, Fs...> record(std::string_view name, Fs... fields) {
    // A pointer to an inherited member has the base class as its Class, so members of a base are
    // refused here as well as those of an unrelated type.
    static_assert((std::is_same_v<typename Fs::Class, C> && ...),
                  "every member must belong to the described record");
    return {name, {fields...}};
}

template <class E, std::size_t N>
struct UnitEnumDesc {
    std::array<std::string_view, N> names;
};

template <class E, class... S>
constexpr UnitEnumDesc<E, sizeof...(S)> unit_enum(S... names) {
    // A name's position is the enumerator's numeric value: reading casts the position to E and
    // writing indexes the names with the value. The enumerators must therefore run from 0 without
    // gaps, and there must be a name for every value that gets written.
    static_assert(std::is_enum_v<E>);
    return {{std::string_view(names)...}};
}

template <class V, std::size_t N>
struct TaggedDesc {
    std::string_view name;
    std::string_view tag_key;
    std::array<std::string_view, N> tags;
};

template <class V, class... S>
constexpr TaggedDesc<V, sizeof...(S)> tagged(std::string_view name, std::string_view tag_key,
                                             S... tags) {
    // The tag at position i belongs to alternative i. The lookup result is used directly as the
    // variant index, and v.index() picks the tag on write, so reordering the alternatives means
    // reordering the tags with them.
    static_assert(std::variant_size_v<V> == sizeof...(S), "one tag per alternative");
    return {name, tag_key, {std::string_view(tags)...}};
}

// Evaluated at compile time, once per type. The Of<T> argument is what brings T's own namespace
// into the lookup, so describe_json must be declared there and be constexpr.
template <class T>
inline constexpr auto descriptor = describe_json(Of<T>{});

// Holds when an overload accepts Of<T>. The deleted describe_json above takes no argument, so it
// never satisfies this.
template <class T>
concept Described = requires {
    describe_json(Of<T>{});
};

// These traits sort a descriptor into record, unit enum or tagged enum. The concepts below apply
// them to describe_json's return type, and since one return type matches only one trait, a
// described type selects exactly one of the three constrained Codec specialisations.
template <class D>
struct is_record_desc : std::false_type {};
template <class C, class... Fs>
struct is_record_desc<RecordDesc<C, Fs...>> : std::true_type {};
template <class D>
struct is_unit_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_unit_enum_desc<UnitEnumDesc<E, N>> : std::true_type {};
template <class D>
struct is_tagged_desc : std::false_type {};
template <class V, std::size_t N>
struct is_tagged_desc<TaggedDesc<V, N>> : std::true_type {};

template <class T>
concept DescribedRecord =
    Described<T> && is_record_desc<std::remove_cvref_t<decltype(describe_json(Of<T>{}))>>::value;
template <class T>
concept DescribedUnitEnum =
    Described<T> && is_unit_enum_desc<std::remove_cvref_t<decltype(describe_json(Of<T>{}))>>::value;
template <class T>
concept DescribedTagged =
    Described<T> && is_tagged_desc<std::remove_cvref_t<decltype(describe_json(Of<T>{}))>>::value;

// ---------------------------------------------------------------------------------------------
// Reading free values: the error slot and the policy of the value path.

class ValueReader {
  public:
    // Inside an internally tagged enum's payload: the held-aside rules (an array longer than
    // its record names "N elements in sequence"; a unit variant may carry an empty object).
    bool content = false;
    // The value being read is the caller's to give up: texts and free values move out of it
    // instead of being copied (a prompt's attachments can be megabytes).
    bool take = false;

    // Overwrites whatever message was there before. The first error survives because callers
    // return as soon as they see false; code that carried on after a failure would replace it.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool invalid_type(const Value& v, std::string_view expected);
    bool invalid_value(const Value& v, std::string_view expected);
    const std::string& error() const { return error_; }

  private:
    std::string error_;
};

namespace detail {

// A descriptor's member names and tags are written as they stand, without escaping.
constexpr bool plain_key(std::string_view key) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, the second one catches them. Non-ASCII names are refused either way.
    for (char c : key) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

// Cold paths: error texts are built only when a read fails.
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string unknown_variant(std::string_view got, const std::string_view* names, std::size_t n);
std::string invalid_length(std::size_t k, std::string_view expected);
// "struct R" or "struct variant E::V" (V the tag in CamelCase), then optionally " with N elements".
std::string struct_text(std::string_view record, std::string_view enum_name, std::string_view tag);
std::string with_elements(std::string text, std::size_t n);
std::string elements_in_sequence(std::size_t n);

// Holds views only, so one can be made on every read at almost no cost; the text is built by
// text() when an error needs it.
struct Naming {
    std::string_view record;
    std::string_view enum_name;  // set for a variant of an internally tagged enum
    std::string_view tag;
    std::string text() const { return struct_text(record, enum_name, tag); }
};

template <class T>
constexpr const char* integer_word() {
    // The word follows from size and sign alone, so a 64-bit unsigned member is "u64" even if its
    // C++ type is size_t. A member that should be called something else needs a wording option
    // such as usize.
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Codecs: how one member type is read and written.
//
//   static bool read(Reader&, T&, const char* wording);                text path
//   static bool read(ValueReader&, const Value&, T&, const char* wording);   value path
//   template <class W> static void write(W&, const T&);                 text writers
//   static Value to_value(const T&);
//   static constexpr bool nullable;        may be absent (null reads as absent)
//   static bool absent(const T&);          when nullable
//   static bool empty(const T&);           for skip_empty

template <class T>
struct Codec;

// On the text path the first letter is consumed before read_literal(), which expects only the rest
// of the word. The target is set before that rest is checked, so after a failed read it may
// already have changed.
template <>
struct Codec<bool> {
    static constexpr bool nullable = false;
    static bool read(Reader& r, bool& out, const char* w) {
        int c = r.peek();
        if (c == 't') {
            r.bump();
            out = true;
            return r.read_literal("rue");
        }
        if (c == 'f') {
            r.bump();
            out = false;
            return r.read_literal("alse");
        }
        // At the end of the text there is no value to describe, so this case must come before
        // invalid_type() and has its own message.
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(w ? w : "a boolean");
    }
    static bool read(ValueReader& vr, const Value& v, bool& out, const char* w) {
        if (!v.is_bool()) return vr.invalid_type(v, w ? w : "a boolean");
        out = v.as_bool();
        return true;
    }
    template <class W>
    static void write(W& w, bool b) {
        w.boolean(b);
    }
    static Value to_value(bool b) { return Value(b); }
    static bool empty(bool b) { return !b; }
};

// bool has its own codec and char has none here, so a char member does not compile unless a Codec
// is supplied for it.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct Codec<I> {
    static constexpr bool nullable = false;
    using Limits = std::numeric_limits<I>;

    // Range check shared by both paths; fail_to supplies the two errors in the wording of its
    // path. For a u8, 300 arrives as unsigned_int, exceeds 255 and is a value error; -1 arrives as
    // negative_int and is a value error too; a floating number is a type error whatever its value,
    // even one without a fraction. For an i8, -129 lies below -128 and fails, while -128 passes.
    template <class Ctx>
    static bool from_number(Ctx& fail_to, Kind kind, std::uint64_t u, std::int64_t i, double d,
                            I& out, const char* word) {
        (void)d;
        if (kind == Kind::unsigned_int) {
            if (u > static_cast<std::uint64_t>(Limits::max())) return fail_to.value_error();
            out = static_cast<I>(u);
            return true;
        }
        if (kind == Kind::negative_int) {
            if constexpr (std::is_unsigned_v<I>) {
                return fail_to.value_error();
            } else {
                if (i < static_cast<std::int64_t>(Limits::min())) return fail_to.value_error();
                out = static_cast<I>(i);
                return true;
            }
        }
        (void)word;
        return fail_to.type_error();
    }

    static bool read(Reader& r, I& out, const char* w) {
        const char* word = w ? w : detail::integer_word<I>();
        int c = r.peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.read_number(n)) return false;
            // A small adapter giving the reader the value_error() and type_error() that
            // from_number() calls. It refers to the number just read, so the error can quote what
            // was found. The value path below has its twin with the same two names.
            struct {
                Reader& r;
                const Number& n;
                const char* word;
                bool value_error() { return r.invalid_value(n, word); }
                bool type_error() { return r.invalid_type(n, word); }
            } ctx{r, n, word};
            return from_number(ctx, n.kind, n.u, n.i, n.d, out, word);
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(word);
    }
    static bool read(ValueReader& vr, const Value& v, I& out, const char* w) {
        const char* word = w ? w : detail::integer_word<I>();
        if (!v.is_number()) return vr.invalid_type(v, word);
        struct {
            ValueReader& vr;
            const Value& v;
            const char* word;
            bool value_error() { return vr.invalid_value(v, word); }
            bool type_error() { return vr.invalid_type(v, word); }
        } ctx{vr, v, word};
        return from_number(ctx, v.kind(), v.as_u64(), v.as_i64(), v.as_f64(), out, word);
    }
    template <class W>
    static void write(W& w, I n) {
        // Only a negative number takes the signed call; zero and up go through u64 whatever the
        // type. The if constexpr drops the sign test for unsigned types, where it could never
        // hold.
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                w.i64(static_cast<std::int64_t>(n));
                return;
            }
        }
        w.u64(static_cast<std::uint64_t>(n));
    }
    static Value to_value(I n) { return Value(n); }
};

template <>
struct Codec<double> {
    static constexpr bool nullable = false;
    static bool read(Reader& r, double& out, const char* w) {
        int c = r.peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.read_number(n)) return false;
            // Integers are accepted for a double and converted, so 1 reads as 1.0. Beyond 2^53 the
            // conversion rounds: 9007199254740993 becomes 9007199254740992.
            out = n.kind == Kind::unsigned_int   ? static_cast<double>(n.u)
                  : n.kind == Kind::negative_int ? static_cast<double>(n.i)
                                                 : n.d;
            return true;
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(w ? w : "f64");
    }
    static bool read(ValueReader& vr, const Value& v, double& out, const char* w) {
        switch (v.kind()) {
            case Kind::unsigned_int:
                out = static_cast<double>(v.as_u64());
                return true;
            case Kind::negative_int:
                out = static_cast<double>(v.as_i64());
                return true;
            case Kind::floating:
                out = v.as_f64();
                return true;
            default:
                return vr.invalid_type(v, w ? w : "f64");
        }
    }
    template <class W>
    static void write(W& w, double d) {
        w.f64(d);
    }
    static Value to_value(double d) { return Value(d); }
};

template <>
struct Codec<std::string> {
    static constexpr bool nullable = false;
    static bool read(Reader& r, std::string& out, const char* w) {
        int c = r.peek();
        if (c == '"') {
            out.clear();
            return r.read_string(out);
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(w ? w : "a string");
    }
    static bool read(ValueReader& vr, const Value& v, std::string& out, const char* w) {
        if (!v.is_string()) return vr.invalid_type(v, w ? w : "a string");
        // take is set by from_value(Value&&), whose argument is not const, and that is what
        // permits casting const away here. Setting it for a value someone else still uses would
        // empty that value's texts.
        if (vr.take) {
            out = std::move(const_cast<Value&>(v).as_string());
        } else {
            out = v.as_string();
        }
        return true;
    }
    template <class W>
    static void write(W& w, const std::string& s) {
        w.string(s);
    }
    static Value to_value(const std::string& s) { return Value(s); }
    static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<Value> {
    static constexpr bool nullable = false;
    static bool read(Reader& r, Value& out, const char*) { return r.read_value(out); }
    static bool read(ValueReader& vr, const Value& v, Value& out, const char*) {
        // With take set the whole subtree is moved out in one step; otherwise it is copied with
        // everything below it.
        if (vr.take) {
            out = std::move(const_cast<Value&>(v));
        } else {
            out = v;
        }
        return true;
    }
    template <class W>
    static void write(W& w, const Value& v) {
        write_value(w, v);
    }
    static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr bool nullable = false;
    static bool read(Reader& r, std::vector<T>& out, const char* w) {
        int c = r.peek();
        if (c == '[') {
            // enter() runs before the bracket is consumed so that a depth error points at the
            // bracket itself. The matching leave() is reached only on success; after a failure the
            // reader is not used again, so its depth need not be restored.
            if (!r.enter()) return false;
            r.bump();
            out.clear();
            bool first = true;
            while (true) {
                int e = r.next_element(first);
                if (e < 0) return false;
                if (e == 0) break;
                // The element is created in place and read there, which saves a move. If the read
                // fails, the half-read element stays at the end of the list, and the caller is
                // expected to discard the list.
                out.emplace_back();
                // The member's wording describes the list, not what it contains, so elements get
                // nullptr and fall back to the word of their own type.
                if (!Codec<T>::read(r, out.back(), nullptr)) return false;
            }
            r.bump();
            r.leave();
            return true;
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(w ? w : "a sequence");
    }
    static bool read(ValueReader& vr, const Value& v, std::vector<T>& out, const char* w) {
        const Array* a = v.if_array();
        if (!a) return vr.invalid_type(v, w ? w : "a sequence");
        out.clear();
        // The size is known here, unlike on the text path, so the list is allocated once.
        out.reserve(a->size());
        for (const Value& e : *a) {
            out.emplace_back();
            if (!Codec<T>::read(vr, e, out.back(), nullptr)) return false;
        }
        return true;
    }
    template <class W>
    static void write(W& w, const std::vector<T>& items) {
        w.begin_array();
        bool first = true;
        for (const T& e : items) {
            w.element(first);
            Codec<T>::write(w, e);
        }
        w.end_array(first);
    }
    static Value to_value(const std::vector<T>& items) {
        Array a;
        a.reserve(items.size());
        for (const T& e : items) a.push_back(Codec<T>::to_value(e));
        return Value(std::move(a));
    }
    static bool empty(const std::vector<T>& items) { return items.empty(); }
};

// Maps from text hold their entries sorted by key bytes; a repeated key keeps the last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    using Map = std::map<std::string, T>;
    static constexpr bool nullable = false;
    static bool read(Reader& r, Map& out, const char* w) {
        int c = r.peek();
        if (c == '{') {
            if (!r.enter()) return false;
            r.bump();
            out.clear();
            bool first = true;
            while (true) {
                std::string_view key;
                int k = r.next_key(first, key);
                if (k < 0) return false;
                if (k == 0) break;
                // Copied before the value is read, because the key view may lie in space that the
                // reader uses again for the next string.
                std::string name(key);
                if (!r.colon()) return false;
                // A fresh value for each entry: when a key is repeated, the later value is read
                // from defaults and takes over nothing from the earlier one.
                T value{};
                if (!Codec<T>::read(r, value, nullptr)) return false;
                out.insert_or_assign(std::move(name), std::move(value));
            }
            r.bump();
            r.leave();
            return true;
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(w ? w : "a map");
    }
    static bool read(ValueReader& vr, const Value& v, Map& out, const char* w) {
        const Object* o = v.if_object();
        if (!o) return vr.invalid_type(v, w ? w : "a map");
        out.clear();
        for (const Member& m : *o) {
            T value{};
            if (!Codec<T>::read(vr, m.value, value, nullptr)) return false;
            // Even with take set the key is copied; only what the value codec moves out is spared
            // a copy.
            out.insert_or_assign(m.key, std::move(value));
        }
        return true;
    }
    template <class W>
    static void write(W& w, const Map& m) {
        w.begin_object();
        bool first = true;
        for (const auto& [k, v] : m) {
            w.key(first, k);
            Codec<T>::write(w, v);
        }
        w.end_object(first);
    }
    static Value to_value(const Map& m) {
        Object o;
        o.reserve(m.size());
        for (const auto& [k, v] : m) o.append_new(k, Codec<T>::to_value(v));
        return Value(std::move(o));
    }
    static bool empty(const Map& m) { return m.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
    static constexpr bool nullable = true;
    static bool absent(const std::optional<T>& v) { return !v.has_value(); }
    static bool read(Reader& r, std::optional<T>& out, const char* w) {
        // No other JSON value begins with n, so one byte settles the choice. Something like nil is
        // then refused by read_literal() and never reaches the inner codec.
        if (r.peek() == 'n') {
            r.bump();
            out.reset();
            return r.read_literal("ull");
        }
        // emplace() also replaces a value the optional already held, so the inner read starts from
        // a default T. The wording is passed on, since an optional has no word of its own in error
        // texts.
        out.emplace();
        return Codec<T>::read(r, *out, w);
    }
    static bool read(ValueReader& vr, const Value& v, std::optional<T>& out, const char* w) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::read(vr, v, *out, w);
    }
    template <class W>
    static void write(W& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
    static Value to_value(const std::optional<T>& v) {
        return v ? Codec<T>::to_value(*v) : Value();
    }
};

// Three states: missing (leave), null (clear), a value (set).
template <class T>
struct Codec<std::optional<std::optional<T>>> {
    using Tri = std::optional<std::optional<T>>;
    // More specialised than the plain optional codec, so it is chosen for a nested optional. With
    // the plain one, null would empty the outer optional and look the same as a missing member.
    // Here {} leaves the outer one empty, {"x":null} gives an outer one holding an empty inner
    // one, and {"x":5} fills both.
    static constexpr bool nullable = true;
    static bool absent(const Tri& v) { return !v.has_value(); }
    static bool read(Reader& r, Tri& out, const char* w) {
        if (r.peek() == 'n') {
            r.bump();
            // Engages the outer optional with an empty inner one. A reset() here would mean
            // missing instead of cleared.
            out.emplace(std::nullopt);
            return r.read_literal("ull");
        }
        // in_place is handed to the inner optional, which then holds a default T, so the double
        // dereference below is valid.
        out.emplace(std::in_place);
        return Codec<T>::read(r, **out, w);
    }
    static bool read(ValueReader& vr, const Value& v, Tri& out, const char* w) {
        if (v.is_null()) {
            out.emplace(std::nullopt);
            return true;
        }
        out.emplace(std::in_place);
        return Codec<T>::read(vr, v, **out, w);
    }
    template <class W>
    static void write(W& w, const Tri& v) {
        // Both empty states come out as null here. Records keep them apart earlier: emit() leaves
        // an absent member out, unless null_when_absent is set, and then the two look alike in the
        // output.
        if (v && *v) {
            Codec<T>::write(w, **v);
        } else {
            w.null();
        }
    }
    static Value to_value(const Tri& v) { return v && *v ? Codec<T>::to_value(**v) : Value(); }
};

// ---------------------------------------------------------------------------------------------
// Records

template <class R>
struct RecordOps {
    static constexpr const auto& desc = descriptor<R>;
    using Fields = std::remove_cvref_t<decltype(desc.fields)>;
    static constexpr std::size_t N = std::tuple_size_v<Fields>;
    // The members already seen are kept as bits of one 64-bit word, one bit per member.
    static_assert(N <= 64, "records hold at most 64 members");
    using Indexes = std::make_index_sequence<N>;

    template <std::size_t I>
    static constexpr const auto& field() {
        return std::get<I>(desc.fields);
    }
    template <std::size_t I>
    using FieldType = typename std::tuple_element_t<I, Fields>::Type;

    template <std::size_t I>
    static constexpr bool missing_ok_in_object() {
        // required is tested first, so an optional member marked required must be present in the
        // object, though null still counts as giving it.
        constexpr std::uint32_t f = field<I>().opts.flags;
        if (f & flag::required) return false;
        return Codec<FieldType<I>>::nullable || (f & flag::missing_ok_in_object);
    }
    template <std::size_t I>
    static constexpr bool missing_ok_in_array() {
        // Same order of tests, with required_in_array as a second reason to insist. It overrides a
        // nullable type as well as the defaulted bits.
        constexpr std::uint32_t f = field<I>().opts.flags;
        if (f & (flag::required | flag::required_in_array)) return false;
        return Codec<FieldType<I>>::nullable || (f & flag::missing_ok_in_array);
    }

    // One bit for each member an object must give. With a required, b defaulted and c required the
    // mask is binary 101, and required_mask & ~seen leaves exactly the members that are missing.
    static constexpr std::uint64_t required_mask = [] {
        std::uint64_t m = 0;
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            ((m |= missing_ok_in_object<Is>() ? 0 : (std::uint64_t(1) << Is)), ...);
        }
        (Indexes{});
        return m;
    }();

    // A tuple cannot be indexed with a runtime number, so the keys are also laid out in a flat
    // array that find_key() can scan.
    static constexpr std::array<std::string_view, N> keys = [] {
        std::array<std::string_view, N> k{};
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            ((k[Is] = field<Is>().key), ...);
        }
        (Indexes{});
        return k;
    }();
    // write_members() emits the keys through plain_key without escaping, so a name that needed
    // escaping has to be stopped at compile time.
    static_assert(
        [] {
            for (std::string_view k : keys) {
                if (!detail::plain_key(k)) return false;
            }
            return true;
        }(),
        "member names must be printable ASCII without quotes or backslashes");

    // Keys usually come in declaration order, so the member after the last one is tried first.
    static int find_key(std::string_view key, std::size_t hint) {
        // For keys in declaration order each lookup is a single comparison. After the last member
        // the hint equals N, which is no valid index; the bound check then leads to the full scan,
        // as it does for a key out of order. An unknown key gives -1.
        if (hint < N && keys[hint] == key) return static_cast<int>(hint);
        for (std::size_t i = 0; i < N; ++i) {
            if (keys[i].size() == key.size() && keys[i] == key) return static_cast<int>(i);
        }
        return -1;
    }

    static detail::Naming naming() { return {desc.name, {}, {}}; }

    // ---- text path ----

    template <std::size_t I>
    static bool read_field(Reader& r, R& out) {
        return Codec<FieldType<I>>::read(r, out.*(field<I>().ptr), field<I>().opts.wording);
    }
    template <std::size_t... Is>
    static bool read_field_at(int idx, Reader& r, R& out, std::index_sequence<Is...>) {
        // The fold stops at the matching index because the comma expression yields true even when
        // the read failed; the outcome travels in ok. An index that matches no member would give
        // false without a recorded error, so callers pass only what find_key() found.
        bool ok = false;
        (void)((idx == static_cast<int>(Is) ? (ok = read_field<Is>(r, out), true) : false) || ...);
        return ok;
    }

    // Tag of an internally tagged enum met among the members.
    struct TagSlot {
        // seen starts true when the caller has already read the tag, so a second tag is reported
        // as a duplicate. It starts false when the members are read from the beginning and the tag
        // is still to be passed.
        std::string_view key;
        bool seen = false;
    };

    // The members after "{" up to the closing brace (left unconsumed). seen collects the
    // members given.
    static bool read_members(Reader& r, R& out, std::uint64_t& seen, bool& first, TagSlot* tag) {
        // The hint moves only when a known member is found, so an unknown key between two members
        // in order does not cost the next one its quick match.
        std::size_t hint = 0;
        while (true) {
            std::string_view key;
            int k = r.next_key(first, key);
            if (k < 0) return false;
            if (k == 0) return true;
            // Tested before the members, so a member with the same name as the tag would never be
            // filled.
            if (tag && key == tag->key) {
                if (tag->seen) {
                    // Steps over whitespace between the key and the colon, so the error is placed
                    // just before the colon and not at the key's closing quote.
                    r.peek();
                    return r.fail_here(detail::duplicate_field(tag->key));
                }
                tag->seen = true;
                // The tag's value was decoded before the members were rewound to, so this time it
                // is only stepped over.
                if (!r.colon() || !r.skip_value()) return false;
                continue;
            }
            int idx = find_key(key, hint);
            if (idx < 0) {
                // Unknown members are ignored, but their value must still be well formed.
                if (!r.colon() || !r.skip_value()) return false;
                continue;
            }
            std::uint64_t bit = std::uint64_t(1) << idx;
            // A repeat is an error for optional and defaulted members too, and it is found before
            // the second value is read.
            if (seen & bit) {
                r.peek();
                return r.fail_here(detail::duplicate_field(keys[static_cast<std::size_t>(idx)]));
            }
            seen |= bit;
            hint = static_cast<std::size_t>(idx) + 1;
            if (!r.colon()) return false;
            if (!read_field_at(idx, r, out, Indexes{})) return false;
        }
    }

    // At the closing brace: consume it, then name the first required member not given.
    static bool close_object(Reader& r, std::uint64_t seen) {
        // The brace is consumed first because fail_here() points at the last byte read, which puts
        // a missing field at the closing brace. countr_zero picks the lowest set bit, the earliest
        // member in the descriptor: if members 1 and 3 are missing, the mask is binary 1010 and
        // member 1 is named.
        r.bump();
        r.leave();
        std::uint64_t missing = required_mask & ~seen;
        if (missing) return r.fail_here(detail::missing_field(keys[std::countr_zero(missing)]));
        return true;
    }

    // The array form from the current element on; first tells whether an element came before.
    static bool read_elements(Reader& r, R& out, bool first, const detail::Naming& nm) {
        // Once the closing bracket has been seen, ended keeps next_element() from being called
        // again, and each remaining member is judged by whether the array form may omit it. With
        // members a, b and c where only c is defaulted, [1,2] is accepted, while [1] fails with
        // "invalid length 1, expected struct R with 3 elements".
        bool ended = false;
        bool ok = true;
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            ((ok = ok &&
                   [&] {
                       // ok && in front of the call means that after the first failure no later
                       // member touches the reader, so the recorded error stays.
                       if (!ended) {
                           int e = r.next_element(first);
                           if (e < 0) return false;
                           if (e == 0) ended = true;
                       }
                       if (ended) {
                           if constexpr (missing_ok_in_array<Is>()) {
                               return true;
                           } else {
                               // Consumes the bracket so that the error points at it. Is is the
                               // position of the member that could not be omitted, which is more
                               // than the number of elements given when omittable members before
                               // it are missing too.
                               r.bump();
                               return r.fail_here(
                                   detail::invalid_length(Is, detail::with_elements(nm.text(), N)));
                           }
                       }
                       return read_field<Is>(r, out);
                   }()),
             ...);
        }
        (Indexes{});
        if (!ok) return false;
        // A list that ended early has its bracket still unconsumed. If all N members were read,
        // the bracket has not been looked for yet, and end_array() refuses further elements.
        if (ended) {
            r.bump();
        } else if (!r.end_array()) {
            return false;
        }
        r.leave();
        return true;
    }

    static bool read(Reader& r, R& out, const detail::Naming& nm) {
        int c = r.peek();
        if (c == '{') {
            if (!r.enter()) return false;
            r.bump();
            std::uint64_t seen = 0;
            bool first = true;
            // A null tag slot means no key is treated as a tag, so in a plain record a member may
            // have any allowed name.
            if (!read_members(r, out, seen, first, nullptr)) return false;
            return close_object(r, seen);
        }
        if (c == '[') {
            if (!r.enter()) return false;
            r.bump();
            return read_elements(r, out, true, nm);
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(nm.text());
    }

    // ---- value path ----

    template <std::size_t I>
    static bool read_field(ValueReader& vr, const Value& v, R& out) {
        return Codec<FieldType<I>>::read(vr, v, out.*(field<I>().ptr), field<I>().opts.wording);
    }
    template <std::size_t... Is>
    static bool read_field_at(int idx, ValueReader& vr, const Value& v, R& out,
                              std::index_sequence<Is...>) {
        bool ok = false;
        (void)((idx == static_cast<int>(Is) ? (ok = read_field<Is>(vr, v, out), true) : false) ||
               ...);
        return ok;
    }

    static bool read_object(ValueReader& vr, const Object& o, R& out, std::string_view skip_key) {
        std::uint64_t seen = 0;
        std::size_t hint = 0;
        for (const Member& m : o) {
            // Set only for a tagged enum, whose tag sits among the members and has been decoded by
            // the caller.
            if (!skip_key.empty() && m.key == skip_key) continue;
            int idx = find_key(m.key, hint);
            if (idx < 0) continue;
            // The bits serve only the check for missing members below.
            seen |= std::uint64_t(1) << idx;
            hint = static_cast<std::size_t>(idx) + 1;
            if (!read_field_at(idx, vr, m.value, out, Indexes{})) return false;
        }
        std::uint64_t missing = required_mask & ~seen;
        if (missing) return vr.fail(detail::missing_field(keys[std::countr_zero(missing)]));
        return true;
    }

    // Elements from offset on stand for the members.
    static bool read_array(ValueReader& vr, const Array& a, std::size_t offset, R& out,
                           const detail::Naming& nm) {
        // offset must not exceed the array's size, or the subtraction wraps around. A tagged enum
        // passes 1 after checking that the array is not empty: with 4 elements len is 3 and member
        // 0 is read from a[1].
        std::size_t len = a.size() - offset;
        bool ok = true;
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            ((ok = ok &&
                   [&] {
                       if (Is >= len) {
                           if constexpr (missing_ok_in_array<Is>()) {
                               return true;
                           } else {
                               return vr.fail(
                                   detail::invalid_length(Is, detail::with_elements(nm.text(), N)));
                           }
                       }
                       return read_field<Is>(vr, a[offset + Is], out);
                   }()),
             ...);
        }
        (Indexes{});
        if (!ok) return false;
        // Checked after the members, so a bad element is reported before the surplus. For two
        // members and three elements the text is "invalid length 3, expected fewer elements in
        // array", or "expected 2 elements in sequence" inside a tagged enum's payload.
        if (len > N) {
            return vr.fail(detail::invalid_length(
                len, vr.content ? detail::elements_in_sequence(N) : "fewer elements in array"));
        }
        return true;
    }

    static bool read(ValueReader& vr, const Value& v, R& out, const detail::Naming& nm) {
        if (const Object* o = v.if_object()) return read_object(vr, *o, out, {});
        if (const Array* a = v.if_array()) return read_array(vr, *a, 0, out, nm);
        return vr.invalid_type(v, nm.text());
    }

    // ---- writing ----

    enum class Emit { skip, null, value };

    template <std::size_t I>
    static Emit emit(const R& in) {
        // Decides for both outputs whether a member is left out, written as null or written with
        // its value. Absence is settled first, so null_when_absent can only affect nullable types.
        // The skip_empty branch is compiled only when the flag is set, and the member's codec must
        // then have an empty(); the integer and optional codecs have none.
        constexpr const auto& f = field<I>();
        using T = FieldType<I>;
        const T& v = in.*(f.ptr);
        if constexpr (Codec<T>::nullable) {
            if (Codec<T>::absent(v)) {
                return (f.opts.flags & flag::null_when_absent) ? Emit::null : Emit::skip;
            }
        }
        if constexpr ((f.opts.flags & flag::skip_empty) != 0) {
            if (Codec<T>::empty(v)) return Emit::skip;
        }
        return Emit::value;
    }

    template <class W>
    static void write_members(W& w, bool& first, const R& in) {
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (
                [&] {
                    Emit e = emit<Is>(in);
                    if (e == Emit::skip) return;
                    // The key's length is a template argument, so the writer gets it as a
                    // compile-time constant. first is passed in by the caller so that the members
                    // can follow a tag already written into the same object.
                    w.template plain_key<field<Is>().key.size()>(first, field<Is>().key.data());
                    if (e == Emit::null) {
                        w.null();
                    } else {
                        Codec<FieldType<Is>>::write(w, in.*(field<Is>().ptr));
                    }
                }(),
                ...);
        }
        (Indexes{});
    }

    // Follows the same emit() decisions as write_members(), which keeps the free value and the
    // written text in agreement. The object may already hold a tag when this is called.
    static void append_members(Object& o, const R& in) {
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (
                [&] {
                    Emit e = emit<Is>(in);
                    if (e == Emit::skip) return;
                    o.append_new(std::string(field<Is>().key),
                                 e == Emit::null
                                     ? Value()
                                     : Codec<FieldType<Is>>::to_value(in.*(field<Is>().ptr)));
                }(),
                ...);
        }
        (Indexes{});
    }
};

// The unnamed wording parameter is ignored: a record's errors use its own name from the
// descriptor.
template <DescribedRecord R>
struct Codec<R> {
    static constexpr bool nullable = false;
    static bool read(Reader& r, R& out, const char*) {
        return RecordOps<R>::read(r, out, RecordOps<R>::naming());
    }
    static bool read(ValueReader& vr, const Value& v, R& out, const char*) {
        return RecordOps<R>::read(vr, v, out, RecordOps<R>::naming());
    }
    template <class W>
    static void write(W& w, const R& in) {
        w.begin_object();
        bool first = true;
        RecordOps<R>::write_members(w, first, in);
        w.end_object(first);
    }
    static Value to_value(const R& in) {
        Object o;
        // Room for the largest case; members that emit() skips leave part of it unused.
        o.reserve(RecordOps<R>::N);
        RecordOps<R>::append_members(o, in);
        return Value(std::move(o));
    }
};

// ---------------------------------------------------------------------------------------------
// Unit enums: written as the value's name.

template <DescribedUnitEnum E>
struct Codec<E> {
    static constexpr const auto& names = descriptor<E>.names;
    static constexpr std::size_t N = names.size();
    static constexpr bool nullable = false;

    // Exact comparison, so case matters. On failure the target keeps its value and the caller
    // reports the unknown name.
    static bool lookup(std::string_view s, E& out) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == s) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return false;
    }
    static std::string unknown(std::string_view s) {
        return detail::unknown_variant(s, names.data(), N);
    }

    static bool read(ValueReader& vr, const Value& v, E& out, const char*) {
        if (const std::string* s = v.if_string()) {
            if (lookup(*s, out)) return true;
            return vr.fail(unknown(*s));
        }
        // Besides "busy" the form {"busy":null} is accepted: one key naming the value, with null
        // as its payload. Inside a tagged enum's payload {"busy":{}} passes too; another payload
        // is an invalid type where "unit" was expected.
        if (const Object* o = v.if_object()) {
            if (o->size() != 1)
                return vr.fail("invalid value: map, expected map with a single key");
            const Member& m = *o->begin();
            if (!lookup(m.key, out)) return vr.fail(unknown(m.key));
            if (m.value.is_null()) return true;
            if (vr.content && m.value.is_object() && m.value.as_object().empty()) return true;
            return vr.invalid_type(m.value, "unit");
        }
        return vr.invalid_type(v, "string or map");
    }
    static bool read(Reader& r, E& out, const char*) {
        int c = r.peek();
        if (c == '"') {
            std::string_view s;
            if (!r.read_string_view(s)) return false;
            // The view may point into the reader's scratch space, so it is looked up, and quoted
            // in the error, before anything else is read.
            if (lookup(s, out)) return true;
            return r.fail_here(unknown(s));
        }
        if (c == '{') {
            // The single-key form is rare: read it whole and judge it as a free value.
            Value v;
            if (!r.read_value(v)) return false;
            // This ValueReader starts with content false, so {"busy":{}} is refused on the text
            // path. Positions inside the object are no longer known by now, so the error is placed
            // at the last byte of the object.
            ValueReader vr;
            if (read(vr, v, out, nullptr)) return true;
            return r.fail_here(vr.error());
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type("string or map");
    }
    template <class W>
    static void write(W& w, E e) {
        // The value indexes the names unchecked, so e must be one of the described enumerators.
        w.string(names[static_cast<std::size_t>(e)]);
    }
    static Value to_value(E e) { return Value(std::string(names[static_cast<std::size_t>(e)])); }
};

// ---------------------------------------------------------------------------------------------
// Internally tagged enums: one object, the tag member first on write, anywhere on read.

template <DescribedTagged V>
struct Codec<V> {
    static constexpr const auto& desc = descriptor<V>;
    static constexpr std::size_t N = std::variant_size_v<V>;
    static constexpr bool nullable = false;
    static_assert(detail::plain_key(desc.tag_key),
                  "the tag's name must be printable ASCII without quotes or backslashes");

    // The record name stays empty because struct_text() ignores it once an enum name is given;
    // errors then read like "struct variant E::ToolStart".
    static detail::Naming naming(std::size_t i) { return {{}, desc.name, desc.tags[i]}; }

    static int lookup(std::string_view s) {
        for (std::size_t i = 0; i < N; ++i) {
            if (desc.tags[i] == s) return static_cast<int>(i);
        }
        return -1;
    }

    // Calls f(std::integral_constant<size_t, I>) for the alternative at runtime index i.
    template <class F>
    static bool with_alternative(std::size_t i, F&& f) {
        // Turns a runtime index into a compile-time one, so that f can name the alternative's
        // type. The fold stops at the match even if f fails, and ok carries f's answer. Callers
        // make sure i is in range first; otherwise the result would be false with no error
        // recorded.
        bool ok = false;
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (void)((i == Is ? (ok = f(std::integral_constant<std::size_t, Is>{}), true) : false) ||
                   ...);
        }
        (std::make_index_sequence<N>{});
        return ok;
    }

    // The tag's value, with its first byte next.
    static bool read_tag(Reader& r, int& index) {
        int c = r.peek();
        if (c == '"') {
            std::string_view s;
            if (!r.read_string_view(s)) return false;
            index = lookup(s);
            if (index < 0) return r.fail_here(detail::unknown_variant(s, desc.tags.data(), N));
            return true;
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type("variant identifier");
    }

    static bool read(Reader& r, V& out, const char*) {
        int c = r.peek();
        if (c == '{') {
            if (!r.enter()) return false;
            r.bump();
            // Both are saved after enter() and past the brace, so a later rewind lands on the
            // first member with this object already counted in the depth.
            std::size_t members_start = r.offset();
            int depth = r.remaining_depth();
            bool first = true;
            int index = -1;
            std::string_view key;
            int k = r.next_key(first, key);
            if (k < 0) return false;
            // With the tag in front, the alternative is known at once and the remaining members
            // are read straight on, without a second pass. This is the order that write()
            // produces.
            if (k > 0 && key == desc.tag_key) {
                if (!r.colon() || !read_tag(r, index)) return false;
            } else {
                // The tag comes later: find it, then read the members from the start again.
                while (k > 0) {
                    if (key == desc.tag_key) {
                        if (!r.colon() || !read_tag(r, index)) return false;
                        break;
                    }
                    // The alternative is not known yet, so earlier members are only checked for
                    // well-formedness here. For {"a":1,"type":"idle"} with the tag key type, a is
                    // skipped, the tag is read, and the rewind then lets a be read properly while
                    // the tag is passed over.
                    if (!r.colon() || !r.skip_value()) return false;
                    k = r.next_key(first, key);
                    if (k < 0) return false;
                }
                // The closing brace came before any tag. It is consumed so that the error points
                // at it.
                if (index < 0) {
                    r.bump();
                    return r.fail_here(detail::missing_field(desc.tag_key));
                }
                r.rewind(members_start, depth);
                first = true;
            }
            return with_alternative(static_cast<std::size_t>(index), [&](auto ic) {
                using Alt = std::variant_alternative_t<decltype(ic)::value, V>;
                // Creates the alternative from its defaults, discarding what the variant held, so
                // defaulted members that are missing keep the struct's initial values.
                Alt& alt = out.template emplace<decltype(ic)::value>();
                // first is false when the tag was just read in front, which marks the tag as seen.
                // After a rewind it is true again, and the tag is expected once among the members.
                typename RecordOps<Alt>::TagSlot tag{desc.tag_key, !first};
                std::uint64_t seen = 0;
                if (!RecordOps<Alt>::read_members(r, alt, seen, first, &tag)) return false;
                return RecordOps<Alt>::close_object(r, seen);
            });
        }
        if (c == '[') {
            if (!r.enter()) return false;
            r.bump();
            bool first = true;
            int e = r.next_element(first);
            if (e < 0) return false;
            if (e == 0) {
                r.bump();
                return r.fail_here(detail::missing_field(desc.tag_key));
            }
            // In the array form the tag has to be the first element, since positions are the only
            // thing that identifies the rest.
            int index = -1;
            if (!read_tag(r, index)) return false;
            return with_alternative(static_cast<std::size_t>(index), [&](auto ic) {
                using Alt = std::variant_alternative_t<decltype(ic)::value, V>;
                Alt& alt = out.template emplace<decltype(ic)::value>();
                // false because the tag was an element already, so a separator must come before
                // the next one. Lengths in errors count the alternative's members without the tag.
                return RecordOps<Alt>::read_elements(r, alt, false, naming(ic));
            });
        }
        if (c == -1) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type(std::string("internally tagged enum ") + std::string(desc.name));
    }

    static bool tag_index(ValueReader& vr, const Value& tag, int& index) {
        const std::string* s = tag.if_string();
        if (!s) return vr.invalid_type(tag, "variant identifier");
        index = lookup(*s);
        if (index < 0) return vr.fail(detail::unknown_variant(*s, desc.tags.data(), N));
        return true;
    }

    static bool read(ValueReader& vr, const Value& v, V& out, const char*) {
        if (const Object* o = v.if_object()) {
            // The whole object is at hand, so the tag is looked up directly wherever it stands and
            // no second pass is needed.
            const Value* tag = o->find(desc.tag_key);
            if (!tag) return vr.fail(detail::missing_field(desc.tag_key));
            int index = -1;
            if (!tag_index(vr, *tag, index)) return false;
            // The previous setting is put back after success and failure alike, because tagged
            // enums can nest and members that follow one must be read under the rules of their
            // surroundings. Everything below the payload, plain records included, is read with
            // content true.
            bool outer = vr.content;
            vr.content = true;
            bool ok = with_alternative(static_cast<std::size_t>(index), [&](auto ic) {
                using Alt = std::variant_alternative_t<decltype(ic)::value, V>;
                Alt& alt = out.template emplace<decltype(ic)::value>();
                return RecordOps<Alt>::read_object(vr, *o, alt, desc.tag_key);
            });
            vr.content = outer;
            return ok;
        }
        if (const Array* a = v.if_array()) {
            // Besides naming the missing tag, this guarantees the one element that the offset of 1
            // below relies on.
            if (a->empty()) return vr.fail(detail::missing_field(desc.tag_key));
            int index = -1;
            if (!tag_index(vr, (*a)[0], index)) return false;
            bool outer = vr.content;
            vr.content = true;
            bool ok = with_alternative(static_cast<std::size_t>(index), [&](auto ic) {
                using Alt = std::variant_alternative_t<decltype(ic)::value, V>;
                Alt& alt = out.template emplace<decltype(ic)::value>();
                return RecordOps<Alt>::read_array(vr, *a, 1, alt, naming(ic));
            });
            vr.content = outer;
            return ok;
        }
        return vr.invalid_type(v, std::string("internally tagged enum ") + std::string(desc.name));
    }

    template <class W>
    static void write(W& w, const V& v) {
        w.begin_object();
        bool first = true;
        w.template plain_key<desc.tag_key.size()>(first, desc.tag_key.data());
        w.string(desc.tags[v.index()]);
        std::visit(
            [&](const auto& alt) {
                // Calls write_members() and not the alternative's own codec, which would open a
                // second object inside this one. Sharing first makes the members continue after
                // the tag.
                RecordOps<std::remove_cvref_t<decltype(alt)>>::write_members(w, first, alt);
            },
            v);
        w.end_object(first);
    }
    static Value to_value(const V& v) {
        Object o;
        // Appended before the members, so the free value has the same order as the text.
        o.append_new(std::string(desc.tag_key), Value(std::string(desc.tags[v.index()])));
        std::visit(
            [&](const auto& alt) {
                RecordOps<std::remove_cvref_t<decltype(alt)>>::append_members(o, alt);
            },
            v);
        return Value(std::move(o));
    }
};

// ---------------------------------------------------------------------------------------------
// Whole-document operations

template <class T>
Result<T, ReadError> from_text(std::string_view text) {
    Reader r(text);
    T out{};
    // finish() runs only after a successful read, so an error inside the value is never replaced
    // by one about trailing text. T must be default constructible, and defaulted members keep the
    // values that T{} gives them.
    if (!Codec<T>::read(r, out, nullptr) || !r.finish()) return fail(r.error());
    return out;
}

namespace detail {
template <class T>
Result<T, ReadError> read_value_as(const Value& v, bool take) {
    ValueReader vr;
    vr.take = take;
    T out{};
    // Only a message is passed on, since a free value has no text position to report.
    if (!Codec<T>::read(vr, v, out, nullptr)) return fail(ReadError{vr.error()});
    return out;
}
}  // namespace detail

template <class T>
Result<T, ReadError> from_value(const Value& v) {
    return detail::read_value_as<T>(v, false);
}

// Reads from a value the caller gives up, moving its texts into the record. The value is left
// in a valid but unspecified state.
template <class T>
Result<T, ReadError> from_value(Value&& v) {
    // Overload resolution sends only non-const rvalues here, which is what the const casts behind
    // take depend on. Even if the read fails, texts may already have been moved out.
    return detail::read_value_as<T>(v, true);
}

template <class T>
void write_text(std::string& out, const T& v) {
    CompactWriter w(out);
    Codec<T>::write(w, v);
}

namespace detail {

// One buffer per thread that to_text writes into before it copies the text out in one piece:
// a single allocation of the final size instead of a doubling series, and no spare capacity
// in texts that are kept.
struct TextScratch {
    // Keeps its capacity between calls on the same thread, so later texts of similar size need no
    // growth while they are written.
    std::string text;
    bool busy = false;
};
inline TextScratch& text_scratch() {
    // One instance per thread, so no locking is needed; the busy flag guards only against nested
    // use within a thread.
    thread_local TextScratch scratch;
    return scratch;
}

}  // namespace detail

template <class T>
std::string to_text(const T& v) {
    detail::TextScratch& scratch = detail::text_scratch();
    // The outer call's half-written text is still in the buffer, and clearing it would destroy
    // that output, so the nested call writes into a string of its own.
    if (scratch.busy) {
        // A codec that calls to_text inside a write.
        std::string out;
        write_text(out, v);
        return out;
    }
    // Releases the buffer in a destructor, so busy is also reset when a codec throws; otherwise
    // later calls on this thread would keep taking the slower path. A capacity above 1,048,576
    // bytes is given back, while a smaller one is kept for the next call.
    struct Hold {
        detail::TextScratch& s;
        explicit Hold(detail::TextScratch& t) : s(t) { s.busy = true; }
        ~Hold() {
            // Keep a buffer for messages, not for the odd large snapshot.
            if (s.text.capacity() > (std::size_t(1) << 20)) std::string().swap(s.text);
            s.busy = false;
        }
    } hold(scratch);
    scratch.text.clear();
    write_text(scratch.text, v);
    // Copied, not moved, so the buffer keeps its capacity. The result is complete before hold is
    // destroyed, so dropping a large buffer does not affect it.
    return std::string(scratch.text);
}

template <class T>
void write_indented(std::string& out, const T& v) {
    IndentedWriter w(out);
    Codec<T>::write(w, v);
}

template <class T>
std::string to_indented_text(const T& v) {
    std::string out;
    out.reserve(128);
    write_indented(out, v);
    return out;
}

template <class T>
Value to_value(const T& v) {
    return Codec<T>::to_value(v);
}

}  // namespace kavrel::json
