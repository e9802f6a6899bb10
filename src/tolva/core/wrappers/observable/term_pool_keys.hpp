// tolva/core/wrappers/observable/term_pool_keys.hpp: operator keys: their words, their hashing, and reading
// them from letters and qubits. A piece of the _term_pool module: term_pool.cpp includes it inside its
// namespace, after the pieces listed before it there (not a header of its own).

// ----- operator keys ----------------------------------------------------------------------------------

// The words of a key, their hashing and their written orders (key_words.hpp).
using key_words::append_words;
using key_words::hash_finish;
using key_words::hash_fold;
using key_words::hash_words;
using key_words::inline_order;
using key_words::KeyWords;
using key_words::kHashFactor;
using key_words::kHashSeed;
using key_words::kInlineOrder;
using key_words::kKeyOrder;
using key_words::kQubitBound;
using key_words::kWrittenTag;
using key_words::letter_of;
using key_words::mix;
using key_words::pair_word;
using key_words::qubit_bits;
using key_words::qubit_of;
using key_words::same_words;
using key_words::written_place;

/// An operator key: native words, or the reference's Python tuple (`generic`) when it has no native form.
struct Key {
    KeyWords words;
    py::object generic;
    uint64_t hash = 0;
    // How the letters it was made from relate to its words, when that makes checking them again cheap:
    // kKeyOrder when they were its words as they stand, kWrittenTag with the permutation code of
    // inline_order when they were its words in another order (distinct qubits, no "I"), 0 when neither.
    uint32_t written = 0;
    bool identity = false;  // the key of a term with no letter other than "I"
    bool ascending = true;  // packed_key's: the letters it was made from were already in the key's order
    /// Room for n words, their relation to any letters unknown (written 0).
    uint64_t* reset(size_t n) {
        written = 0;
        return words.reset(n);
    }
    /// The n words at `words` (which must outlast the key), not copied; their relation to any letters unknown.
    void view(const uint64_t* from, size_t n) {
        written = 0;
        words.view(from, n);
    }
    bool native() const { return !generic; }
};

/// The integer value of a qubit, or false when it is not an integer in the native range.
bool qubit_value(PyObject* qubit, int64_t& out) {
    py::object index;
    if (!PyLong_Check(qubit)) {
        if (!PyIndex_Check(qubit)) return false;
        PyObject* converted = PyNumber_Index(qubit);
        if (converted == nullptr) {
            // The reference never calls __index__: a failing one only means "not an integer" here.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
            PyErr_Clear();
            return false;
        }
        index = steal(converted);
        qubit = converted;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(qubit, &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow != 0 || value >= kQubitBound || value < -kQubitBound) return false;
    out = value;
    return true;
}

/// Spin keys up to this many letters are ordered by rank placement, longer ones by a stable sort.
constexpr size_t kRankSortMax = 16;

/// Without `hashed`, for a key that is only compared, its hash is left unset.
inline void finish(Key& key, bool hashed = true) {
    key.identity = key.words.size() == 0;
    if (hashed) key.hash = hash_words(key.words.data(), key.words.size());
}

/// The native key of n letters (a str's characters), the i-th on the qubit that qubit(i, out) reads,
/// following the reference step by step; false when they have no native key.
template <class Char, class Qubit>
bool key_of_chars(const Char* data, Py_ssize_t n, Key& key, const Qubit& qubit_at, bool hashed = true) {
    uint64_t* words = key.reset(size_t(n));
    bool has_identity = false, spin = true, ascending = true;
    int64_t previous = 0;
    // The qubits of letters other than "I", one bit each, while all are distinct and below 64.
    uint64_t present = 0;
    bool distinct_below_64 = true;
    // Without branches on the letters and qubits, which are as good as random.
    for (Py_ssize_t i = 0; i < n; ++i) {
        int64_t qubit;
        if (!qubit_at(i, qubit)) return false;
        const Py_UCS4 letter = data[i];
        const bool identity = letter == 'I';
        has_identity |= identity;
        spin &= identity | (letter - 'X' <= 2u);  // X, Y and Z are consecutive code points
        ascending &= (i == 0) | (previous < qubit);
        previous = qubit;
        words[i] = pair_word(qubit, letter);
        const uint64_t bit = uint64_t(qubit) < 64 ? uint64_t(1) << qubit : 0;
        distinct_below_64 &= identity | ((bit != 0) & ((present & bit) == 0));
        present |= identity ? 0 : bit;
    }
    // Letters outside the spin alphabet, or no "I" and qubits strictly ascending: the operator as written.
    key.written = kKeyOrder;
    if (spin && (has_identity || !ascending)) {
        key.written = 0;
        size_t m = 0;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (letter_of(words[i]) != 'I') words[m++] = words[i];
        if (distinct_below_64) {
            if (!has_identity && m <= kInlineOrder) {
                // The written letter k goes to the place of its qubit among all of them.
                uint32_t code = 0;
                for (size_t k = 0; k < m; ++k) {
                    const uint64_t below = (uint64_t(1) << qubit_of(words[k])) - 1;
                    code |= uint32_t(__builtin_popcountll(present & below)) << (4 * k);
                }
                key.written = kWrittenTag | code;
            }
            // Each pair goes to its qubit's place, read back in ascending order: no comparison at all.
            uint64_t by_qubit[64];
            for (size_t i = 0; i < m; ++i) by_qubit[qubit_of(words[i])] = words[i];
            size_t k = 0;
            for (uint64_t bits = present; bits; bits &= bits - 1) words[k++] = by_qubit[__builtin_ctzll(bits)];
        } else if (m <= kRankSortMax) {
            // Stable: letters on a repeated qubit keep their order. A few pairs go straight to their rank,
            // without the branches of a comparison sort: rank = pairs on lower qubits + pairs on the same
            // qubit earlier.
            uint64_t sorted[kRankSortMax];
            for (size_t i = 0; i < m; ++i) {
                const uint64_t q = qubit_bits(words[i]);
                size_t rank = 0;
                for (size_t j = 0; j < m; ++j) rank += (qubit_bits(words[j]) < q) | ((j < i) & (qubit_bits(words[j]) == q));
                sorted[rank] = words[i];
            }
            std::copy_n(sorted, m, words);
        } else {
            std::stable_sort(words, words + m, [](uint64_t a, uint64_t b) { return qubit_bits(a) < qubit_bits(b); });
        }
        key.words.shrink(m);
    }
    finish(key, hashed);
    return true;
}

/// key_of_chars over the characters of `op` (a str), read at their width.
template <class Qubit>
bool key_of_letters(PyObject* op, Py_ssize_t n, Key& key, const Qubit& qubit_at, bool hashed = true) {
    const void* data = PyUnicode_DATA(op);
    switch (PyUnicode_KIND(op)) {
        case PyUnicode_1BYTE_KIND: return key_of_chars(static_cast<const Py_UCS1*>(data), n, key, qubit_at, hashed);
        case PyUnicode_2BYTE_KIND: return key_of_chars(static_cast<const Py_UCS2*>(data), n, key, qubit_at, hashed);
        default: return key_of_chars(static_cast<const Py_UCS4*>(data), n, key, qubit_at, hashed);
    }
}

/// The native key of letters `op` (a str) on `seq` (a list or tuple); false when they have none. `seq`
/// may be the term's own list: items are read only while no Python code runs, and a list holding non-int
/// qubits (whose __index__ is Python code) is copied first.
bool native_key(PyObject* op, PyObject* seq, Key& key) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(op);
    if (n != PySequence_Fast_GET_SIZE(seq)) return false;
    if (PyList_Check(seq))
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!PyLong_Check(PyList_GET_ITEM(seq, i))) {
                py::object copy = steal(PyList_AsTuple(seq));
                return native_key(op, copy.ptr(), key);
            }
    return key_of_letters(op, n, key, [&](Py_ssize_t i, int64_t& qubit) { return qubit_value(PySequence_Fast_ITEMS(seq)[i], qubit); });
}

/// native_key's answer for a list of exact ints each in [0, bound), read in one pass; false as well when
/// a qubit is not such an int. Unhashed without `hashed` (see finish).
bool bounded_native_key(PyObject* op, PyObject* list, int64_t bound, Key& key, bool hashed = true) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(op);
    if (n != PyList_GET_SIZE(list)) return false;
    bound = std::min(bound, kQubitBound);
    return key_of_letters(op, n, key, [&](Py_ssize_t i, int64_t& qubit) {
        return nonnegative_int(PyList_GET_ITEM(list, i), qubit) && qubit < bound;
    }, hashed);
}

/// Whether the letters `op` (a str) on `list` (an exact list) are the n key words `words` in the order
/// `written` (a Key's, not 0), each qubit an exact int below `bound`. If so, their key is those words (their
/// order only permutes distinct qubits, or is the key's own, which keys to itself), and it was checked
/// without building it. `op` is `seen_op` (see Entry::set_seen), whose letters are known to be the words'
/// in that order, or else an exact str that is read.
bool written_as(PyObject* op, PyObject* list, const uint64_t* words, size_t n, uint32_t written, int64_t bound,
                PyObject* seen_op = nullptr) {
    const bool as_key = written == kKeyOrder;
    if ((!as_key && ((written & kWrittenTag) == 0 || n > kInlineOrder)) || size_t(PyList_GET_SIZE(list)) != n)
        return false;
    PyObject* const* items = PySequence_Fast_ITEMS(list);
    const auto word_at = [&](size_t k) { return words[as_key ? k : written_place(written, k)]; };
    // Every qubit an exact int below the bound, and letter k on qubit k matching word_at(k).
    const auto all_match = [&](const auto& matches) {
        bool same = true;
        int64_t top = 0;
        for (size_t k = 0; k < n; ++k) {
            int64_t qubit;
            if (!nonnegative_int(items[k], qubit)) return false;
            same &= matches(k, qubit);
            top = std::max(top, qubit);
        }
        return same && top < bound;
    };
    if (op == seen_op && op != nullptr)
        return all_match([&](size_t k, int64_t qubit) { return qubit_of(word_at(k)) == qubit; });
    if (size_t(PyUnicode_GET_LENGTH(op)) != n || PyUnicode_KIND(op) != PyUnicode_1BYTE_KIND) return false;
    const Py_UCS1* letters = PyUnicode_1BYTE_DATA(op);
    return all_match([&](size_t k, int64_t qubit) { return pair_word(qubit, letters[k]) == word_at(k); });
}

/// A Python key (letters, qubits) taken natively as it stands; false when it has no native form.
bool native_from_python(py::handle pykey, Key& key) {
    PyObject* p = pykey.ptr();
    if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2) return false;
    PyObject* letters = PyTuple_GET_ITEM(p, 0);
    PyObject* qubits = PyTuple_GET_ITEM(p, 1);
    if (!PyUnicode_Check(letters) || !PyTuple_Check(qubits)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(letters);
    if (n != PyTuple_GET_SIZE(qubits)) return false;
    const int kind = PyUnicode_KIND(letters);
    const void* data = PyUnicode_DATA(letters);
    uint64_t* words = key.reset(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        int64_t qubit;
        if (!qubit_value(PyTuple_GET_ITEM(qubits, i), qubit)) return false;
        words[i] = pair_word(qubit, PyUnicode_READ(kind, data, i));
    }
    finish(key);
    return true;
}

/// `key` as a lookup key: native when it has that form, else the object itself (a dict lookup by it).
void lookup_key(py::handle pykey, Key& key) {
    if (native_from_python(pykey, key)) return;
    key.generic = borrow(pykey.ptr());
    const Py_hash_t h = PyObject_Hash(pykey.ptr());
    if (h == -1) throw PythonError{};
    key.hash = mix(uint64_t(h));
}

/// The key of the operator `op` on `qbits` (the reference's `_operator_key`).
void operator_key(State& st, py::handle op, py::handle qbits, Key& key) {
    // Anything but an exact str is joined, as the reference does: a subclass's iteration is its own.
    py::object letters = PyUnicode_CheckExact(op.ptr()) ? borrow(op.ptr()) : steal(PyUnicode_Join(st.empty.ptr(), op.ptr()));
    py::object seq = PyList_CheckExact(qbits.ptr()) || PyTuple_CheckExact(qbits.ptr())
                         ? borrow(qbits.ptr())
                         : steal(PySequence_Tuple(qbits.ptr()));
    if (native_key(letters.ptr(), seq.ptr(), key)) return;
    // Rare operators: the reference decides, on the str and the tuple (an iterator is not read twice).
    py::object pykey = call(reference_helper(st, st.operator_key_helper), letters, seq);
    if (native_from_python(pykey, key)) return;  // for instance unequal lengths that the key truncates
    lookup_key(pykey, key);
    key.identity = !truthy(steal(PySequence_GetItem(pykey.ptr(), 0)));
}

/// The key of a term, from its `op` and `qbits` read in that order.
void term_key(State& st, py::handle term, Key& key) {
    py::object op = get_attr(term, st.op);
    py::object qbits = get_attr(term, st.qbits);
    operator_key(st, op, qbits, key);
}

/// Equality of two keys; a generic comparison is Python code.
bool same_key(const Key& a, const Key& b) {
    if (a.native() != b.native() || a.hash != b.hash) return false;
    if (a.native())
        return a.words.size() == b.words.size() &&
               same_words(a.words.data(), b.words.data(), a.words.size());
    const int r = PyObject_RichCompareBool(a.generic.ptr(), b.generic.ptr(), Py_EQ);
    check_status(r);
    return r != 0;
}

inline Py_hash_t python_hash(const Key& key) {
    const Py_hash_t h = Py_hash_t(key.hash);
    return h == -1 ? -2 : h;
}

/// The Python tuple (letters, qubits) of native words.
py::object key_tuple(const uint64_t* words, size_t n) {
    Py_UCS4 widest = 0;
    for (size_t i = 0; i < n; ++i) widest = std::max(widest, letter_of(words[i]));
    py::object letters = steal(PyUnicode_New(Py_ssize_t(n), widest));
    const int kind = PyUnicode_KIND(letters.ptr());
    void* data = PyUnicode_DATA(letters.ptr());
    for (size_t i = 0; i < n; ++i) PyUnicode_WRITE(kind, data, Py_ssize_t(i), letter_of(words[i]));
    py::object qubits = steal(PyTuple_New(Py_ssize_t(n)));
    for (size_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(qubits.ptr(), Py_ssize_t(i), steal(PyLong_FromLongLong(qubit_of(words[i]))).release().ptr());
    return steal(PyTuple_Pack(2, letters.ptr(), qubits.ptr()));
}
