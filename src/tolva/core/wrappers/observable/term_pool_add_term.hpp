// tolva/core/wrappers/observable/term_pool_add_term.hpp: the literal add_term of a pool. A piece of the
// _term_pool module: term_pool.cpp includes it inside its namespace, after the pieces listed before it there
// (not a header of its own).

// ----- TermPool: adding terms -------------------------------------------------------------------------

void pool_rebuild(PoolObject* pool);

/// add_term, in the reference's order of reads, calls and checks.
void pool_add(PoolObject* pool, py::handle given) {
    State& st = *pool->state;
    py::object term = borrow(given.ptr());
    if (Py_TYPE(given.ptr()) == type_of(st.element_type)) term = borrow(element_term(given.ptr()).ptr());
    Store& store = store_of(pool);
    if (store.stale) pool_rebuild(pool);
    pool->is_none = false;
    Key key;
    term_key(st, term, key);
    if (key.identity) {
        py::object current = pool->coeff;
        pool->coeff = add(current, get_attr(term, st.coeff));
        return;
    }
    py::object c = get_attr(term, st.coeff);
    if (is_zero(st, c)) return;
    Py_ssize_t i = store.find(key);
    while (i >= 0 && store.entries[size_t(i)].unmade()) {  // the merge needs the held Term
        unpack_entry(st, store, size_t(i));
        i = store.find(key);
    }
    if (i < 0) {
        store.append(key, std::move(term));
        return;
    }
    py::object held = store.entries[size_t(i)].term;
    uint64_t stamp = store.stamp;
    // Python code ran (reads, arithmetic, comparisons): find the entry again if the store moved.
    const auto refresh = [&] {
        if (store.stamp == stamp) return;
        i = store.find(key);
        stamp = store.stamp;
    };
    if (!store.entries[size_t(i)].owned) {  // an owned term cannot have changed: no one else can reach it
        Key held_key;
        term_key(st, held, held_key);
        if (!same_key(held_key, key)) {  // changed behind the pool's back: key every term afresh, then add
            store.stale = true;
            pool_add(pool, term);
            return;
        }
        refresh();
    }
    // The held coefficient: an owned term's pending one stands for what its `coeff` would give.
    py::object current;
    if (i >= 0 && store.entries[size_t(i)].term.is(held)) current = store.entries[size_t(i)].pending();
    if (!current) current = get_attr(held, st.coeff);
    py::object sum = add(current, c);
    const bool zero = is_zero(st, sum);
    refresh();
    if (zero) {
        if (i >= 0) {
            Entry dropped = store.remove(size_t(i));
        }
        return;
    }
    // Any coefficient setter takes a plain number: such a sum may wait in the entry until someone looks.
    const PyTypeObject* sum_type = Py_TYPE(sum.ptr());
    const bool plain = sum_type == &PyFloat_Type || sum_type == &PyLong_Type || sum_type == &PyComplex_Type;
    if (i >= 0 && store.entries[size_t(i)].owned && store.entries[size_t(i)].term.is(held)) {
        if (plain) {
            store.entries[size_t(i)].set_pending(std::move(sum));
            store.may_owe = true;
            return;
        }
        set_attr(held, st.coeff, sum);  // the owed coefficient is owed no longer
        refresh();
        if (i >= 0 && store.entries[size_t(i)].term.is(held)) py::object paid = store.entries[size_t(i)].take_pending();
        return;
    }
    if (st.copy_packable != nullptr && !st.api.literal_only && get_attr(st.copy_module, st.deepcopy).is(st.loaded_deepcopy)) {
        // A deep copy that a packed entry can stand for (checked with no Python code run): the merge
        // makes no Python object.
        Num value;
        std::vector<pool_api::Letter> letters;
        const int packable = st.copy_packable(held.ptr(), sum.ptr(), value, letters);
        if (packable < 0) throw PythonError{};
        if (packable > 0) {
            std::vector<uint64_t> words;
            bool ascending = true;
            for (size_t k = 0; k < letters.size(); ++k) {
                words.push_back(pair_word(letters[k].qubit, letters[k].letter));
                if (k > 0 && !(letters[k - 1].qubit < letters[k].qubit)) ascending = false;
            }
            if (i >= 0) {
                Entry dropped = store.pack(size_t(i), value, ascending ? nullptr : words.data());
            } else {
                store.append_packed(key, value, ascending ? nullptr : words.data());
            }
            return;
        }
    }
    py::object merged = deep_copy(st, held);
    if (!plain) set_attr(merged, st.coeff, sum);
    refresh();
    py::object owed = plain ? std::move(sum) : py::object();
    if (i >= 0) {
        Entry dropped = store.replace(size_t(i), std::move(merged), true, std::move(owed));
    } else {
        store.append(key, std::move(merged), true, std::move(owed));
    }
}

/// Keys every held term afresh, merging any that now share a key (the none state is kept).
void pool_rebuild(PoolObject* pool) {
    Store& store = store_of(pool);
    settle(*pool->state, store);
    std::vector<py::object> terms = store.live_terms();
    const bool was_none = pool->is_none;
    { Buffer<Entry> dropped = store.clear(); }
    store.stale = false;
    for (const py::object& term : terms) pool_add(pool, term);
    pool->is_none = was_none;
}
