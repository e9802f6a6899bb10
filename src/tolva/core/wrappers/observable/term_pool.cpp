// tolva/core/wrappers/observable/term_pool.cpp: the term pool of observables in C++, the extension module
// tolva.core.wrappers._term_pool (TermPool, PoolTerm, TermDict, hash_term, term_equality, operator_key).
//
// The contract is the docstring of tolva/core/wrappers/term_utils.py; its pure-Python pool is the
// reference this one must agree with, term for term and in the same order. Particular to this module:
//  - an operator key is held natively, one 64-bit word per (qubit, letter) pair in key order, when the
//    letters and qubits are equally many and every qubit is an integer (int, bool, or anything with
//    __index__) below 2^42 in magnitude; any other operator is keyed by the Python tuple of the reference
//    `_operator_key`. So a qubit that is not an integer (1.0) never matches an integer one (1);
//  - `hash_term` hashes that key: equal keys hash equal, but the value is not `hash(key)` of the tuple;
//  - a merge stores a deep copy of the held term, as the reference does. A copy the pool made and has not
//    handed out since is the pool's alone (`owned`): later merges give it their sum in place, and a
//    plain-number sum even waits in the entry (`pending`) until anything reads or hands out the terms.
//    Deep copies are the main cost of building a pool, and no caller can tell this from fresh copies;
//  - references live in pybind11 handles; the only hand-written count is the type reference that a heap
//    type's dealloc must drop.
// Python code can run at every attribute read, arithmetic step, comparison and allocation (the collector
// may run finalizers), and it may change the pool being worked on. So no reference into the storage is
// held across such a call: the storage is consistent before any of them, references it drops are released
// only once it is, and lookups are redone when its `stamp` moved.
#include "standalone.hpp"  // the standalone modules' frame, over the observable module's handle helpers
#include "buffers.hpp"
#include "pool_api.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tolva::term_pool {

using buffers::Buffer;
using coefficients::Num;

extern PyModuleDef module_def;

namespace {

using standalone::entry;
using standalone::entry_status;
using standalone::intern;
using standalone::method;
using standalone::slot;

// ----- small helpers over the handles --------------------------------------------------------------

/// Calls fn(item) for each item of an iterable.
template <class F>
void for_each_item(py::handle iterable, F fn) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) fn(steal(raw));
    if (PyErr_Occurred()) throw PythonError{};
}


// ----- module state -------------------------------------------------------------------------------

/// The value of `obj` when it is an exact int in [0, 2^63): read through the C API, whatever the
/// allocator or the interpreter's caching of small ints.
inline bool nonnegative_int(PyObject* obj, int64_t& out) {
    if (!PyLong_CheckExact(obj)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || value < 0) return false;  // an exact int raises nothing here
    out = int64_t(value);
    return true;
}

/// Everything the module keeps, one per module object (reached from each instance through `state`).
struct State {
    // The module's types. They refer back to the module, so the module's m_clear drops them.
    py::object pool_type, element_type, dict_type, iterator_type;
    // Interned names and constants.
    py::object op, qbits, coeff, deepcopy, add_term, helpers_module, operator_key_helper, all_close_helper;
    py::object empty, zero;
    py::object copy_module, number_abc;
    py::object dunder_deepcopy, deepcopy_dispatch;  // "__deepcopy__", "_deepcopy_dispatch"
    py::object loaded_deepcopy;  // copy.deepcopy as imported: the condition of the shortcut in `deep_copy`
    py::object numpy_name, float64_name, complex128_name;
    // numpy's float64 and complex128 as they were when this module was loaded (by term_utils, which imports
    // numpy first): a packed value of theirs comes back as the type it came from, whatever the names hold now.
    py::object loaded_float64, loaded_complex128;
    pool_api::TermFactory make_term = nullptr;  // given by the observable module, with copy_packable
    pool_api::CopyPackable copy_packable = nullptr;
    bool (*copies_packed)() = nullptr;
    pool_api::MadeReading made_reading = nullptr;
    pool_api::MadeReadingPlain made_reading_plain = nullptr;
    pool_api::CloseNatively close_natively = nullptr;
    // merges_packed's and made_reading_plain's answers during a run of native additions, asked again once
    // Python code ran (-1: see code_may_have_run).
    int merges_packed_now = -1;
    int made_plain_now = -1;
    uint64_t run = 1;  // the run of native steps going on: a new one once Python code may have run
    std::vector<pool_api::Letter> merge_letters;  // a merge's reading of its held Term: kept, not reallocated
    pool_api::Api api{};
};

/// Python code may have run since the answers a run of native additions keeps were asked.
inline void code_may_have_run(State& st) {
    st.merges_packed_now = st.made_plain_now = -1;
    ++st.run;
}

/// References a native step lets go of where letting go might run Python code (the last reference to a
/// caller's Term runs its finalizers): kept until the interpreter next runs its pending calls, between two
/// bytecodes, where any code may run. Process-wide (one interpreter: the observable module refuses
/// others) and never destroyed, so a call scheduled during finalization finds it.
class ReleasedLater {
  public:
    static void keep(py::object obj) {
        auto& queue = instance();
        queue.held_.push_back(std::move(obj));
        // A full queue of pending calls: the next keep asks again.
        if (!queue.scheduled_ && Py_AddPendingCall(release, nullptr) == 0) queue.scheduled_ = true;
    }

  private:
    static ReleasedLater& instance() {
        static ReleasedLater* queue = new ReleasedLater();
        return *queue;
    }
    static int release(void*) {
        auto& queue = instance();
        queue.scheduled_ = false;
        std::vector<py::object> held = std::move(queue.held_);
        queue.held_.clear();
        held.clear();  // finalizers may run here, and may keep more: those go to the next call
        return 0;
    }
    std::vector<py::object> held_;
    bool scheduled_ = false;
};

using ModuleSlot = standalone::ModuleSlot<State>;

State& state_of_module(PyObject* module) { return *static_cast<ModuleSlot*>(PyModule_GetState(module))->state; }

/// The state of the module that defined `type` or a base of it (a Python subclass has no module of its own).
State& state_of_type(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* module = check(PyType_GetModuleByDef(type, &module_def));
#else
    PyObject* module = nullptr;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro) && module == nullptr; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
        PyObject* candidate = reinterpret_cast<PyHeapTypeObject*>(base)->ht_module;
        if (candidate != nullptr && PyModule_GetDef(candidate) == &module_def) module = candidate;
    }
    if (module == nullptr) raise(PyExc_TypeError, "the type does not derive from a type of tolva.core.wrappers._term_pool");
#endif
    return state_of_module(module);
}

PyTypeObject* type_of(const py::object& type) {
    if (!type) raise(PyExc_RuntimeError, "tolva.core.wrappers._term_pool has been cleared");
    return reinterpret_cast<PyTypeObject*>(type.ptr());
}

/// `name` of term_utils, the pure-Python reference, looked up now (it imports this module, not the reverse).
py::object reference_helper(State& st, py::handle name) {
    PyObject* found = PyImport_GetModule(st.helpers_module.ptr());
    if (found == nullptr && PyErr_Occurred()) throw PythonError{};
    py::object module = found != nullptr ? steal(found) : steal(PyImport_Import(st.helpers_module.ptr()));
    return get_attr(module, name);
}

/// copy.deepcopy(obj, memo) (an empty memo: a fresh one), without the function's Python frame while it is
/// the one imported with this module (python.hpp's deep_copy).
py::object deep_copy(State& st, py::handle obj, py::handle memo = py::handle()) {
    py::handle loaded = st.api.literal_only ? py::handle() : py::handle(st.loaded_deepcopy);
    return tolva::deep_copy(st.copy_module, get_attr(st.copy_module, st.deepcopy), loaded,
                            {st.deepcopy_dispatch, st.dunder_deepcopy}, obj, memo);
}

/// True for a number exactly equal to zero, never for an expression (the reference's `_is_zero`).
bool is_zero(const State& st, py::handle c) {
    PyObject* p = c.ptr();
    PyTypeObject* type = Py_TYPE(p);
    if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(p) == 0.0;
    if (type == &PyLong_Type) return !truthy(c);
    if (type == &PyComplex_Type) {
        const Py_complex z = PyComplex_AsCComplex(p);
        return z.real == 0.0 && z.imag == 0.0;
    }
    // Subclasses of int, float and complex are numbers.Number without asking the ABC.
    if (!PyLong_Check(p) && !PyFloat_Check(p) && !PyComplex_Check(p)) {
        const int number = PyObject_IsInstance(p, st.number_abc.ptr());
        check_status(number);
        if (!number) return false;
    }
    const int equal = PyObject_RichCompareBool(p, st.zero.ptr(), Py_EQ);
    check_status(equal);
    return equal != 0;
}

/// An exact int, float or complex that is not zero: a coefficient add_term keeps, tested without code.
bool exact_nonzero(const State& st, PyObject* c) {
    PyTypeObject* type = Py_TYPE(c);
    return (type == &PyFloat_Type || type == &PyLong_Type || type == &PyComplex_Type) && !is_zero(st, py::handle(c));
}

/// An exact int (that fits), float or complex as a Num; false for any other value.
bool plain_num(PyObject* v, Num& out) {
    PyTypeObject* type = Py_TYPE(v);
    if (type == &PyFloat_Type) out = {Num::Float, 0, PyFloat_AS_DOUBLE(v), 0.0};
    else if (type == &PyComplex_Type) out = {Num::Complex, 0, PyComplex_RealAsDouble(v), PyComplex_ImagAsDouble(v)};
    else if (type != &PyLong_Type) return false;
    else {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow != 0) return false;
        out = {Num::Int, i, 0.0, 0.0};
    }
    return true;
}

// ----- operator keys ----------------------------------------------------------------------------------

using pool_api::kQubitBound;

/// One (qubit, letter) pair (pool_api::letter_word). Words order as their qubits do, which is all the
/// stable sort needs.
inline uint64_t pair_word(int64_t qubit, Py_UCS4 letter) { return pool_api::letter_word(qubit, uint32_t(letter)); }
inline uint64_t qubit_bits(uint64_t word) { return word >> 21; }
inline int64_t qubit_of(uint64_t word) { return int64_t(word >> 21) - kQubitBound; }
inline Py_UCS4 letter_of(uint64_t word) { return Py_UCS4(word & 0x1FFFFF); }

inline uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}
/// A key's hash is a polynomial over its words (a short dependency chain per word), then a strong
/// finalizer for the table. The polynomial's state after `n` words, from state `h`: h * F^n plus a share
/// that depends on the words alone, hash_fold(0, words, n). So the state after two runs of words is
/// hash_fold(h, first) * F^(second's length) + hash_fold(0, second): keys that share a run of words can
/// share its share.
constexpr uint64_t kHashSeed = 0x243f6a8885a308d3ULL, kHashFactor = 0x9e3779b97f4a7c15ULL;
/// Four words at a time it is the same polynomial, h * F^4 + (w0 * F^4 + w1 * F^3 + w2 * F^2 + w3 * F): the
/// chain through h is one multiply and one add per four words, the rest independent of it.
inline uint64_t hash_fold(uint64_t h, const uint64_t* words, size_t n) {
    constexpr uint64_t f1 = kHashFactor, f2 = f1 * f1, f3 = f2 * f1, f4 = f3 * f1;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) h = h * f4 + ((words[i] * f4 + words[i + 1] * f3) + (words[i + 2] * f2 + words[i + 3] * f1));
    for (; i < n; ++i) h = (h + words[i]) * kHashFactor;
    return h;
}
inline uint64_t hash_finish(uint64_t h, size_t n) { return mix(h ^ n); }
inline uint64_t hash_words(const uint64_t* words, size_t n) { return hash_finish(hash_fold(kHashSeed, words, n), n); }

/// Appends n words: the vector's range insert is a large call of its own, and keys are a few words long.
/// The new words are unwritten until copied (the allocator's default-initialisation), and the copy is a
/// plain loop, which a push_back per word is not (it stores the vector's end at every word).
inline void append_words(Buffer<uint64_t>& to, const uint64_t* words, size_t n) {
    const size_t at = to.size();
    if (to.capacity() - at < n) to.reserve(std::max(to.capacity() * 2, at + n));
    to.resize(at + n);
    uint64_t* out = to.data() + at;
    for (size_t k = 0; k < n; ++k) out[k] = words[k];
}

/// Whether two runs of n key words are equal. Keys are a few words long and a lookup compares mostly
/// equal ones (their hashes' tags matched): a plain loop beats the library call.
inline bool same_words(const uint64_t* a, const uint64_t* b, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

/// The words of a native key. Up to kInline of them live inline, so most keys cost no allocation; the
/// buffer does not move (`data_` may point into the object itself). A key may also read words that live
/// elsewhere (view), which must outlast it.
class KeyWords {
  public:
    static constexpr size_t kInline = 32;
    KeyWords() = default;
    KeyWords(const KeyWords&) = delete;
    KeyWords& operator=(const KeyWords&) = delete;

    /// Room for n words (the contents are not kept).
    uint64_t* reset(size_t n) {
        uint64_t* room = inline_;
        if (n > kInline) {
            heap_.reset(new uint64_t[n]);
            room = heap_.get();
        }
        data_ = room;
        size_ = n;
        return room;
    }
    /// The n words at `words`, not copied.
    void view(const uint64_t* words, size_t n) {
        data_ = words;
        size_ = n;
    }
    void shrink(size_t n) { size_ = n; }
    const uint64_t* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    uint64_t inline_[kInline];
    std::unique_ptr<uint64_t[]> heap_;
    const uint64_t* data_ = inline_;
    size_t size_ = 0;
};

constexpr uint32_t kKeyOrder = UINT32_MAX;
/// A packed term of at most this many letters keeps its own order in `order` itself, as a permutation of
/// its key's words (four bits per letter: the key position of the term's k-th letter); a longer one keeps
/// its words in the order arena, from index `order`.
constexpr uint32_t kInlineOrder = 8;
/// Such a code's places are below 8, so its top bit is free: set, it is a stored Term's written order
/// (Key::written), never a packed term's.
constexpr uint32_t kWrittenTag = 0x80000000u;
/// The key place of the k-th letter in a written order code with its tag: the low three bits of its
/// four (the last letter's fourth is the tag).
inline size_t written_place(uint32_t written, size_t k) { return (written >> (4 * k)) & 0x7; }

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

// ----- the ordered store of a TermDict -----------------------------------------------------------------

/// The references an entry needs only now and then, kept apart so that a packed entry stays small.
struct EntryExtra {
    py::object element;  // its PoolTerm, made by the first view that needs it
    py::object generic;  // the Python key, for an operator that has no native key
    py::object pending;  // owned only: a plain-number coefficient the term is to get before anyone looks
    uint64_t generic_hash = 0;  // the hash of `generic` (a native key's is computed from its words)
};

/// One stored term under its key.
struct Entry {
    py::object term;  // the stored Term; empty for a removed entry (a hole, until compaction)
    // Shared: no Term of this pool's yet, and the packed term is one that other pools hold too.
    pool_api::CellRef cell;
    std::unique_ptr<EntryExtra> extra;  // null while all three are empty
    uint32_t start = 0, length = 0;  // the native key: words [start, start + length) of the arena
    // Packed: no Term yet. The entry stands for a Term nobody else holds, with coefficient value() and the
    // letters of its key, in the key's order or, when `order` is not kKeyOrder, in the term's own order
    // (words [order, order + length) of the order arena). The Term is made when somebody reaches for it.
    uint32_t order = 0;
    // The pool made `term` (a merge's deep copy) and never handed it out: nothing else can reach it, so a
    // later merge may give it the new sum in place, which no one can tell from storing a fresh copy.
    bool owned = false;
    bool packed = false;

    Entry() = default;
    Entry(Entry&& other) noexcept
        : term(std::move(other.term)), cell(std::move(other.cell)), extra(std::move(other.extra)), start(other.start),
          length(other.length), order(other.order), owned(other.owned), packed(other.packed), kind_(other.kind_) {
        take_payload(other);
    }
    Entry& operator=(Entry&& other) noexcept {
        if (this == &other) return *this;
        drop_payload();
        term = std::move(other.term), cell = std::move(other.cell), extra = std::move(other.extra);
        start = other.start, length = other.length, order = other.order;
        owned = other.owned, packed = other.packed, kind_ = other.kind_;
        take_payload(other);
        return *this;
    }
    /// A copy (a snapshot's) leaves out what its Term was seen with: that is a shortcut, never needed.
    Entry(const Entry& other)
        : term(other.term), cell(other.cell), extra(other.extra ? new EntryExtra(*other.extra) : nullptr),
          start(other.start), length(other.length), order(other.order), owned(other.owned),
          packed(other.packed), kind_(other.kind_) {
        if (other.held_ == Held::Bits) payload_.num = other.payload_.num;
    }
    Entry& operator=(const Entry&) = delete;
    // Writes nothing unless there is something to drop: a large store's entries are let go of in passes.
    ~Entry() {
        if (held_ != Held::Bits) std::destroy_at(&payload_.seen);
    }
    /// Lets go of every reference the entry holds, in place; an entry that holds none is only read.
    void release() {
        if (term) term = py::object();
        if (cell) cell.reset();
        if (extra) extra.reset();
        if (held_ != Held::Bits) drop_payload();
    }

    bool unmade() const { return packed || bool(cell); }
    bool live() const { return unmade() || bool(term); }

    const py::object& element() const { return extra ? extra->element : kEmpty; }
    const py::object& generic() const { return extra ? extra->generic : kEmpty; }
    const py::object& pending() const { return extra ? extra->pending : kEmpty; }
    void set_element(py::object v) { set(&EntryExtra::element, std::move(v)); }
    /// The Python key and its hash (the key of an operator with no native form).
    void set_generic(py::object v, uint64_t hash) {
        set(&EntryExtra::generic, std::move(v));
        if (extra) extra->generic_hash = hash;
    }
    void set_pending(py::object v) { set(&EntryExtra::pending, std::move(v)); }
    py::object take_pending() { return extra ? std::move(extra->pending) : py::object(); }

    /// The packed coefficient (an int's bits share the real part's place).
    Num value() const {
        Num n;
        if (held_ != Held::Bits) return n;
        n.kind = kind_;
        if (kind_ == Num::Int) std::memcpy(&n.i, &payload_.num.first, sizeof n.i);
        else std::memcpy(&n.re, &payload_.num.first, sizeof n.re);
        n.im = payload_.num.im;
        return n;
    }
    void set_value(const Num& n) {
        drop_payload();
        kind_ = n.kind;
        if (n.kind == Num::Int) std::memcpy(&payload_.num.first, &n.i, sizeof payload_.num.first);
        else std::memcpy(&payload_.num.first, &n.re, sizeof payload_.num.first);
        payload_.num.im = n.im;
    }

    /// What the stored Term was read with when it was put here under its key: its letters `op` (an exact
    /// str, which in the order `order` are the key words' letters) and its coefficient's value (an exact
    /// int, float or complex, not zero). Each is a claim about that object alone, whichever Term the
    /// entry holds later, and holds while the object does: the entry keeps both, so neither address can
    /// come to name another object. A later read that finds the same objects need not read them again.
    /// Only for an entry that is not packed (a packed entry's coefficient takes their place).
    void set_seen(PyObject* op, PyObject* value) {
        drop_payload();
        new (&payload_.seen) Seen{borrow(op), borrow(value)};
        held_ = Held::Seen;
    }
    PyObject* seen_op() const { return held_ == Held::Seen ? payload_.seen.op.ptr() : nullptr; }
    PyObject* seen_value() const { return held_ == Held::Seen ? payload_.seen.value.ptr() : nullptr; }

    /// The coefficient's value (held) of the stored Term, as a check of a run of native steps found the
    /// Term: its letters written as `order` writes the key words, its validity check on. The claim holds
    /// while that run goes on (no Python code runs in it, and nothing changes the Term): its token is
    /// Store::checked_run, which every reader compares with the current run. Only for an entry that is not
    /// packed; dropped with its Term.
    void set_checked(PyObject* value) {
        drop_payload();
        new (&payload_.seen) Seen{py::object(), borrow(value)};
        held_ = Held::Checked;
    }
    PyObject* checked_value() const { return held_ == Held::Checked ? payload_.seen.value.ptr() : nullptr; }
    void drop_checked() {
        if (held_ == Held::Checked) drop_payload();
    }

  private:
    static inline const py::object kEmpty{};
    void set(py::object EntryExtra::*field, py::object v) {
        if (!extra) {
            if (!v) return;
            extra.reset(new EntryExtra());
        }
        (*extra).*field = std::move(v);
    }
    void drop_payload() {
        if (held_ != Held::Bits) std::destroy_at(&payload_.seen);
        held_ = Held::Bits;
        payload_.num = Bits{};
    }
    /// The payload of `other`, which is left with none.
    void take_payload(Entry& other) {
        held_ = other.held_;
        if (held_ == Held::Bits) payload_.num = other.payload_.num;
        else new (&payload_.seen) Seen{std::move(other.payload_.seen)};
        other.drop_payload();
    }

    struct Bits {
        uint64_t first = 0;
        double im = 0.0;
    };
    struct Seen {
        py::object op, value;
    };
    // A packed coefficient's bits, or what is known of a stored Term (Checked: `seen.value` alone): one at
    // a time, so they share the place and an entry stays as small.
    enum class Held : uint8_t { Bits, Seen, Checked };
    union Payload {
        Bits num;
        Seen seen;
        Payload() : num() {}
        ~Payload() {}
    };
    Num::Kind kind_ = Num::Int;
    Held held_ = Held::Bits;
    Payload payload_;
};
static_assert(sizeof(Entry) <= 56, "an entry stays seven words");

/// The coefficient of an unmade entry: its own, or its Cell's.
inline Num unmade_value(const Entry& e) { return e.packed ? e.value() : e.cell->value; }

/// Whether entry `e` keeps its term order in the order arena.
inline bool arena_order(const Entry& e) { return e.packed && e.order != kKeyOrder && e.length > kInlineOrder; }

/// The permutation code of `term_words`, the same words as `key_words` in another order (distinct qubits).
inline uint32_t inline_order(const uint64_t* key_words, const uint64_t* term_words, size_t n) {
    uint32_t code = 0;
    // Qubits below 64 (a product's, mostly): each key word's place by its qubit, read back with no search,
    // whose branches a processor cannot predict.
    uint8_t place[64];
    bool below_64 = true;
    for (size_t j = 0; j < n; ++j) {
        const int64_t q = qubit_of(key_words[j]);
        below_64 = below_64 && q >= 0 && q < 64;
        if (below_64) place[q] = uint8_t(j);
    }
    if (below_64) {
        for (size_t k = 0; k < n; ++k) code |= uint32_t(place[qubit_of(term_words[k])]) << (4 * k);
        return code;
    }
    for (size_t k = 0; k < n; ++k) {
        size_t j = 0;
        while (j + 1 < n && key_words[j] != term_words[k]) ++j;
        code |= uint32_t(j) << (4 * k);
    }
    return code;
}

/// The letters of an entry in its term's order: the key's words, or `scratch` (room for kInlineOrder words)
/// filled from the permutation, or the order arena's words.
inline const uint64_t* ordered_words(const Entry& e, const uint64_t* key_words, const uint64_t* order_arena,
                                     uint64_t* scratch) {
    if (!e.packed || e.order == kKeyOrder) return key_words;
    if (e.length > kInlineOrder) return order_arena + e.order;
    for (uint32_t k = 0; k < e.length; ++k) scratch[k] = key_words[(e.order >> (4 * k)) & 0xF];
    return scratch;
}

/// The live entries of a store with their keys, private to the caller.
struct Snapshot {
    std::vector<Entry> entries;
    std::vector<uint64_t> arena;
    std::vector<uint64_t> order;  // the term-order words of packed entries not in key order
    const uint64_t* term_words(const Entry& e, uint64_t* scratch) const {
        return ordered_words(e, arena.data() + e.start, order.data(), scratch);
    }
    void key_of(const Entry& e, Key& key) const {
        uint64_t* words = key.reset(e.length);
        std::copy_n(arena.data() + e.start, e.length, words);
        key.generic = e.generic();
        key.hash = e.generic() ? e.extra->generic_hash : hash_words(words, e.length);
        key.identity = e.length == 0 && !e.generic();
    }
    py::object key_object(const Entry& e) const {
        return e.generic() ? e.generic() : key_tuple(arena.data() + e.start, e.length);
    }
};

constexpr int32_t kEmptySlot = -1;
constexpr int32_t kDeletedSlot = -2;

/// A table slot: an entry index (or kEmptySlot, kDeletedSlot) and the high half of that entry's hash, so
/// a probe reads an entry only when the tags agree.
struct Slot {
    int32_t index;
    uint32_t tag;
};
/// A slot keeps the low half of its key's hash: the bits of its home slot in any table up to 2^32 slots (so
/// a table grows from its slots alone), and above them the bits that tell keys of one home apart.
inline uint32_t tag_of(uint64_t hash) { return uint32_t(hash); }

/// A CellBlock while its Cells are being made: counted as one of its Cells, so that it goes with the last
/// of them or, if none was made after all, with this.
class CellBlockHold {
  public:
    explicit CellBlockHold(pool_api::CellBlock* block) : block_(block) {
        if (block_ != nullptr) ++block_->live;
    }
    CellBlockHold(const CellBlockHold&) = delete;
    CellBlockHold& operator=(const CellBlockHold&) = delete;
    ~CellBlockHold() {
        if (block_ != nullptr && --block_->live == 0) pool_api::CellBlock::release(block_);
    }
    pool_api::CellBlock* get() const { return block_; }

  private:
    pool_api::CellBlock* block_;
};
/// Fewer Cells than this made at once get an allocation each.
constexpr size_t kBlockCells = 64;

/// Keys to entries in insertion order: entries in a vector (removal leaves a hole), keys in an arena of
/// words, an open-addressing table of entry indices (linear probing, at most half full). Nothing here runs
/// Python code except `find` on generic keys, and nothing here releases a reference: removed references are
/// handed back to the caller, who drops them once the store is consistent.
class Store {
  public:
    Buffer<Entry> entries;
    size_t live = 0;
    size_t packed = 0;    // entries with no Term yet
    bool stale = false;   // set by iteration: the next add_term keys the terms afresh
    uint64_t stamp = 0;   // moves with every insertion and removal
    uint64_t layout = 0;  // moves when entries change position (compaction, clear)
    // The run (State::run) in which the stored Terms were checked as they were taken (Entry::set_checked):
    // what each entry noted of its Term holds while it goes on. 0: none.
    uint64_t checked_run = 0;
    // Some entry may be owned, or owe a pending coefficient: set whenever one becomes so, cleared by a
    // hand-out, which leaves none of either. While false, a hand-out and its test have nothing to do.
    bool may_owe = false;

    /// Whether the letters `op` on `list` (an exact str and list) are, word for word, those entry e (a
    /// stored Term's) was keyed from, as it remembers them in `order`, all on qubits below `bound`: then
    /// they have its key, checked without building one.
    bool written_as(const Entry& e, PyObject* op, PyObject* list, int64_t bound) const {
        return !e.packed && !e.generic() && e.order != 0 &&
               tolva::term_pool::written_as(op, list, key_words(e), e.length, e.order, bound, e.seen_op());
    }

    bool matches(const Entry& e, const Key& key) const {
        return !e.generic() && e.length == key.words.size() &&
               same_words(arena_.data() + e.start, key.words.data(), e.length);
    }

    /// Starts loading the table slot where a lookup of `hash` begins (a batch of additions overlaps the
    /// cache misses of a large table this way).
    void prefetch(uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    /// Then the entry that slot names, and then that entry's key words: the lookup's later misses, each
    /// requested once the line before it has had time to arrive. Only the first slot of the probe is read.
    void prefetch_entry(uint64_t hash) const {
        if (slots_.empty()) return;
        const Slot& slot = slots_[hash & (slots_.size() - 1)];
        if (slot.index >= 0 && slot.tag == tag_of(hash)) __builtin_prefetch(&entries[size_t(slot.index)]);
    }
    /// True when the slot names an entry of that tag: most likely a merge.
    bool prefetch_words(uint64_t hash) const {
        if (slots_.empty()) return false;
        const Slot& slot = slots_[hash & (slots_.size() - 1)];
        if (slot.index < 0 || slot.tag != tag_of(hash)) return false;
        const Entry& e = entries[size_t(slot.index)];
        __builtin_prefetch(arena_.data() + e.start);
        // A merge into a stored Term reads it again, or only its coefficient's value where a check noted it.
        if (e.term) __builtin_prefetch(e.term.ptr());
        if (checked_run != 0)
            if (PyObject* checked = e.checked_value()) __builtin_prefetch(checked);
        // A merge into a shared entry reads its Cell (and the letters that follow it).
        if (e.cell) {
            __builtin_prefetch(e.cell.get());
            __builtin_prefetch(reinterpret_cast<const char*>(e.cell.get()) + 64);
        }
        return true;
    }

    /// The index of the entry under `key`, or -1.
    Py_ssize_t find(const Key& key) {
        for (;;) {
            if (slots_.empty()) return -1;
            const uint64_t before = stamp;
            const size_t mask = slots_.size() - 1;
            const uint32_t tag = tag_of(key.hash);
            bool restart = false;
            for (size_t s = key.hash & mask;; s = (s + 1) & mask) {
                const int32_t i = slots_[s].index;
                if (i == kEmptySlot) return -1;
                if (i == kDeletedSlot || slots_[s].tag != tag) continue;
                const Entry& e = entries[size_t(i)];
                if (key.native()) {
                    if (matches(e, key)) return i;
                    continue;
                }
                // Python's __eq__ runs only between keys of equal hashes, as in a dict.
                if (!e.generic() || e.extra->generic_hash != key.hash) continue;
                py::object held = e.generic();  // the comparison may run code that drops the entry
                const int r = PyObject_RichCompareBool(key.generic.ptr(), held.ptr(), Py_EQ);
                check_status(r);
                if (stamp != before) {
                    restart = true;
                    break;
                }
                if (r) return i;
            }
            if (!restart) return -1;
        }
    }

    /// Adds `term` under `key`, which must be absent, at the end (`pending` only for an owned term).
    void append(const Key& key, py::object term, bool owned = false, py::object pending = py::object()) {
        if (entries.size() >= size_t(INT32_MAX) || arena_.size() + key.words.size() >= size_t(UINT32_MAX))
            throw std::bad_alloc();
        if ((used_ + 1) * 2 > slots_.size()) grow(capacity_for(live + 1));
        const size_t length = key.native() ? key.words.size() : 0;
        Entry e;
        e.start = uint32_t(arena_.size());
        e.length = uint32_t(length);
        append_words(arena_, key.words.data(), length);
        e.term = std::move(term);
        e.order = key.native() ? key.written : 0;  // see Store::written_as
        e.set_generic(key.generic, key.hash);
        e.owned = owned;
        e.set_pending(std::move(pending));
        may_owe |= owned || bool(e.pending());
        entries.push_back(std::move(e));
        place(entries.size() - 1, key.hash);
        ++live;
        ++stamp;
    }

    /// Adds a packed entry under `key`, which must be absent, at the end. `term_words` are its letters in the
    /// term's own order, or null when that is the key's order.
    void append_packed(const Key& key, const Num& value, const uint64_t* term_words) {
        const size_t n = key.words.size();
        if (entries.size() >= size_t(INT32_MAX) || arena_.size() + n >= size_t(UINT32_MAX) ||
            order_arena_.size() + n >= size_t(UINT32_MAX))
            throw std::bad_alloc();
        if ((used_ + 1) * 2 > slots_.size()) grow(capacity_for(live + 1));
        // The words first: if their arrays cannot grow, no entry is left half made.
        const uint32_t start = uint32_t(arena_.size());
        append_words(arena_, key.words.data(), n);
        const uint32_t order = place_order(key.words.data(), term_words, n);
        Entry& e = entries.emplace_back();
        e.start = start;
        e.length = uint32_t(n);
        e.order = order;
        e.packed = true;
        e.set_value(value);
        place(entries.size() - 1, key.hash);
        ++live;
        ++packed;
        ++stamp;
    }

    /// The low half of each live entry's hash, by entry index, read off the table: all that a lookup or a
    /// table of up to 2^32 slots uses of a hash (a slot's home and its tag), for no hashing at all.
    std::vector<uint32_t> table_hashes() const {
        std::vector<uint32_t> out(entries.size(), 0);
        for (const Slot& slot : slots_)
            if (slot.index >= 0) out[size_t(slot.index)] = slot.tag;
        return out;
    }

    /// The words of entry e's native key.
    const uint64_t* key_words(const Entry& e) const { return arena_.data() + e.start; }

    /// The hash of entry i's key: computed again from its words (the entry does not keep it), or kept
    /// with the Python key.
    uint64_t hash_of(const Entry& e) const {
        return e.generic() ? e.extra->generic_hash : hash_words(arena_.data() + e.start, e.length);
    }

    /// The letters of an entry in its term's order (`scratch`: room for kInlineOrder words).
    const uint64_t* term_words(const Entry& e, uint64_t* scratch) const {
        return ordered_words(e, arena_.data() + e.start, order_arena_.data(), scratch);
    }

    /// Entry i, packed, gets the Term it stands for: an owned term from now on (one it shares with other
    /// pools, for a shared entry). The cell a shared entry lets go of goes to the caller.
    pool_api::CellRef unpack(size_t i, py::object term) {
        Entry& e = entries[i];
        e.term = std::move(term);
        e.owned = e.packed;
        may_owe |= e.owned;
        e.packed = false;
        --packed;
        return std::move(e.cell);
    }

    /// Entry i, packed, becomes shared: its Cell (made now, in `block` when given) is returned for another
    /// pool to hold.
    pool_api::CellRef share(size_t i, pool_api::CellBlock* block = nullptr) {
        Entry& e = entries[i];
        if (e.packed) {
            auto* cell = pool_api::Cell::create(e.value(), e.length, block);
            uint64_t scratch[kInlineOrder];
            const uint64_t* words = term_words(e, scratch);
            pool_api::Letter* letters = cell->letters();
            for (uint32_t k = 0; k < e.length; ++k) {
                letters[k].qubit = qubit_of(words[k]);
                letters[k].letter = uint32_t(letter_of(words[k]));
            }
            e.cell = pool_api::CellRef(cell);
            e.packed = false;
        }
        return e.cell;
    }

    /// One block for the Cells that share() would make for the packed entries `wanted(i)` selects; it holds
    /// none when they are few (each then gets an allocation of its own).
    template <class Wanted>
    CellBlockHold cell_block(const Wanted& wanted) const {
        // Too few unmade entries for a block: no pass over a store of stored Terms (a sum's) to find that.
        if (packed < kBlockCells) return CellBlockHold(nullptr);
        size_t cells = 0, letters = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].packed && wanted(i)) {
                ++cells;
                letters += entries[i].length;
            }
        return CellBlockHold(cells < kBlockCells ? nullptr : pool_api::CellBlock::make(cells, letters));
    }

    /// Whether every live entry is unmade (no Term made for it yet, a native key) with its qubits in
    /// [0, bound), or at least 0 when not `bounded`; with `made`, a stored Term with a native key and no
    /// pending coefficient passes too (its qubits are asked as it is read: see stored_term_holds).
    bool all_unmade_within(int64_t bound, bool bounded, bool made = false) const {
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            if ((e.cell && e.cell->made()) || e.generic()) return false;
            if (!e.unmade()) {
                if (!made || e.pending() || e.owned) return false;
                continue;
            }
            // An unmade entry's key has its qubits in ascending order: the first and the last say it all.
            if (e.length == 0) continue;
            if (qubit_of(arena_[e.start]) < 0 || (bounded && qubit_of(arena_[e.start + e.length - 1]) >= bound)) return false;
        }
        return true;
    }

    /// This store, empty, takes every live entry of `source` (all unmade, or stored Terms that add_term
    /// would store under the keys they have there) as a shared one, in order: what adding its terms one by
    /// one gives, since a pool's keys are distinct.
    void share_all_from(Store& source) {
        take_all_from(source, [](size_t, PyObject*&) { return true; }, 0);
    }
    /// share_all_from, where `holds(i, checked)` is asked for each live entry i of `source` as it comes:
    /// false at the first that does not hold, the entries taken so far left for the caller to clear. It
    /// may set `checked`, for the entry taken from i (Entry::set_checked). Leaves room for `more` entries.
    template <class Holds>
    bool take_all_from(Store& source, const Holds& holds, size_t more) {
        const bool same_places = begin_taking(source, more);
        const CellBlockHold block = source.cell_block([](size_t) { return true; });
        for (size_t i = 0; i < source.entries.size(); ++i) {
            if (!source.entries[i].live()) continue;
            PyObject* checked = nullptr;
            if (!holds(i, checked)) return false;
            Entry& e = take_key(source, source.entries[i], same_places);
            if (source.entries[i].term) {  // a stored Term: itself, as written (the same key words)
                e.term = source.entries[i].term;
                e.order = source.entries[i].order;
                if (checked != nullptr) e.set_checked(checked);
                ++live;
                continue;
            }
            e.cell = source.share(i, block.get());
            ++live, ++packed;
        }
        ++stamp;
        return true;
    }

    /// This store, empty, takes a copy of every live entry of `source` (all unmade), in order, as its own
    /// packed entry with value values[k] for the k-th (none zero): what adding copies of its terms one by
    /// one gives, since a pool's keys are distinct.
    void copy_all_from(const Store& source, const Num* values) {
        const bool same_places = begin_taking(source, 0);
        size_t k = 0;
        for (const Entry& from : source.entries) {
            if (!from.live()) continue;
            Entry& e = take_key(source, from, same_places);
            e.order = copied_order(source, from, e);
            e.packed = true;
            e.set_value(values[k++]);
        }
        live = packed = source.live;
        ++stamp;
    }

    /// Whether this store, empty, took the terms of `left` and then added those of `right` (each handed
    /// on uncopied, or, `negate`, as its negated copy): false, with nothing changed, when a term is made
    /// or a sum or negation is outside the model. Both must be all unmade (all_unmade_within). Keys of a
    /// pool are distinct, so adding one by one gives: left's terms in order, where right has one of the
    /// same key merged (the pool's own copy of left's term with the sum, in its place) or dropped at zero;
    /// then right's other terms, in order. No term is shared only to be merged a moment later, and no key
    /// is derived again from letters. (`left` and `right` may be one store.)
    bool combine_from(Store& left, Store& right, bool negate) {
        // Right's terms looked up in left, and every sum computed, before anything changes.
        std::vector<int32_t> partner(left.entries.size(), -1);
        std::vector<Num> sums(left.entries.size());
        // The low halves of left's hashes, where a lookup found its entry (that key's hash); the others are
        // read off left's table only when some entry was not found so.
        std::vector<uint32_t> left_hashes(left.entries.size());
        size_t matched = 0;
        // Right's live entries and their hashes first (a sequential pass), so that the lookups in left,
        // whose tables are often out of the cache by now, can be requested a few terms ahead.
        std::vector<std::pair<size_t, uint64_t>> lookups;
        lookups.reserve(right.live);
        const std::vector<uint32_t> right_hashes = right.table_hashes();
        for (size_t j = 0; j < right.entries.size(); ++j)
            if (right.entries[j].live()) lookups.emplace_back(j, right_hashes[j]);
        constexpr size_t kSlotAhead = 16, kEntryAhead = 10, kWordsAhead = 5;
        size_t unmatched = 0, words = 0;
        for (size_t k = 0; k < lookups.size(); ++k) {
            if (k + kSlotAhead < lookups.size()) left.prefetch(lookups[k + kSlotAhead].second);
            if (k + kEntryAhead < lookups.size()) left.prefetch_entry(lookups[k + kEntryAhead].second);
            if (k + kWordsAhead < lookups.size()) left.prefetch_words(lookups[k + kWordsAhead].second);
            const size_t j = lookups[k].first;
            const Entry& r = right.entries[j];
            // Right's value, negated for a difference (computed again where it is stored: a vector of them
            // cost a stalled store and reload of each).
            Num v = unmade_value(r);
            if (negate) {
                if (v.kind == Num::Int && v.i == INT64_MIN) return false;
                v = coefficients::neg(v);
            }
            const Py_ssize_t i = left.find_native(right.arena_.data() + r.start, r.length, lookups[k].second);
            if (i < 0) {
                ++unmatched;
                words += r.length;
                continue;
            }
            const Entry& held = left.entries[size_t(i)];
            try {
                sums[size_t(i)] = coefficients::add(unmade_value(held), v);
            } catch (coefficients::Unsupported&) {
                return false;
            }
            partner[size_t(i)] = int32_t(j);
            left_hashes[size_t(i)] = uint32_t(lookups[k].second);
            ++matched;
        }
        for (const Entry& e : left.entries) words += e.live() ? e.length : 0;
        const size_t most = left.live + unmatched;
        if (most >= size_t(INT32_MAX) || words >= size_t(UINT32_MAX)) throw std::bad_alloc();
        entries.reserve(most);
        arena_.reserve(words);
        slots_.assign(capacity_for(most), Slot{kEmptySlot, 0});
        used_ = 0;
        // The next entry of this store, with the key of `from` of `source`, whose hash is `hash`.
        const auto keyed = [&](const Store& source, const Entry& from, uint64_t hash) -> Entry& {
            Entry& e = entries.emplace_back();
            e.start = uint32_t(arena_.size());
            e.length = from.length;
            append_words(arena_, source.arena_.data() + from.start, from.length);
            place(entries.size() - 1, hash);
            return e;
        };
        const auto own_copy = [&](const Store& source, const Entry& from, uint64_t hash, const Num& value) {
            Entry& e = keyed(source, from, hash);
            e.order = copied_order(source, from, e);
            e.packed = true;
            e.set_value(value);
        };
        std::vector<uint8_t> merged(right.entries.size(), 0);
        for (size_t i = 0; i < left.entries.size(); ++i)
            if (partner[i] >= 0) merged[size_t(partner[i])] = 1;
        // The new table's slots, random places in a fresh table, are requested a few entries ahead too.
        constexpr size_t kPlaceAhead = 8;
        {
            if (matched != left.live) left_hashes = left.table_hashes();
            const std::vector<uint32_t>& hashes = left_hashes;
            const CellBlockHold block = left.cell_block([&](size_t i) { return partner[i] < 0; });
            for (size_t i = 0; i < left.entries.size(); ++i) {
                if (i + kPlaceAhead < left.entries.size()) prefetch(hashes[i + kPlaceAhead]);
                const Entry& from = left.entries[i];
                if (!from.live()) continue;
                if (partner[i] < 0) {
                    keyed(left, from, hashes[i]).cell = left.share(i, block.get());
                } else if (!coefficients::is_zero(sums[i])) {
                    own_copy(left, from, hashes[i], sums[i]);
                }
            }
        }
        const CellBlockHold block = right.cell_block([&](size_t j) { return !negate && !merged[j]; });
        for (size_t k = 0; k < lookups.size(); ++k) {
            if (k + kPlaceAhead < lookups.size()) prefetch(lookups[k + kPlaceAhead].second);
            const auto [j, hash] = lookups[k];
            if (merged[j]) continue;
            const Entry& from = right.entries[j];
            if (negate) own_copy(right, from, hash, coefficients::neg(unmade_value(from)));
            else keyed(right, from, hash).cell = right.share(j, block.get());
        }
        live = packed = entries.size();
        ++stamp;
        return true;
    }

    /// The value of each live entry (all unmade) in order, with the value `other` holds under its key:
    /// false as soon as `other` holds none.
    bool pair_values(const Store& other, std::vector<std::pair<Num, Num>>& out) const {
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            const Py_ssize_t j = other.find_native(arena_.data() + e.start, e.length, hash_of(e));
            if (j < 0) return false;
            const Entry& o = other.entries[size_t(j)];
            out.emplace_back(unmade_value(e), unmade_value(o));
        }
        return true;
    }

    /// The index of the entry under the native key of these words and hash, or -1 (a store of native keys
    /// only, such as an all-unmade one).
    Py_ssize_t find_native(const uint64_t* words, size_t n, uint64_t hash) const {
        if (slots_.empty()) return -1;
        const size_t mask = slots_.size() - 1;
        const uint32_t tag = tag_of(hash);
        for (size_t s = hash & mask;; s = (s + 1) & mask) {
            const int32_t i = slots_[s].index;
            if (i == kEmptySlot) return -1;
            if (i == kDeletedSlot || slots_[s].tag != tag) continue;
            const Entry& e = entries[size_t(i)];
            if (!e.generic() && e.length == n && same_words(arena_.data() + e.start, words, n))
                return i;
        }
    }

    /// This store, empty, takes the components of a Pauli decomposition on `qubits` qubits: component i
    /// (kept[i] set; never 0, the identity) as a packed term with value (re_im[2i], re_im[2i + 1]) of `kind`
    /// and the letters of i's base-4 digits, most significant first, on qubits 0, 1, ... (I dropped). The
    /// components are distinct terms, so none is looked up: each is appended, and the table is filled last,
    /// in the order of its slots, which keeps a table far larger than the cache from costing a miss per term.
    static constexpr unsigned kTailQubits = 5;
    /// The base-4 digits of i that are not 0, counted without a popcount instruction (the build targets
    /// plain x86-64, where __builtin_popcountll is a library call).
    static unsigned non_identity_digits(uint64_t i) {
        uint64_t x = (i | (i >> 1)) & 0x5555555555555555ULL;  // a digit's low bit, set when it is not 0
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
        return unsigned((x * 0x0101010101010101ULL) >> 56);
    }
    void take_components(unsigned qubits, const double* re_im, const uint8_t* kept, size_t count, Num::Kind kind) {
        static constexpr uint32_t kCode[4] = {'I', 'X', 'Y', 'Z'};
        size_t n = 0, words = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!kept[i]) continue;
            ++n;
            words += non_identity_digits(uint64_t(i));
        }
        if (n >= size_t(INT32_MAX) || words >= size_t(UINT32_MAX)) throw std::bad_alloc();
        entries.reserve(n);
        const size_t first_word = arena_.size();
        arena_.resize(first_word + words);  // left unwritten (the allocator's default-initialisation)
        uint64_t* out = arena_.data() + first_word;
        // A key is the words of its leading digits, the same for a run of 4**tail components, then those of
        // its last `tail` digits: their words and their share of the hash are made once per digit pattern.
        const unsigned tail = qubits < kTailQubits ? qubits : kTailQubits;
        struct Pattern {
            uint64_t words[kTailQubits];
            uint64_t share, power;  // hash_fold(0, words), and F^count
            uint32_t count;
        };
        const size_t patterns = size_t(1) << (2 * tail);
        std::vector<Pattern> table(patterns);
        for (size_t d = 0; d < patterns; ++d) {
            Pattern& t = table[d];
            t.count = 0;
            t.power = 1;
            for (unsigned q = 0; q < tail; ++q) {
                const unsigned digit = unsigned(d >> (2 * (tail - 1 - q))) & 3u;
                if (digit == 0) continue;
                t.words[t.count++] = pair_word(int64_t(qubits - tail + q), kCode[digit]);
                t.power *= kHashFactor;
            }
            t.share = hash_fold(0, t.words, t.count);
        }
        // The low half of a hash is all that placing a slot reads (tag_of).
        buffers::Buffer<uint32_t> hashes;
        hashes.reserve(n);
        std::vector<uint64_t> head;
        for (size_t first = 0; first < count; first += patterns) {
            head.clear();
            for (unsigned q = 0; q < qubits - tail; ++q) {
                const unsigned digit = unsigned(first >> (2 * (qubits - 1 - q))) & 3u;
                if (digit != 0) head.push_back(pair_word(int64_t(q), kCode[digit]));
            }
            const uint64_t head_state = hash_fold(kHashSeed, head.data(), head.size());
            for (size_t d = 0; d < patterns; ++d) {
                const size_t i = first + d;
                if (!kept[i]) continue;
                const Pattern& t = table[d];
                Entry& e = entries.emplace_back();
                e.start = uint32_t(out - arena_.data());
                for (const uint64_t w : head) *out++ = w;
                for (uint32_t w = 0; w < t.count; ++w) *out++ = t.words[w];
                e.length = uint32_t(out - arena_.data()) - e.start;
                e.order = kKeyOrder;
                e.packed = true;
                Num v;
                v.kind = kind;
                v.re = re_im[2 * i];
                v.im = kind == Num::NpComplex ? re_im[2 * i + 1] : 0.0;
                e.set_value(v);
                hashes.push_back(tag_of(hash_finish(head_state * t.power + t.share, e.length)));
            }
        }
        fill_table(hashes.data(), n);
        live = packed = n;
        ++stamp;
    }

    /// Adds a shared entry holding `cell` under `key`, which must be absent, at the end.
    void append_cell(const Key& key, const pool_api::CellRef& cell) {
        const size_t n = key.words.size();
        if (entries.size() >= size_t(INT32_MAX) || arena_.size() + n >= size_t(UINT32_MAX)) throw std::bad_alloc();
        if ((used_ + 1) * 2 > slots_.size()) grow(capacity_for(live + 1));
        Entry e;
        e.start = uint32_t(arena_.size());
        e.length = uint32_t(n);
        arena_.insert(arena_.end(), key.words.data(), key.words.data() + n);
        e.cell = cell;
        entries.push_back(std::move(e));
        place(entries.size() - 1, key.hash);
        ++live;
        ++packed;
        ++stamp;
    }

    /// Term entry i becomes a packed one (a merge's fresh copy, with the term's letters `term_words` in its
    /// own order, or null for the key's); its references go to the caller.
    Entry pack(size_t i, const Num& value, const uint64_t* term_words) {
        Entry& e = entries[i];
        if (term_words != nullptr && order_arena_.size() + e.length >= size_t(UINT32_MAX)) throw std::bad_alloc();
        Entry out;
        out.term = std::move(e.term);
        out.extra = std::move(e.extra);
        if (out.extra && out.extra->generic) e.set_generic(out.extra->generic, out.extra->generic_hash);  // the key stays
        forget_unmade(e, out);
        e.owned = false;
        e.order = place_order(arena_.data() + e.start, term_words, e.length);
        e.set_value(value);
        e.packed = true;
        ++packed;
        ++stamp;
        return out;
    }

    /// Shared entry i becomes the pool's own packed entry with coefficient `value` (a merge's fresh copy);
    /// the cell it lets go of goes to the caller.
    pool_api::CellRef repack(size_t i, const Num& value) {
        Entry& e = entries[i];
        if (order_arena_.size() + e.length >= size_t(UINT32_MAX)) throw std::bad_alloc();
        e.order = cell_order(e, *e.cell.get());
        e.set_value(value);
        e.packed = true;
        ++stamp;
        return std::move(e.cell);
    }

    /// Takes entry i out (its references go to the caller).
    Entry remove(size_t i) {
        const size_t mask = slots_.size() - 1;
        size_t s = hash_of(entries[i]) & mask;
        while (slots_[s].index != int32_t(i)) s = (s + 1) & mask;
        slots_[s].index = kDeletedSlot;
        if (entries[i].unmade()) --packed;
        Entry out = std::move(entries[i]);
        entries[i].packed = false;
        entries[i].cell = pool_api::CellRef();
        --live;
        ++holes_;
        ++stamp;
        if (holes_ > 16 && holes_ > live) compact();
        return out;
    }

    /// Puts `term` in entry i, in place; the old term and element go to the caller.
    Entry replace(size_t i, py::object term, bool owned = false, py::object pending = py::object()) {
        Entry out;
        out.term = std::move(entries[i].term);
        out.extra = std::move(entries[i].extra);
        if (out.extra && out.extra->generic) entries[i].set_generic(out.extra->generic, out.extra->generic_hash);  // the key stays
        forget_unmade(entries[i], out);
        entries[i].drop_checked();  // it was of the old Term
        entries[i].term = std::move(term);
        entries[i].owned = owned;
        entries[i].set_pending(std::move(pending));
        may_owe |= owned || bool(entries[i].pending());
        return out;
    }

    /// Room for n more entries (and `words` more key words), so a batch of additions does not grow the
    /// vectors step by step.
    void reserve(size_t n, size_t words = 0) {
        entries.reserve(entries.size() + n);
        arena_.reserve(arena_.size() + (words != 0 ? words : 4 * n));
        // Into a store that holds terms already, many may merge (a commutator's): the table grows when
        // it must, not ahead of it.
        if (live == 0) reserve_keys(n);
    }
    /// Room in the table for n more keys.
    void reserve_keys(size_t n) {
        if ((used_ + n) * 2 > slots_.size()) grow(capacity_for(live + n));
    }

    /// Every stored term is about to be handed out: none is the pool's alone any more (settle first).
    void disown() {
        for (Entry& e : entries) e.owned = false;
    }

    /// Empties the store (the stale flag stays); the entries go to the caller.
    Buffer<Entry> clear() {
        Buffer<Entry> out;
        out.swap(entries);
        arena_.clear();
        order_arena_.clear();
        slots_.clear();
        live = used_ = holes_ = packed = 0;
        ++stamp;
        ++layout;
        return out;
    }

    std::vector<py::object> live_terms() const {
        std::vector<py::object> out;
        out.reserve(live);
        for (const Entry& e : entries)
            if (e.term) out.push_back(e.term);  // packed ones are unpacked first
        return out;
    }

    Snapshot snapshot() const {
        Snapshot out;
        out.entries.reserve(live);
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            out.entries.push_back(e);
            out.entries.back().start = uint32_t(out.arena.size());
            out.arena.insert(out.arena.end(), arena_.begin() + e.start, arena_.begin() + e.start + e.length);
            if (arena_order(e)) {
                out.entries.back().order = uint32_t(out.order.size());
                out.order.insert(out.order.end(), order_arena_.begin() + e.order, order_arena_.begin() + e.order + e.length);
            }
        }
        return out;
    }

    int traverse(visitproc visit, void* arg) const {
        for (const Entry& e : entries) {
            Py_VISIT(e.term.ptr());
            if (e.extra) {
                Py_VISIT(e.extra->element.ptr());
                Py_VISIT(e.extra->generic.ptr());
                Py_VISIT(e.extra->pending.ptr());
            }
            if (e.cell && e.cell->made()) Py_VISIT(e.cell->terms.back().ptr());  // this holder's reference
        }
        return 0;
    }

  private:
    /// Before this empty store takes the live entries of `source` in order: without holes in `source` the
    /// entries keep their places, so its key words and table are copied as they are (true); otherwise
    /// there is room for them, each then placed as it comes (false).
    /// Room is left for `more` entries after them, about four words each: the table is made that large
    /// now, not grown from the source's size.
    bool begin_taking(const Store& source, size_t more) {
        entries.reserve(source.live + more);
        const size_t capacity = capacity_for(source.live + more);
        if (source.holes_ == 0) {
            arena_.reserve(source.arena_.size() + 4 * more);
            arena_.assign(source.arena_.begin(), source.arena_.end());
            if (capacity <= source.slots_.size()) {
                slots_ = source.slots_;
                used_ = source.used_;
            } else {
                slots_.assign(capacity, Slot{kEmptySlot, 0});
                place_from(source.slots_);
            }
            return true;
        }
        size_t words = 0;
        for (const Entry& e : source.entries) words += e.live() ? e.length : 0;
        arena_.reserve(words + 4 * more);
        rehash(capacity);
        return false;
    }
    /// The next entry, taken from `from` of `source`: its key (words and table slot), nothing else yet.
    Entry& take_key(const Store& source, const Entry& from, bool same_places) {
        Entry& e = entries.emplace_back();
        e.length = from.length;
        if (same_places) {
            e.start = from.start;
            return e;
        }
        e.start = uint32_t(arena_.size());
        arena_.insert(arena_.end(), source.arena_.begin() + from.start, source.arena_.begin() + from.start + from.length);
        place(entries.size() - 1, source.hash_of(from));
        return e;
    }

    /// The `order` of entry e of this store, a packed copy of `from` of `source` under the same key words:
    /// the order of from's term.
    uint32_t copied_order(const Store& source, const Entry& from, const Entry& e) {
        if (!from.packed) return cell_order(e, *from.cell.get());  // shared: the Cell keeps the term's order
        return arena_order(from) ? place_order(arena_.data() + e.start, source.order_arena_.data() + from.order, e.length)
                                 : from.order;  // the key's order, or coded against the same key words
    }

    /// The `order` of entry e, packed from `cell` (the term's letters, in its order).
    uint32_t cell_order(const Entry& e, const pool_api::Cell& cell) {
        KeyWords term_words;  // inline for the usual lengths: a merge allocates nothing
        uint64_t* words = term_words.reset(e.length);
        const pool_api::Letter* letters = cell.letters();
        for (size_t k = 0; k < e.length; ++k) words[k] = pair_word(letters[k].qubit, letters[k].letter);
        const bool key_order = std::equal(words, words + e.length, arena_.begin() + e.start);
        return place_order(arena_.data() + e.start, key_order ? nullptr : words, e.length);
    }

    /// The `order` of a packed entry whose key words are `key_words`, its term's words `term_words` (null
    /// when they are in the key's order); a long term's words go to the order arena.
    uint32_t place_order(const uint64_t* key_words, const uint64_t* term_words, size_t n) {
        if (term_words == nullptr) return kKeyOrder;
        if (n <= kInlineOrder) return inline_order(key_words, term_words, n);
        const uint32_t at = uint32_t(order_arena_.size());
        append_words(order_arena_, term_words, n);
        return at;
    }

    /// An entry about to hold something else lets go of its packed form (its Cell goes to `out`).
    void forget_unmade(Entry& e, Entry& out) {
        if (!e.unmade()) return;
        out.cell = std::move(e.cell);
        e.packed = false;
        --packed;
    }

    Buffer<uint64_t> arena_;
    Buffer<uint64_t> order_arena_;  // packed entries' letters in their terms' order, where it differs
    Buffer<Slot> slots_;  // a power of two long
    size_t used_ = 0;             // slots not empty
    size_t holes_ = 0;            // removed entries still in `entries`

    static size_t capacity_for(size_t n) {
        size_t capacity = 8;
        while (capacity < 2 * n) capacity *= 2;
        return capacity;
    }


    /// A new table holding entries 0 .. n - 1, whose tags are tags[0 .. n - 1] (a store built whole). The
    /// entries are sorted by home slot (by stretch of the table, then by slot within each stretch, each
    /// sort small enough for the cache) and laid down in that order, each at its home or just past the
    /// one before: the table inserting them in that order would make, written front to back with no
    /// probing. The few pushed past the end wrap around, placed as usual.
    void fill_table(const uint32_t* tags, size_t n) {
        slots_.assign(capacity_for(n), Slot{kEmptySlot, 0});
        const size_t mask = slots_.size() - 1;
        unsigned shift = 0;
        while ((slots_.size() >> shift) > 512) ++shift;
        const size_t stretch = size_t(1) << shift;
        std::vector<uint32_t> starts((slots_.size() >> shift) + 1, 0);
        Buffer<Slot> order(n);  // index and tag, grouped by stretch
        for (size_t k = 0; k < n; ++k) ++starts[((tags[k] & mask) >> shift) + 1];
        for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
        for (size_t k = 0; k < n; ++k) order[starts[(tags[k] & mask) >> shift]++] = Slot{int32_t(k), tags[k]};
        // starts[b] is now where stretch b + 1 begins in `order`.
        std::vector<uint32_t> counts(stretch + 1);
        std::vector<Slot> sorted;
        std::vector<Slot> wrapped;
        size_t next = 0;  // the first slot not yet taken by the sorted pass
        for (size_t b = 0, from = 0; b + 1 < starts.size(); from = starts[b], ++b) {
            const size_t to = starts[b];
            if (from == to) continue;
            std::fill(counts.begin(), counts.end(), 0u);
            for (size_t k = from; k < to; ++k) ++counts[(order[k].tag & (stretch - 1)) + 1];
            for (size_t j = 1; j <= stretch; ++j) counts[j] += counts[j - 1];
            sorted.resize(to - from);
            for (size_t k = from; k < to; ++k) sorted[counts[order[k].tag & (stretch - 1)]++] = order[k];
            for (const Slot& slot : sorted) {
                const size_t home = slot.tag & mask;
                const size_t at = home > next ? home : next;
                if (at > mask) {
                    wrapped.push_back(slot);
                    continue;
                }
                slots_[at] = slot;
                next = at + 1;
            }
        }
        used_ = n - wrapped.size();
        for (const Slot& slot : wrapped) place(size_t(slot.index), slot.tag);
    }

    void place(size_t i, uint64_t hash) {
        const size_t mask = slots_.size() - 1;
        size_t s = hash & mask;
        while (slots_[s].index >= 0) s = (s + 1) & mask;
        if (slots_[s].index == kEmptySlot) ++used_;
        slots_[s] = Slot{int32_t(i), tag_of(hash)};
    }

    /// A new table for the entries, their hashes computed afresh (after their indices changed).
    void rehash(size_t capacity) {
        slots_.assign(capacity, Slot{kEmptySlot, 0});
        used_ = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].live()) place(i, hash_of(entries[i]));
    }
    /// Into this store's table, fresh (all slots empty) and larger than `table`, the entries that the slots
    /// of `table` name, placed again from their tags: no key is read.
    void place_from(const Buffer<Slot>& table) {
        used_ = 0;
        for (const Slot& slot : table)
            if (slot.index >= 0) place(size_t(slot.index), slot.tag);
    }
    /// A larger table for the same entries, allocated before the old one is let go of: a failed allocation
    /// leaves the store as it was.
    void grow(size_t capacity) {
        const Buffer<Slot> old = std::exchange(slots_, Buffer<Slot>(capacity, Slot{kEmptySlot, 0}));
        place_from(old);
    }

    /// Closes the holes. Everything that can throw happens before the first entry moves.
    void compact() {
        Buffer<uint64_t> arena, order_arena;
        arena.reserve(arena_.size());
        Buffer<Entry> kept;
        kept.reserve(live);
        Buffer<uint32_t> starts, orders;
        starts.reserve(live);
        orders.reserve(live);
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            starts.push_back(uint32_t(arena.size()));
            arena.insert(arena.end(), arena_.begin() + e.start, arena_.begin() + e.start + e.length);
            orders.push_back(e.order);
            if (arena_order(e)) {
                orders.back() = uint32_t(order_arena.size());
                order_arena.insert(order_arena.end(), order_arena_.begin() + e.order,
                                   order_arena_.begin() + e.order + e.length);
            }
        }
        size_t k = 0;
        for (Entry& e : entries) {
            if (!e.live()) continue;
            e.order = orders[k];
            e.start = starts[k++];
            kept.push_back(std::move(e));
        }
        entries.swap(kept);
        arena_.swap(arena);
        order_arena_.swap(order_arena);
        holes_ = 0;
        rehash(capacity_for(live));
        ++layout;
    }
};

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

// ----- module functions -------------------------------------------------------------------------------

PyObject* module_hash_term(PyObject* module, PyObject* term) noexcept {
    return entry([&] {
        Key key;
        term_key(state_of_module(module), term, key);
        return steal(PyLong_FromSsize_t(python_hash(key)));
    });
}

PyObject* module_term_equality(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return entry([&] {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "term_equality expected 2 arguments, got %zd", nargs);
            throw PythonError{};
        }
        State& st = state_of_module(module);
        py::handle term = args[0], other = args[1];
        py::object op, qbits, coeff;
        try {
            op = get_attr(other, st.op);
            qbits = get_attr(other, st.qbits);
            coeff = get_attr(other, st.coeff);
        } catch (PythonError&) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw;
            PyErr_Clear();
            return borrow(Py_NotImplemented);
        }
        Key mine, theirs;
        term_key(st, term, mine);
        operator_key(st, op, qbits, theirs);
        if (!same_key(mine, theirs)) return boolean(false);
        py::object own = get_attr(term, st.coeff);
        return boolean(truthy(steal(PyObject_RichCompare(own.ptr(), coeff.ptr(), Py_EQ))));
    });
}

PyObject* module_operator_key(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return entry([&] {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "operator_key expected 2 arguments, got %zd", nargs);
            throw PythonError{};
        }
        Key key;
        operator_key(state_of_module(module), args[0], args[1], key);
        return key.native() ? key_tuple(key.words.data(), key.words.size()) : key.generic;
    });
}

// ----- tables -------------------------------------------------------------------------------------------

PyMethodDef pool_methods[] = {
    {"from_terms", method(pool_from_terms), METH_O | METH_CLASS,
     "from_terms($cls, terms, /)\n--\n\nA pool (not none, constant 0) holding ``terms`` added in order."},
    {"is_none", method(pool_is_none), METH_NOARGS, "is_none($self, /)\n--\n\nTrue in the none state."},
    {"set_to_none", method(pool_set_to_none), METH_NOARGS,
     "set_to_none($self, /)\n--\n\nEnter the none state: no term list (the held terms are dropped)."},
    {"set_coeff", method(pool_set_coeff), METH_O, "set_coeff($self, value, /)\n--\n\nSet the constant coefficient."},
    {"get_dict", method(pool_get_dict), METH_NOARGS, "get_dict($self, /)\n--\n\nThe TermDict ``_dict``."},
    {"view", method(pool_view), METH_NOARGS,
     "view($self, /)\n--\n\nNone in the none state, else a new list of the pool elements in pool order."},
    {"add_term", method(pool_add_term), METH_O,
     "add_term($self, term, /)\n--\n\nAdd a Term or a pool element (merging, zeros and the constant as term_utils "
     "documents)."},
    {"__deepcopy__", method(pool_deepcopy), METH_O, nullptr},
    {"__reduce__", method(pool_reduce), METH_NOARGS, nullptr},
    {"__setstate__", method(pool_setstate), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pool_getset[] = {
    {"coeff", pool_coeff_get, pool_coeff_set, "The constant coefficient.", nullptr},
    {"_is_none", pool_is_none_get, pool_is_none_set, "The none state.", nullptr},
    {"_dict", pool_dict_get, nullptr, "The TermDict: operator key -> pool element, in pool order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pool_slots[] = {
    {Py_tp_doc, const_cast<char*>("TermPool(is_none=False)\n--\n\n"
                                  "The terms, the constant coefficient and the none state of an observable.")},
    {Py_tp_new, slot(pool_new)},
    {Py_tp_init, slot(pool_init)},
    {Py_tp_dealloc, slot(pool_dealloc)},
    {Py_tp_traverse, slot(pool_traverse)},
    {Py_tp_clear, slot(pool_clear)},
    {Py_tp_repr, slot(pool_repr)},
    {Py_tp_richcompare, slot(pool_richcompare)},
    {Py_tp_hash, slot(PyObject_HashNotImplemented)},
    {Py_tp_methods, pool_methods},
    {Py_tp_getset, pool_getset},
    {0, nullptr},
};

PyType_Spec pool_spec = {"tolva.core.wrappers._term_pool.TermPool", int(sizeof(PoolObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                         pool_slots};

PyMethodDef poolterm_methods[] = {
    {"__deepcopy__", method(poolterm_deepcopy), METH_O, "A deep copy of the term itself."},
    {"__reduce__", method(poolterm_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef poolterm_getset[] = {
    {"coeff", poolterm_forward_get<&State::coeff>, poolterm_forward_set<&State::coeff>, "The term's coeff.", nullptr},
    {"op", poolterm_forward_get<&State::op>, poolterm_forward_set<&State::op>, "The term's op.", nullptr},
    {"qbits", poolterm_forward_get<&State::qbits>, poolterm_forward_set<&State::qbits>, "The term's qbits.", nullptr},
    {"_term", poolterm_term_get, nullptr, "The stored Term this element stands for.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot poolterm_slots[] = {
    {Py_tp_doc, const_cast<char*>("PoolTerm(term)\n--\n\n"
                                  "A pool element: stands for the stored Term ``_term`` and forwards to it.")},
    {Py_tp_new, slot(poolterm_new)},
    {Py_tp_dealloc, slot(poolterm_dealloc)},
    {Py_tp_traverse, slot(poolterm_traverse)},
    {Py_tp_clear, slot(poolterm_clear)},
    {Py_tp_getattro, slot(poolterm_getattro)},
    {Py_tp_richcompare, slot(poolterm_richcompare)},
    {Py_tp_hash, slot(poolterm_hash)},
    {Py_tp_str, slot(poolterm_str)},
    {Py_tp_repr, slot(poolterm_repr)},
    {Py_nb_multiply, slot(poolterm_multiply)},
    {Py_tp_methods, poolterm_methods},
    {Py_tp_getset, poolterm_getset},
    {0, nullptr},
};

PyType_Spec poolterm_spec = {"tolva.core.wrappers._term_pool.PoolTerm", int(sizeof(ElementObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, poolterm_slots};

PyMethodDef termdict_methods[] = {
    {"get", method(termdict_get), METH_FASTCALL, "get($self, key, default=None, /)\n--\n\nThe element under key, else default."},
    {"keys", method(termdict_keys), METH_NOARGS, "keys($self, /)\n--\n\nA new list of the operator keys, in pool order."},
    {"values", method(termdict_values), METH_NOARGS, "values($self, /)\n--\n\nA new list of the pool elements, in pool order."},
    {"items", method(termdict_items), METH_NOARGS, "items($self, /)\n--\n\nA new list of (key, element) pairs, in pool order."},
    {"clear", method(termdict_clear), METH_NOARGS, "clear($self, /)\n--\n\nRemove every entry."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef termdict_getset[] = {
    {"stale", termdict_stale_get, termdict_stale_set, "True once iterated: the next add_term keys the terms afresh.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot termdict_slots[] = {
    {Py_tp_doc, const_cast<char*>("TermDict()\n--\n\n"
                                  "Operator key -> pool element, in pool order; iterating yields the stored Terms.")},
    {Py_tp_new, slot(termdict_new)},
    {Py_tp_dealloc, slot(termdict_dealloc)},
    {Py_tp_traverse, slot(termdict_traverse)},
    {Py_tp_clear, slot(termdict_clear_refs)},
    {Py_tp_iter, slot(termdict_iter)},
    {Py_tp_repr, slot(termdict_repr)},
    {Py_tp_hash, slot(PyObject_HashNotImplemented)},
    {Py_mp_length, slot(termdict_length)},
    {Py_mp_subscript, slot(termdict_subscript)},
    {Py_sq_contains, slot(termdict_contains)},
    {Py_tp_methods, termdict_methods},
    {Py_tp_getset, termdict_getset},
    {0, nullptr},
};

PyType_Spec termdict_spec = {"tolva.core.wrappers._term_pool.TermDict", int(sizeof(DictObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, termdict_slots};

PyMethodDef termdictiter_methods[] = {
    {"__length_hint__", method(termdictiter_length_hint), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot termdictiter_slots[] = {
    {Py_tp_dealloc, slot(termdictiter_dealloc)},
    {Py_tp_traverse, slot(termdictiter_traverse)},
    {Py_tp_clear, slot(termdictiter_clear)},
    {Py_tp_iter, slot(PyObject_SelfIter)},
    {Py_tp_iternext, slot(termdictiter_next)},
    {Py_tp_methods, termdictiter_methods},
    {0, nullptr},
};

PyType_Spec termdictiter_spec = {
    "tolva.core.wrappers._term_pool.TermDictIterator", int(sizeof(IteratorObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    termdictiter_slots};

/// The switch of tolva.core.wrappers.fast_paths: the observable module reads it through the capsule.
PyObject* module_force_literal(PyObject* module, PyObject* flag) noexcept {
    return entry([&] {
        const int on = PyObject_IsTrue(flag);
        check_status(on);
        state_of_module(module).api.literal_only = on != 0;
        return borrow(Py_None);
    });
}

PyObject* module_literal_forced(PyObject* module, PyObject*) noexcept {
    return entry([&] { return boolean(state_of_module(module).api.literal_only); });
}

/// Frees the large arrays kept for reuse (buffers.hpp), so that memory measurements see only live stores.
PyObject* module_release_buffers(PyObject*, PyObject*) noexcept {
    return entry([&] { return steal(PyLong_FromSize_t(buffers::cache().release())); });
}

PyMethodDef module_methods[] = {
    {"_release_buffers", method(module_release_buffers), METH_NOARGS,
     "_release_buffers()\n--\n\nFrees the large store arrays kept for reuse (at most 32 MiB); the bytes freed."},
    {"_force_literal", method(module_force_literal), METH_O,
     "_force_literal(flag, /)\n--\n\nTurns the observable module's fast paths off (true) or on again (false)."},
    {"_literal_forced", method(module_literal_forced), METH_NOARGS,
     "_literal_forced()\n--\n\nTrue while the fast paths are turned off."},
    {"hash_term", method(module_hash_term), METH_O,
     "hash_term(term, /)\n--\n\nHash of the term's operator key (coefficient not included)."},
    {"term_equality", method(module_term_equality), METH_FASTCALL,
     "term_equality(term, other, /)\n--\n\n"
     "True when ``other`` has the same operator key and an equal (``==``) coefficient.\n\n"
     "NotImplemented when ``other`` has no ``op``, ``qbits`` and ``coeff``."},
    {"operator_key", method(module_operator_key), METH_FASTCALL,
     "operator_key(op, qbits, /)\n--\n\nThe operator key of ``op`` on ``qbits``, as a (letters, qubits) tuple.\n\n"
     ">>> operator_key(\"ZIX\", [2, 1, 0])\n('XZ', (0, 2))"},
    {nullptr, nullptr, 0, nullptr},
};

// ----- initialisation -----------------------------------------------------------------------------------

py::object make_type(PyObject* module, PyType_Spec& type_spec) {
    py::object type = steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    return type;
}

int term_pool_exec(PyObject* module) noexcept {
    return entry_status([&] {
        auto* slot_ = static_cast<ModuleSlot*>(PyModule_GetState(module));
        slot_->state = new State();
        State& st = *slot_->state;
        st.op = intern("op");
        st.qbits = intern("qbits");
        st.coeff = intern("coeff");
        st.deepcopy = intern("deepcopy");
        st.add_term = intern("add_term");
        st.helpers_module = intern("tolva.core.wrappers.term_utils");
        st.operator_key_helper = intern("_operator_key");
        st.all_close_helper = intern("_all_close");
        st.empty = intern("");
        st.zero = steal(PyLong_FromLong(0));
        st.copy_module = steal(PyImport_ImportModule("copy"));
        st.dunder_deepcopy = intern("__deepcopy__");
        st.deepcopy_dispatch = intern("_deepcopy_dispatch");
        st.loaded_deepcopy = get_attr(st.copy_module, st.deepcopy);
        st.number_abc = get_attr(steal(PyImport_ImportModule("numbers")), intern("Number"));
        st.pool_type = make_type(module, pool_spec);
        st.element_type = make_type(module, poolterm_spec);
        st.dict_type = make_type(module, termdict_spec);
        st.iterator_type = make_type(module, termdictiter_spec);
        // TermPool() is called for every observable: skip tp_new + tp_init and their argument tuples.
        // Never inherited, so subclasses keep the ordinary path.
        type_of(st.pool_type)->tp_vectorcall = pool_vectorcall;
        for (const py::object* type : {&st.pool_type, &st.element_type, &st.dict_type})
            check_status(PyModule_AddType(module, type_of(*type)));
        st.numpy_name = intern("numpy");
        st.float64_name = intern("float64");
        st.complex128_name = intern("complex128");
        if (PyObject* numpy = PyImport_GetModule(st.numpy_name.ptr())) {
            py::object module = steal(numpy);
            st.loaded_float64 = optional_attr(module, st.float64_name);
            st.loaded_complex128 = optional_attr(module, st.complex128_name);
        } else if (PyErr_Occurred()) {
            throw PythonError{};
        }
        st.api = pool_api::Api{type_of(st.pool_type), api_add_packed,      api_add_packed_many, api_add_packed_native_many,
                               api_add_words_many,    api_share_all,         api_settles,         api_untake,          api_none_state,      api_prefetch,        api_stamp,           api_copy_all,
                               api_take_components,   api_read,            api_read_from,       api_add_shared,      api_add_shared_many,
                               api_hand_out,          api_packed_count,    api_live_count,      api_reserve,         api_reserve_keys,    api_add_term,
                               api_add_made_native,   api_add_made_many,   api_add_stored,      api_combine,         api_register,        api_take_store,
                               false};
        py::object capsule = steal(PyCapsule_New(&st.api, pool_api::kCapsuleName, nullptr));
        check_status(PyModule_AddObjectRef(module, "_native_api", capsule.ptr()));
    });
}

int term_pool_traverse(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<ModuleSlot*>(PyModule_GetState(module))->state;
    if (st != nullptr) {
        Py_VISIT(st->pool_type.ptr());
        Py_VISIT(st->element_type.ptr());
        Py_VISIT(st->dict_type.ptr());
        Py_VISIT(st->iterator_type.ptr());
    }
    return 0;
}

/// Drops the types (they hold the module); names and the imported modules stay until m_free, so a
/// surviving instance never meets an empty name.
int term_pool_clear(PyObject* module) {
    State* st = static_cast<ModuleSlot*>(PyModule_GetState(module))->state;
    if (st != nullptr) {
        py::object types[] = {std::move(st->pool_type), std::move(st->element_type), std::move(st->dict_type),
                              std::move(st->iterator_type)};
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(term_pool_exec)},
#ifdef Py_mod_gil
    // The GIL is required: a pool's store is read and changed without locks.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tolva.core.wrappers._term_pool",
    "The term pool of observables in C++: TermPool, PoolTerm, TermDict, hash_term, term_equality and\n"
    "operator_key, with the contract of tolva.core.wrappers.term_utils (whose Python pool is the reference).",
    sizeof(ModuleSlot),
    module_methods,
    module_slots,
    term_pool_traverse,
    term_pool_clear,
    standalone::free_state<State>,
};

}  // namespace tolva::term_pool

PyMODINIT_FUNC PyInit__term_pool() { return PyModuleDef_Init(&tolva::term_pool::module_def); }
