// tolva/core/wrappers/observable/term_pool_terms.hpp: the objects of the module and the Terms made for
// packed entries. A piece of the _term_pool module: term_pool.cpp includes it inside its namespace, after
// the pieces listed before it there (not a header of its own).

// ----- object layouts ---------------------------------------------------------------------------------

struct ElementObject {  // PoolTerm
    PyObject_HEAD
    State* state;
    py::object term;
};

struct DictObject {  // TermDict
    PyObject_HEAD
    State* state;
    Store store;
};

struct IteratorObject {  // the iterator of a TermDict
    PyObject_HEAD
    py::object dict;  // empty once exhausted
    size_t position;
    size_t live;  // the dict's size when iteration began
    size_t yielded;
    uint64_t layout;
};

struct PoolObject {  // TermPool
    PyObject_HEAD
    State* state;
    py::object coeff;  // the constant coefficient
    py::object dict;   // its TermDict, the same object for the pool's whole life
    bool is_none;
};

inline ElementObject* as_element(PyObject* p) { return reinterpret_cast<ElementObject*>(p); }
inline DictObject* as_dict(PyObject* p) { return reinterpret_cast<DictObject*>(p); }
inline IteratorObject* as_iterator(PyObject* p) { return reinterpret_cast<IteratorObject*>(p); }
inline PoolObject* as_pool(PyObject* p) { return reinterpret_cast<PoolObject*>(p); }
inline Store& store_of(PoolObject* pool) { return as_dict(pool->dict.ptr())->store; }

/// A fresh instance of `type`: zero-filled and tracked by the collector, so no allocation may happen
/// before its C++ members are constructed.
py::object allocate(PyTypeObject* type) {
    return steal(type->tp_alloc(type, 0));
}

/// Ends an instance of a heap type with the collector: untrack, destroy the members, free, drop the type.
template <class Destroy>
void dealloc(PyObject* self, Destroy destroy) {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    destroy();
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

py::object new_element(State& st, py::handle term) {
    py::object self = allocate(type_of(st.element_type));
    ElementObject* e = as_element(self.ptr());
    e->state = &st;
    new (&e->term) py::object(borrow(term.ptr()));
    return self;
}

py::object new_dict(State& st) {
    py::object self = allocate(type_of(st.dict_type));
    DictObject* d = as_dict(self.ptr());
    d->state = &st;
    new (&d->store) Store();
    return self;
}

py::object new_pool(State& st, PyTypeObject* type, bool is_none) {
    py::object dict = new_dict(st);
    py::object self = allocate(type);
    PoolObject* p = as_pool(self.ptr());
    p->state = &st;
    new (&p->coeff) py::object(st.zero);
    new (&p->dict) py::object(std::move(dict));
    p->is_none = is_none;
    return self;
}

/// The term a PoolTerm stands for.
py::handle element_term(PyObject* self) {
    const py::object& term = as_element(self)->term;
    if (!term) {
        PyErr_SetString(PyExc_AttributeError, "_term");
        throw PythonError{};
    }
    return term;
}

// ----- packed entries ---------------------------------------------------------------------------------

/// A packed coefficient as the Python value it stands for (numpy's scalar types for numpy's kinds: numpy is
/// imported, since such a value came from it).
py::object num_object(const State& st, const Num& n) {
    switch (n.kind) {
        case Num::Int: return steal(PyLong_FromLongLong(n.i));
        case Num::Float: return steal(PyFloat_FromDouble(n.re));
        case Num::Complex: return steal(PyComplex_FromDoubles(n.re, n.im));
        case Num::NpFloat: break;
        case Num::NpComplex: break;
    }
    const auto type = [&](const py::object& loaded, const py::object& name) {
        return loaded ? loaded : get_attr(steal(PyImport_Import(st.numpy_name.ptr())), name);
    };
    if (n.kind == Num::NpFloat) return call(type(st.loaded_float64, st.float64_name), steal(PyFloat_FromDouble(n.re)));
    return call(type(st.loaded_complex128, st.complex128_name), steal(PyComplex_FromDoubles(n.re, n.im)));
}

/// The Term of a packed term: `value` on `words` (in the term's order), made by the fast paths' factory.
py::object packed_term(const State& st, const Num& value, const std::vector<uint64_t>& words, py::object* made_op = nullptr,
                       py::object* made_coeff = nullptr) {
    if (st.make_term == nullptr) raise(PyExc_SystemError, "a packed term pool entry has no term factory");
    py::object coeff = num_object(st, value);
    py::object op = steal(PyUnicode_New(Py_ssize_t(words.size()), 127));
    Py_UCS1* chars = PyUnicode_1BYTE_DATA(op.ptr());
    for (size_t k = 0; k < words.size(); ++k) chars[k] = Py_UCS1(letter_of(words[k]));
    py::object qbits = steal(PyList_New(Py_ssize_t(words.size())));
    for (size_t k = 0; k < words.size(); ++k)
        PyList_SET_ITEM(qbits.ptr(), Py_ssize_t(k), steal(PyLong_FromLongLong(qubit_of(words[k]))).release().ptr());
    py::object term = steal(st.make_term(coeff.ptr(), op.ptr(), qbits.ptr()));
    if (made_op != nullptr) *made_op = std::move(op);
    if (made_coeff != nullptr) *made_coeff = std::move(coeff);
    return term;
}

std::vector<uint64_t> cell_words(const pool_api::Cell& cell) {
    std::vector<uint64_t> words;
    words.reserve(cell.letter_count());
    for (size_t k = 0; k < cell.letter_count(); ++k) words.push_back(pair_word(cell.letters()[k].qubit, cell.letters()[k].letter));
    return words;
}

/// The Term a Cell stands for, made now if no holder made it yet (Python code: `hold` keeps the Cell).
py::object cell_term(const State& st, const pool_api::CellRef& hold) {
    if (hold->made()) return hold->terms.back();
    py::object term = packed_term(st, hold->value, cell_words(*hold.get()));
    if (!hold->made()) {  // else a holder made it meanwhile: that one is the Term
        hold.make(term);
        ++st.api.cells_made;
    }
    return hold->terms.back();
}

/// Makes the Term of unmade entry i, if it still is one afterwards (making it runs Python code).
void unpack_entry(const State& st, Store& store, size_t i) {
    const Entry& e = store.entries[i];
    const uint64_t stamp = store.stamp, layout = store.layout;
    if (e.cell) {
        const pool_api::CellRef hold = e.cell;
        py::object term = cell_term(st, hold);
        // The store may have changed meanwhile: entry i takes the Term only if it still holds that Cell.
        if (i < store.entries.size() && store.entries[i].cell.get() == hold.get()) {
            pool_api::CellRef released = store.unpack(i, py::object());
            store.entries[i].term = released.take();
        }
        return;
    }
    uint64_t scratch[kInlineOrder];
    const uint64_t* words = store.term_words(e, scratch);
    const std::vector<uint64_t> copied(words, words + e.length);
    const Num value = e.value();
    py::object op, coeff;
    py::object term = packed_term(st, value, copied, &op, &coeff);
    if (store.stamp == stamp && store.layout == layout && i < store.entries.size() && store.entries[i].packed) {
        pool_api::CellRef none = store.unpack(i, std::move(term));
        // What the Term was made with, as an entry notes it when a Term is added (add_made): a later read of
        // that Term (a sum's) then checks its letters against the key words instead of keying it afresh,
        // and need not read a value still the same object. The letters' order, coded against the key
        // words, is such a note once tagged; a longer term's order lived in the order arena, which a Term
        // does not use.
        Entry& made = store.entries[i];
        if (made.order != kKeyOrder) made.order = made.length <= kInlineOrder ? made.order | kWrittenTag : 0;
        if (made.order != 0 && !coefficients::is_numpy(value.kind) && !coefficients::is_zero(value))
            made.set_seen(op.ptr(), coeff.ptr());
    }
}

/// Every unmade entry gets its Term: before anything that reads or hands out the stored terms.
void unpack_all(const State& st, Store& store) {
    for (size_t i = 0; store.packed != 0; i = i + 1 < store.entries.size() ? i + 1 : 0)
        if (i < store.entries.size() && store.entries[i].unmade()) unpack_entry(st, store, i);
}

/// Gives the term of entry i its pending coefficient, if it has one (Python code: the coeff setter).
void settle_entry(const State& st, Store& store, size_t i) {
    if (!store.entries[i].pending()) return;
    py::object term = store.entries[i].term;
    py::object value = store.entries[i].take_pending();
    try {
        set_attr(term, st.coeff, value);
    } catch (...) {
        if (i < store.entries.size() && store.entries[i].term.is(term) && !store.entries[i].pending()) {
            store.entries[i].set_pending(std::move(value));  // still owed
            store.may_owe = true;
        }
        throw;
    }
}

/// Gives every packed entry its Term and every owned term its pending coefficient (Python code, which may
/// merge terms into packed entries again: until none is left).
void settle(const State& st, Store& store) {
    do {
        unpack_all(st, store);
        for (size_t i = 0; i < store.entries.size(); ++i) settle_entry(st, store, i);
    } while (store.packed != 0);
}

/// Before terms leave the pool: they get their coefficients and are no longer the pool's alone.
void hand_out(const State& st, Store& store) {
    settle(st, store);
    store.disown();
}

/// A new list of the pool elements, in pool order; each is made once and kept in its entry.
py::object element_list(State& st, Store& store) {
    for (;;) {
        hand_out(st, store);
        for (size_t i = 0; i < store.entries.size(); ++i) {
            if (!store.entries[i].term || store.entries[i].element()) continue;
            py::object term = store.entries[i].term;
            py::object element = new_element(st, term);  // the allocation may run code that changes the store
            if (i < store.entries.size() && store.entries[i].term.is(term) && !store.entries[i].element())
                store.entries[i].set_element(std::move(element));
        }
        const uint64_t stamp = store.stamp;
        py::object list = steal(PyList_New(Py_ssize_t(store.live)));
        if (store.stamp != stamp) continue;  // the count changed while the list was made
        size_t k = 0;
        bool complete = true;
        for (const Entry& e : store.entries) {
            if (!e.live()) continue;
            if (!e.term || !e.element()) {  // replaced by a merge meanwhile: make its element and start over
                complete = false;
                break;
            }
            PyList_SET_ITEM(list.ptr(), Py_ssize_t(k++), py::object(e.element()).release().ptr());
        }
        if (complete) return list;
    }
}

py::object term_list(const State& st, Store& store) {
    hand_out(st, store);
    std::vector<py::object> terms = store.live_terms();
    py::object list = steal(PyList_New(Py_ssize_t(terms.size())));
    for (size_t i = 0; i < terms.size(); ++i) PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), terms[i].release().ptr());
    return list;
}
