/*
 * Keeps an object's members in a vector in insertion order, with an optional hash table beside it,
 * and handles copying, moving and comparing the tagged union behind a value. Lookups scan the
 * vector while slots_ is null and probe the table once it exists. The table stores positions and
 * reads keys back from members_, so a member must be in the vector before its position is
 * registered, and removing one means building the table again. Copies are deep, while a moved
 * container leaves a null value behind.
 */
#include "json/value.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace kavrel::json {

namespace {

// Up to this many members a linear scan (which compares lengths first) costs less than
// hashing every key of every object read, most of which are never looked up.
constexpr std::size_t kIndexThreshold = 32;

std::size_t hash_key(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
}

// One of 64 bits per key, so that a small object learns that a key is new without comparing
// it against every member.
std::uint64_t key_bit(std::string_view key) noexcept {
    // For "id" the sum is 14 + 315 + 100 = 429, and 429 & 63 selects bit 45. Different keys can
    // share a bit, so a set bit calls for a real comparison, while a clear one proves the key new.
    std::size_t h = key.size() * 7;
    if (!key.empty()) {
        h += static_cast<unsigned char>(key.front()) * 3u + static_cast<unsigned char>(key.back());
    }
    return std::uint64_t(1) << (h & 63);
}

}  // namespace

// ---- Object ----

Object::Object(const Object& other) : members_(other.members_) {
    if (other.slots_) {
        // One extra cell for the count in front of the slots. Slots hold positions rather than
        // pointers, so the table suits the copied members without rehashing.
        std::uint32_t n = other.slots_[0] + 1;
        slots_ = std::make_unique<std::uint32_t[]>(n);
        std::memcpy(slots_.get(), other.slots_.get(), n * sizeof(std::uint32_t));
    }
}

Object& Object::operator=(const Object& other) {
    if (this != &other) {
        // The copy is finished before this object changes, so a failed allocation leaves it intact
        // and other may be nested inside one of its own values.
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Object::~Object() = default;

void Object::reserve(std::size_t n) {
    members_.reserve(n);
}

void Object::clear() noexcept {
    members_.clear();
    slots_.reset();
}

std::ptrdiff_t Object::find_index(std::string_view key) const noexcept {
    if (!slots_) {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members_[i].key == key) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }
    return find_hashed(key, hash_key(key));
}

// Requires slots_ to exist. Probing stops at an empty slot, and growth keeps the table at most
// half full, so a missing key cannot loop forever.
std::ptrdiff_t Object::find_hashed(std::string_view key, std::size_t hash) const noexcept {
    std::uint32_t mask = slots_[0] - 1;
    std::size_t h = hash & mask;
    for (;;) {
        std::uint32_t slot = slots_[1 + h];
        if (slot == 0) return -1;
        if (members_[slot - 1].key == key) return static_cast<std::ptrdiff_t>(slot - 1);
        h = (h + 1) & mask;
    }
}

// Expects the member at position to be in members_ already, because both the size tests and a
// rebuild count it.
void Object::index_insert(std::size_t position) {
    if (!slots_) {
        if (members_.size() > kIndexThreshold) rebuild_index();
        return;
    }
    std::uint32_t count = slots_[0];
    if ((members_.size()) * 2 > count) {
        rebuild_index();
        return;
    }
    std::uint32_t mask = count - 1;
    std::size_t h = hash_key(members_[position].key) & mask;
    while (slots_[1 + h] != 0) h = (h + 1) & mask;
    slots_[1 + h] = static_cast<std::uint32_t>(position + 1);
}

void Object::rebuild_index() {
    if (members_.size() <= kIndexThreshold) {
        slots_.reset();
        return;
    }
    // With 33 members the count doubles from 16 until it reaches at least 132, giving 256 slots.
    // That lasts up to 128 members; the 129th triggers the next rebuild.
    std::uint32_t count = 16;
    while (count < members_.size() * 4) count *= 2;
    slots_ = std::make_unique<std::uint32_t[]>(count + 1);  // zeroed
    slots_[0] = count;
    std::uint32_t mask = count - 1;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        std::size_t h = hash_key(members_[i].key) & mask;
        while (slots_[1 + h] != 0) h = (h + 1) & mask;
        slots_[1 + h] = static_cast<std::uint32_t>(i + 1);
    }
}

// Does no growth check, so the caller must have sized the table. Taking the hash lets adopt reuse
// the one from its lookup.
void Object::index_place(std::size_t position, std::size_t hash) noexcept {
    std::uint32_t mask = slots_[0] - 1;
    std::size_t h = hash & mask;
    while (slots_[1 + h] != 0) h = (h + 1) & mask;
    slots_[1 + h] = static_cast<std::uint32_t>(position + 1);
}

void Object::adopt(std::size_t n, const std::string_view* keys, Value* values) {
    // An upper bound, since repeated keys add no member. Reserving it keeps the appends below from
    // reallocating.
    std::size_t total = members_.size() + n;
    members_.reserve(total);
    if (total <= kIndexThreshold) {
        std::uint64_t seen = 0;
        for (const Member& m : members_) seen |= key_bit(m.key);
        for (std::size_t k = 0; k < n; ++k) {
            std::uint64_t bit = key_bit(keys[k]);
            if (seen & bit) {
                auto i = find_index(keys[k]);
                if (i >= 0) {
                    members_[static_cast<std::size_t>(i)].value = std::move(values[k]);
                    continue;
                }
            }
            seen |= bit;
            members_.emplace_back(std::in_place, keys[k], std::move(values[k]));
        }
        return;
    }
    // Size the index once for everything that may arrive.
    std::uint32_t count = 16;
    while (count < total * 2) count *= 2;
    // For 30 members and 10 arrivals the count becomes 128. A new table has a different mask, so
    // members already held are placed again before any lookup.
    if (!slots_ || slots_[0] < count) {
        slots_ = std::make_unique<std::uint32_t[]>(count + 1);
        slots_[0] = count;
        for (std::size_t i = 0; i < members_.size(); ++i) index_place(i, hash_key(members_[i].key));
    }
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t h = hash_key(keys[k]);
        auto i = find_hashed(keys[k], h);
        if (i >= 0) {
            // The last value wins at the first position: a=1, b=2, a=3 ends as a=3, b=2.
            members_[static_cast<std::size_t>(i)].value = std::move(values[k]);
        } else {
            members_.emplace_back(std::in_place, keys[k], std::move(values[k]));
            index_place(members_.size() - 1, h);
        }
    }
}

// The returned reference holds until a later append reallocates members_ or an erase shifts them.
Value& Object::insert(std::string key, Value value) {
    auto i = find_index(key);
    if (i >= 0) {
        Value& slot = members_[static_cast<std::size_t>(i)].value;
        slot = std::move(value);
        return slot;
    }
    return append_new(std::move(key), std::move(value));
}

Value& Object::operator[](std::string_view key) {
    auto i = find_index(key);
    if (i >= 0) return members_[static_cast<std::size_t>(i)].value;
    return append_new(std::string(key), Value());
}

// Makes no duplicate check; a key already present would be stored as a second member.
Value& Object::append_new(std::string key, Value value) {
    members_.push_back(Member{std::move(key), std::move(value)});
    index_insert(members_.size() - 1);
    return members_.back().value;
}

bool Object::erase(std::string_view key) {
    auto i = find_index(key);
    if (i < 0) return false;
    members_.erase(members_.begin() + i);
    // Later members have moved down by one, so their stored positions are stale. At 32 members or
    // fewer this drops the table and lookups scan again.
    rebuild_index();
    return true;
}

bool operator==(const Object& a, const Object& b) {
    // Order counts, so a=1, b=2 differs from b=2, a=1. The table is ignored because it adds
    // nothing to the contents.
    return a.members_ == b.members_;
}

// ---- Value ----

Value::Value(double d) noexcept {
    if (std::isfinite(d)) {
        kind_ = Kind::floating;
        d_ = d;
    } else {
        kind_ = Kind::null;
        u_ = 0;
    }
}

// The caller has already set kind_ to the source's kind, and this union must hold no live member,
// since the payload is constructed in raw storage.
void Value::steal_container(Value& other) noexcept {
    switch (kind_) {
        case Kind::array:
            new (&a_) Array(std::move(other.a_));
            // A moved-from container is still a live object, so it must be destroyed before the
            // source is marked null.
            other.a_.~vector();
            break;
        case Kind::object:
            new (&o_) Object(std::move(other.o_));
            other.o_.~Object();
            break;
        default:
            u_ = other.u_;
            return;
    }
    other.kind_ = Kind::null;
}

Value::Value(const Value& other) : kind_(Kind::null) {
    switch (other.kind_) {
        case Kind::string:
            new (&s_) std::string(other.s_);
            break;
        case Kind::array:
            new (&a_) Array(other.a_);
            break;
        case Kind::object:
            new (&o_) Object(other.o_);
            break;
        default:
            u_ = other.u_;
            break;
    }
    kind_ = other.kind_;
}

// Copying first allows a source inside this value, as in v = v.as_array()[0], which releasing the
// old array would otherwise destroy.
Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const Value& a, const Value& b) noexcept {
    // Number kinds are not converted: an integer 1 differs from a floating 1.0.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::null:
            return true;
        case Kind::boolean:
            return a.b_ == b.b_;
        case Kind::unsigned_int:
            return a.u_ == b.u_;
        case Kind::negative_int:
            return a.i_ == b.i_;
        case Kind::floating:
            // Comparing bytes tells 0.0 from -0.0, which == would treat as equal. NaN does not
            // arise, since the constructor turns it into null.
            return std::memcmp(&a.d_, &b.d_, sizeof(double)) == 0;
        case Kind::string:
            return a.s_ == b.s_;
        case Kind::array:
            return a.a_ == b.a_;
        case Kind::object:
            return a.o_ == b.o_;
    }
    return false;
}

}  // namespace kavrel::json
