// src/tolva/core/wrappers/observable/set_order.hpp: the iteration order of CPython's `set(a) | set(b)`
// for lists of ints, computed without building Python sets. Plain C++17, no Python objects.
//
// What is reproduced: Objects/setobject.c of CPython 3.10, 3.11, 3.12 and 3.13 on a 64-bit build. The
// parts that decide where a key lands are the same in all four (the free-threading rework wraps them in
// critical sections and renames some, e.g. set_merge_lock_held, without changing what they do; every
// version's own sets are compared with this model by tests/test_set_order.py), so no version switch is
// needed:
//   - hash(n) == n for 0 <= n < 2**61 - 1 (the hash modulus); those are the values modelled;
//   - a table has 2**k >= 8 slots; a key's probe sequence starts at hash & mask, looks at the next
//     LINEAR_PROBES (9) slots too when they fit below the mask, then jumps to (i*5 + 1 + perturb) & mask
//     with perturb = hash, shifted right by 5 before each jump (set_add_entry, set_insert_clean);
//   - set(list) starts at 8 slots and adds the items in list order; after an add that fills a new slot,
//     fill*5 >= mask*3 resizes to the smallest power of two above used*4 (used*2 past 50000 keys);
//   - a resize re-inserts the old keys in old slot order, except that "resizing" an 8-slot table to 8
//     slots does nothing (set_table_resize);
//   - x | y copies x into an empty 8-slot set with set_merge, then merges y into the copy. set_merge
//     first resizes the target to above 2*(used + other.used) when (fill + other.used)*5 >= mask*3; then an
//     empty target with the same mask takes the other table slot for slot, an empty target of another
//     size re-inserts the keys in the other's slot order, and a non-empty target adds them one by one
//     (set_add_entry, which may resize again);
//   - iteration walks the table in slot order.
// No key is ever deleted here, so there are no dummy slots and fill == used throughout.
//
// Use: SetTable::assign gives the table of set(list) (once per list: a product of sums builds one per
// term); UnionOrder gives the order of the union of two such sets, or of two lists directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolva::set_order {

/// Values modelled: 0 <= value < max_value, where hash(value) == value. Beyond that CPython reduces the
/// value modulo 2**61 - 1 and negative ints hash to their negative, which this model does not cover.
constexpr int64_t max_value = (int64_t(1) << 61) - 1;

/// Whether this build models CPython at all: the hash width and the probe arithmetic are those of a
/// 64-bit size_t. Elsewhere every call refuses.
constexpr bool platform_modelled = sizeof(size_t) == 8;

/// Index of the lowest set bit of a non-zero word.
inline size_t lowest_bit(uint64_t bits) {
#if defined(__GNUC__) || defined(__clang__)
    return size_t(__builtin_ctzll(bits));
#else
    size_t k = 0;
    while (!(bits & 1)) bits >>= 1, ++k;
    return k;
#endif
}

/// Number of set bits. Inline arithmetic: without -mpopcnt (which a portable build cannot assume) the
/// builtin is a library call, and products count bits for every pair of terms.
inline size_t bit_count(uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555ULL;
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return size_t((bits * 0x0101010101010101ULL) >> 56);
}

/// The hash table of a CPython set of modelled ints: which key sits in which slot. Copyable. Tables of
/// up to 64 slots live inside the object; larger ones in buffers that keep their capacity when the
/// object is reassigned.
///
/// Keys sit in an array beside a bitmap of the occupied slots: walks in slot order visit only occupied
/// slots, a probe tests its whole linear run of slots at once, and keys below 64 are also kept as one
/// membership word, so the usual sets (qubit numbers) need no key comparisons at all.
class SetTable {
public:
    /// The empty set's table.
    SetTable() = default;

    /// Becomes the table of set(values): make_new_set, then set_add_entry for each value in order.
    /// Duplicates are allowed (set() drops them). Returns false, leaving the empty set's table, if a value
    /// is outside [0, max_value) or the platform is not modelled.
    bool assign(const int64_t* values, size_t n) {
        reset_small(min_size);
        if (!platform_modelled) return false;
        bool in_range = true;
        for (size_t k = 0; k < n; ++k) in_range &= values[k] >= 0 && values[k] < max_value;
        if (!in_range) return false;
        uint64_t below_64 = 0;
        bool all_below_64 = true;
        for (size_t k = 0; k < n; ++k) {
            all_below_64 &= values[k] < 64;
            below_64 |= uint64_t(1) << (values[k] & 63);
        }
        if (all_below_64) {
            // The adds only decide when the table grows; a table larger than every key ends with each key
            // in its home slot (see set_identity).
            size_t mask = min_size - 1;
            for (size_t used = 1, distinct = bit_count(below_64); used <= distinct; ++used)
                if (used * 5 >= mask * 3) mask = size_above(used * 4) - 1;
            if (below_table(below_64, mask)) {
                set_identity(mask, below_64);
                return true;
            }
        }
        for (size_t k = 0; k < n; ++k) add(values[k]);
        return true;
    }

    /// Number of keys (len() of the set).
    size_t size() const { return used_; }
    /// Number of slots of the table (mask + 1).
    size_t slots() const { return mask_ + 1; }

    /// Calls visit(key) for each key in iteration order (slot order).
    template <class Visit>
    void for_each(Visit&& visit) const {
        const int64_t* k = keys();
        const uint64_t* occupied = occupancy();
        for (size_t w = 0, n = words(); w < n; ++w)
            for (uint64_t bits = occupied[w]; bits; bits &= bits - 1) visit(k[w * 64 + lowest_bit(bits)]);
    }

private:
    friend class UnionOrder;
    friend class LeftOfUnion;

    static constexpr size_t min_size = 8;       // PySet_MINSIZE
    static constexpr size_t small_slots = 64;   // tables up to this size live in the object
    static constexpr size_t linear_probes = 9;  // LINEAR_PROBES
    static constexpr unsigned perturb_shift = 5;
    static constexpr uint64_t run_mask = (uint64_t(1) << (linear_probes + 1)) - 1;

    size_t mask_ = min_size - 1;
    size_t used_ = 0;          // == fill: nothing is ever deleted
    uint64_t small_keys_ = 0;  // bit k: key k < 64 is in the set
    // A small table (mask_ < 64): its keys and its occupancy word; keys only where occupied are meaningful.
    uint64_t small_occupied_ = 0;
    int64_t small_table_[small_slots] = {};
    // A large table: keys and occupancy words (bit j % 64 of word j / 64: slot j holds a key); and the
    // buffers a resize fills, then swaps in.
    std::vector<int64_t> large_keys_, spare_keys_;
    std::vector<uint64_t> large_occupied_, spare_occupied_;

    bool is_small() const { return mask_ < small_slots; }
    const int64_t* keys() const { return is_small() ? small_table_ : large_keys_.data(); }
    int64_t* keys() { return is_small() ? small_table_ : large_keys_.data(); }
    const uint64_t* occupancy() const { return is_small() ? &small_occupied_ : large_occupied_.data(); }
    uint64_t* occupancy() { return is_small() ? &small_occupied_ : large_occupied_.data(); }
    size_t words() const { return is_small() ? 1 : (mask_ + 1) / 64; }

    /// The smallest power of two above `minused`, at least min_size: set_table_resize's new size.
    static size_t size_above(size_t minused) {
        size_t size = min_size;
        while (size <= minused) size <<= 1;
        return size;
    }

    /// The table of `mask` + 1 <= small_slots slots holding the keys of `members` (all below 64 and below
    /// the table size), each in its home slot. That is the only layout such keys can have in a table
    /// built from empty by insertions (set_insert_clean or set_add_entry), whatever their order: a key's
    /// first probe is its home slot, which no other key can have taken, since by induction every earlier
    /// key sits in its own home slot. A resize builds its table from empty, and the slot-for-slot copy
    /// keeps the layout, so this is the table any history of such sets ends with.
    void set_identity(size_t mask, uint64_t members) {
        mask_ = mask;
        used_ = bit_count(members);
        small_keys_ = members;
        small_occupied_ = members;
        for (uint64_t bits = members; bits; bits &= bits - 1) {
            const size_t key = lowest_bit(bits);
            small_table_[key] = int64_t(key);
        }
    }

    /// Whether every key of `members` is below the table size `mask` + 1.
    static bool below_table(uint64_t members, size_t mask) {
        return mask >= 63 || members >> (mask + 1) == 0;
    }

    /// Whether every key is below 64 (then small_keys_ lists them all).
    bool keys_below_64() const { return bit_count(small_keys_) == used_; }

    /// An empty table of `size` <= small_slots slots.
    void reset_small(size_t size) {
        mask_ = size - 1;
        used_ = 0;
        small_keys_ = 0;
        small_occupied_ = 0;
    }

    /// The first free slot on `key`'s probe sequence: where set_insert_clean puts it, and where
    /// set_add_entry puts a key that is absent. (A present key sits on its own probe sequence before any
    /// free slot, since slots are never freed, so the walk of set_add_entry meets it first.)
    static size_t find_free(const uint64_t* occupied, size_t mask, int64_t key) {
        const size_t hash = size_t(key);
        size_t perturb = hash;
        size_t i = hash & mask;
        if (mask < 64) {
            // One occupancy word: slot i alone, or slots i .. i + linear_probes when they fit.
            const uint64_t word = occupied[0];
            while (true) {
                const uint64_t run = i + linear_probes <= mask ? run_mask : 1;
                const uint64_t free = ~(word >> i) & run;
                if (free) return i + lowest_bit(free);
                perturb >>= perturb_shift;
                i = (i * 5 + 1 + perturb) & mask;
            }
        }
        while (true) {
            if (i + linear_probes <= mask) {
                // Occupancy of slots i .. i + linear_probes, all inside the table, as the low bits.
                const size_t word = i >> 6, offset = i & 63;
                uint64_t run = occupied[word] >> offset;
                if (offset + linear_probes >= 64) run |= occupied[word + 1] << (64 - offset);
                const uint64_t free = ~run & run_mask;
                if (free) return i + lowest_bit(free);
            } else if (!((occupied[i >> 6] >> (i & 63)) & 1)) {
                return i;
            }
            perturb >>= perturb_shift;
            i = (i * 5 + 1 + perturb) & mask;
        }
    }

    static void put(int64_t* keys, uint64_t* occupied, size_t j, int64_t key) {
        keys[j] = key;
        occupied[j >> 6] |= uint64_t(1) << (j & 63);
    }

    /// Whether `key` is in the table: a bit test for keys below 64, else set_add_entry's walk, which
    /// meets the key before any free slot if it is there (hash == key: equal hashes mean equal keys).
    bool contains(int64_t key) const {
        if (key < 64) return (small_keys_ >> key) & 1;
        const int64_t* k = keys();
        const uint64_t* occupied = occupancy();
        const size_t hash = size_t(key);
        size_t perturb = hash;
        size_t i = hash & mask_;
        while (true) {
            const size_t last = i + linear_probes <= mask_ ? i + linear_probes : i;
            for (size_t j = i; j <= last; ++j) {
                if (!((occupied[j >> 6] >> (j & 63)) & 1)) return false;
                if (k[j] == key) return true;
            }
            perturb >>= perturb_shift;
            i = (i * 5 + 1 + perturb) & mask_;
        }
    }

    /// set_insert_clean: `key` is known to be absent; used is the caller's.
    void insert_clean(int64_t key) {
        uint64_t* occupied = occupancy();
        put(keys(), occupied, find_free(occupied, mask_, key), key);
        if (key < 64) small_keys_ |= uint64_t(1) << key;
    }

    /// set_add_entry for a key that may be present, with its resize rule.
    void add(int64_t key) {
        if (contains(key)) return;
        insert_clean(key);
        ++used_;
        if (used_ * 5 >= mask_ * 3) resize(used_ > 50000 ? used_ * 2 : used_ * 4);
    }

    /// set_table_resize: the smallest power of two above `minused`, keys re-inserted in slot order.
    void resize(size_t minused) {
        const size_t size = size_above(minused);
        if (size == min_size && mask_ == min_size - 1) return;  // the small table, no dummies to purge
        const size_t mask = size - 1;
        if (size <= small_slots) {
            // The keys in slot order first (fewer than `size`: minused >= used), then the new table.
            int64_t order[small_slots];
            size_t n = 0;
            for_each([&](int64_t key) { order[n++] = key; });
            mask_ = mask;
            small_occupied_ = 0;
            for (size_t k = 0; k < n; ++k)
                put(small_table_, &small_occupied_, find_free(&small_occupied_, mask, order[k]), order[k]);
            return;
        }
        if (spare_keys_.size() < size) spare_keys_.resize(size);
        spare_occupied_.assign(size / 64, 0);
        int64_t* k = spare_keys_.data();
        uint64_t* occupied = spare_occupied_.data();
        for_each([&](int64_t key) { put(k, occupied, find_free(occupied, mask, key), key); });
        large_keys_.swap(spare_keys_);
        large_occupied_.swap(spare_occupied_);
        mask_ = mask;
    }

    /// set_merge(this, other).
    void merge(const SetTable& other) {
        if (other.used_ == 0) return;
        if ((used_ + other.used_) * 5 >= mask_ * 3) resize((used_ + other.used_) * 2);
        if (used_ == 0 && mask_ == other.mask_) {
            // The slot-for-slot copy.
            std::copy(other.keys(), other.keys() + mask_ + 1, keys());
            std::copy(other.occupancy(), other.occupancy() + words(), occupancy());
            used_ = other.used_;
            small_keys_ = other.small_keys_;
        } else if (used_ == 0) {
            other.for_each([&](int64_t key) { insert_clean(key); });
            used_ = other.used_;
        } else {
            other.for_each([&](int64_t key) { add(key); });
        }
    }
};

/// set(a) | set(b) for int lists, reusing its tables between calls: after the first calls of a given
/// size no call allocates (except `out` growing).
class UnionOrder {
public:
    /// Fills `out` with the keys of x | y in iteration order, where x and y are sets with tables `a` and
    /// `b`: set_or, that is set_copy (an empty 8-slot set merged with x), then a merge of y. The tables
    /// must come from assign calls that returned true (a refused list leaves the empty set's table). x
    /// and y are two set objects, even when `a` and `b` are one table: CPython's x | x returns the copy
    /// without the merge, whose resize can reorder the keys.
    void operator()(const SetTable& a, const SetTable& b, std::vector<int64_t>& out) {
        uint64_t members;
        if (ascending(a, b, members)) {
            out.resize(bit_count(members));
            int64_t* next = out.data();
            for (uint64_t bits = members; bits; bits &= bits - 1) *next++ = int64_t(lowest_bit(bits));
            return;
        }
        result_.reset_small(SetTable::min_size);
        result_.merge(a);
        result_.merge(b);
        out.resize(result_.used_);
        int64_t* next = out.data();
        result_.for_each([&](int64_t key) { *next++ = key; });
    }

    /// Fills `out` with the values of set(a) | set(b) in iteration order. Duplicates inside a list are
    /// allowed; the lists may share values. Returns false, leaving `out` empty, if a value is outside
    /// [0, max_value) or the platform is not modelled: the caller then uses real sets.
    bool operator()(const int64_t* a, size_t na, const int64_t* b, size_t nb, std::vector<int64_t>& out) {
        out.clear();
        if (!left_.assign(a, na) || !right_.assign(b, nb)) return false;
        (*this)(left_, right_, out);
        return true;
    }

    /// Whether x | y (tables `a` and `b`, as above) iterates in ascending order; then `members` has bit k set
    /// for each key k (all below 64). Most unions of qubit sets are such.
    static bool ascending(const SetTable& a, const SetTable& b, uint64_t& members) {
        if (!a.keys_below_64() || !b.keys_below_64()) return false;
        // The table's size follows from the sizes alone (set_merge's resizes; its adds never resize, as
        // the first resize leaves room for both sets). If it exceeds every key, each key sits in its home
        // slot (SetTable::set_identity) and the order is ascending.
        size_t mask = SetTable::min_size - 1;
        if (a.used_ * 5 >= mask * 3) mask = SetTable::size_above(a.used_ * 2) - 1;
        if (b.used_ && (a.used_ + b.used_) * 5 >= mask * 3) mask = SetTable::size_above((a.used_ + b.used_) * 2) - 1;
        members = a.small_keys_ | b.small_keys_;
        return SetTable::below_table(members, mask);
    }

private:
    SetTable left_, right_, result_;
};

/// The part of x | y that depends on x alone, for keys below 64, made once for a set that is united with
/// many others (a product of sums unites each term's set with every set of the other side): the table
/// set_copy makes of x, and each table that merging y can resize it to. A union then does only y's
/// insertions, on a copy of one of those.
class LeftOfUnion {
public:
    /// False when x (table `a`, from an assign that returned true) has a key of 64 or more, or it or its
    /// copy more than 64 slots: then unite always refuses.
    bool prepare(const SetTable& a) {
        ready_ = false;
        if (!a.is_small() || !a.keys_below_64()) return false;
        SetTable copy;
        copy.reset_small(SetTable::min_size);
        copy.merge(a);
        if (!copy.is_small()) return false;
        used_ = copy.used_;
        members_ = copy.small_keys_;
        base_.mask = copy.mask_;
        base_.occupied = copy.small_occupied_;
        for (uint64_t bits = base_.occupied; bits; bits &= bits - 1) {
            const size_t j = lowest_bit(bits);
            base_.key_at[j] = uint8_t(copy.small_table_[j]);
        }
        // set_table_resize to 16, 32 or 64 slots: the keys re-inserted in slot order. (To 8 slots it only
        // happens from 8, where it does nothing.) A merge resizes to more than twice the keys it holds, so
        // smaller tables are never needed (nor could they hold the keys).
        for (size_t k = 0; k < kResized; ++k) {
            Small& t = resized_[k];
            t.mask = (SetTable::min_size << (k + 1)) - 1;
            t.occupied = 0;
            if (t.mask + 1 <= 2 * used_) continue;
            for (uint64_t bits = base_.occupied; bits; bits &= bits - 1) {
                const uint8_t key = base_.key_at[lowest_bit(bits)];
                const size_t j = SetTable::find_free(&t.occupied, t.mask, key);
                t.occupied |= uint64_t(1) << j;
                t.key_at[j] = key;
            }
        }
        ready_ = true;
        return true;
    }

    /// Writes the keys of x | y in iteration order to `out` (room for 64) and sets `count`; y is table `b`
    /// (from an assign that returned true). False, with nothing written, unless prepare returned true, every
    /// key of y is below 64 and the table stays within 64 slots: UnionOrder then answers.
    bool unite(const SetTable& b, int64_t* out, size_t& count) const {
        if (!ready_ || used_ == 0 || !b.is_small() || !b.keys_below_64()) return false;
        const Small* from = &base_;
        if (b.used_ != 0 && (used_ + b.used_) * 5 >= base_.mask * 3) {  // set_merge's resize
            const size_t size = SetTable::size_above((used_ + b.used_) * 2);
            if (size > SetTable::small_slots) return false;
            if (size > SetTable::min_size) {
                size_t k = 0;
                while ((SetTable::min_size << (k + 1)) < size) ++k;
                from = &resized_[k];  // size > 2 * (used_ + b.used_): one prepare made
            }
        }
        Small t = *from;
        // y's keys in its slot order, each added where set_add_entry puts it (none is in x, or it is skipped).
        size_t used = used_;
        const int64_t* keys = b.small_table_;
        for (uint64_t bits = b.small_occupied_; bits; bits &= bits - 1) {
            const int64_t key = keys[lowest_bit(bits)];
            if ((members_ >> key) & 1) continue;
            const size_t j = SetTable::find_free(&t.occupied, t.mask, key);
            t.occupied |= uint64_t(1) << j;
            t.key_at[j] = uint8_t(key);
            // set_add_entry's resize: the merge's own left room for both sets, so this is never met.
            if (++used * 5 >= t.mask * 3) return false;
        }
        size_t n = 0;
        for (uint64_t bits = t.occupied; bits; bits &= bits - 1) out[n++] = t.key_at[lowest_bit(bits)];
        count = n;
        return true;
    }

private:
    /// A table of at most 64 slots of keys below 64.
    struct Small {
        size_t mask = SetTable::min_size - 1;
        uint64_t occupied = 0;
        uint8_t key_at[SetTable::small_slots] = {};
    };
    static constexpr size_t kResized = 3;  // to 16, 32 and 64 slots
    bool ready_ = false;
    size_t used_ = 0;
    uint64_t members_ = 0;
    Small base_;
    Small resized_[kResized];
};

/// One-shot form of UnionOrder over lists, with a scratch object per thread.
inline bool union_order(const int64_t* a, size_t na, const int64_t* b, size_t nb, std::vector<int64_t>& out) {
    thread_local UnionOrder scratch;
    return scratch(a, na, b, nb, out);
}

}  // namespace tolva::set_order
