// tolva/core/wrappers/observable/term_pool_types.hpp: the Python types: TermPool, PoolTerm, TermDict and its
// iterator. A piece of the _term_pool module: term_pool.cpp includes it inside its namespace, after the
// pieces listed before it there (not a header of its own).

// ----- TermPool: the type -----------------------------------------------------------------------------

/// Parses the one optional argument `is_none` of TermPool(...) from a vectorcall.
bool pool_is_none_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "TermPool() takes at most 1 argument (%zd given)", nargs);
        throw PythonError{};
    }
    PyObject* value = nargs == 1 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(name, "is_none") != 0) {
            PyErr_Format(PyExc_TypeError, "TermPool() got an unexpected keyword argument '%U'", name);
            throw PythonError{};
        }
        if (value != nullptr) raise(PyExc_TypeError, "TermPool() got multiple values for argument 'is_none'");
        value = args[nargs + k];
    }
    return value != nullptr && truthy(value);
}

/// TermPool(...) for the class itself (a subclass goes through __new__ and __init__).
PyObject* pool_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return entry([&] {
        const bool is_none = pool_is_none_argument(args, PyVectorcall_NARGS(nargsf), kwnames);
        auto* cls = reinterpret_cast<PyTypeObject*>(type);
        return new_pool(state_of_type(cls), cls, is_none);
    });
}

PyObject* pool_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return entry([&] { return new_pool(state_of_type(type), type, false); });
}

int pool_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    return entry_status([&] {
        static const char* keywords[] = {"is_none", nullptr};
        PyObject* is_none = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:TermPool", const_cast<char**>(keywords), &is_none))
            throw PythonError{};
        PoolObject* pool = as_pool(self);
        const bool none = is_none != nullptr && truthy(is_none);
        pool->coeff = pool->state->zero;
        { Buffer<Entry> dropped = store_of(pool).clear(); }
        store_of(pool).stale = false;
        pool->is_none = none;
    });
}

void pool_dealloc(PyObject* self) {
    dealloc(self, [&] {
        PoolObject* pool = as_pool(self);
        std::destroy_at(&pool->coeff);
        std::destroy_at(&pool->dict);
    });
}

int pool_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_pool(self)->coeff.ptr());
    Py_VISIT(as_pool(self)->dict.ptr());
    return 0;
}

/// Breaks cycles through the constant; those through terms are broken by the TermDict, which the pool keeps.
int pool_clear(PyObject* self) {
    PoolObject* pool = as_pool(self);
    py::object old = std::move(pool->coeff);
    pool->coeff = pool->state->zero;
    return 0;
}

PyObject* pool_from_terms(PyObject* cls, PyObject* terms) noexcept {
    return entry([&] {
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        State& st = state_of_type(type);
        if (type == type_of(st.pool_type)) {
            py::object pool = new_pool(st, type, false);
            // Only a list's or a tuple's own size is trusted: a length hint may lie (or run code that
            // the pool's literal loop never calls).
            if (PyList_CheckExact(terms)) store_of(as_pool(pool.ptr())).reserve(size_t(PyList_GET_SIZE(terms)));
            else if (PyTuple_CheckExact(terms)) store_of(as_pool(pool.ptr())).reserve(size_t(PyTuple_GET_SIZE(terms)));
            for_each_item(terms, [&](const py::object& term) { pool_add(as_pool(pool.ptr()), term); });
            return pool;
        }
        py::object pool = steal(PyObject_CallNoArgs(cls));  // a subclass: its own constructor and add_term
        for_each_item(terms, [&](const py::object& term) { call_method(pool, st.add_term, term); });
        return pool;
    });
}

PyObject* pool_is_none(PyObject* self, PyObject*) noexcept { return entry([&] { return boolean(as_pool(self)->is_none); }); }

PyObject* pool_set_to_none(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        PoolObject* pool = as_pool(self);
        pool->is_none = true;
        { Buffer<Entry> dropped = store_of(pool).clear(); }
        return borrow(Py_None);
    });
}

PyObject* pool_set_coeff(PyObject* self, PyObject* value) noexcept {
    return entry([&] {
        as_pool(self)->coeff = borrow(value);
        return borrow(Py_None);
    });
}

PyObject* pool_get_dict(PyObject* self, PyObject*) noexcept { return entry([&] { return as_pool(self)->dict; }); }

PyObject* pool_dict_get(PyObject* self, void*) noexcept { return entry([&] { return as_pool(self)->dict; }); }

PyObject* pool_view(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        PoolObject* pool = as_pool(self);
        if (pool->is_none) return borrow(Py_None);
        return element_list(*pool->state, store_of(pool));
    });
}

PyObject* pool_add_term(PyObject* self, PyObject* term) noexcept {
    return entry([&] {
        pool_add(as_pool(self), term);
        return borrow(Py_None);
    });
}

/// Whether a store holds unmade terms only, to be read as it stands: the Terms it would make have exactly
/// its keys and values, their keys are distinct, and nothing read runs code that could change them, so
/// comparing makes no Term.
bool all_unmade(const Store& store) {
    if (store.stale) return false;
    for (const Entry& e : store.entries)
        if (e.live() && (!e.unmade() || (e.cell && e.cell->made()) || e.generic())) return false;
    return true;
}

/// {key: coefficient} of the terms as they are now, duplicates summed (the reference's `_by_key`), in a
/// store whose entries hold coefficients in place of terms.
void sums_by_key(State& st, Store& source, Store& out) {
    if (all_unmade(source)) {
        const Snapshot stored = source.snapshot();
        for (const Entry& e : stored.entries) {
            Key key;
            stored.key_of(e, key);
            out.append(key, num_object(st, unmade_value(e)));
        }
        return;
    }
    settle(st, source);
    for (const py::object& term : source.live_terms()) {
        Key key;
        term_key(st, term, key);
        const Py_ssize_t i = out.find(key);
        py::object c = get_attr(term, st.coeff);
        if (i < 0) {
            out.append(key, std::move(c));
        } else {
            Entry dropped = out.replace(size_t(i), add(out.entries[size_t(i)].term, c));
        }
    }
}

/// Same none state, same keys, and coefficients close as term_utils._all_close has them.
bool pool_equal(PoolObject* self, PoolObject* other) {
    if (self->is_none != other->is_none) return false;
    State& st = *self->state;
    // The lists of coefficients start with the constants, read once the terms' coefficients are.
    const auto constants = [&](py::object& first, py::object& second) {
        first = steal(PyList_New(0));
        second = steal(PyList_New(0));
        check_status(PyList_Append(first.ptr(), self->coeff.ptr()));
        check_status(PyList_Append(second.ptr(), other->coeff.ptr()));
    };
    py::object first, second;
    // Two stores of unmade terms: each is its own {key: coefficient}, so each key of one is looked up in
    // the other as it stands. The values are read before any Python number is made for them (making one
    // may run code that changes the stores). Where the observable module allows it, numpy's closeness test
    // is computed here, with no Python number at all; asking may run Python code, so the stores are looked
    // at again after it.
    const auto both_unmade = [&] { return all_unmade(store_of(self)) && all_unmade(store_of(other)); };
    Num first_constant, second_constant;
    int native = 0;
    bool unmade = both_unmade();
    if (unmade && st.close_natively != nullptr) {
        native = st.close_natively(self->coeff, other->coeff, first_constant, second_constant);
        if (native < 0) throw PythonError{};
        unmade = both_unmade();
    }
    if (unmade) {
        const Store& mine = store_of(self);
        const Store& theirs = store_of(other);
        if (mine.live != theirs.live) return false;
        std::vector<std::pair<Num, Num>> values;
        values.reserve(mine.live);
        if (!mine.pair_values(theirs, values)) return false;
        if (native == 1) {
            // The lists start with the constants, as the reference's do.
            const coefficients::Closeness found = coefficients::all_close_as_numpy(
                values.size() + 1, [&](size_t k) -> const Num& { return k == 0 ? first_constant : values[k - 1].first; },
                [&](size_t k) -> const Num& { return k == 0 ? second_constant : values[k - 1].second; });
            if (found != coefficients::Closeness::Undecided) return found == coefficients::Closeness::Close;
        }
        std::vector<py::object> numbers;
        numbers.reserve(2 * values.size());
        for (const auto& [a, b] : values) {
            numbers.push_back(num_object(st, a));
            numbers.push_back(num_object(st, b));
        }
        constants(first, second);
        for (size_t k = 0; k < numbers.size(); k += 2) {
            check_status(PyList_Append(first.ptr(), numbers[k].ptr()));
            check_status(PyList_Append(second.ptr(), numbers[k + 1].ptr()));
        }
        return truthy(call(reference_helper(st, st.all_close_helper), first, second));
    }
    Store mine, theirs;
    sums_by_key(st, store_of(self), mine);
    sums_by_key(st, store_of(other), theirs);
    if (mine.live != theirs.live) return false;
    const Snapshot keys = mine.snapshot();
    constants(first, second);
    for (const Entry& e : keys.entries) {
        Key key;
        keys.key_of(e, key);
        const Py_ssize_t j = theirs.find(key);
        if (j < 0) return false;
        check_status(PyList_Append(first.ptr(), e.term.ptr()));
        check_status(PyList_Append(second.ptr(), theirs.entries[size_t(j)].term.ptr()));
    }
    return truthy(call(reference_helper(st, st.all_close_helper), first, second));
}

PyObject* pool_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return entry([&] {
        State& st = *as_pool(self)->state;
        if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, type_of(st.pool_type)))
            return borrow(Py_NotImplemented);
        const bool equal = pool_equal(as_pool(self), as_pool(other));
        return boolean(op == Py_EQ ? equal : !equal);
    });
}

PyObject* pool_deepcopy(PyObject* self, PyObject* memo) noexcept {
    return entry([&] {
        PoolObject* pool = as_pool(self);
        State& st = *pool->state;
        py::object new_pool_object = new_pool(st, Py_TYPE(self), pool->is_none);
        PoolObject* copy = as_pool(new_pool_object.ptr());
        check_status(PyObject_SetItem(memo, steal(PyLong_FromVoidPtr(self)).ptr(), new_pool_object.ptr()));
        py::object deepcopy = get_attr(st.copy_module, st.deepcopy);
        py::object coeff = pool->coeff;
        copy->coeff = call(deepcopy, coeff, borrow(memo));
        // A packed entry stands for a Term nobody holds, so no memo can know it: its deep copy is a packed
        // entry of the same letters and value, while that is what copying the Term would give.
        const bool packed_copies = st.copies_packed != nullptr && !st.api.literal_only && deepcopy.is(st.loaded_deepcopy) &&
                                   st.copies_packed();
        if (packed_copies) {
            for (size_t i = 0; i < store_of(pool).entries.size(); ++i) settle_entry(st, store_of(pool), i);
            store_of(pool).disown();
        } else {
            hand_out(st, store_of(pool));  // the memo keeps the originals
        }
        const Snapshot held = store_of(pool).snapshot();
        Store& target = store_of(copy);
        for (const Entry& e : held.entries) {
            Key key;
            held.key_of(e, key);  // the copies have the operators of the originals: their keys are kept
            if (e.packed && packed_copies) {
                uint64_t scratch[kInlineOrder];
                const uint64_t* order = e.order == kKeyOrder ? nullptr : held.term_words(e, scratch);
                const Py_ssize_t i = target.find(key);
                if (i < 0) {
                    target.append_packed(key, e.value(), order);
                } else {
                    Entry dropped = target.pack(size_t(i), e.value(), order);
                }
                continue;
            }
            // A Term two pools share (made now if it was not) is copied through the memo, like any other.
            py::object original = e.cell ? cell_term(st, e.cell) : e.term;
            py::object term = call(deepcopy, original, borrow(memo));
            const Py_ssize_t i = target.find(key);
            if (i < 0) {
                target.append(key, std::move(term));
            } else {
                Entry dropped = target.replace(size_t(i), std::move(term));
            }
        }
        target.stale = store_of(pool).stale;
        return new_pool_object;
    });
}

PyObject* pool_reduce(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        PoolObject* pool = as_pool(self);
        py::object state = steal(PyTuple_Pack(2, pool->coeff.ptr(), term_list(*pool->state, store_of(pool)).ptr()));
        py::object args = steal(PyTuple_Pack(1, boolean(pool->is_none).ptr()));
        return steal(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.ptr(), state.ptr()));
    });
}

PyObject* pool_setstate(PyObject* self, PyObject* state) noexcept {
    return entry([&] {
        if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2)
            raise(PyExc_TypeError, "TermPool state must be a (coeff, terms) tuple");
        PoolObject* pool = as_pool(self);
        pool->coeff = borrow(PyTuple_GET_ITEM(state, 0));
        py::object terms = borrow(PyTuple_GET_ITEM(state, 1));
        for_each_item(terms, [&](const py::object& term) { pool_add(pool, term); });
        return borrow(Py_None);
    });
}

PyObject* pool_repr(PyObject* self) noexcept {
    return entry([&] {
        PoolObject* pool = as_pool(self);
        py::object coeff = pool->coeff;
        py::object terms = pool->is_none ? steal(PyUnicode_FromString("None")) : steal(PyObject_Repr(term_list(*pool->state, store_of(pool)).ptr()));
        return steal(PyUnicode_FromFormat("TermPool(coeff=%R, terms=%U)", coeff.ptr(), terms.ptr()));
    });
}

PyObject* pool_coeff_get(PyObject* self, void*) noexcept { return entry([&] { return as_pool(self)->coeff; }); }

int pool_coeff_set(PyObject* self, PyObject* value, void*) noexcept {
    return entry_status([&] {
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute 'coeff'");
        as_pool(self)->coeff = borrow(value);
    });
}

PyObject* pool_is_none_get(PyObject* self, void*) noexcept { return entry([&] { return boolean(as_pool(self)->is_none); }); }

int pool_is_none_set(PyObject* self, PyObject* value, void*) noexcept {
    return entry_status([&] {
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute '_is_none'");
        as_pool(self)->is_none = truthy(value);
    });
}

// ----- PoolTerm ---------------------------------------------------------------------------------------

PyObject* poolterm_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    return entry([&] {
        static const char* keywords[] = {"term", nullptr};
        PyObject* term = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:PoolTerm", const_cast<char**>(keywords), &term))
            throw PythonError{};
        return new_element(state_of_type(type), term);
    });
}

void poolterm_dealloc(PyObject* self) {
    dealloc(self, [&] { std::destroy_at(&as_element(self)->term); });
}

int poolterm_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_element(self)->term.ptr());
    return 0;
}

int poolterm_clear(PyObject* self) {
    py::object old = std::move(as_element(self)->term);
    return 0;
}

/// Its own members first; then, as the reference's __getattr__, the term's, except special names.
PyObject* poolterm_getattro(PyObject* self, PyObject* name) noexcept {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError) || !PyUnicode_Check(name)) return found;
    if (PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_')
        return nullptr;
    py::object term = as_element(self)->term;
    if (!term) return nullptr;
    PyErr_Clear();
    return PyObject_GetAttr(term.ptr(), name);
}

PyObject* poolterm_term_get(PyObject* self, void*) noexcept { return entry([&] { return borrow(element_term(self).ptr()); }); }

/// Getter and setter that forward one attribute to the term.
template <py::object State::*Name>
PyObject* poolterm_forward_get(PyObject* self, void*) noexcept {
    return entry([&] {
        py::object term = borrow(element_term(self).ptr());
        return get_attr(term, as_element(self)->state->*Name);
    });
}
template <py::object State::*Name>
int poolterm_forward_set(PyObject* self, PyObject* value, void*) noexcept {
    return entry_status([&] {
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
        py::object term = borrow(element_term(self).ptr());
        set_attr(term, as_element(self)->state->*Name, value);
    });
}

PyObject* poolterm_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return entry([&] {
        if (op != Py_EQ && op != Py_NE) return borrow(Py_NotImplemented);
        py::object term = borrow(element_term(self).ptr());
        py::object equal = steal(PyObject_RichCompare(term.ptr(), other, Py_EQ));
        if (op == Py_EQ || equal.ptr() == Py_NotImplemented) return equal;
        return boolean(!truthy(equal));
    });
}

Py_hash_t poolterm_hash(PyObject* self) noexcept {
    PyObject* term = as_element(self)->term.ptr();
    if (term == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "_term");
        return -1;
    }
    return PyObject_Hash(term);
}

/// a * b with either side a PoolTerm: the product of what they stand for.
PyObject* poolterm_multiply(PyObject* a, PyObject* b) noexcept {
    return entry([&] {
        PyNumberMethods* numbers = Py_TYPE(a)->tp_as_number;
        PyObject* mine = numbers != nullptr && numbers->nb_multiply == poolterm_multiply ? a : b;
        PyTypeObject* element = Py_TYPE(mine);
        py::object left = Py_TYPE(a) == element ? borrow(element_term(a).ptr()) : borrow(a);
        py::object right = Py_TYPE(b) == element ? borrow(element_term(b).ptr()) : borrow(b);
        return steal(PyNumber_Multiply(left.ptr(), right.ptr()));
    });
}

PyObject* poolterm_str(PyObject* self) noexcept {
    return entry([&] { return steal(PyObject_Str(borrow(element_term(self).ptr()).ptr())); });
}

PyObject* poolterm_repr(PyObject* self) noexcept {
    return entry([&] { return steal(PyObject_Repr(borrow(element_term(self).ptr()).ptr())); });
}

PyObject* poolterm_deepcopy(PyObject* self, PyObject* memo) noexcept {
    return entry([&] {
        py::object term = borrow(element_term(self).ptr());
        return deep_copy(*as_element(self)->state, term, memo == Py_None ? py::handle() : py::handle(memo));
    });
}

PyObject* poolterm_reduce(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        py::object args = steal(PyTuple_Pack(1, element_term(self).ptr()));
        return steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.ptr()));
    });
}

// ----- TermDict and its iterator ------------------------------------------------------------------------

PyObject* termdict_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    return entry([&] {
        if (PyTuple_GET_SIZE(args) != 0 || (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0))
            raise(PyExc_TypeError, "TermDict() takes no arguments");
        return new_dict(state_of_type(type));
    });
}

/// Drops `entries` in order, each one's Term (and what it was seen with) requested a few entries ahead:
/// letting go of a large store is otherwise a cache miss per object, one after another.
void release_in_order(Buffer<Entry> entries) {
    constexpr size_t kAhead = 24;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (k + kAhead < entries.size()) {
            const Entry& ahead = entries[k + kAhead];
            for (PyObject* object : {ahead.term.ptr(), ahead.seen_op(), ahead.seen_value()})
                if (object != nullptr) __builtin_prefetch(object, 1);
        }
        entries[k].release();
    }
}  // the buffer's own destruction then finds nothing to drop

void termdict_dealloc(PyObject* self) {
    dealloc(self, [&] {
        Store& store = as_dict(self)->store;
        const bool made = store.packed != store.live;  // else no entry holds a Term to request ahead
        Buffer<Entry> entries = store.clear();
        std::destroy_at(&store);
        // Last, as the store's own destruction would free it: the block cache keeps the newest blocks.
        if (made) release_in_order(std::move(entries));
    });
}

int termdict_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return as_dict(self)->store.traverse(visit, arg);
}

int termdict_clear_refs(PyObject* self) {
    Buffer<Entry> dropped = as_dict(self)->store.clear();
    return 0;
}

/// Iterating yields the stored Terms; the caller may change them, so the keys become stale.
PyObject* termdict_iter(PyObject* self) noexcept {
    return entry([&] {
        DictObject* dict = as_dict(self);
        hand_out(*dict->state, dict->store);
        dict->store.stale = true;
        py::object it = allocate(type_of(dict->state->iterator_type));
        IteratorObject* i = as_iterator(it.ptr());
        new (&i->dict) py::object(borrow(self));
        i->position = 0;
        i->yielded = 0;
        i->live = dict->store.live;
        i->layout = dict->store.layout;
        return it;
    });
}

Py_ssize_t termdict_length(PyObject* self) noexcept { return Py_ssize_t(as_dict(self)->store.live); }

/// The index of the entry under the Python key `pykey`, or -1.
Py_ssize_t termdict_find(DictObject* dict, PyObject* pykey) {
    Key key;
    lookup_key(pykey, key);
    return dict->store.find(key);
}

/// The pool element under the Python key `pykey`, or an empty handle: its term settled, handed out, and its
/// element made now if no view made it yet.
py::object termdict_lookup(DictObject* dict, PyObject* pykey) {
    Store& store = dict->store;
    Key key;
    lookup_key(pykey, key);
    for (;;) {
        const Py_ssize_t i = store.find(key);
        if (i < 0) return py::object();
        Entry& e = store.entries[size_t(i)];
        if (e.unmade()) {  // Python code: look again afterwards
            unpack_entry(*dict->state, store, size_t(i));
            continue;
        }
        if (e.pending()) {  // Python code: look again afterwards
            settle_entry(*dict->state, store, size_t(i));
            continue;
        }
        e.owned = false;
        if (e.element()) return e.element();
        py::object term = e.term;
        py::object element = new_element(*dict->state, term);  // an allocation: the entry may move
        const Py_ssize_t j = store.find(key);
        if (j >= 0 && store.entries[size_t(j)].term.is(term) && !store.entries[size_t(j)].element())
            store.entries[size_t(j)].set_element(element);
        return element;
    }
}

PyObject* termdict_subscript(PyObject* self, PyObject* pykey) noexcept {
    return entry([&] {
        py::object element = termdict_lookup(as_dict(self), pykey);
        if (!element) {
            PyErr_SetObject(PyExc_KeyError, pykey);
            throw PythonError{};
        }
        return element;
    });
}

int termdict_contains(PyObject* self, PyObject* pykey) noexcept {
    Py_ssize_t found = -1;
    const int status = entry_status([&] { found = termdict_find(as_dict(self), pykey); });
    return status < 0 ? -1 : found >= 0;
}

PyObject* termdict_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return entry([&] {
        if (nargs < 1 || nargs > 2) {
            PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
            throw PythonError{};
        }
        py::object element = termdict_lookup(as_dict(self), args[0]);
        return element ? element : borrow(nargs == 2 ? args[1] : Py_None);
    });
}

PyObject* termdict_keys(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        const Snapshot held = as_dict(self)->store.snapshot();
        py::object list = steal(PyList_New(Py_ssize_t(held.entries.size())));
        for (size_t i = 0; i < held.entries.size(); ++i)
            PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), held.key_object(held.entries[i]).release().ptr());
        return list;
    });
}

PyObject* termdict_values(PyObject* self, PyObject*) noexcept {
    return entry([&] { return element_list(*as_dict(self)->state, as_dict(self)->store); });
}

PyObject* termdict_items(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        DictObject* dict = as_dict(self);
        py::object elements = element_list(*dict->state, dict->store);
        const Snapshot held = dict->store.snapshot();  // no code ran since: the same entries, in the same order
        py::object list = steal(PyList_New(Py_ssize_t(held.entries.size())));
        for (size_t i = 0; i < held.entries.size(); ++i) {
            py::object pair = steal(PyTuple_Pack(2, held.key_object(held.entries[i]).ptr(),
                                                 PyList_GET_ITEM(elements.ptr(), Py_ssize_t(i))));
            PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), pair.release().ptr());
        }
        return list;
    });
}

PyObject* termdict_clear(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        { Buffer<Entry> dropped = as_dict(self)->store.clear(); }
        return borrow(Py_None);
    });
}

PyObject* termdict_repr(PyObject* self) noexcept {
    return entry([&] {
        py::object items = steal(termdict_items(self, nullptr));
        py::object dict = steal(PyDict_New());
        check_status(PyDict_MergeFromSeq2(dict.ptr(), items.ptr(), 1));
        return steal(PyUnicode_FromFormat("TermDict(%R)", dict.ptr()));
    });
}

PyObject* termdict_stale_get(PyObject* self, void*) noexcept { return entry([&] { return boolean(as_dict(self)->store.stale); }); }

int termdict_stale_set(PyObject* self, PyObject* value, void*) noexcept {
    return entry_status([&] {
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute 'stale'");
        as_dict(self)->store.stale = truthy(value);
    });
}

void termdictiter_dealloc(PyObject* self) {
    dealloc(self, [&] { std::destroy_at(&as_iterator(self)->dict); });
}

int termdictiter_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iterator(self)->dict.ptr());
    return 0;
}

int termdictiter_clear(PyObject* self) {
    py::object old = std::move(as_iterator(self)->dict);
    return 0;
}

PyObject* termdictiter_next(PyObject* self) noexcept {
    return entry([&]() -> py::object {
        IteratorObject* it = as_iterator(self);
        for (;;) {
            if (!it->dict) return py::object();
            py::object dict = it->dict;  // held: unpacking an entry runs Python code
            Store& store = as_dict(dict.ptr())->store;
            if (store.layout != it->layout || store.live != it->live) {
                { py::object old = std::move(it->dict); }
                raise(PyExc_RuntimeError, "TermDict changed size during iteration");
            }
            while (it->position < store.entries.size() && !store.entries[it->position].unmade()) {
                const Entry& e = store.entries[it->position++];
                if (e.term) {
                    ++it->yielded;
                    return e.term;
                }
            }
            if (it->position >= store.entries.size()) {
                py::object old = std::move(it->dict);
                return py::object();
            }
            // Merged into a packed entry since iteration began: its Term now, then the checks again.
            unpack_entry(*as_dict(dict.ptr())->state, store, it->position);
        }
    });
}

PyObject* termdictiter_length_hint(PyObject* self, PyObject*) noexcept {
    return entry([&] {
        IteratorObject* it = as_iterator(self);
        const size_t left = it->dict && it->live >= it->yielded ? it->live - it->yielded : 0;
        return steal(PyLong_FromSize_t(left));
    });
}
