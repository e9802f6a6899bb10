// tolva/core/wrappers/observable/term_pool_api.hpp: the native interface that the observable module calls
// (pool_api::Api). A piece of the _term_pool module: term_pool.cpp includes it inside its namespace, after
// the pieces listed before it there (not a header of its own).

// ----- the native interface of the fast paths ---------------------------------------------------------

/// The words of packed letters in the term's order, and whether their qubits ascend; false when a qubit
/// is outside the native range.
bool packed_words(const pool_api::Letter* letters, size_t count, uint64_t* ordered, bool& ascending) {
    bool native = true;
    for (size_t k = 0; k < count; ++k) {
        const int64_t q = letters[k].qubit;
        if (q < -kQubitBound || q >= kQubitBound) native = false;
        else ordered[k] = pair_word(q, letters[k].letter);
        if (k > 0 && !(letters[k - 1].qubit < q)) ascending = false;
    }
    return native;
}

/// Sorts the words of letters on distinct qubits by qubit: the order of their key.
void sort_words(uint64_t* words, size_t count) {
    // Distinct qubits below 64 (a product's, mostly): each word goes to its qubit's place in a bit mask,
    // read back in ascending order, with no comparison at all.
    uint64_t present = 0;
    bool below_64 = count <= 64;
    for (size_t k = 0; k < count && below_64; ++k) {
        const int64_t q = qubit_of(words[k]);
        below_64 = q >= 0 && q < 64 && !((present >> q) & 1);
        present |= below_64 ? uint64_t(1) << q : 0;
    }
    if (below_64) {
        uint64_t by_qubit[64];
        for (size_t k = 0; k < count; ++k) by_qubit[qubit_of(words[k])] = words[k];
        size_t k = 0;
        for (uint64_t bits = present; bits; bits &= bits - 1) words[k++] = by_qubit[__builtin_ctzll(bits)];
    } else if (count <= 24) {
        // Insertion sort: terms have few letters, where std::sort's setup costs more than the sorting.
        for (size_t k = 1; k < count; ++k) {
            const uint64_t w = words[k];
            size_t j = k;
            for (; j > 0 && qubit_bits(words[j - 1]) > qubit_bits(w); --j) words[j] = words[j - 1];
            words[j] = w;
        }
    } else {
        std::sort(words, words + count, [](uint64_t a, uint64_t b) { return qubit_bits(a) < qubit_bits(b); });
    }
}

/// The key whose words are already in key.words (at `words`, as its reset gave them), in the letters'
/// order: distinct qubits, so any sort by qubit gives the key's order.
void order_key(Key& key, uint64_t* words, bool ascending) {
    key.ascending = ascending;
    if (!ascending) sort_words(words, key.words.size());
    finish(key);
}

/// Whether the words of letters on distinct qubits, in their term's order, are those of the native `key`
/// (no hash computed).
bool has_key_words(const uint64_t* ordered, size_t count, bool ascending, const Key& key) {
    if (!key.native() || key.words.size() != count) return false;
    if (ascending) return same_words(ordered, key.words.data(), count);
    KeyWords sorted;
    uint64_t* words = sorted.reset(count);
    std::copy_n(ordered, count, words);
    sort_words(words, count);
    return same_words(words, key.words.data(), count);
}

/// The key of packed words in the letters' order.
void packed_key(const uint64_t* ordered, size_t count, bool ascending, Key& key) {
    if (ascending) {  // the key's words as they stand
        key.view(ordered, count);
        key.ascending = true;
        finish(key);
        return;
    }
    uint64_t* words = key.reset(count);
    for (size_t k = 0; k < count; ++k) words[k] = ordered[k];  // a few words: no library call
    order_key(key, words, ascending);
}

/// Whether a merge's deep copy of a held Term is, now, a packed entry (copy_packable's conditions): the
/// loaded copy.deepcopy, the loaded Term, no literal switch. Otherwise the merge takes pool_add's steps.
bool merges_packed(const State& st) {
    return st.copy_packable != nullptr && !st.api.literal_only && get_attr(st.copy_module, st.deepcopy).is(st.loaded_deepcopy) &&
           st.copies_packed != nullptr && st.copies_packed();
}

/// merges_packed within a run of native additions: asked at the first merge, again only after a literal
/// step (the only Python code such a run runs) or in the next run.
bool merges_packed_in_run(State& st) {
    if (st.merges_packed_now < 0) st.merges_packed_now = merges_packed(st) ? 1 : 0;
    return st.merges_packed_now == 1;
}

/// Merges `value` into unmade entry i (its Cell not made) as a merge's packed copy would hold the sum: the
/// entry is dropped at zero, and a shared one becomes the pool's own. False, with nothing changed, when the
/// sum is outside the modelled arithmetic.
bool merge_unmade(Store& store, size_t i, const Num& value) {
    Entry& held = store.entries[i];
    Num sum;
    try {
        sum = coefficients::add(unmade_value(held), value);
    } catch (coefficients::Unsupported&) {
        return false;
    }
    if (coefficients::is_zero(sum)) {
        Entry dropped = store.remove(i);  // an unmade entry: no Python reference to let go of
    } else if (held.cell) {  // the merge stores a fresh copy of the held term: the pool's own
        pool_api::CellRef released = store.repack(i, sum);
    } else {
        held.set_value(sum);  // the pool's alone: the sum in place, as a merge's fresh copy would hold it
        ++store.stamp;
    }
    return true;
}

/// made_reading's answer for the stored Term of entry `held`, from what the check of the current run noted
/// of it (Entry::set_checked): its coefficient's value, and its letters as its `order` writes the key
/// words. False where nothing was noted, or the letters are outside what made_reading reads natively.
bool checked_reading(const State& st, const Store& store, const Entry& held, Num& value,
                     std::vector<pool_api::Letter>& letters) {
    PyObject* checked = held.checked_value();
    if (checked == nullptr || store.checked_run != st.run || held.length == 0 || !plain_num(checked, value))
        return false;
    const uint64_t* words = store.key_words(held);
    letters.clear();
    for (uint32_t k = 0; k < held.length; ++k) {
        const uint64_t word = words[held.order == kKeyOrder ? k : written_place(held.order, k)];
        const Py_UCS4 letter = letter_of(word);
        if (letter != 'X' && letter != 'Y' && letter != 'Z') return false;
        pool_api::push_letter(letters, qubit_of(word), uint32_t(letter));
    }
    return true;
}

/// A merge of `value` into stored entry i, a Term the pool did not make (a caller's, or one it shares),
/// under `key`: pool_add's steps with no Python code (the held Term keyed afresh, its coefficient read, the
/// sum, and its deep copy as a packed entry) while the copy tests hold (merges_packed). False, with nothing
/// changed, where a step is outside the model: pool_add's own steps must run. The held Term is let go of
/// later (ReleasedLater): its last reference may be this one, and its finalizers run Python code.
bool merge_made(State& st, Store& store, size_t i, const Key& key, const Num& value) {
    Entry& held = store.entries[i];
    if (held.unmade() || held.owned || held.extra || !held.term ||
        st.made_reading == nullptr || st.made_reading_plain == nullptr || coefficients::is_numpy(value.kind))
        return false;
    if (st.made_plain_now < 0) st.made_plain_now = st.made_reading_plain() ? 1 : 0;
    if (st.made_plain_now == 0) return false;
    Num current;
    std::vector<pool_api::Letter>& letters = st.merge_letters;
    if (!checked_reading(st, store, held, current, letters)) {
        const int read = st.made_reading(held.term.ptr(), current, letters);
        if (read < 0) throw PythonError{};
        if (read == 0) return false;
    }
    KeyWords ordered;  // the letters' words in the term's order
    bool ascending = true;
    if (!packed_words(letters.data(), letters.size(), ordered.reset(letters.size()), ascending)) return false;
    if (!has_key_words(ordered.data(), letters.size(), ascending, key)) return false;  // changed behind the pool's back
    Num sum;
    try {
        sum = coefficients::add(current, value);
    } catch (coefficients::Unsupported&) {
        return false;
    }
    ReleasedLater::keep(held.term);
    Entry dropped = coefficients::is_zero(sum) ? store.remove(i) : store.pack(i, sum, ascending ? nullptr : ordered.data());
    return true;
}

/// add_term of a Term given as plain data: a fresh one (`cell` empty) or the one a Cell stands for, handed
/// on uncopied. What pool_add does with that Term, the Term made only when a Python step needs it (the
/// constant, a merge with a stored Term, a sum that Python's arithmetic must compute) or when somebody
/// reaches for it later.
///
/// With `native_only`, a term that needs a Python step is left out instead (false): nothing ran.
///
/// add_words takes those steps once the letters are words: `ordered()` gives them in the term's order
/// (computed at its first call, where they are not at hand), `native` says whether they have a native key
/// at all and `ascending` whether they are in its order.
template <class Ordered>
bool add_words(PoolObject* pool, const Num& value, size_t count, bool native, bool ascending, const Ordered& ordered,
               const pool_api::CellRef& cell, const Key* known_key, bool native_only) {
    State& st = *pool->state;
    Store& store = store_of(pool);
    const auto literal = [&] {
        if (native_only) return false;
        const uint64_t* words = ordered();
        pool_add(pool, cell ? cell_term(st, cell) : packed_term(st, value, std::vector<uint64_t>(words, words + count)));
        code_may_have_run(st);  // Python code ran
        return true;
    };
    if (!native || store.stale || (cell && cell->made())) return literal();
    pool->is_none = false;
    if (coefficients::is_zero(value)) return true;
    Key own_key;
    if (known_key == nullptr) packed_key(ordered(), count, ascending, own_key);
    const Key& key = known_key ? *known_key : own_key;
    const Py_ssize_t i = store.find(key);  // a native key: no Python code
    if (i < 0) {
        if (cell) {
            store.append_cell(key, cell);
            return true;
        }
        store.append_packed(key, value, ascending ? nullptr : ordered());
        return true;
    }
    const Entry& held = store.entries[size_t(i)];
    if ((held.cell && held.cell->made()) || !merges_packed_in_run(st)) return literal();
    if (!held.unmade()) return merge_made(st, store, size_t(i), key, value) || literal();
    return merge_unmade(store, size_t(i), value) || literal();
}

bool add_native(PoolObject* pool, pool_api::TermFactory factory, const Num& value, const pool_api::Letter* letters,
                size_t count, const pool_api::CellRef& cell, const Key* known_key = nullptr, bool native_only = false) {
    pool->state->make_term = factory;
    KeyWords term_words;  // inline for the usual lengths: no allocation per term
    uint64_t* ordered = nullptr;  // the letters' words in the term's order, once computed
    // A key computed ahead says whether the letters are in its order: then their words are its words, and
    // they are computed again only where they are needed in the term's order.
    bool ascending = true;
    bool native = count != 0;
    if (known_key != nullptr) ascending = known_key->ascending;
    else native = packed_words(letters, count, ordered = term_words.reset(count), ascending) && native;
    return add_words(
        pool, value, count, native, ascending,
        [&] {
            if (ordered == nullptr) {
                bool in_order = true;
                packed_words(letters, count, ordered = term_words.reset(count), in_order);
            }
            return ordered;
        },
        cell, known_key, native_only);
}

int api_add_packed(PyObject* pool, pool_api::TermFactory factory, const Num& value, const pool_api::Letter* letters,
                   size_t count) {
    return entry_status([&] {
        code_may_have_run(*as_pool(pool)->state);
        add_native(as_pool(pool), factory, value, letters, count, pool_api::CellRef());
    });
}

/// add_native for n terms in turn: key_of(i, key) writes the key of term i (false when it has no native
/// key), and add(i, its key or null) adds it, or returns false to stop there. Each addition starts with a
/// lookup in a table that may be far larger than the cache: the slot of the term a few places ahead is
/// requested before this one is added, and the keys computed for that (a ring of kAhead) serve the
/// additions themselves.
template <class KeyOf, class Add>
void add_prefetched(PoolObject* p, size_t n, const KeyOf& key_of, const Add& add) {
    constexpr size_t kAhead = 8;
    Key keys[kAhead];
    bool keyed[kAhead] = {};
    size_t next = 0;
    auto prefetch_next = [&] {
        if (next >= n) return;
        Key& key = keys[next % kAhead];
        keyed[next % kAhead] = key_of(next, key);
        if (keyed[next % kAhead]) store_of(p).prefetch(key.hash);
        ++next;
    };
    while (next < kAhead && next < n) prefetch_next();
    const Store& store = store_of(p);
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead / 2 < n && keyed[(i + kAhead / 2) % kAhead]) store.prefetch_entry(keys[(i + kAhead / 2) % kAhead].hash);
        if (i + 2 < n && keyed[(i + 2) % kAhead]) store.prefetch_words(keys[(i + 2) % kAhead].hash);
        if (!add(i, keyed[i % kAhead] ? &keys[i % kAhead] : nullptr)) return;
        prefetch_next();
    }
}

/// add_prefetched's key_of for letters: the key of `count` letters, false when they have none.
bool letters_key(const pool_api::Letter* letters, size_t count, Key& key) {
    bool ascending = true;
    uint64_t* words = key.reset(count);
    if (!packed_words(letters, count, words, ascending)) return false;
    order_key(key, words, ascending);
    return true;
}

/// Where each of n runs of counts[i] items starts.
std::vector<size_t> run_starts(const uint32_t* counts, size_t n) {
    std::vector<size_t> first(n);
    for (size_t i = 0, at = 0; i < n; at += counts[i++]) first[i] = at;
    return first;
}

/// add_native for n packed terms in turn (see api_add_packed_many); with `native_only`, up to the first
/// that needs a Python step, `added` counting those added.
int add_packed_run(PyObject* pool, pool_api::TermFactory factory, const Num* values, const pool_api::Letter* letters,
                   const uint32_t* counts, size_t n, bool native_only, size_t* added) {
    *added = 0;
    return entry_status([&] {
        PoolObject* p = as_pool(pool);
        code_may_have_run(*p->state);
        const std::vector<size_t> first = run_starts(counts, n);
        add_prefetched(
            p, n, [&](size_t i, Key& key) { return letters_key(letters + first[i], counts[i], key); },
            [&](size_t i, const Key* key) {
                if (!add_native(p, factory, values[i], letters + first[i], counts[i], pool_api::CellRef(), key, native_only))
                    return false;
                ++*added;
                return true;
            });
    });
}

int api_add_packed_native_many(PyObject* pool, pool_api::TermFactory factory, const Num* values,
                               const pool_api::Letter* letters, const uint32_t* counts, size_t n, size_t* added) {
    return add_packed_run(pool, factory, values, letters, counts, n, true, added);
}

int api_add_words_many(PyObject* pool, pool_api::TermFactory factory, const Num* values, const uint64_t* words,
                       const uint32_t* counts, const uint8_t* ascending, size_t n) {
    return entry_status([&] {
        PoolObject* p = as_pool(pool);
        code_may_have_run(*p->state);
        p->state->make_term = factory;
        const std::vector<size_t> first = run_starts(counts, n);
        add_prefetched(
            p, n,
            [&](size_t i, Key& key) {
                packed_key(words + first[i], counts[i], ascending[i] != 0, key);
                return true;
            },
            [&](size_t i, const Key* key) {
                const uint64_t* ordered = words + first[i];
                return add_words(
                    p, values[i], counts[i], counts[i] != 0, key->ascending, [&] { return ordered; }, pool_api::CellRef(),
                    key, false);
            });
    });
}

int api_add_packed_many(PyObject* pool, pool_api::TermFactory factory, const Num* values, const pool_api::Letter* letters,
                        const uint32_t* counts, size_t n) {
    size_t added = 0;
    return add_packed_run(pool, factory, values, letters, counts, n, false, &added);
}

int api_add_shared(PyObject* pool, pool_api::TermFactory factory, const pool_api::CellRef& cell) {
    return entry_status([&] {
        code_may_have_run(*as_pool(pool)->state);
        add_native(as_pool(pool), factory, cell->value, cell->letters(), cell->letter_count(), cell);
    });
}

int api_add_shared_many(PyObject* pool, pool_api::TermFactory factory, const pool_api::CellRef* cells, size_t n,
                        bool negated, size_t* added) {
    *added = 0;
    return entry_status([&] {
        PoolObject* p = as_pool(pool);
        code_may_have_run(*p->state);
        add_prefetched(
            p, n, [&](size_t i, Key& key) { return letters_key(cells[i]->letters(), cells[i]->letter_count(), key); },
            [&](size_t i, const Key* key) {
                const pool_api::CellRef& cell = cells[i];
                if (cell->made()) return false;  // the caller adds the Term as its own steps do
                if (negated)  // a negated copy: this pool's own
                    add_native(p, factory, coefficients::neg(cell->value), cell->letters(), cell->letter_count(),
                               pool_api::CellRef(), key);
                else
                    add_native(p, factory, cell->value, cell->letters(), cell->letter_count(), cell, key);
                ++*added;
                return true;
            });
    });
}

uint64_t api_stamp(PyObject* pool) { return store_of(as_pool(pool)).stamp; }

void api_prefetch(PyObject* pool, const uint64_t* hashes, unsigned stages) {
    const Store& store = store_of(as_pool(pool));
    if (stages & 1u) store.prefetch(hashes[0]);
    if (stages & 2u) store.prefetch_entry(hashes[1]);
    if (stages & 4u) store.prefetch_words(hashes[2]);
}

int api_copy_all(PyObject* target, pool_api::TermFactory factory, PyObject* source, uint64_t source_stamp,
                 const Num* values, size_t count) {
    int result = 0;
    const int status = entry_status([&] {
        PoolObject* p = as_pool(target);
        Store& to = store_of(p);
        const Store& from = store_of(as_pool(source));
        if (&to == &from || !to.entries.empty() || to.stale || from.stamp != source_stamp || count != from.live ||
            !from.all_unmade_within(0, false))
            return;
        for (size_t k = 0; k < count; ++k)
            if (coefficients::is_zero(values[k])) return;
        result = 1;
        p->state->make_term = factory;
        if (count == 0) return;
        p->is_none = false;
        to.copy_all_from(from, values);
    });
    return status != 0 ? -1 : result;
}

int api_take_components(PyObject* pool, pool_api::TermFactory factory, unsigned qubits, const double* re_im,
                        const uint8_t* kept, size_t count, bool complex_values) {
    int result = 0;
    const int status = entry_status([&] {
        PoolObject* p = as_pool(pool);
        Store& store = store_of(p);
        if (!store.entries.empty() || store.stale || qubits == 0 || qubits > 30 || count != size_t(1) << (2 * qubits) || kept[0])
            return;
        result = 1;
        p->state->make_term = factory;
        size_t n = 0;
        for (size_t i = 0; i < count; ++i) n += kept[i] != 0;
        if (n == 0) return;
        p->is_none = false;
        store.take_components(qubits, re_im, kept, count, complex_values ? Num::NpComplex : Num::NpFloat);
    });
    return status != 0 ? -1 : result;
}

int api_combine(PyObject* target, pool_api::TermFactory factory, PyObject* left, PyObject* right, bool negate,
                int64_t bound, bool bounded) {
    int result = 0;
    const int status = entry_status([&] {
        PoolObject* p = as_pool(target);
        Store& to = store_of(p);
        Store& first = store_of(as_pool(left));
        Store& second = store_of(as_pool(right));
        if (&to == &first || &to == &second || !to.entries.empty() || to.stale || !first.all_unmade_within(bound, bounded) ||
            !second.all_unmade_within(bound, bounded))
            return;
        // A merge keeps a deep copy of the held term: a packed one only while such copies are packed.
        if (!merges_packed(*p->state)) return;
        p->state->make_term = factory;
        if (!to.combine_from(first, second, negate)) return;
        result = 1;
        if (first.live + second.live != 0) p->is_none = false;  // as any add_term leaves it
    });
    return status != 0 ? -1 : result;
}

int api_take_store(PyObject* target, PyObject* source) {
    int result = 0;
    const int status = entry_status([&] {
        PoolObject* p = as_pool(target);
        Store& to = store_of(p);
        Store& from = store_of(as_pool(source));
        // Every entry unmade or shared (whether a shared one's Term was made since is the caller's to know).
        if (&to == &from || !to.entries.empty() || to.stale || from.stale || from.packed != from.live) return;
        result = 1;
        if (from.live == 0) return;
        p->is_none = false;
        std::swap(to, from);
        // Numbers that tell changes of this store apart: never one it had before.
        to.stamp = std::max(to.stamp, from.stamp) + 1;
        to.layout = std::max(to.layout, from.layout) + 1;
    });
    return status != 0 ? -1 : result;
}

/// The fields of the stored Terms a few entries ahead, read once, kept for their entry's turn (no code runs
/// in between, so what they borrow stays as it was).
class FieldsRing {
  public:
    static constexpr size_t kSize = 8;
    static_assert(kSize > pool_api::MadeReader::kFieldsAhead, "the fields of every place up to the furthest read stay");
    pool_api::MadeReader::Fields* at(size_t i) { return index_[i % kSize] == i ? &fields_[i % kSize] : nullptr; }
    pool_api::MadeReader::Fields& set(size_t i) {
        index_[i % kSize] = i;
        return fields_[i % kSize];
    }
    void drop(size_t i) { index_[i % kSize] = SIZE_MAX; }

  private:
    size_t index_[kSize] = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
    pool_api::MadeReader::Fields fields_[kSize];
};

/// MadeReader's requests for the Terms a few places after place i (stored(j): the Term at place j, or
/// null where there is none), in stages, their fields read into `ring` on the way. seen(j) is the entry
/// of place j when its Term is read against what that entry saw (Entry::set_seen), or null: what it
/// saw is not requested, since it is not read again while it stays the same.
template <class Stored, class Seen>
void request_ahead(const pool_api::MadeReader& made, size_t i, const Stored& stored, const Seen& seen, FieldsRing& ring) {
    using Reader = pool_api::MadeReader;
    for (unsigned s = 0; s < Reader::kWarmStages; ++s)
        if (PyObject* term = stored(i + Reader::distance[s])) made.warm(term, s);
    if (PyObject* term = stored(i + Reader::kFieldsAhead)) {
        pool_api::MadeReader::Fields& fields = ring.set(i + Reader::kFieldsAhead);
        if (!made.fields(term, fields)) {
            ring.drop(i + Reader::kFieldsAhead);
        } else {
            const Entry* e = seen(i + Reader::kFieldsAhead);
            __builtin_prefetch(fields.holder);
            __builtin_prefetch(fields.qbits);
            if (e == nullptr || fields.op != e->seen_op()) __builtin_prefetch(fields.op);
        }
    }
    if (stored(i + Reader::kInnerAhead))
        if (const pool_api::MadeReader::Fields* ahead = ring.at(i + Reader::kInnerAhead)) {
            pool_api::MadeReader::Fields inner = *ahead;
            if (const Entry* e = seen(i + Reader::kInnerAhead)) {
                if (inner.op == e->seen_op()) inner.op = nullptr;
                if (e->seen_value() != nullptr) inner.holder = nullptr;  // most likely the value it saw
            }
            made.warm_fields(inner);
        }
}

/// The fields of `term`, the Term at place i, as `ring` has them or read now: false when they cannot be
/// read so.
bool fields_at(const pool_api::MadeReader& made, size_t i, PyObject* term, FieldsRing& ring,
               pool_api::MadeReader::Fields& fields) {
    if (const pool_api::MadeReader::Fields* known = ring.at(i)) {
        fields = *known;
        return true;
    }
    return made.fields(term, fields);
}

/// Whether entry i of `store` (all_unmade_within with `made` holds), if a stored Term, is as `made` reads
/// it now what add_term appends under the key it is stored under: that key, a nonzero exact int, float or
/// complex, qubits in [0, bound). The keys of a store are distinct, so adding its terms in turn merges
/// none. Requests the Terms ahead of i (see MadeReader), calls made in order of i. Where the Term's
/// letters are written as the entry's `order` writes its key and its validity check is on, `checked`
/// is set to its coefficient's value (see Entry::set_checked).
bool stored_term_holds(const State& st, const Store& store, size_t i, const pool_api::MadeReader& made, int64_t bound,
                       FieldsRing& ring, PyObject*& checked) {
    const size_t n = store.entries.size();
    request_ahead(
        made, i, [&](size_t j) { return j < n ? store.entries[j].term.ptr() : nullptr; },
        [&](size_t j) { return &store.entries[j]; }, ring);
    const Entry& e = store.entries[i];
    if (!e.term) return true;
    pool_api::MadeReader::Fields fields;
    if (!fields_at(made, i, e.term.ptr(), ring, fields)) return false;
    if ((fields.op != e.seen_op() && !PyUnicode_CheckExact(fields.op)) || !PyList_CheckExact(fields.qbits)) return false;
    PyObject* const coeff = made.value(fields.holder);  // the holder's, which nothing changes here
    if (coeff == nullptr || (coeff != e.seen_value() && !exact_nonzero(st, coeff))) return false;
    if (store.written_as(e, fields.op, fields.qbits, bound)) {
        if (fields.check == Py_True) checked = coeff;  // the Term holds it, and nothing changes the Term
        return true;
    }
    Key key;
    return bounded_native_key(fields.op, fields.qbits, bound, key, false) && store.matches(e, key);
}

int api_share_all(PyObject* target, pool_api::TermFactory factory, PyObject* source, int64_t bound, bool bounded,
                  const pool_api::MadeReader* made, size_t more) {
    int result = 0;
    const int status = entry_status([&] {
        Store& from = store_of(as_pool(source));
        const bool with_made = made != nullptr && !as_pool(source)->state->api.literal_only;
        PoolObject* p = as_pool(target);
        Store& to = store_of(p);
        if (&to == &from || !to.entries.empty() || to.stale || !from.all_unmade_within(bound, bounded, with_made)) return;
        const bool read_made = with_made && from.packed != from.live;
        if (with_made && from.packed != from.live && !bounded) return;
        State& st = *p->state;
        FieldsRing ring;
        result = 1;
        if (from.live == 0) return;
        // A run of native steps starts here; what the checks note of the Terms holds while it goes on.
        code_may_have_run(st);
        // Each stored Term read as it is taken: one pass over them.
        const auto holds = [&](size_t i, PyObject*& checked) {
            return !read_made || stored_term_holds(st, from, i, *made, bound, ring, checked);
        };
        if (!to.take_all_from(from, holds, more)) {
            Buffer<Entry> dropped = to.clear();  // references the source holds too: none goes
            result = 0;
            return;
        }
        if (read_made) to.checked_run = st.run;
        p->state->make_term = factory;
        p->is_none = false;
    });
    return status != 0 ? -1 : result;
}

int api_untake(PyObject* target, bool was_none) {
    return entry_status([&] {
        PoolObject* p = as_pool(target);
        Buffer<Entry> dropped = store_of(p).clear();  // references the source holds too: none goes
        p->is_none = was_none;
    });
}

bool api_none_state(PyObject* pool) { return as_pool(pool)->is_none; }

int api_settles(PyObject* pool) {
    const Store& store = store_of(as_pool(pool));
    if (!store.may_owe) return 0;
    for (const Entry& e : store.entries)
        if (e.pending()) return 1;
    return 0;
}

int api_read_from(PyObject* pool, size_t from, std::vector<pool_api::ReadEntry>& out, std::vector<pool_api::Letter>* letters,
                  bool share) {
    return entry_status([&] {
        Store& store = store_of(as_pool(pool));
        from = std::min(from, store.entries.size());
        out.reserve(out.size() + std::min(store.live, store.entries.size() - from));
        if (letters != nullptr) {  // one allocation, not a doubling series of copies
            size_t count = 0;
            for (size_t i = from; i < store.entries.size(); ++i)
                count += store.entries[i].unmade() ? store.entries[i].length : 0;
            letters->reserve(letters->size() + count);
        }
        const CellBlockHold block = share ? store.cell_block([&](size_t i) { return i >= from; }) : CellBlockHold(nullptr);
        for (size_t i = from; i < store.entries.size(); ++i) {
            const Entry& e = store.entries[i];
            // Each stored Term's count is written: its memory is requested a few entries ahead.
            constexpr size_t kAhead = 16;
            if (i + kAhead < store.entries.size() && store.entries[i + kAhead].term) __builtin_prefetch(store.entries[i + kAhead].term.ptr(), 1);
            if (!e.live()) continue;
            pool_api::ReadEntry r;
            if (e.term || (e.cell && e.cell->made())) {
                r.term = e.term ? e.term : e.cell->terms.back();
                r.pending = e.pending();
                r.hash = store.hash_of(e);
            } else {
                r.packed = true;
                r.hash = store.hash_of(e);
                if (share) r.cell = store.share(i, block.get());
                r.value = e.cell ? e.cell->value : e.value();
                if (letters != nullptr) {
                    r.first = uint32_t(letters->size());
                    r.count = e.length;
                    if (e.cell) {
                        letters->insert(letters->end(), e.cell->letters(), e.cell->letters() + e.cell->letter_count());
                    } else {
                        uint64_t scratch[kInlineOrder];
                        const uint64_t* words = store.term_words(e, scratch);
                        for (uint32_t k = 0; k < e.length; ++k)
                            pool_api::push_letter(*letters, qubit_of(words[k]), uint32_t(letter_of(words[k])));
                    }
                }
            }
            out.push_back(std::move(r));
        }
    });
}

int api_read(PyObject* pool, std::vector<pool_api::ReadEntry>& out, std::vector<pool_api::Letter>* letters, bool share) {
    return api_read_from(pool, 0, out, letters, share);
}

size_t api_packed_count(PyObject* pool) { return store_of(as_pool(pool)).packed; }
size_t api_live_count(PyObject* pool) { return store_of(as_pool(pool)).live; }

void api_register(PyObject* pool_type, pool_api::TermFactory factory, pool_api::CopyPackable copy_packable,
                  bool (*copies_packed)(), pool_api::MadeReading made_reading, pool_api::MadeReadingPlain made_reading_plain,
                  pool_api::CloseNatively close_natively) {
    State& st = state_of_type(reinterpret_cast<PyTypeObject*>(pool_type));
    st.make_term = factory;
    st.copy_packable = copy_packable;
    st.copies_packed = copies_packed;
    st.made_reading = made_reading;
    st.made_reading_plain = made_reading_plain;
    st.close_natively = close_natively;
}

int api_add_term(PyObject* pool, PyObject* term) {
    return entry_status([&] { pool_add(as_pool(pool), term); });
}

/// A key the caller expects a Term to have (the one it is stored under elsewhere), with its hash.
struct ExpectedKey {
    const uint64_t* words = nullptr;
    size_t length = 0;
    uint64_t hash = 0;
    uint32_t written = 0;  // how its Term's letters were written, as Key::written
    PyObject* seen_op = nullptr;  // what its entry saw (Entry::set_seen), borrowed from it
    PyObject* seen_value = nullptr;
};

/// api_add_made_native's steps for a Term whose fields the caller read: 1 added (or dropped at zero), 0
/// nothing done (add_term's own steps are needed). When the Term's key turns out to be `expected`, its
/// hash is not computed again.
int add_made(PoolObject* p, PyObject* term, PyObject* op, PyObject* qbits, PyObject* coeff, int64_t bound,
             const ExpectedKey* expected = nullptr) {
    State& st = *p->state;
    Store& store = store_of(p);
    // Letters and a value its source entry saw are known as they were then, without reading them.
    PyObject* const seen_op = expected != nullptr ? expected->seen_op : nullptr;
    const bool seen_value = expected != nullptr && expected->seen_value != nullptr && coeff == expected->seen_value;
    if (store.stale || (op != seen_op && !PyUnicode_CheckExact(op)) || !PyList_CheckExact(qbits)) return 0;
    // An exact int, float or complex is tested for zero without Python code; any other value is not. A
    // value its entry saw is not read at all: most terms of a sum do not merge, and would not need it.
    if (!seen_value) {
        PyTypeObject* type = Py_TYPE(coeff);
        if (type != &PyFloat_Type && type != &PyLong_Type && type != &PyComplex_Type) return 0;
    }
    // Qubits other than ints would call __index__ on the way to a key; qubits out of bound fail add_term.
    // A term of no letter goes to the constant (arithmetic): pool_add's own steps.
    Key key;
    bool letters_read = false;
    if (expected != nullptr && expected->written != 0 &&
        written_as(op, qbits, expected->words, expected->length, expected->written, bound, seen_op)) {
        // Written as when it was keyed: the key it had, and its hash.
        std::copy_n(expected->words, expected->length, key.reset(expected->length));
        key.written = expected->written;
        key.hash = expected->hash;
        finish(key, false);
        if (key.identity) return 0;
    } else {
        if (!bounded_native_key(op, qbits, bound, key, expected == nullptr) || key.identity) return 0;
        letters_read = true;
        if (expected != nullptr) {
            const size_t n = key.words.size();
            key.hash = n == expected->length && same_words(key.words.data(), expected->words, n)
                           ? expected->hash
                           : hash_words(key.words.data(), n);
        }
    }
    const bool zero = !seen_value && is_zero(st, coeff);
    const Py_ssize_t i = zero ? -1 : store.find(key);
    if (i >= 0) {
        // A merge into an unmade entry: pool_add would make its Term, add, and keep a packed copy of the
        // sum (copy_packable's answer for a Term the factory made, while copies are packed). Into a
        // stored Term: the same copy, of that Term.
        const Entry& held = store.entries[size_t(i)];
        Num c;
        if ((held.cell && held.cell->made()) || !plain_num(coeff, c) || !merges_packed_in_run(st)) return 0;
        if (held.unmade() ? !merge_unmade(store, size_t(i), c) : !merge_made(st, store, size_t(i), key, c)) return 0;
        p->is_none = false;
        return 1;
    }
    p->is_none = false;
    if (zero) return 1;
    store.append(key, borrow(term));
    // Seen as read here, for the next read of this Term to compare with (both objects are in cache now).
    if (letters_read && key.written != 0) store.entries.back().set_seen(op, coeff);
    return 1;
}

int api_add_made_native(PyObject* pool, PyObject* term, PyObject* op, PyObject* qbits, PyObject* coeff, int64_t bound,
                        bool run_start) {
    int result = 0;
    const int status = entry_status([&] {
        PoolObject* p = as_pool(pool);
        if (run_start) code_may_have_run(*p->state);
        result = add_made(p, term, op, qbits, coeff, bound);
    });
    return status != 0 ? -1 : result;
}

/// add_made for the Terms term_at(0), term_at(1), ... of n places, each read by `made`, up to the first
/// place that stops the run: how many places were done. A place with no Term (term_at gives null) is
/// other(i)'s to do, or to stop at (false); so is a Term whose addition needs more. hash_at(i) is the hash
/// place i is most likely looked up under, computed once: the table's lines for it are requested a few
/// places ahead, as each Term is, in stages. expected(i, that hash) is the key it is the hash of, when
/// known (null words when not).
template <class TermAt, class SeenAt, class HashAt, class Expected, class Other>
size_t add_made_run(PoolObject* p, size_t n, const TermAt& term_at, const SeenAt& seen_at, const HashAt& hash_at,
                    const Expected& expected, const Other& other, const pool_api::MadeReader& made, int64_t bound) {
    const Store& store = store_of(p);
    const auto stored = [&](size_t j) { return j < n ? term_at(j) : nullptr; };
    constexpr size_t kSlotAhead = 12, kEntryAhead = 7, kWordsAhead = 3;  // the slot, the entry, its key words
    constexpr size_t kHashes = 16;                                      // more than kSlotAhead
    uint64_t hashes[kHashes];
    for (size_t j = 0; j < kSlotAhead && j < n; ++j) hashes[j] = hash_at(j);
    FieldsRing ring;
    for (size_t i = 0; i < n; ++i) {
        request_ahead(made, i, stored, seen_at, ring);
        if (i + kSlotAhead < n) store.prefetch(hashes[(i + kSlotAhead) % kHashes] = hash_at(i + kSlotAhead));
        if (i + kEntryAhead < n) store.prefetch_entry(hashes[(i + kEntryAhead) % kHashes]);
        // A merge reads the coefficient's value, which a Term read against what its entry saw leaves unread.
        if (i + kWordsAhead < n && store.prefetch_words(hashes[(i + kWordsAhead) % kHashes]))
            if (const pool_api::MadeReader::Fields* ahead = ring.at(i + kWordsAhead))
                if (PyObject* value = made.value(ahead->holder)) __builtin_prefetch(value);
        PyObject* term = stored(i);
        if (term == nullptr) {
            if (!other(i)) return i;
            continue;
        }
        pool_api::MadeReader::Fields fields;
        if (!fields_at(made, i, term, ring, fields)) return i;
        PyObject* const coeff = made.value(fields.holder);  // the holder's, which nothing changes here
        const ExpectedKey key = expected(i, hashes[i % kHashes]);
        if (coeff == nullptr || add_made(p, term, fields.op, fields.qbits, coeff, bound, key.words ? &key : nullptr) != 1)
            return i;
    }
    return n;
}

int api_add_made_many(PyObject* pool, const pool_api::ReadEntry* entries, size_t n, const pool_api::MadeReader& made,
                      int64_t bound, bool run_start, size_t* added) {
    *added = 0;
    return entry_status([&] {
        PoolObject* p = as_pool(pool);
        if (run_start) code_may_have_run(*p->state);
        *added = add_made_run(
            p, n, [&](size_t j) { return entries[j].packed ? nullptr : entries[j].term.ptr(); },
            [](size_t) -> const Entry* { return nullptr; }, [&](size_t j) { return entries[j].hash; },
            [](size_t, uint64_t) { return ExpectedKey(); }, [](size_t) { return false; }, made, bound);
    });
}

int api_add_stored(PyObject* pool, pool_api::TermFactory factory, PyObject* source, const pool_api::MadeReader& made,
                   int64_t bound, bool run_start, size_t* next) {
    *next = 0;
    return entry_status([&] {
        PoolObject* p = as_pool(pool);
        if (run_start) code_may_have_run(*p->state);
        Store& from = store_of(as_pool(source));
        Store& to = store_of(p);
        // What a check of this run noted of the Terms is for these steps alone: the caller's may run code.
        struct EndOfRun {
            Store& store;
            ~EndOfRun() { store.checked_run = 0; }
        } end_of_run{to};
        if (&from == &to || to.stale) return;
        to.reserve(from.live);
        to.reserve_keys(from.live);
        const CellBlockHold block = from.cell_block([](size_t) { return true; });
        // A read gives a stored Term (no Cell, no owed coefficient) as itself, and a packed term with its
        // Cell, which is then added as add_shared adds it; anything else is left to the read.
        *next = add_made_run(
            p, from.entries.size(),
            [&](size_t j) {
                const Entry& e = from.entries[j];
                return e.cell || e.pending() ? nullptr : e.term.ptr();
            },
            [&](size_t j) { return &from.entries[j]; },
            [&](size_t j) { return from.entries[j].live() ? from.hash_of(from.entries[j]) : 0; },
            [&](size_t i, uint64_t hash) {
                const Entry& e = from.entries[i];
                return e.generic() ? ExpectedKey()
                                   : ExpectedKey{from.key_words(e), e.length, hash, e.order, e.seen_op(), e.seen_value()};
            },
            [&](size_t i) {
                const Entry& e = from.entries[i];
                if (!e.live()) return true;  // a hole, which a read skips
                if (!e.unmade() || (e.cell && e.cell->made()) || e.length == 0) return false;
                // add_term's bound test: an unmade entry's key has its qubits in ascending order.
                const uint64_t* words = from.key_words(e);
                if (qubit_of(words[0]) < 0 || qubit_of(words[e.length - 1]) >= bound) return false;
                const pool_api::CellRef cell = from.share(i, block.get());
                return add_native(p, factory, cell->value, cell->letters(), cell->letter_count(), cell, nullptr, true);
            },
            made, bound);
    });
}

int api_reserve(PyObject* pool, size_t n, size_t words) {
    return entry_status([&] { store_of(as_pool(pool)).reserve(n, words); });
}

int api_reserve_keys(PyObject* pool, size_t n) {
    return entry_status([&] { store_of(as_pool(pool)).reserve_keys(n); });
}

/// What a view does to the stored Terms before it hands them out (their pending coefficients given, none
/// the pool's alone any more), leaving packed entries packed.
int api_hand_out(PyObject* pool) {
    return entry_status([&] {
        const State& st = *as_pool(pool)->state;
        Store& store = store_of(as_pool(pool));
        if (!store.may_owe) return;
        // Code run by a settling may make entries owe again, which sets the flag again.
        store.may_owe = false;
        try {
            for (size_t i = 0; i < store.entries.size(); ++i) settle_entry(st, store, i);
        } catch (...) {
            store.may_owe = true;  // the rest still owe
            throw;
        }
        store.disown();
    });
}
