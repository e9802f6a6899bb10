// tolva/core/wrappers/observable/pool_api.hpp: what the term pool module (_term_pool) offers the observable
// module's fast paths in C++, through a capsule: terms added and read as plain C++ data, with no Python
// object per term. Both modules are built from these headers, so C++ types and pybind11 handles cross.
#pragma once

#include "buffers.hpp"
#include "key_words.hpp"
#include "coefficients.hpp"

#include <pybind11/pytypes.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace tolva::pool_api {

/// The capsule's name: the attribute `_native_api` of tolva.core.wrappers._term_pool.
constexpr const char* kCapsuleName = "tolva.core.wrappers._term_pool._native_api";

/// Makes the Term a packed entry stands for, from its coefficient, letters and qubit list: a new reference,
/// or null with a Python error set.
using TermFactory = PyObject* (*)(PyObject* coeff, PyObject* op, PyObject* qbits);

/// One letter of a term, in the term's own order: its qubit and its code point ('X', 'Y', 'Z').
struct Letter {
    int64_t qubit;
    uint32_t letter;
};

using key_words::kQubitBound;
using key_words::letter_word;

/// Appends a letter in place: a braced temporary costs a stalled 16-byte copy per letter in hot loops.
inline void push_letter(std::vector<Letter>& letters, int64_t qubit, uint32_t letter) {
    Letter& l = letters.emplace_back();
    l.qubit = qubit;
    l.letter = letter;
}

/// A packed term that more than one pool holds: where the literal algorithm hands one Term to two pools,
/// both hold one Cell, so whichever reaches for the Term first makes it, and the other then finds that very
/// object. Once made, the Cell keeps one handle to it per holder that has not taken it yet, so each holder
/// owns (and shows the collector) exactly one reference. Counted by hand: only CellRef changes the count,
/// and the Cell is touched with the interpreter's lock held, as every handle is.
///
/// A Cell's letters follow it in the same allocation. Sharing a whole store's terms makes a Cell per term:
/// those are made together in one CellBlock, which goes with the last of them (a malloc call and fresh
/// heap pages per term made the sum with a scalar slow).
class Cell;
struct CellBlock {
    size_t live = 0;  // Cells made in it and not yet destroyed (and whoever is making them)
    size_t used = 0;  // bytes after the header taken by Cells
    /// Room for Cells of `letters` letters in all, `cells` of them.
    static CellBlock* make(size_t cells, size_t letters);
    static void release(CellBlock* block) {
        block->~CellBlock();
        ::operator delete(block);
    }
};

class Cell {
  public:
    size_t holders = 0;
    coefficients::Num value;
    std::vector<pybind11::object> terms;  // empty until the Term is made

    /// A Cell for a term of `count` letters (filled in through letters()), with no holder yet: in `block`,
    /// which must have room for it, or an allocation of its own.
    static Cell* create(const coefficients::Num& value, size_t count, CellBlock* block = nullptr) {
        if (block == nullptr) return new (::operator new(bytes_for(count))) Cell(value, count, nullptr);
        void* at = reinterpret_cast<char*>(block + 1) + block->used;
        block->used += bytes_for(count);
        ++block->live;
        return new (at) Cell(value, count, block);
    }
    static void destroy(Cell* cell) {
        CellBlock* block = cell->block_;
        cell->~Cell();
        if (block == nullptr) ::operator delete(cell);
        else if (--block->live == 0) CellBlock::release(block);
    }
    static constexpr size_t bytes_for(size_t count) { return sizeof(Cell) + count * sizeof(Letter); }

    bool made() const { return !terms.empty(); }
    /// Its letters, in the term's order.
    Letter* letters() { return reinterpret_cast<Letter*>(this + 1); }
    const Letter* letters() const { return reinterpret_cast<const Letter*>(this + 1); }
    size_t letter_count() const { return count_; }

  private:
    Cell(const coefficients::Num& v, size_t count, CellBlock* block) : value(v), count_(count), block_(block) {}
    ~Cell() = default;
    size_t count_;
    CellBlock* block_;
};
static_assert(sizeof(Cell) % alignof(Letter) == 0, "the letters follow the Cell");
static_assert(sizeof(Cell) % alignof(Cell) == 0 && sizeof(CellBlock) % alignof(Cell) == 0, "Cells follow one another");

inline CellBlock* CellBlock::make(size_t cells, size_t letters) {
    const size_t capacity = cells * sizeof(Cell) + letters * sizeof(Letter);
    void* memory = ::operator new(sizeof(CellBlock) + capacity);
    if (capacity >= buffers::kHuge) buffers::advise_huge(memory, sizeof(CellBlock) + capacity);
    return new (memory) CellBlock();
}

/// One holder's share of a Cell.
class CellRef {
  public:
    CellRef() = default;
    explicit CellRef(Cell* cell) : cell_(cell) { hold(); }
    CellRef(const CellRef& other) : cell_(other.cell_) { hold(); }
    CellRef(CellRef&& other) noexcept : cell_(other.cell_) { other.cell_ = nullptr; }
    CellRef& operator=(CellRef other) noexcept {
        std::swap(cell_, other.cell_);
        return *this;
    }
    ~CellRef() { reset(); }

    Cell* get() const { return cell_; }
    explicit operator bool() const { return cell_ != nullptr; }
    Cell* operator->() const { return cell_; }

    /// Gives `term` to every holder (the Cell must not be made yet).
    void make(const pybind11::object& term) const { cell_->terms.assign(cell_->holders, term); }
    /// This holder takes its handle to the made Term and lets go of the Cell.
    pybind11::object take() {
        pybind11::object term = std::move(cell_->terms.back());
        cell_->terms.pop_back();
        release_count();
        return term;
    }
    /// Lets go of the Cell (and of this holder's handle to its Term, if made).
    void reset() {
        if (cell_ == nullptr) return;
        if (cell_->made()) cell_->terms.pop_back();
        release_count();
    }

  private:
    void hold() {
        if (cell_ == nullptr) return;
        ++cell_->holders;
        if (cell_->made()) cell_->terms.push_back(cell_->terms.back());
    }
    void release_count() {
        Cell* cell = cell_;
        cell_ = nullptr;
        if (--cell->holders == 0) Cell::destroy(cell);
    }
    Cell* cell_ = nullptr;
};

/// One live entry of a pool, copied out: packed (a value and letters[first, first + count) of the
/// reader's arena) or the stored term itself, with the coefficient it is still to be given when it has one
/// (`pending`: what its `coeff` stands for).
struct ReadEntry {
    bool packed = false;
    coefficients::Num value;
    uint32_t first = 0, count = 0;
    pybind11::object term, pending;
    CellRef cell;  // a packed entry read for sharing: its Cell
    uint64_t hash = 0;  // the hash of the key it was stored under (see prefetch)
};

/// Whether a deep copy of `term` with coefficient `sum` is what a packed entry stands for: 1 (with its value
/// and letters, in the term's order, filled in), 0, or -1 with an error set. Runs no Python code.
using CopyPackable = int (*)(PyObject* term, PyObject* sum, coefficients::Num& value, std::vector<Letter>& letters);
/// The coefficient (an exact int, float or complex) and letters (in the term's order) of `term`, read as
/// the literal steps read its `coeff`, `op` and `qbits`, when it is a Term of the loaded class with letters
/// a packed entry holds: 1 (with both filled in), 0 when it is not, -1 with an error set. Runs no Python code.
/// Only while the class tests of MadeReadingPlain hold: the caller asks those since Python code last ran.
using MadeReading = int (*)(PyObject* term, coefficients::Num& value, std::vector<Letter>& letters);
/// Whether MadeReading's tests of the Term and holder classes hold now (they hold until Python code runs).
/// Runs no Python code and sets no error.
using MadeReadingPlain = bool (*)();
/// Whether pool equality may compare coefficients here, as term_utils._all_close does with numpy
/// (coefficients::all_close_as_numpy), for the pools whose constants are held in `first` and `second`: 1
/// (with their values filled in), 0 when not, -1 with an error set. May run Python code (it asks numpy's
/// error state), which may change the constants: they are read after it.
using CloseNatively = int (*)(const pybind11::object& first, const pybind11::object& second,
                              coefficients::Num& first_value, coefficients::Num& second_value);

/// How a pool reads the Terms it stores, for taking them over whole (share_all): given by the observable
/// module while add_term's reads of a Term of the loaded class run no code (stored_term_reads_plain).
/// Term after term, each is requested ahead of its reading in stages, each stage reading only what the one
/// before brought in: warm(term, s) `distance[s]` terms ahead for s below kWarmStages, then `fields`
/// kFieldsAhead ahead (the pool then requests those of the fields' objects it will read), then
/// warm_fields kInnerAhead ahead, for the fields whose insides it will read.
struct MadeReader {
    struct Fields {
        PyObject *holder = nullptr, *op = nullptr, *qbits = nullptr;  // borrowed
        PyObject* check = nullptr;  // `_do_validity_check`, borrowed; null where the Term has none
    };
    static constexpr unsigned kWarmStages = 3;
    static constexpr size_t distance[kWarmStages] = {26, 19, 12};
    static constexpr size_t kFieldsAhead = 7, kInnerAhead = 4;
    /// The object, its instance dict, the dict's values.
    void (*warm)(PyObject* term, unsigned stage);
    /// The coefficient holder, `op` and `qbits` of a Term of the loaded class as add_term's steps read
    /// them: true, or false when they cannot be read so (the literal steps then decide).
    bool (*fields)(PyObject* term, Fields& out);
    /// What those hold apart: a holder's value, a list's items.
    void (*warm_fields)(const Fields& fields);
    /// What the `coeff` of a Term holding `holder` gives, borrowed from the holder (it stays its while no
    /// code runs), or null when that runs code or fails.
    PyObject* (*value)(PyObject* holder);
};

struct Api {
    /// The native TermPool class: the functions below take its exact instances only.
    PyTypeObject* pool_type;
    /// pool.add_term(Term(value, letters, qubits)) for a Term nobody else holds, with letters X, Y, Z on
    /// distinct qubits, made by `factory` only when somebody reaches for it. 0, or -1 with an error set.
    int (*add_packed)(PyObject* pool, TermFactory factory, const coefficients::Num& value, const Letter* letters,
                      size_t count);
    /// add_packed for n terms in turn: term i has value values[i] and the next counts[i] letters. 0, or -1
    /// with an error set (the terms before the failing one are added).
    int (*add_packed_many)(PyObject* pool, TermFactory factory, const coefficients::Num* values, const Letter* letters,
                           const uint32_t* counts, size_t n);
    /// add_packed_many up to the first term whose addition would need a Python step (a merge with a made
    /// Term, arithmetic outside the model, ...), which is not added: until then no Python code runs. `added`
    /// says how many were added. 0, or -1 with an error set.
    int (*add_packed_native_many)(PyObject* pool, TermFactory factory, const coefficients::Num* values,
                                  const Letter* letters, const uint32_t* counts, size_t n, size_t* added);
    /// add_packed_many for letters given as their words (letter_word), each term's in its own order, on
    /// distinct qubits in [0, 64): a product's, written so, is not converted on the way. ascending[i] says
    /// whether term i's words are in ascending order of qubit (the key's), as the product knows.
    int (*add_words_many)(PyObject* pool, TermFactory factory, const coefficients::Num* values, const uint64_t* words,
                          const uint32_t* counts, const uint8_t* ascending, size_t n);
    /// Into the empty pool `target`, every term of `source` handed on uncopied, as adding them in turn would
    /// (their Cells made now), when every one is unmade with its qubits in [0, bound) (or not negative,
    /// when not `bounded`). 1 done, 0 when the conditions do not hold (nothing changed), -1 with an error
    /// set. Runs no Python code. With `made`, stored Terms go too, each as `made` reads it now when its key
    /// is still the one it is stored under, its coefficient a nonzero exact int, float or complex and its
    /// qubits in [0, bound) (`bounded`), and it has no pending coefficient. A run of native steps starts
    /// here: an add_stored into `target` right after it (no Python code run between) goes on with it when
    /// its `run_start` is false, and may use what this read of the Terms found. `target` gets room for
    /// `more` entries after those (a sum's other sources).
    int (*share_all)(PyObject* target, TermFactory factory, PyObject* source, int64_t bound, bool bounded,
                     const MadeReader* made, size_t more);
    /// Whether hand_out would run Python code (some stored Term has a pending coefficient): 1, or 0.
    int (*settles)(PyObject* pool);
    /// Undoes a share_all into `target` that nobody could see yet (no Python code ran since): `target` is
    /// empty again, its none state `was_none`. 0, or -1 with an error set.
    int (*untake)(PyObject* target, bool was_none);
    /// The none state of `pool`.
    bool (*none_state)(PyObject* pool);
    /// A hint, nothing more: lookups of keys with these hashes in `pool` are coming (a stored Term read from
    /// another pool usually has the key it was stored under there, whose hash `read` gives), the first
    /// furthest ahead. Each stage requests what a lookup reads next, once the stage before has had time to
    /// bring in what it reads: the table slot (hashes[0]), the entry it names ([1]), then the entry's key
    /// words and stored Term ([2]). A stage whose bit of `stages` is clear is skipped.
    void (*prefetch)(PyObject* pool, const uint64_t* hashes, unsigned stages);
    /// A number that moves whenever an entry of the pool is added, removed or given another value.
    uint64_t (*stamp)(PyObject* pool);
    /// Into the empty pool `target`, a copy of every term of `source`, in order, the k-th with value
    /// values[k] (count: the number of terms), as adding packed copies in turn would, when every term is
    /// unmade with qubits not negative, no value is zero and the source's stamp is still `source_stamp`
    /// (the one its terms were read at). 1 done, 0 when the conditions do not hold (nothing changed), -1
    /// with an error set. Runs no Python code.
    int (*copy_all)(PyObject* target, TermFactory factory, PyObject* source, uint64_t source_stamp,
                    const coefficients::Num* values, size_t count);
    /// Into the empty pool `pool`, the components of a Pauli decomposition on `qubits` qubits (count ==
    /// 4**qubits), as adding Term(value, letters, range(qubits)) for each kept one in turn would: component
    /// i has value (re_im[2i], re_im[2i + 1]) as numpy's complex128 (or float64, re_im[2i], when not
    /// `complex_values`) and the letters of i's base-4 digits (0 I, 1 X, 2 Y, 3 Z; the first digit on qubit
    /// 0). Component 0, the identity, must not be kept (it goes to the constant). 1 done, 0 when the pool
    /// is not empty (nothing changed), -1 with an error set. Runs no Python code.
    int (*take_components)(PyObject* pool, TermFactory factory, unsigned qubits, const double* re_im,
                           const uint8_t* kept, size_t count, bool complex_values);
    /// Copies out the live entries in pool order, running no Python code: 0, or -1 with an error set. With
    /// `share`, each packed entry comes with its Cell (made one now if it had none), to be handed on uncopied.
    /// Without `letters` (null), packed entries come without their letters (`first` and `count` 0).
    int (*read)(PyObject* pool, std::vector<ReadEntry>& entries, std::vector<Letter>* letters, bool share);
    /// read for the entries from store index `from` on (add_stored's `next`).
    int (*read_from)(PyObject* pool, size_t from, std::vector<ReadEntry>& entries, std::vector<Letter>* letters,
                     bool share);
    /// pool.add_term(T) for the Term T that `cell` stands for (made or not), handed on uncopied. 0 or -1.
    int (*add_shared)(PyObject* pool, TermFactory factory, const CellRef& cell);
    /// add_shared for Cells in turn (or, `negated`, add_packed of each one's negated copy), up to the first
    /// whose Term has been made (by code that ran meanwhile); `added` says how many were added. 0, or -1
    /// with an error set (`added` before the failing one). A negated int value must not be the smallest.
    int (*add_shared_many)(PyObject* pool, TermFactory factory, const CellRef* cells, size_t n, bool negated,
                           size_t* added);
    /// Gives the stored Terms their pending coefficients and makes none the pool's alone, as a view does
    /// before it hands them out; packed entries stay packed. 0, or -1 with an error set.
    int (*hand_out)(PyObject* pool);
    /// How many entries are packed (for the tests of the module: they see whether work stayed native).
    size_t (*packed_count)(PyObject* pool);
    /// How many terms the pool holds.
    size_t (*live_count)(PyObject* pool);
    /// Room for `n` more entries with `letters` letters in all (estimates, 0 for "about 4 each"): a batch
    /// of additions then does not grow the storage step by step.
    int (*reserve)(PyObject* pool, size_t n, size_t letters);
    /// Room in the table for `n` more keys, which `reserve` does not make in a pool that holds terms
    /// already (where many may merge): for additions whose keys are mostly new. 0, or -1 with an error set.
    int (*reserve_keys)(PyObject* pool, size_t n);
    /// pool.add_term(term), without the method call. 0, or -1 with an error set.
    int (*add_term)(PyObject* pool, PyObject* term);
    /// pool.add_term(term) for a Term whose `op`, `qbits` and `coeff` the caller read as these objects
    /// (borrowed) while no Python code ran, when that addition needs no Python step: an exact str and a
    /// list of ints with letters, and an exact int, float or complex, under a key the pool does not hold
    /// or whose entry it merges into natively (an unmade one, or a stored Term, while the copy tests hold).
    /// 1 added (or, with a zero coefficient, dropped as add_term drops it), 0 nothing done (add_term's own
    /// steps are needed, as they are for qubits outside [0, bound)), -1 with an error set. Runs no Python
    /// code. `run_start` says that Python code may have run since the caller's previous call: the copy
    /// tests are asked again.
    int (*add_made_native)(PyObject* pool, PyObject* term, PyObject* op, PyObject* qbits, PyObject* coeff, int64_t bound,
                           bool run_start);
    /// add_made_native for the stored Terms of entries[0, n) in turn, each read by `made`, up to the first
    /// entry that is packed or whose addition needs more: *added says how many were added. Each Term, and the
    /// table's lines for the hash it was read with, is requested a few entries ahead. 0, or -1 with an error
    /// set (the terms before the failing one are added). Runs no Python code.
    int (*add_made_many)(PyObject* pool, const ReadEntry* entries, size_t n, const MadeReader& made, int64_t bound,
                         bool run_start, size_t* added);
    /// add_made_many for the terms of `source` (a pool none of whose coefficients is owed) straight from its
    /// store, as a read of it with Cells would give them (packed ones shared, as add_shared_many adds them):
    /// *next is the store index of the first entry not added, for read_from. Runs no Python code, so the
    /// rest of `source` is as it was.
    int (*add_stored)(PyObject* pool, TermFactory factory, PyObject* source, const MadeReader& made, int64_t bound,
                      bool run_start, size_t* next);
    /// Into the empty pool `target`: every term of `left` handed on uncopied, then every term of `right`
    /// handed on uncopied (or, `negate`, its negated deep copy), each added in turn as add_term would, when
    /// both are all unmade with qubits in [0, bound) (or not negative, when not `bounded`), every sum and
    /// negation is modelled and merges' copies are packed. 1 done, 0 when the conditions do not hold
    /// (nothing changed), -1 with an error set. Runs no Python code.
    int (*combine)(PyObject* target, TermFactory factory, PyObject* left, PyObject* right, bool negate, int64_t bound,
                   bool bounded);
    /// The observable module's Term factory and copy tests, for pools of `pool_type` (the module's).
    /// `copies_packed` says whether a deep copy of a Term the factory makes is, now, a Term the factory
    /// makes from the same letters and value (Term, its deep copy and its holder as loaded); it runs no
    /// Python code and sets no error. `made_reading` reads a stored Term for a merge into it, while
    /// `made_reading_plain` says yes.
    void (*register_terms)(PyObject* pool_type, TermFactory factory, CopyPackable copy_packable,
                           bool (*copies_packed)(), MadeReading made_reading, MadeReadingPlain made_reading_plain,
                           CloseNatively close_natively);
    /// Into the empty pool `target`, every term of `source` as they stand, which leaves `source` empty: what
    /// adding its terms in turn to `target` gives, since its keys are distinct, while every one is unmade.
    /// Its shared terms count as unmade: the caller knows that no Cell was made since they were shared
    /// (cells_made). 1 done, 0 when the conditions do not hold (nothing changed), -1 with an error set.
    /// Runs no Python code.
    int (*take_store)(PyObject* target, PyObject* source);
    /// Set by tolva.core.wrappers.fast_paths.force_literal: every fast path stands aside while it is true.
    bool literal_only;
    /// How many Cells have had their Term made (by either module): a snapshot of shared terms is as it
    /// was read while this has not moved.
    mutable uint64_t cells_made = 0;
};

}  // namespace tolva::pool_api
