#pragma once

// The free JSON value: null, boolean, three number kinds, text, list, and an object that keeps
// its members in insertion order and finds them through a hash index.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::json {

class Value;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_int,  // 0 ..= u64 max
    negative_int,  // always below zero
    floating,      // always finite
    string,
    array,
    object,
};

struct Member;

// Members in insertion order. Setting a key that exists replaces the value where it stands.
// Small objects are searched linearly; larger ones build an open-addressing index on demand.
class Object {
  public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object() noexcept = default;
    Object(const Object& other);
    Object(Object&& other) noexcept = default;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept = default;
    ~Object();

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void reserve(std::size_t n);
    void clear() noexcept;

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const std::vector<Member>& members() const noexcept { return members_; }

    Value* find(std::string_view key) noexcept;
    const Value* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    // Inserts at the end, or replaces the value of an existing key in place (the stored key
    // and position are kept). Returns the stored value.
    Value& insert(std::string key, Value value);
    // The value under key, inserting null at the end when it is missing.
    Value& operator[](std::string_view key);
    // Appends a key the caller knows is not present (record writers).
    Value& append_new(std::string key, Value value);
    bool erase(std::string_view key);
    // Appends n members in order, each key copied and each value taken over, merging repeated
    // keys in place (the reader's bulk path).
    void adopt(std::size_t n, const std::string_view* keys, Value* values);

    friend bool operator==(const Object& a, const Object& b);

  private:
    std::ptrdiff_t find_index(std::string_view key) const noexcept;
    std::ptrdiff_t find_hashed(std::string_view key, std::size_t h) const noexcept;
    void index_insert(std::size_t position);
    void index_place(std::size_t position, std::size_t h) noexcept;
    void rebuild_index();

    std::vector<Member> members_;
    // slots_[0] holds the slot count (a power of two); each later slot holds position + 1.
    std::unique_ptr<std::uint32_t[]> slots_;
};

class Value {
  public:
    Value() noexcept : kind_(Kind::null) { u_ = 0; }
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : kind_(Kind::boolean) { b_ = b; }
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I n)
    noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                kind_ = Kind::negative_int;
                i_ = static_cast<std::int64_t>(n);
                return;
            }
        }
        kind_ = Kind::unsigned_int;
        u_ = static_cast<std::uint64_t>(n);
    }
    // A NaN or an infinity becomes null.
    Value(double d) noexcept;
    Value(std::string s) noexcept : kind_(Kind::string) { new (&s_) std::string(std::move(s)); }
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(Array a) noexcept : kind_(Kind::array) { new (&a_) Array(std::move(a)); }
    Value(Object o) noexcept : kind_(Kind::object) { new (&o_) Object(std::move(o)); }

    Value(const Value& other);
    Value(Value&& other) noexcept : kind_(other.kind_) {
        if (kind_ < Kind::string) {
            u_ = other.u_;
        } else {
            steal_owned(other);
        }
    }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        if (kind_ < Kind::string) {
            // Nothing to release, so other cannot live inside this value.
            steal(other);
            return *this;
        }
        if (this != &other) {
            // The source may live inside this value (v = std::move(v.as_array()[0])).
            Value tmp;
            tmp.steal(other);
            destroy();
            steal(tmp);
        }
        return *this;
    }
    ~Value() {
        if (kind_ >= Kind::string) destroy_owned();
    }

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::null; }
    bool is_bool() const noexcept { return kind_ == Kind::boolean; }
    bool is_number() const noexcept {
        return kind_ == Kind::unsigned_int || kind_ == Kind::negative_int ||
               kind_ == Kind::floating;
    }
    bool is_string() const noexcept { return kind_ == Kind::string; }
    bool is_array() const noexcept { return kind_ == Kind::array; }
    bool is_object() const noexcept { return kind_ == Kind::object; }

    // Accessors; the kind must match.
    bool as_bool() const noexcept { return b_; }
    std::uint64_t as_u64() const noexcept { return u_; }
    std::int64_t as_i64() const noexcept { return i_; }
    double as_f64() const noexcept { return d_; }
    const std::string& as_string() const noexcept { return s_; }
    std::string& as_string() noexcept { return s_; }
    const Array& as_array() const noexcept { return a_; }
    Array& as_array() noexcept { return a_; }
    const Object& as_object() const noexcept { return o_; }
    Object& as_object() noexcept { return o_; }

    // Makes this an empty text and returns it, so a reader can fill it in place.
    std::string& emplace_string() noexcept {
        destroy();
        new (&s_) std::string();
        kind_ = Kind::string;
        return s_;
    }
    // Makes this a copy of text, allocated once at its size.
    void emplace_string(std::string_view text) {
        destroy();
        new (&s_) std::string(text);
        kind_ = Kind::string;
    }

    // Kind-checked access: nullptr when the kind differs.
    const std::string* if_string() const noexcept { return is_string() ? &s_ : nullptr; }
    const Array* if_array() const noexcept { return is_array() ? &a_ : nullptr; }
    Array* if_array() noexcept { return is_array() ? &a_ : nullptr; }
    const Object* if_object() const noexcept { return is_object() ? &o_ : nullptr; }
    Object* if_object() noexcept { return is_object() ? &o_ : nullptr; }
    // Integers written without a fraction or an exponent, when they fit the type.
    std::optional<std::uint64_t> if_u64() const noexcept {
        if (kind_ == Kind::unsigned_int) return u_;
        return std::nullopt;
    }
    std::optional<std::int64_t> if_i64() const noexcept {
        if (kind_ == Kind::negative_int) return i_;
        if (kind_ == Kind::unsigned_int &&
            u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u_);
        }
        return std::nullopt;
    }

    // Object member lookup; nullptr when this is not an object or the key is missing.
    const Value* find(std::string_view key) const noexcept {
        return is_object() ? o_.find(key) : nullptr;
    }
    // The text of member `key`; nullptr when this is not an object, the key is missing or its
    // value is not text.
    const std::string* find_string(std::string_view key) const noexcept {
        const Value* member = find(key);
        return member ? member->if_string() : nullptr;
    }

    // Structural equality; object members are compared in order.
    friend bool operator==(const Value& a, const Value& b) noexcept;

  private:
    void destroy() noexcept {
        if (kind_ >= Kind::string) destroy_owned();
        kind_ = Kind::null;
    }
    void steal(Value& other) noexcept {
        kind_ = other.kind_;
        if (kind_ < Kind::string) {
            u_ = other.u_;
        } else {
            steal_owned(other);
        }
    }
    void destroy_owned() noexcept {
        switch (kind_) {
            case Kind::string:
                s_.~basic_string();
                break;
            case Kind::array:
                a_.~vector();
                break;
            case Kind::object:
                o_.~Object();
                break;
            default:
                break;
        }
    }
    // The source is left null, so that dropping the many moved-from values of a read costs
    // nothing.
    void steal_owned(Value& other) noexcept {
        if (kind_ == Kind::string) {
            new (&s_) std::string(std::move(other.s_));
            other.s_.~basic_string();
            other.kind_ = Kind::null;
        } else {
            steal_container(other);
        }
    }
    // Out of line: inlined into coroutine frames, g++ 12 takes the list and object moves for
    // reads of uninitialised memory.
    void steal_container(Value& other) noexcept;

    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double d_;
        std::string s_;
        Array a_;
        Object o_;
    };
    Kind kind_;
};

struct Member {
    std::string key;
    Value value;

    Member() = default;
    Member(std::string k, Value v) noexcept : key(std::move(k)), value(std::move(v)) {}
    // The key copied straight into place, with no text to move.
    Member(std::in_place_t, std::string_view k, Value&& v) : key(k), value(std::move(v)) {}

    friend bool operator==(const Member&, const Member&) = default;
};

inline std::size_t Object::size() const noexcept {
    return members_.size();
}
inline bool Object::empty() const noexcept {
    return members_.empty();
}
inline Object::iterator Object::begin() noexcept {
    return members_.begin();
}
inline Object::iterator Object::end() noexcept {
    return members_.end();
}
inline Object::const_iterator Object::begin() const noexcept {
    return members_.begin();
}
inline Object::const_iterator Object::end() const noexcept {
    return members_.end();
}

inline Value* Object::find(std::string_view key) noexcept {
    auto i = find_index(key);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}
inline const Value* Object::find(std::string_view key) const noexcept {
    auto i = find_index(key);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}

}  // namespace kavrel::json
