// src/tolva/core/wrappers/observable/set_order.hpp: the iteration order of CPython's `set(a) | set(b)`
// for lists of ints, computed without building Python sets. Plain C++17, no Python objects.
//
// What is reproduced: Objects/setobject.c of CPython 3.10, 3.11, 3.12 and 3.13 on a 64-bit build. The
// parts that decide where a key lands are the same in all four (the 3.13 free-threading rework renamed
// set_merge to set_merge_lock_held and set_update_internal's iterable branch to
// set_update_iterable_lock_held without changing what they do), so no version switch is needed:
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
#pragma once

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

/// Reusable scratch for union orders: the tables keep their capacity between calls, so after the first
/// calls of a given size no call allocates (except `out` growing).
class UnionOrder {
public:
    /// Fills `out` with the values of set(a) | set(b) in CPython's iteration order. Duplicates inside a
    /// list are allowed (set() drops them); the two lists may share values. Returns false, leaving `out`
    /// empty, if a value is outside [0, max_value) or the platform is not modelled: the caller then uses
    /// real sets.
    bool operator()(const int64_t* a, size_t na, const int64_t* b, size_t nb, std::vector<int64_t>& out) {
        out.clear();
        if (!platform_modelled || !in_range(a, na) || !in_range(b, nb)) return false;
        build_from_list(left_, a, na);
        build_from_list(right_, b, nb);
        // set_or: set_copy (an empty 8-slot set merged with the left set), then a merge of the right.
        result_.reset(min_size);
        merge(result_, left_);
        merge(result_, right_);
        out.reserve(result_.used);
        for (int64_t key : result_.slots)
            if (key != empty) out.push_back(key);
        return true;
    }

private:
    static constexpr size_t min_size = 8;     // PySet_MINSIZE
    static constexpr size_t linear_probes = 9;  // LINEAR_PROBES
    static constexpr unsigned perturb_shift = 5;
    static constexpr int64_t empty = -1;        // never a modelled value

    struct Table {
        std::vector<int64_t> slots;
        size_t mask = 0;
        size_t used = 0;  // == fill: nothing is ever deleted

        void reset(size_t size) {
            slots.assign(size, empty);
            mask = size - 1;
            used = 0;
        }

        /// The first slot on `key`'s probe sequence that is free or holds `key` (hash == key, so equal
        /// hashes mean equal keys). The table always has a free slot, so the walk ends.
        size_t find(int64_t key) const {
            const size_t hash = size_t(key);
            size_t perturb = hash;
            size_t i = hash & mask;
            while (true) {
                const size_t probes = (i + linear_probes <= mask) ? linear_probes : 0;
                for (size_t j = i; j <= i + probes; ++j)
                    if (slots[j] == empty || slots[j] == key) return j;
                perturb >>= perturb_shift;
                i = (i * 5 + 1 + perturb) & mask;
            }
        }
    };

    static bool in_range(const int64_t* v, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (v[k] < 0 || v[k] >= max_value) return false;
        return true;
    }

    /// set_table_resize: the smallest power of two above `minused`; keys re-inserted in slot order.
    void resize(Table& t, size_t minused) {
        size_t size = min_size;
        while (size <= minused) size <<= 1;
        if (size == min_size && t.mask == min_size - 1) return;  // the small table, no dummies to purge
        spare_.reset(size);
        for (int64_t key : t.slots)
            if (key != empty) spare_.slots[spare_.find(key)] = key;
        spare_.used = t.used;
        std::swap(t, spare_);
    }

    /// set_add_entry for a key not known to be absent.
    void add(Table& t, int64_t key) {
        const size_t j = t.find(key);
        if (t.slots[j] == key) return;
        t.slots[j] = key;
        ++t.used;
        if (t.used * 5 >= t.mask * 3) resize(t, t.used > 50000 ? t.used * 2 : t.used * 4);
    }

    /// make_new_set + set_update_internal over a list.
    void build_from_list(Table& t, const int64_t* v, size_t n) {
        t.reset(min_size);
        for (size_t k = 0; k < n; ++k) add(t, v[k]);
    }

    /// set_merge(so, other). `other` is scratch afterwards (its table may have been taken).
    void merge(Table& so, Table& other) {
        if (other.used == 0) return;
        if ((so.used + other.used) * 5 >= so.mask * 3) resize(so, (so.used + other.used) * 2);
        if (so.used == 0 && so.mask == other.mask) {
            std::swap(so, other);  // the slot-for-slot copy, without copying
            return;
        }
        if (so.used == 0) {
            // set_insert_clean, in the other's slot order: find() meets no equal key on the way.
            for (int64_t key : other.slots)
                if (key != empty) so.slots[so.find(key)] = key;
            so.used = other.used;
            return;
        }
        for (int64_t key : other.slots)
            if (key != empty) add(so, key);
    }

    Table left_, right_, result_, spare_;
};

/// One-shot form of UnionOrder, with a scratch object per thread.
inline bool union_order(const int64_t* a, size_t na, const int64_t* b, size_t nb, std::vector<int64_t>& out) {
    thread_local UnionOrder scratch;
    return scratch(a, na, b, nb, out);
}

}  // namespace tolva::set_order
