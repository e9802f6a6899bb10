// tolva/core/wrappers/observable/observables.hpp: the matrix form of observables (matrices.cpp),
// shared with the Observable class.
#pragma once

#include "python.hpp"
#include "pool_api.hpp"

#include <functional>

namespace tolva {

/// `obs.add_term(term)`, term after term: the loaded body runs without the method call while `obs` is a
/// plain Observable (checked once, when the adder is made).
class TermAdder {
  public:
    explicit TermAdder(py::handle obs);
    void operator()(py::handle term);
    /// operator() for the next term of a run: the caller vouches that no Python code ran since the
    /// adder's previous step but the adder's own. A Term of the loaded class that the native pool can take
    /// with no Python step is then added without any (what the body reads of `obs` is read once per run).
    void next(py::handle term);
    /// next(term) with the Term's fields read already, by read_term_fields, while no Python code ran since.
    void next(py::handle term, const TermFields& fields);
    /// next() for the stored Terms of entries[0, n) in turn, as far as the native pool takes them in one
    /// batch, each read by `made` (pool_api::Api::add_made_many): how many it added. The caller vouches as
    /// for next().
    size_t next_many(const pool_api::ReadEntry* entries, size_t n, const pool_api::MadeReader& made);
    /// next() for the terms of `source` (a native pool none of whose coefficients is owed), straight from its
    /// store, as far as the native pool takes them in one batch (pool_api::Api::add_stored, packed terms
    /// made by `factory`): the store index to read the rest from. The caller vouches that no Python code
    /// ran since the view of `source` would have been read, nor since the adder's previous step.
    /// `continues_run`: nor since the pool took its first source whole (pool_api::Api::share_all), whose
    /// run of native steps this goes on with.
    size_t next_stored(pool_api::TermFactory factory, py::handle source, const pool_api::MadeReader& made,
                       bool continues_run = false);
    /// How many steps so far may have run Python code: fields read under one count hold under it.
    uint64_t literal_steps() const { return literal_steps_; }

  private:
    bool add_natively(py::handle term, const TermFields* known = nullptr);
    /// Whether the current run is native, starting one (which reads obs_, and may run code) if none is.
    bool native_run();

    py::handle obs_;
    bool plain_;
    const pool_api::Api* api_;  // the native pool's, when the terms may go to it without the method call
    // The current run of next(): checked at its first term, ended by any step that may run Python code.
    enum class Run { None, Native, Literal } run_ = Run::None;
    bool run_start_ = false;      // no native addition of the current run yet
    py::object pool_;             // obs_'s pool, of the native type, during a native run
    long long nbqbits_ = 0;       // obs_.nbqbits, an exact int
    uint64_t literal_steps_ = 0;
};

/// `Observable.to_matrix(sparse)`: the kernel when its conditions hold, else the literal sum.
py::object observable_matrix(py::handle self, bool sparse);
/// The matrix branch of the constructor: one term per coefficient of `pauli_decompose` not close to 0.
void add_matrix_terms(py::handle self, py::handle matrix);

/// Raises MemoryError, before anything is allocated, when building a matrix needs more than this
/// machine's memory: `log2_bytes` is the base-2 logarithm of the need (`form` is "dense" or "sparse",
/// `owner` "term" or "observable", `nbqbits` the register size as given).
void refuse_beyond_memory(double log2_bytes, py::handle nbqbits, const char* form, const char* owner);
/// The Python int `n` as a double, infinite (with its sign) beyond a long: the exponent of 2**n.
double register_exponent(py::handle n);
/// ValueError "qubit 5 is out of bound (nbqbits=2)".
[[noreturn]] void raise_out_of_bound(py::handle qbit, py::handle nbqbits);
/// Refuses a negative qubit with the message of the upper bound: "qubit -1 is out of bound (nbqbits=2)".
void check_not_negative(py::handle qbit, py::handle nbqbits);

/// The product's add_term sequence played on plain values (products.cpp); false, with the observable
/// untouched, when its conditions do not hold and the literal algorithm must run. `terms1` and `terms2`
/// receive the operands' `terms` when it read them (the literal algorithm then uses those very lists).
bool fused_product(py::handle new_obs, py::handle obs1, py::handle obs2, py::handle c1, py::handle c2,
                   py::object& terms1, py::object& terms2);

/// `for term in chain(*(s.terms for s in sources)): target.add_term(term)` (or of each term's negated
/// copy), on the native pool's packed entries where the terms have not been made (products.cpp); false,
/// with nothing added, when its conditions do not hold and the literal algorithm must run.
bool native_transfer(py::handle target, std::initializer_list<py::handle> sources, bool negated);
/// Both steps of a sum (or, `negated`, a difference) into the empty `target` at once: left's terms handed
/// on, then right's (or their negated copies), while both are all unmade; false, with nothing done,
/// otherwise (native_transfer then takes each step).
bool native_combination(py::handle target, py::handle left, py::handle right, bool negated);
/// `Observable(nbqbits, pauli_terms=self.terms)` with the terms of `self`'s native pool handed on unmade
/// (products.cpp): the view is read as packed entries and the constructor given them in place of the list;
/// empty, with nothing done, when the literal call must run.
py::object native_construction_from(py::handle self, py::handle nbqbits);
/// The constructor's loop `for term in pauli_terms: self.add_term(term)` when `pauli_terms` is what
/// native_construction_from hands over; false for anything else.
bool take_term_handover(py::handle self, py::handle pauli_terms);
/// `for t in self.terms: each(t.coeff)` for get_variables, where a coefficient that is an instance of
/// `base` matters: packed terms' numbers are not, so only made Terms are read and no Term is made
/// (products.cpp). False, with nothing done, when the literal loop must run.
bool native_term_coefficients(py::handle self, py::handle base, const std::function<void(py::handle)>& each);
/// The terms of a substitution's copied pool (`copy_pool`), read without making Terms: its packed terms
/// come with their Cells. False, with nothing read, when the literal `list(pool._dict)` must run instead
/// (no native pool, names not as loaded, or a packed term that add_term would refuse).
bool packed_substitution_terms(py::handle new_obs, py::handle copy_pool, std::vector<pool_api::ReadEntry>& entries,
                               std::vector<pool_api::Letter>& letters);
/// new_obs.add_term(T) for the unmade packed Term T of entry `e` (a number: nothing to substitute), on the
/// packed form; false when the literal step must run on the Term itself.
bool add_packed_substitution_term(py::handle new_obs, const pool_api::ReadEntry& e);
/// Observable.get_diag_term on the native pool, the packed terms' copies made only for the diagonal ones;
/// empty when the literal algorithm must run.
py::object native_diag_terms(py::handle self);
/// The native pool's test of a merge's deep copy (pool_api::CopyPackable), registered at module exec.
int copy_packable(PyObject* term, PyObject* sum, coefficients::Num& value, std::vector<pool_api::Letter>& letters) noexcept;
/// Whether a deep copy of a Term that make_loaded_term makes is one it would make from the same values.
bool copies_packed() noexcept;
/// The native pool's reading of a stored Term for a merge into it (pool_api::MadeReading).
int made_reading(PyObject* term, coefficients::Num& value, std::vector<pool_api::Letter>& letters) noexcept;
/// Whether made_reading's class tests hold (pool_api::MadeReadingPlain).
bool made_reading_plain() noexcept;
/// The native pool's test for comparing coefficients natively (pool_api::CloseNatively).
int close_natively(const py::object& first, const py::object& second, coefficients::Num& first_value,
                   coefficients::Num& second_value) noexcept;
/// How the copies of native_copies get their coefficients: `coeff * factor`, `-coeff`, `coeff * -1`.
enum class CopyRule { Scale, Negate, TimesMinusOne };
/// `copies = [copy.deepcopy(t) for t in source.terms]`, each coefficient changed by `rule`, then
/// `new_obs.set_terms(copies)`, on packed entries (products.cpp); false, with nothing done, when its
/// conditions do not hold.
bool native_copies(py::handle new_obs, py::handle source, CopyRule rule, py::handle factor = py::handle());
/// The term loop of conj, transpose and dag on packed entries (products.cpp): each term's deep copy, its
/// coefficient through np.conj (`conj_terms`) and times -1 for an odd number of Y letters (`y_sign`),
/// handed to obs.add_term in order; false, with nothing added, when its conditions do not hold.
bool native_adjoint(py::handle obs, py::handle self, bool conj_terms, bool y_sign);
/// The term steps of `self ^ obs` on packed entries (products.cpp), after the constant is set: false, with
/// nothing added, when its conditions do not hold.
bool native_tensor(py::handle obs_kron, py::handle self, py::handle obs, py::handle a_const, py::handle b_const);
/// `copy.deepcopy(term)` with its coefficient replaced by its unary minus.
py::object negated_term_copy(py::handle term);

}  // namespace tolva
