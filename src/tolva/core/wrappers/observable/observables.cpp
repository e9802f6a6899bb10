// tolva/core/wrappers/observable/observables.cpp: the Observable class and its module functions.
#include "members.hpp"
#include "observables.hpp"
#include "pool_api.hpp"

#include <optional>

namespace tolva {

// The constructor's first parameter is spelled nqbits while the attribute is nbqbits; both
// spellings are part of the Python interface, so neither can be renamed alone.
const char* const kObservableDoc =
    "An observable: a Hermitian operator over the qubits of a register.\n"
    "\n"
    "It is stored either as a constant coefficient plus a sum of Terms with real coefficients, or as an\n"
    "Ising object. There are three ways to build one:\n"
    "\n"
    "    Observable(4, matrix=my_matrix)\n"
    "    Observable(4, pauli_terms=[Term(1., \"X\", [0]), Term(2., \"ZZ\", [2, 3])])\n"
    "    Observable(4, ising=my_ising)\n"
    "\n"
    "Args:\n"
    "    nqbits (int): the number of qubits\n"
    "    matrix (numpy.ndarray, optional): a 2^n x 2^n matrix to decompose in the Pauli basis\n"
    "    pauli_terms (list[Term], optional): the terms\n"
    "    ising (tolva.opt.Ising, optional): an Ising problem\n"
    "    constant_coeff (number or expression, optional): the constant coefficient (default 0.0)\n"
    "\n"
    "Attributes:\n"
    "    terms (list[Term]): the terms (None for an Ising observable)\n"
    "    ising (tolva.opt.Ising): the Ising problem, or None\n"
    "    nbqbits (int): the number of qubits\n"
    "    constant_coeff: the constant coefficient\n"
    "\n"
    ">>> obs = Observable(2, pauli_terms=[Term(1.0, \"XZ\", [0, 1])], constant_coeff=0.5)\n"
    ">>> print(obs)\n"
    "0.5 * I^2 +\n"
    "1.0 * (XZ|[0, 1])\n";

namespace {

const Names& N() { return names(); }

// Kinds are compared as values rather than by identity, so a subclass whose type property builds
// its own string still takes the right branch.
bool is_str(py::handle value, py::handle text) { return equal(value, text); }

// ----- construction and record ------------------------------------------------------------------------

py::object observable_init(Args& a) {
    const Names& n = N();
    py::handle self = a[0], nqbits = a[1], matrix = a[2], pauli_terms = a[3], ising = a[4], constant = a[5];
    // Counts the sources that were given: a matrix together with an ising makes 2 and raises,
    // while one source or none passes. With assertions off the branches below decide, and a matrix
    // is taken before a term list.
    if (assertions_enabled() && (!is_none(matrix)) + (!is_none(pauli_terms)) + (!is_none(ising)) >= 2)
        raise_assertion("Specification via a matrix, via a list of terms or via an ising are all mutually exclusive");
    // A register argument that is not an integer skips this check. So does the one given with an
    // Ising problem, because the ising setter replaces it further down.
    if (is_none(ising) && PyIndex_Check(nqbits.ptr())) {
        // A negative register would only fail much later, far from its cause.
        py::object count = steal(PyNumber_Index(nqbits.ptr()));
        // The comparison answers -1 when it raised, which would read as true in the test below, so
        // the status has to be checked first.
        int negative = PyObject_RichCompareBool(count.ptr(), n.zero_int.ptr(), Py_LT);
        check_status(negative);
        if (negative) raise(PyExc_ValueError, concat(py::str("the number of qubits must be >= 0, not "), to_format(count)));
    }
    // The pool comes before everything else, since constant_coeff, terms and type all read
    // _term_pool. With an Ising problem it starts marked as holding no term list, which is what
    // makes type answer "ising".
    set_attr(self, n._term_pool, call_kw(global(n.TermPool), {}, {boolean(!is_none(ising))}, n.kw_is_none));
    // Runs after the pool exists: a base initialiser that assigns constant_coeff or terms lands in
    // this class's setters, and those need _term_pool.
    a.call_super(n.__init__, {}, none());
    // The register is stored before the Ising problem because the ising setter overwrites nbqbits
    // with the number of magnetic fields. With nqbits 4 and a problem of 3 fields the observable
    // ends with 3. The terms added below are tested against this value too.
    set_attr(self, n.nbqbits, nqbits);
    set_attr(self, n.ising, ising);
    if (!is_none(matrix)) {
        add_matrix_terms(self, matrix);
    } else if (!is_none(pauli_terms) && !take_term_handover(self, pauli_terms)) {
        // Reached when the handover did not take the list. One adder serves the whole loop, so
        // what it finds out about the observable is shared between the terms instead of being
        // asked for each one.
        TermAdder add_term(self);
        if (PyList_CheckExact(pauli_terms.ptr()) || PyTuple_CheckExact(pauli_terms.ptr())) {
            // Walked as its iterator walks it (the length read at every step), which runs no Python code:
            // only the adder's steps run any.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(pauli_terms.ptr()); ++i)
                add_term.next(borrow(PySequence_Fast_ITEMS(pauli_terms.ptr())[i]));
        } else {
            // An arbitrary iterable may run Python code between two items, which could change the
            // observable, so each term takes the literal call instead of next().
            for (py::handle term : pauli_terms) add_term(term);
        }
    }
    // Added to the pool's coefficient rather than assigned, so whatever building the terms put
    // there survives: 1.5 already in the pool and an argument of 0.5 give 2.0.
    set_attr(self, n.constant_coeff, iadd(get_attr(self, n.constant_coeff), constant));
    // The record's own fields are left empty because the live values are in the pool, where the
    // getters of constant_coeff and terms read them.
    set_attr(self, n._constant_coeff, none());
    set_attr(self, n._terms, none());
    if (assertions_enabled()) {
        // The type is read once more after construction: it is "unknown" when the pool and _ising
        // are both in use or both absent, and that is the state refused here.
        py::object kind = get_attr(self, n.type);
        if (!is_str(kind, n.ising_kind) && !is_str(kind, n.terms_kind))
            raise_assertion(
                "Could not create the observable: an observable is either term based or ising based (not both)");
    }
    return none();
}

// The kind is never stored; it follows from two facts. An Ising problem with a pool marked none is
// "ising", a live pool without an Ising problem is "terms", and the two other combinations are
// "unknown". The setters of terms and ising keep the pair consistent by clearing the opposite side
// when they are given a value.
py::object observable_type(Args& a) {
    const Names& n = N();
    py::handle self = a[0];
    py::object pool = get_attr(self, n._term_pool);
    bool has_ising = !is_none(get_attr(self, n._ising));
    if (has_ising && truthy(call_method(pool, n.is_none))) return n.ising_kind;
    if (!truthy(call_method(pool, n.is_none)) && !has_ising) return n.terms_kind;
    return n.unknown_kind;
}

py::object observable_terms_get(Args& a) { return call_method(get_attr(a[0], N()._term_pool), N().view); }

// None only marks the pool and leaves _ising as it is. Anything else goes through set_terms,
// looked up on the object, so a subclass that replaces set_terms is honoured here as well.
py::object observable_terms_set(Args& a) {
    if (is_none(a[1])) call_method(get_attr(a[0], N()._term_pool), N().set_to_none);
    else call_method(a[0], N().set_terms, a[1]);
    return none();
}

// Replaces the pool but keeps the constant. The constant lives in the old pool, so it is read
// before that pool is dropped and then added to whatever coefficient the new pool came with: an
// old constant 0.5 and a new pool coefficient 2.0 give 2.5. Callers that set a constant first and
// the terms afterwards rely on this.
py::object observable_set_terms(Args& a) {
    const Names& n = N();
    py::handle self = a[0];
    set_attr(self, n._ising, none());
    py::object coeff = get_attr(self, n.constant_coeff);
    set_attr(self, n._term_pool, call_method(global(n.TermPool), n.from_terms, a[1]));
    set_attr(self, n.constant_coeff, iadd(get_attr(self, n.constant_coeff), coeff));
    return none();
}

// The constant is the pool's coefficient, so replacing _term_pool replaces the constant too. Code
// that swaps the pool, such as set_terms, shift_qbits and __call__, has to carry it over itself.
py::object observable_constant_get(Args& a) { return get_attr(get_attr(a[0], N()._term_pool), N().coeff); }

py::object observable_constant_set(Args& a) {
    call_method(get_attr(a[0], N()._term_pool), N().set_coeff, a[1]);
    return none();
}

py::object observable_ising_get(Args& a) { return get_attr(a[0], N()._ising); }

// The type is checked before anything is stored, so a refused value leaves the observable
// unchanged. A problem also marks the pool as none and sets nbqbits to the length of its magnetic
// field. None only clears _ising and does not revive the pool, so an Ising observable then has the
// kind "unknown" until terms are set.
py::object observable_ising_set(Args& a) {
    const Names& n = N();
    py::handle self = a[0], value = a[1];
    if (!is_none(value) && !truthy(call(global(n._is_ising_type), value)))
        raise(PyExc_TypeError, "Please provide an Ising object created with the class tolva.opt.Ising.");
    set_attr(self, n._ising, value);
    if (!is_none(value)) {
        call_method(get_attr(self, n._term_pool), n.set_to_none);
        set_attr(self, n.nbqbits, steal(PyLong_FromSsize_t(length(get_attr(value, n.magnetic_field_h)))));
    }
    return none();
}

/// `self.type == "ising"`; for a plain observable what the loaded property computes, read directly.
bool kind_is_ising(py::handle self, bool plain) {
    const Names& n = N();
    // A subclass may have its own type property, so only a plain observable takes the direct reads
    // below. Those have to stay in step with the "ising" case of observable_type.
    if (!plain) return is_str(get_attr(self, n.type), n.ising_kind);
    return !is_none(get_attr(self, n._ising)) && truthy(call_method(get_attr(self, n._term_pool), n.is_none));
}

/// `api`: the native pool's interface when native_pool(self) gave it (asked once per batch of additions).
void add_term_body(py::handle self, py::handle term, bool plain, const pool_api::Api* api) {
    const Names& n = N();
    // Tested before anything is read from the term, so adding to an Ising observable gives this
    // error whatever the argument is.
    if (kind_is_ising(self, plain)) raise(PyExc_ValueError, "Could not add a term to an Ising observable");
    py::object qbits = get_attr(term, n.qbits);
    py::object nbqbits;
    // The bound test, qubit after qubit; nbqbits is read at the first qubit. A list is walked as its
    // iterator walks it (its length read at every step), and two ints are compared without a Python call.
    auto test = [&](py::handle qbit) {
        // Read lazily, so a term without qubits never asks for nbqbits.
        if (!nbqbits) nbqbits = get_attr(self, n.nbqbits);
        if (PyLong_CheckExact(qbit.ptr()) && PyLong_CheckExact(nbqbits.ptr())) {
            int overflow = 0, bound_overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(qbit.ptr(), &overflow);
            const long long bound = PyLong_AsLongLongAndOverflow(nbqbits.ptr(), &bound_overflow);
            // Only values that both fit in 64 bits are decided here. With nbqbits 3, qubits 0 to 2
            // return at once, while 3 and -1 raise. Larger ints go on to the general comparison
            // below.
            if (overflow == 0 && bound_overflow == 0) {
                if (value >= bound || value < 0) raise_out_of_bound(qbit, nbqbits);
                return;
            }
        }
        // The general path serves numpy integers and other comparable objects. Its comparisons may
        // run Python code, which is why the pool is fetched only after the loop.
        int out = PyObject_RichCompareBool(qbit.ptr(), nbqbits.ptr(), Py_GE);
        check_status(out);
        if (out) raise_out_of_bound(qbit, nbqbits);
        // A negative index would address a qubit counted from the end: a different operator.
        check_not_negative(qbit, nbqbits);
    };
    if (PyList_CheckExact(qbits.ptr())) {
        // The item is held by a reference of its own while it is tested, since a comparison may
        // run code that alters the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(qbits.ptr()); ++i) test(borrow(PyList_GET_ITEM(qbits.ptr(), i)));
    } else {
        for (py::handle qbit : qbits) test(qbit);
    }
    py::object pool = get_attr(self, n._term_pool);
    // The native entry point is used only for exactly the native pool type. Any other pool gets
    // its add_term method called, so an override there still takes effect.
    if (api != nullptr && Py_TYPE(pool.ptr()) == api->pool_type) {
        if (api->add_term(pool.ptr(), term.ptr()) != 0) throw PythonError{};
        return;
    }
    call_method(pool, n.add_term, term);
}

// A single addition looks the native pool up for itself; loops use a TermAdder, which asks for it
// once when it is made.
py::object observable_add_term(Args& a) {
    const bool plain = plain_observable(a[0]);
    add_term_body(a[0], a[1], plain, plain ? native_pool(a[0]) : nullptr);
    return none();
}

}  // namespace

// Serves both ends of the range, so a negative qubit gets the same message as one that is too
// large: "qubit 3 is out of bound (nbqbits=3)" or "qubit -1 is out of bound (nbqbits=3)".
void raise_out_of_bound(py::handle qbit, py::handle nbqbits) {
    raise(PyExc_ValueError, concat(py::str("qubit "), to_format(qbit), py::str(" is out of bound (nbqbits="),
                                   to_format(nbqbits), py::str(")")));
}

// The lower half of the range test; nbqbits is needed only for the message. The comparison goes
// through Python, so the qubit may be any object that can be ordered against an int.
void check_not_negative(py::handle qbit, py::handle nbqbits) {
    int negative = PyObject_RichCompareBool(qbit.ptr(), names().zero_int.ptr(), Py_LT);
    check_status(negative);
    if (negative) raise_out_of_bound(qbit, nbqbits);
}

// Whether the observable is plain is settled once, here. The initialiser of api_ reads plain_, and
// members are initialised in the order of their declaration, so plain_ must stay declared before
// api_.
TermAdder::TermAdder(py::handle obs)
    : obs_(obs), plain_(plain_observable(obs)), api_(plain_ ? native_pool(obs) : nullptr) {}

// The literal step. It ends any native run, because the code it may run can change the
// observable's kind, register or pool. An observable that is not plain has its add_term method
// called, so a subclass's version sees the term.
void TermAdder::operator()(py::handle term) {
    run_ = Run::None;  // the body may run Python code
    ++literal_steps_;
    if (plain_) add_term_body(obs_, term, true, api_);
    else call_method(obs_, N().add_term, term);
}

// Tries the native route and falls back to the literal step on false. This is correct only because
// add_natively returns false with nothing stored; a false after a store would add the term twice.
void TermAdder::next(py::handle term) {
    if (!add_natively(term)) (*this)(term);
}

// As above, for a caller that has already read the term's fields. They are used only while a run
// is in progress, since starting one may run code that makes them stale.
void TermAdder::next(py::handle term, const TermFields& fields) {
    if (!add_natively(term, &fields)) (*this)(term);
}

// Decides once per run whether terms can go straight to the pool, and remembers the answer in
// run_. A literal step resets it to None, so after a term that needed Python code the next term
// asks again from scratch. The values cached here, pool_ and nbqbits_, hold only while run_ is
// Native.
bool TermAdder::native_run() {
    if (run_ != Run::None) return run_ == Run::Native;
    const Names& n = N();
    ++literal_steps_;
    // Set before the checks, so that each early return below leaves the run decided as Literal;
    // only the last lines turn it into Native.
    run_ = Run::Literal;
    // The native pool is asked for again although the constructor did so, because literal steps
    // since then may have changed what the observable holds.
    if (!plain_ || native_pool(obs_) == nullptr || !stored_term_reads_plain() || kind_is_ising(obs_, true)) return false;
    py::object nb = get_attr(obs_, n.nbqbits);
    pool_ = get_attr(obs_, n._term_pool);
    if (!PyLong_CheckExact(nb.ptr()) || Py_TYPE(pool_.ptr()) != api_->pool_type) return false;
    int overflow = 0;
    nbqbits_ = PyLong_AsLongLongAndOverflow(nb.ptr(), &overflow);
    // A register too large for 64 bits cannot be handed to the pool as a number, so its terms stay
    // with the literal steps.
    if (overflow != 0) return false;
    run_ = Run::Native;
    // Tells the pool, on the first native call only, that a new run begins; the callers below
    // exchange the flag for false as they pass it.
    run_start_ = true;
    return true;
}

// Hands a batch to the pool and returns the count it reports, so that the caller can go on from
// there. 0 is also the answer when no native run is possible, and then nothing has been tried.
size_t TermAdder::next_many(const pool_api::ReadEntry* entries, size_t n, const pool_api::MadeReader& made) {
    if (!native_run()) return 0;
    size_t added = 0;
    if (api_->add_made_many(pool_.ptr(), entries, n, made, nbqbits_, std::exchange(run_start_, false), &added) != 0)
        throw PythonError{};
    return added;
}

size_t TermAdder::next_stored(pool_api::TermFactory factory, py::handle source, const pool_api::MadeReader& made,
                              bool continues_run) {
    if (!native_run()) return 0;
    size_t next = 0;
    // The exchange stands on the left of && so that the flag is used up even when the caller
    // continues a run. In the other order a continued run would leave it set, and a later call
    // would announce a start in the middle.
    const bool run_start = std::exchange(run_start_, false) && !continues_run;
    if (api_->add_stored(pool_.ptr(), factory, source.ptr(), made, nbqbits_, run_start, &next) != 0)
        throw PythonError{};
    return next;
}

/// add_term_body's steps with none of them Python code: the run's reads of obs_ (kind, nbqbits, pool) hold
/// for each of its terms, and the Term's own reads (qbits, then op, qbits and coeff in the pool) give
/// what they would give in any order.
bool TermAdder::add_natively(py::handle term, const TermFields* known) {
    const Names& n = N();
    // Starting a run reads obs_, which may run code: fields read before may be stale.
    if (run_ == Run::None) known = nullptr;
    // From here on the kind, the register and the pool are those cached by native_run, not read
    // again for each term.
    if (!native_run()) return false;
    // Missing fields leave the literal steps to fail where they do.
    const auto attribute = [](py::handle owner, py::handle name) {
        py::object value = steal(PyObject_GetAttr(owner.ptr(), name.ptr()));
        // A failed read is turned into an empty object and its error is dropped, since the literal
        // step repeats the read and raises it at the proper place.
        if (!value) PyErr_Clear();
        return value;
    };
    // A pool element (an item of another observable's `terms`) forwards its reads to its Term, and the pool
    // stores that Term.
    PyTypeObject* element_type = loaded_element_type();
    // The inner object must be exactly a Term, so this recursion goes one level deep at most. It
    // is called without the known fields, and the Term's own are read instead.
    if (element_type != nullptr && Py_TYPE(term.ptr()) == element_type) {
        py::object inner = attribute(term, n._term);
        return inner && Py_TYPE(inner.ptr()) == loaded_term_type() && add_natively(inner);
    }
    // An exact type test: an instance of a Term subclass may compute its attributes, so it is left
    // to the literal steps.
    if (Py_TYPE(term.ptr()) != loaded_term_type()) return false;
    // No class of a Term's MRO has these names (stored_term_reads_plain): the generic lookup's answer is the
    // instance dict's entry. Borrowed from that dict, which nothing changes before the pool is done: the
    // pool's native steps run no code.
    TermFields fields;
    // These keep the looked-up values alive until the pool has finished, because TermFields holds
    // bare pointers. In the other two branches they stay empty.
    py::object holder_ref, qbits_ref, op_ref;  // what the generic lookup gave, where the dict is out of reach
    if (known != nullptr) {
        fields = *known;
    } else if (!read_term_fields(term.ptr(), fields)) {
        holder_ref = attribute(term, n._coeff), qbits_ref = attribute(term, n.qbits), op_ref = attribute(term, n.op);
        fields = TermFields{holder_ref.ptr(), op_ref.ptr(), qbits_ref.ptr()};
    }
    // A coefficient for which plain_holder_value gives nothing, or one that is absent, ends the
    // native attempt on the next line, before the pool has been touched.
    py::object coeff = fields.coeff != nullptr ? plain_holder_value(py::handle(fields.coeff)) : py::object();
    if (!coeff) return false;
    if (fields.qbits == nullptr || fields.op == nullptr || !PyList_CheckExact(fields.qbits)) return false;
    // The bound test is the pool's, as it reads the qubits: add_term's own steps raise for a qubit out of bound.
    const int added = api_->add_made_native(pool_.ptr(), term.ptr(), fields.op, fields.qbits, coeff.ptr(), nbqbits_,
                                            std::exchange(run_start_, false));
    // A negative result means that a Python exception is set. 1 means the term was stored, and any
    // other result sends it back to next() for the literal step.
    if (added < 0) throw PythonError{};
    return added == 1;
}

namespace {

// The Ising class is looked up in tolva.opt when the function is called, so that module is needed
// only once a value has to be tested.
py::object is_ising_type(Args& a) {
    py::object ising_class = import_attribute("tolva.opt", N().Ising);
    return boolean(is_instance(a[0], ising_class));
}

// ----- sums and differences ---------------------------------------------------------------------------

enum class Op { Add, RAdd, IAdd, Sub, RSub, ISub };

// Expressions count as scalars beside numbers. This test picks between the scalar and the
// observable branches of the operators, and it also decides what may divide an observable.
bool is_scalar(py::handle value) {
    const Names& n = N();
    return is_instance(value, global(n.Number)) || is_instance(value, global(n.BaseArithmetic));
}

// Results are built from the module's Observable and not from the operand's class, so adding or
// multiplying instances of a subclass gives a plain Observable.
py::object new_observable(py::handle nbqbits) { return call(global(N().Observable), nbqbits); }

/// `copy.deepcopy`, read from the copy module bound now when the operation starts, applied to one object
/// after another (without its Python frame while it is the function imported with the module).
class Copier {
  public:
    // Both lookups happen once, when the operation starts, so a replacement of copy.deepcopy in
    // the middle of a loop does not affect the remaining terms.
    Copier() : copy_(global(N().copy)), deepcopy_(get_attr(copy_, N().deepcopy)) {}
    py::object operator()(py::handle obj) const {
        return deep_copy(copy_, deepcopy_, loaded_deepcopy(), {N()._deepcopy_dispatch, N().__deepcopy__}, obj);
    }

  private:
    // The declaration order matters: deepcopy_ is initialised by a lookup on copy_.
    py::object copy_, deepcopy_;
};

}  // namespace

// The copy comes first because the Term may be stored in the pools of several observables;
// negating it in place would change the operand and those others.
py::object negated_term_copy(py::handle term) {
    const Names& n = N();
    py::object copy = Copier()(term);
    set_attr(copy, n.coeff, neg(get_attr(copy, n.coeff)));
    return copy;
}

namespace {


/// `target.constant_coeff += f()`, with the getter read before the operand is computed.
template <class F>
void constant_iadd(py::handle target, F operand) {
    const Names& n = N();
    py::object current = get_attr(target, n.constant_coeff);
    set_attr(target, n.constant_coeff, iadd(current, operand()));
}

// Each branch is a function of its own: an expression may hold the observable itself, and the recursion
// then goes through one branch's frame per level, not through all of them.

/// The scalar branch of the "terms" path.
[[gnu::noinline]] py::object scalar_arithmetic(py::handle self, py::handle other, Op op) {
    const Names& n = N();
    switch (op) {
        case Op::Add:
        case Op::RAdd:
        case Op::Sub: {
            // Adding a scalar changes only the constant, so the new observable gets the terms as
            // they are, natively if possible and otherwise through the constructor.
            py::object nb = get_attr(self, n.nbqbits);
            py::object new_obs = native_construction_from(self, nb);
            if (!new_obs) new_obs = call_kw(global(n.Observable), {nb}, {get_attr(self, n.terms)}, n.kw_pauli_terms);
            // The new observable's constant is built from self's: for self with constant 0.5, obs
            // - 2 gives 0.5 - 2 = -1.5. A reflected sum takes the same route, so self's constant
            // is the left operand there too.
            constant_iadd(new_obs, [&] {
                py::object c = get_attr(self, n.constant_coeff);
                return op == Op::Sub ? sub(c, other) : add(c, other);
            });
            return new_obs;
        }
        case Op::RSub: {
            // The scalar minus the observable: the constant becomes other - constant and the
            // coefficients change sign. 2 - (0.5 + 1.0 X) gives the constant 1.5 and the term -1.0
            // X.
            py::object new_obs = new_observable(get_attr(self, n.nbqbits));
            constant_iadd(new_obs, [&] { return sub(other, get_attr(self, n.constant_coeff)); });
            if (native_copies(new_obs, self, CopyRule::Negate)) return new_obs;
            Copier deepcopy;
            py::list terms;
            // The terms are copied before any is negated, so self keeps its own coefficients. The
            // set_terms call that follows adds back the constant stored above.
            for (py::handle t : get_attr(self, n.terms)) terms.append(deepcopy(t));
            for_each_in_list(terms, [&](py::handle t) { set_attr(t, n.coeff, neg(get_attr(t, n.coeff))); });
            call_method(new_obs, n.set_terms, terms);
            return new_obs;
        }
        case Op::IAdd:
        case Op::ISub: {
            // Only the constant changes in place; the pool and its terms are left alone. Returning
            // self is what Python's in-place operators expect, since the name is bound to the
            // result.
            py::object c = get_attr(self, n.constant_coeff);
            set_attr(self, n.constant_coeff, op == Op::IAdd ? iadd(c, other) : isub(c, other));
            return borrow(self.ptr());
        }
    }
    return not_implemented();  // every operator has its case above
}

/// The observable branch of the "terms" path (or anything with the observable attributes).
[[gnu::noinline]] py::object observable_arithmetic(py::handle self, py::handle other, Op op) {
    const Names& n = N();
    py::object other_nb = get_attr(other, n.nbqbits);
    py::object self_nb = get_attr(self, n.nbqbits);
    // The result covers the larger register: 2 and 3 qubits give 3. When both are equal, self's
    // value is kept. The register is fixed before the terms are added, as their qubits are tested
    // against it.
    int greater = PyObject_RichCompareBool(other_nb.ptr(), self_nb.ptr(), Py_GT);
    check_status(greater);
    py::object count = greater ? other_nb : self_nb;
    switch (op) {
        case Op::Add:
        case Op::RAdd: {
            py::object new_obs = new_observable(count);
            py::object self_constant = get_attr(self, n.constant_coeff);  // Python's order, left to right
            // The constant is assigned, not added, so this has to precede the terms: a coefficient
            // that the pool gained from them would be overwritten.
            set_attr(new_obs, n.constant_coeff, add(self_constant, get_attr(other, n.constant_coeff)));
            if (native_combination(new_obs, self, other, false) || native_transfer(new_obs, {self, other}, false))
                return new_obs;
            // Python's order: self's view first (C++ leaves the order of arguments open).
            py::object chain_of = get_attr(global(n.itertools), n.chain);
            py::object self_terms = get_attr(self, n.terms);
            py::object other_terms = get_attr(other, n.terms);
            py::object chain = call(chain_of, self_terms, other_terms);
            // The literal route, reached when neither native route did the work. The Terms
            // themselves are handed on, not copies, so both operands and the sum may share them.
            TermAdder add_term(new_obs);
            for (py::handle term : chain) add_term(term);
            return new_obs;
        }
        case Op::Sub:
        case Op::RSub: {
            // The reflected difference swaps the operands here, so the rest of the branch only has
            // to compute left - right.
            py::handle left = op == Op::Sub ? self : other, right = op == Op::Sub ? other : self;
            py::object new_obs = new_observable(count);
            py::object left_constant = get_attr(left, n.constant_coeff);  // Python's order, left to right
            set_attr(new_obs, n.constant_coeff, sub(left_constant, get_attr(right, n.constant_coeff)));
            if (native_combination(new_obs, left, right, true)) return new_obs;
            // The two sides are tried separately, so one may move natively while the other is
            // added term by term. The left side always comes first, which keeps the order of the
            // terms the same on both routes.
            TermAdder add_term(new_obs);
            if (!native_transfer(new_obs, {left}, false))
                for (py::handle term : get_attr(left, n.terms)) add_term(term);
            if (!native_transfer(new_obs, {right}, true))
                for (py::handle term : get_attr(right, n.terms)) add_term(negated_term_copy(term));
            return new_obs;
        }
        case Op::IAdd:
        case Op::ISub: {
            // The register is widened before any term of the other observable arrives; otherwise
            // adding a 3-qubit observable to a 2-qubit one would fail the bound test on qubit 2.
            set_attr(self, n.nbqbits, count);
            py::object c = get_attr(self, n.constant_coeff);
            // Both constants are read before self's is written.
            py::object oc = get_attr(other, n.constant_coeff);
            set_attr(self, n.constant_coeff, op == Op::IAdd ? iadd(c, oc) : isub(c, oc));
            if (native_transfer(self, {other}, op == Op::ISub)) return borrow(self.ptr());
            // Added terms are stored as they are, while subtracted ones must be negated copies, so
            // that the other observable does not change.
            TermAdder add_term(self);
            for (py::handle term : get_attr(other, n.terms))
                add_term(op == Op::IAdd ? borrow(term.ptr()) : negated_term_copy(term));
            return borrow(self.ptr());
        }
    }
    return not_implemented();  // every operator has its case above
}

/// The Ising branch.
[[gnu::noinline]] py::object ising_arithmetic(py::handle self, py::handle other, bool other_is_observable, Op op) {
    const Names& n = N();
    py::object mine = get_attr(self, n.ising);
    // An operand that is not an Observable is passed as it is to the Ising problem's own
    // operators, which decide what they accept.
    py::object theirs = other_is_observable ? get_attr(other, n.ising) : borrow(other.ptr());
    py::object result;
    switch (op) {
        case Op::Add: result = add(mine, theirs); break;
        case Op::RAdd: result = add(theirs, mine); break;
        case Op::Sub: result = sub(mine, theirs); break;
        case Op::RSub: result = sub(theirs, mine); break;
        case Op::IAdd: result = iadd(mine, theirs); break;
        case Op::ISub: result = isub(mine, theirs); break;
    }
    // In place, the result goes through the ising setter, which checks its type and takes nbqbits
    // from it again. The other operators build a new observable, whose constructor ends in the
    // same setter.
    if (op == Op::IAdd || op == Op::ISub) {
        set_attr(self, n.ising, result);
        return borrow(self.ptr());
    }
    return call_kw(global(n.Observable), {get_attr(self, n.nbqbits)}, {result}, n.kw_ising);
}

// Picks the branch from the kind of self. Observables of different kinds give NotImplemented,
// which lets Python try the other operand and then raise TypeError. On the "terms" path anything
// that is not a scalar is treated as an observable by its attributes, so it does not have to be an
// Observable instance.
py::object arithmetic(Args& a, Op op) {
    const Names& n = N();
    py::handle self = a[0], other = a[1];
    const bool other_is_observable = is_instance(other, global(n.Observable));
    py::object kind = get_attr(self, n.type);
    if (other_is_observable && !equal(kind, get_attr(other, n.type))) return not_implemented();
    if (!is_str(kind, n.terms_kind)) return ising_arithmetic(self, other, other_is_observable, op);
    return is_scalar(other) ? scalar_arithmetic(self, other, op) : observable_arithmetic(self, other, op);
}

py::object observable_add(Args& a) { return arithmetic(a, Op::Add); }
py::object observable_radd(Args& a) { return arithmetic(a, Op::RAdd); }
py::object observable_iadd(Args& a) { return arithmetic(a, Op::IAdd); }
py::object observable_sub(Args& a) { return arithmetic(a, Op::Sub); }
py::object observable_rsub(Args& a) { return arithmetic(a, Op::RSub); }
py::object observable_isub(Args& a) { return arithmetic(a, Op::ISub); }

py::object observable_neg(Args& a) {
    const Names& n = N();
    py::handle self = a[0];
    if (is_str(get_attr(self, n.type), n.terms_kind)) {
        py::object new_obs = call_kw(global(n.Observable), {get_attr(self, n.nbqbits)}, {get_attr(self, n.constant_coeff)},
                                     n.kw_constant);
        // The native route copies only the terms, so the constant, still that of self at this
        // point, is negated on both routes.
        if (native_copies(new_obs, self, CopyRule::TimesMinusOne)) {
            set_attr(new_obs, n.constant_coeff, neg(get_attr(new_obs, n.constant_coeff)));
            return new_obs;
        }
        Copier deepcopy;
        py::list terms;
        for (py::handle t : get_attr(self, n.terms)) terms.append(deepcopy(t));
        py::object minus_one = py::int_(-1);
        // The coefficient is multiplied by the int -1 here, whereas the scalar case of other -
        // self uses unary minus. The copy rules TimesMinusOne and Negate keep that difference on
        // the native route, where it can matter for expressions.
        for_each_in_list(terms, [&](py::handle t) { set_attr(t, n.coeff, imul(get_attr(t, n.coeff), minus_one)); });
        call_method(new_obs, n.set_terms, terms);
        set_attr(new_obs, n.constant_coeff, neg(get_attr(new_obs, n.constant_coeff)));
        return new_obs;
    }
    return call_kw(global(n.Observable), {get_attr(self, n.nbqbits)}, {neg(get_attr(self, n.ising))}, n.kw_ising);
}

// ----- products and scaling ---------------------------------------------------------------------------

py::object scaled(py::handle self, py::handle other) {
    const Names& n = N();
    // The new observable starts with self's constant and no terms; the constant is scaled last, on
    // both routes. (0.5 + 2 X) * 3 becomes the constant 1.5 and the term 6 X.
    py::object new_obs = call_kw(global(n.Observable), {get_attr(self, n.nbqbits)}, {get_attr(self, n.constant_coeff)},
                                 n.kw_constant);
    if (!native_copies(new_obs, self, CopyRule::Scale, other)) {
        Copier deepcopy;
        py::list terms;
        // Copies again: the in-place multiplication below would otherwise scale self's own terms
        // as well.
        for (py::handle t : get_attr(self, n.terms)) terms.append(deepcopy(t));
        for_each_in_list(terms, [&](py::handle t) { set_attr(t, n.coeff, imul(get_attr(t, n.coeff), other)); });
        call_method(new_obs, n.set_terms, terms);
    }
    set_attr(new_obs, n.constant_coeff, imul(get_attr(new_obs, n.constant_coeff), other));
    return new_obs;
}

// Multiplication by a scalar or by another term observable; an Ising observable takes plain
// numbers only, not expressions. NotImplemented in the remaining cases leaves the decision to the
// other operand.
py::object product(Args& a, bool reflected) {
    const Names& n = N();
    py::handle self = a[0], other = a[1];
    if (is_str(get_attr(self, n.type), n.terms_kind)) {
        // A scalar on the left is turned into self * other, which comes back here unreflected and
        // ends in scaled().
        if (is_scalar(other)) return reflected ? mul(self, other) : scaled(self, other);
        if (is_instance(other, global(n.TObs)) && is_str(get_attr(other, n.type), n.terms_kind))
            return reflected ? call(global(n._observable_mult), other, self) : call(global(n._observable_mult), self, other);
        return not_implemented();
    }
    if (is_instance(other, global(n.Number))) {
        py::object ising = get_attr(self, n.ising);
        py::object result = reflected ? mul(other, ising) : mul(ising, other);
        return call_kw(global(n.Observable), {get_attr(self, n.nbqbits)}, {result}, n.kw_ising);
    }
    return not_implemented();
}

py::object observable_mul(Args& a) { return product(a, false); }
py::object observable_rmul(Args& a) { return product(a, true); }

// Guards both divisions. Expressions pass as well as numbers, and a zero is left for the division
// itself to judge.
void check_divisor(py::handle num_val) {
    if (!is_scalar(num_val)) raise(PyExc_ValueError, concat(to_format(num_val), py::str(" is not a number")));
}

// Division is multiplication by the inverse, so it shares the rules of __mul__: obs / 4 is obs *
// 0.25.
py::object observable_truediv(Args& a) {
    check_divisor(a[1]);
    return mul(a[0], truediv(N().one_float, a[1]));
}

// The member table has no __imul__, so unless a subclass defines one, Python falls back to __mul__
// and obs /= 2 binds the name to a new observable instead of changing the old one.
py::object observable_itruediv(Args& a) {
    check_divisor(a[1]);
    return imul(a[0], truediv(py::int_(1), a[1]));
}

// Expands (c1 + A)(c2 + B) into c1 c2 + A c2 + c1 B + A B, in that order. (1 + 2 X)(3 + 4 Z) gives
// the constant 3, the terms 6 X and 4 Z, and 8 times the product X Z. The order of the operands
// matters, as Pauli operators need not commute.
py::object observable_mult(Args& a) {
    const Names& n = N();
    py::handle obs1 = a[0], obs2 = a[1];
    py::object nb1 = get_attr(obs1, n.nbqbits), nb2 = get_attr(obs2, n.nbqbits);
    int greater = PyObject_RichCompareBool(nb2.ptr(), nb1.ptr(), Py_GT);
    check_status(greater);
    py::object new_obs = new_observable(greater ? nb2 : nb1);
    py::object c1 = get_attr(obs1, n.constant_coeff);
    py::object c2 = get_attr(obs2, n.constant_coeff);
    constant_iadd(new_obs, [&] { return mul(c1, c2); });
    py::object terms1, terms2;
    // On failure the native attempt may still have filled terms1 or terms2. Only a view that is
    // missing is read below, so neither property is asked for twice.
    if (fused_product(new_obs, obs1, obs2, c1, c2, terms1, terms2)) return new_obs;
    if (!terms1) terms1 = get_attr(obs1, n.terms);
    if (!terms2) terms2 = get_attr(obs2, n.terms);
    py::object term_class = global(n.Term);
    TermAdder add_term(new_obs);
    // Each Term(coeff, op, qbits) with its arguments read in Python's order.
    const auto scaled = [&](py::handle t, bool on_the_left) {
        // The constant stays on the side it has in the product: A c2 for the first observable's
        // terms, c1 B for the second's.
        py::object coeff = on_the_left ? mul(get_attr(t, n.coeff), c2) : mul(c1, get_attr(t, n.coeff));
        py::object op = get_attr(t, n.op);
        return call(term_class, coeff, op, get_attr(t, n.qbits));
    };
    for (py::handle t : terms1) add_term(scaled(t, true));
    for (py::handle t : terms2) add_term(scaled(t, false));
    // One pair for each combination, so 3 terms times 4 terms gives 12 products. The first
    // observable's term varies slowest.
    py::object pairs = call(get_attr(global(n.itertools), n.product), terms1, terms2);
    for (py::handle pair : pairs) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        // The elements of the view wrap a Term; the wrapped Terms are multiplied, always the first
        // observable's on the left.
        py::object first = get_attr(p[0], n._term);
        add_term(mul(first, get_attr(p[1], n._term)));
    }
    return new_obs;
}

// ----- tensor product, commutator and adjoints --------------------------------------------------------

py::object adjoint_like(Args& a, const char* ising_message, bool conj_constant, bool conj_terms, bool y_sign) {
    const Names& n = N();
    py::handle self = a[0];
    // Checked before anything is built; the message comes from the caller because it names the
    // operation.
    if (is_str(get_attr(self, n.type), n.ising_kind)) raise(PyExc_TypeError, ising_message);
    py::object obs = new_observable(get_attr(self, n.nbqbits));
    py::object conj = get_attr(global(n.np), n.conj);
    py::object constant = get_attr(self, n.constant_coeff);
    set_attr(obs, n.constant_coeff, conj_constant ? call(conj, constant) : constant);
    // The flags passed here are the ones the loop below follows, so both routes apply the same
    // rule. The constant is already in place for either.
    if (native_adjoint(obs, self, conj_terms, y_sign)) return obs;
    Copier deepcopy;
    py::object minus_one = py::int_(-1);
    TermAdder add_term(obs);
    for (py::handle element : get_attr(self, n.terms)) {
        // The element is copied because its coefficient may change below, and the original still
        // belongs to self.
        py::object term = deepcopy(element);
        if (conj_terms) set_attr(term, n.coeff, call(conj, get_attr(term, n.coeff)));
        if (y_sign) {
            // Counts the letters Y, since each one brings a factor -1. "XY" has one, so its
            // coefficient changes sign; "YXY" has two and keeps it.
            Py_ssize_t ys = 0;
            for (py::handle letter : get_attr(term, n.op)) ys += equal(letter, n.letter_Y);
            if (ys % 2) set_attr(term, n.coeff, imul(get_attr(term, n.coeff), minus_one));
        }
        add_term(term);
    }
    return obs;
}

// Conjugating entry by entry leaves X and Z as they are and turns Y into -Y, because Y's entries
// are imaginary. Hence the conjugated coefficients together with the sign for an odd number of Ys.
py::object observable_conj(Args& a) { return adjoint_like(a, "An Ising Observable does not get conjugated.", true, true, true); }
// Transposing also turns Y into -Y and leaves X and Z, but coefficients and constant are not
// conjugated.
py::object observable_transpose(Args& a) {
    return adjoint_like(a, "An Ising Observable does not get transposed.", false, false, true);
}
// Pauli strings are their own adjoints, so only the numbers are conjugated and no sign is needed.
// This equals conj followed by transpose, where the two Y signs cancel.
py::object observable_dag(Args& a) {
    return adjoint_like(a, "The dag of an Ising Observable cannot be computed.", true, true, false);
}

// Builds a new list and leaves the given one alone: [0, 2] shifted by 3 gives [3, 5].
py::object shifted_list(py::handle qbits, py::handle offset) {
    py::list result;
    for (py::handle q : qbits) result.append(add(q, offset));
    return result;
}

py::object observable_xor(Args& a) {
    const Names& n = N();
    py::handle self = a[0], obs = a[1];
    if (!is_instance(obs, global(n.Observable)) || is_str(get_attr(self, n.type), n.ising_kind) ||
        is_str(get_attr(obs, n.type), n.ising_kind))
        return not_implemented();
    // The second observable's qubits follow the first's. With 2 and 3 qubits the result has 5, and
    // the second's qubit 0 becomes qubit 2.
    py::object shift = get_attr(self, n.nbqbits);
    py::object obs_kron = new_observable(add(shift, get_attr(obs, n.nbqbits)));
    py::object a_const = get_attr(self, n.constant_coeff), b_const = get_attr(obs, n.constant_coeff);
    // Expands (a + A) ⊗ (b + B): a b here, then a B on the shifted qubits, then b A, and last the
    // products of the terms.
    set_attr(obs_kron, n.constant_coeff, mul(a_const, b_const));
    if (native_tensor(obs_kron, self, obs, a_const, b_const)) return obs_kron;
    py::object isclose = global(n._isclose);
    Copier deepcopy;
    TermAdder add_term(obs_kron);
    // A constant close to zero contributes no terms, so its whole group is skipped. An expression
    // never counts as close to the number 0.0, because _isclose answers False for a mixed pair, so
    // its group is built.
    if (!truthy(call(isclose, a_const, n.zero_float))) {
        for (py::handle element : get_attr(obs, n.terms)) {
            py::object term = deepcopy(element);
            set_attr(term, n.coeff, imul(get_attr(term, n.coeff), a_const));
            set_attr(term, n.qbits, shifted_list(get_attr(term, n.qbits), shift));
            add_term(term);
        }
    }
    // The first observable's terms keep their qubits; only the coefficient is scaled by the other
    // constant.
    if (!truthy(call(isclose, b_const, n.zero_float))) {
        for (py::handle element : get_attr(self, n.terms)) {
            py::object term = deepcopy(element);
            set_attr(term, n.coeff, imul(get_attr(term, n.coeff), b_const));
            add_term(term);
        }
    }
    py::object product = get_attr(global(n.itertools), n.product);
    py::object self_terms = get_attr(self, n.terms);  // Python's order: self's view first
    py::object pairs = call(product, self_terms, get_attr(obs, n.terms));
    py::object term_class = global(n.Term);
    for (py::handle pair : pairs) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        py::object first_coeff = get_attr(p[0], n.coeff);
        py::object coeff = mul(first_coeff, get_attr(p[1], n.coeff));
        // Products with a coefficient close to zero are left out before their qubits and letters
        // are built.
        if (truthy(call(isclose, coeff, n.zero_float))) continue;
        // A new list, because the second term's qubits are appended to it and the first term's own
        // list must not grow.
        py::object qbits = steal(PySequence_List(get_attr(p[0], n.qbits).ptr()));
        for (py::handle q : get_attr(p[1], n.qbits)) check_status(PyList_Append(qbits.ptr(), add(q, shift).ptr()));
        py::object first_op = get_attr(p[0], n.op);
        // Letters and qubits are joined in the same order, so they still match. "X" on [1] and
        // "ZZ" on [0, 2] with a shift of 2 become "XZZ" on [1, 2, 4].
        py::object op = add(first_op, get_attr(p[1], n.op));
        add_term(call(term_class, coeff, op, qbits));
    }
    return obs_kron;
}

// The commutator through the ordinary operators, so overrides of * and - take part. For X and Z on
// one qubit, XZ is -iY and ZX is iY, which leaves -2iY.
py::object observable_or(Args& a) {
    py::object left = mul(a[0], a[1]);
    py::object right = mul(a[1], a[0]);
    return sub(left, right);
}

// ----- matrices ---------------------------------------------------------------------------------------

py::object observable_get_diag_term(Args& a) {
    const Names& n = N();
    if (py::object native = native_diag_terms(a[0])) return native;
    // The view is copied before the diagonal terms are picked, so the caller may change the list
    // and its terms without touching the observable. The constant is not part of the result.
    py::object copies = Copier()(get_attr(a[0], n.terms));
    py::list result;
    for (py::handle t : copies)
        if (truthy(call_method(t, n.is_diag))) result.append(t);
    return result;
}

py::object observable_to_matrix(Args& a) { return observable_matrix(a[0], truthy(a[1])); }

// ----- parameters and pulses --------------------------------------------------------------------------

py::object observable_call(Args& a) {
    const Names& n = N();
    py::handle self = a[0], kwargs = a.kwargs();
    // The copy keeps the class of self and owns its terms, so the coefficients written below do
    // not reach the original.
    py::object new_obs = Copier()(self);
    py::object pool = get_attr(new_obs, n._term_pool);
    // The copy's packed terms are numbers, which substitution leaves as they are: they move to the new
    // pool packed (with the copy's pool the only other holder, through Cells), the others literally.
    std::vector<pool_api::ReadEntry> entries;
    std::vector<pool_api::Letter> letters;
    // This variable has three states: None when the pool holds no term list, an empty object when
    // the packed entries are used, and a list for the literal route. The list is taken now because
    // the pool is replaced just below.
    py::object terms = truthy(get_attr(pool, n._is_none)) ? none()
                       : packed_substitution_terms(new_obs, pool, entries, letters)
                           ? py::object()
                           : steal(PySequence_List(get_attr(pool, n._dict).ptr()));
    // Read before the new pool goes in, since the constant would otherwise be the empty pool's.
    py::object coeff = get_attr(new_obs, n.constant_coeff);
    set_attr(new_obs, n._term_pool, call(global(n.TermPool)));
    // The new pool inherits the mark of having no term list, so a call on an Ising observable
    // stays of the kind "ising".
    set_attr(get_attr(new_obs, n._term_pool), n._is_none, get_attr(get_attr(self, n._term_pool), n._is_none));
    py::object base = global(n.BaseArithmetic);
    auto substitute = [&](py::handle value) { return steal(PyObject_Call(value.ptr(), py::tuple().ptr(), kwargs.ptr())); };
    // Only expressions are called with the keyword arguments; a plain number is stored again
    // unchanged.
    set_attr(new_obs, n.constant_coeff, is_instance(coeff, base) ? substitute(coeff) : coeff);
    std::optional<TermAdder> adder;
    auto step = [&](py::handle term) {
        py::object c = get_attr(term, n.coeff);
        if (is_instance(c, base)) set_attr(term, n.coeff, substitute(c));
        // The adder is made at the first literal step, so a call whose terms all move packed never
        // creates one.
        if (!adder) adder.emplace(new_obs);
        (*adder)(term);
    };
    if (!terms) {
        for (const pool_api::ReadEntry& e : entries) {
            if (add_packed_substitution_term(new_obs, e)) continue;
            // The literal step needs the Term: the copy's pool makes it (with all its others) if nobody has.
            if (e.packed && !e.cell->made()) steal(PySequence_List(get_attr(pool, n._dict).ptr()));
            const py::object term = e.packed ? e.cell->terms.back() : e.term;  // owned: the step runs code
            step(term);
        }
    } else if (!is_none(terms)) {
        for (py::handle term : terms) step(term);
    }
    return new_obs;
}

// Gathers the names from the constant and the coefficients, then removes repeats and sorts. With
// phi in the constant and theta in two terms the result is ["phi", "theta"]. Plain numbers add
// nothing, and an Ising observable is asked for its constant only.
py::object observable_get_variables(Args& a) {
    const Names& n = N();
    py::handle self = a[0];
    py::list found;
    py::object base = global(n.BaseArithmetic);
    auto extend = [&](py::handle value) {
        if (is_instance(value, base))
            for (py::handle name : call_method(value, n.get_variables)) found.append(name);
    };
    extend(get_attr(self, n.constant_coeff));
    // The native route passes the coefficients to the same extend function. The property is read
    // only when that route declines.
    if (!native_term_coefficients(self, base, extend)) {
        py::object terms = get_attr(self, n.terms);
        if (!is_none(terms))
            for (py::handle t : terms) extend(get_attr(t, n.coeff));
    }
    py::object distinct = steal(PySet_New(found.ptr()));
    py::object sorted = steal(PySequence_List(distinct.ptr()));
    check_status(PyList_Sort(sorted.ptr()));
    return sorted;
}

py::object observable_as_pulse(Args& a) {
    const Names& n = N();
    py::handle self = a[0], width = a[1], pulse_shape = a[2], t_var = a[3];
    py::object schedule = import_attribute("tolva.core", n.Schedule);
    // Any false value, an empty string as much as None, gives the default name "t".
    py::object time = call(global(n.Variable), truthy(t_var) ? borrow(t_var.ptr()) : py::object(py::str("t")));
    py::object shape = is_none(pulse_shape) ? global(n.heaviside) : borrow(pulse_shape.ptr());
    // The pulse shape is called with the time variable, the start 0 and the width, and its result
    // multiplies the observable over time. A custom shape must accept these three in this order.
    py::object drive_coeff = call(shape, time, n.zero_int, width);
    py::list drive;
    // The drive is a list of pairs, here a single one, and it refers to this observable itself,
    // not to a copy.
    drive.append(py::make_tuple(drive_coeff, self));
    // The values are matched by position with the names in kw_schedule, so the two have to change
    // together.
    return call_kw(schedule, {}, {drive, get_attr(time, n.name), width}, n.kw_schedule);
}

// ----- rendering and comparison -----------------------------------------------------------------------

py::object isclose(Args& a) {
    const Names& n = N();
    py::handle first = a[0], second = a[1];
    py::object number = global(n.Number), base = global(n.BaseArithmetic);
    bool first_number = is_instance(first, number);
    bool first_ok = first_number || is_instance(first, base);
    // The second argument is examined only when the first was accepted, as a short-circuiting
    // Python condition would do.
    bool second_number = first_ok && is_instance(second, number);
    bool second_ok = first_ok && (second_number || is_instance(second, base));
    if (!first_ok || !second_ok)
        raise(PyExc_TypeError,
              concat(py::str("Function 'isclose' takes numbers or arith-expressions (not "),
                     to_str(reinterpret_cast<PyObject*>(Py_TYPE(first.ptr()))), py::str(" and "),
                     to_str(reinterpret_cast<PyObject*>(Py_TYPE(second.ptr()))), py::str(")")));
    // numpy's own result is returned as it is, which is why the callers here pass it through
    // truthy.
    if (first_number && second_number) return call(get_attr(global(n.np), n.isclose), first, second);
    // Two expressions are compared through their serialised records, so equality is about
    // structure: forms that are equal in value but written differently do not have to match.
    if (!first_number && !second_number) {
        py::object r1 = call_method(first, n.to_thrift);
        py::object r2 = call_method(second, n.to_thrift);
        return steal(PyObject_RichCompare(r1.ptr(), r2.ptr(), Py_EQ));
    }
    // A number and an expression are never close, not even when the expression would evaluate to
    // that number.
    return boolean(false);
}

py::object observable_repr(Args& a) {
    const Names& n = N();
    py::handle self = a[0];
    py::object view = call_method(get_attr(self, n._term_pool), n.view);
    return concat(py::str("Observable(terms="), to_format(view), py::str(", nbqbits="), to_format(get_attr(self, n.nbqbits)),
                  py::str(", constant_coeff="), to_format(get_attr(self, n.constant_coeff)), py::str(", ising="),
                  steal(PyObject_Repr(get_attr(self, n.ising).ptr())), py::str(")"));
}

py::object observable_str(Args& a) {
    const Names& n = N();
    py::handle self = a[0];
    py::list pieces;
    py::object constant = get_attr(self, n.constant_coeff);
    // A zero constant is not printed, so an observable with neither constant nor terms gives an
    // empty string.
    if (truthy(constant)) {
        pieces.append(to_str(constant));
        pieces.append(py::str(" * I^"));
        pieces.append(to_str(get_attr(self, n.nbqbits)));
        pieces.append(py::str(" +\n"));
    }
    py::object terms = get_attr(self, n.terms);
    if (!is_none(terms)) {
        for (py::handle t : get_attr(self, n.terms)) {
            pieces.append(to_str(get_attr(t, n.coeff)));
            pieces.append(py::str(" * ("));
            pieces.append(to_str(get_attr(t, n.op)));
            pieces.append(py::str("|"));
            pieces.append(to_str(get_attr(t, n.qbits)));
            pieces.append(py::str(") +\n"));
        }
    }
    py::object acc = steal(PyUnicode_Join(n.empty.ptr(), pieces.ptr()));
    Py_ssize_t len = PyUnicode_GET_LENGTH(acc.ptr());
    // Each line was written with the separator " +\n", three characters long, so the last one is
    // cut off here. "0.5 * I^2 +\n" becomes "0.5 * I^2". The length test keeps the end from going
    // negative when nothing was written.
    return steal(PyUnicode_Substring(acc.ptr(), 0, len >= 3 ? len - 3 : 0));
}

// Kinds are compared first, and two observables of different kinds are simply unequal. A term
// observable may also equal a scalar, while any other object gives False and not NotImplemented.
py::object observable_eq(Args& a) {
    const Names& n = N();
    py::handle self = a[0], other = a[1];
    const bool other_is_observable = is_instance(other, global(n.Observable));
    py::object kind = get_attr(self, n.type);
    if (other_is_observable) {
        int differ = PyObject_RichCompareBool(kind.ptr(), get_attr(other, n.type).ptr(), Py_NE);
        check_status(differ);
        if (differ) return boolean(false);
    }
    if (is_str(kind, n.terms_kind)) {
        if (is_scalar(other)) {
            // Equal to a scalar only if there are no terms at all: an observable with the constant
            // 3.0 alone equals 3, and one with a further X term does not.
            if (truthy(get_attr(self, n.terms))) return boolean(false);
            return steal(PyObject_RichCompare(get_attr(self, n.constant_coeff).ptr(), other.ptr(), Py_EQ));
        }
        if (!other_is_observable) return boolean(false);
        return steal(PyObject_RichCompare(get_attr(self, n._term_pool).ptr(), get_attr(other, n._term_pool).ptr(), Py_EQ));
    }
    if (!other_is_observable) return boolean(false);
    return steal(PyObject_RichCompare(get_attr(self, n.ising).ptr(), get_attr(other, n.ising).ptr(), Py_EQ));
}

// ----- single-qubit factories and qubit shifting ------------------------------------------------------

py::object sigma(const char* letter, Args& a) {
    // Goes through the class attribute _sigma, so replacing that one method changes the three
    // factories together.
    return call_method(global(N().Observable), N()._sigma, py::str(letter), a[0], a[1]);
}
py::object observable_sigma_x(Args& a) { return sigma("X", a); }
py::object observable_sigma_y(Args& a) { return sigma("Y", a); }
py::object observable_sigma_z(Args& a) { return sigma("Z", a); }

py::object observable_sigma_(Args& a) {
    const Names& n = N();
    py::handle pauli = a[0], index = a[1];
    py::object nbqbits = borrow(a[2].ptr());
    // A false register size, the default 0, means just large enough: sigma_z(2) gives 3 qubits
    // with Z on qubit 2.
    if (!truthy(nbqbits)) nbqbits = add(index, py::int_(1));
    if (assertions_enabled()) {
        // The index must be strictly below the register size: with 2 qubits, index 1 passes and
        // index 2 raises.
        int below = PyObject_RichCompareBool(index.ptr(), nbqbits.ptr(), Py_LT);
        check_status(below);
        if (!below)
            raise(PyExc_AssertionError, concat(py::str("Qubits index "), to_format(index), py::str(" is out of range ("),
                                               to_format(nbqbits), py::str(" qubits)")));
    }
    py::list qbits;
    qbits.append(index);
    py::list terms;
    terms.append(call(global(n.Term), n.one_float, pauli, qbits));
    return call_kw(global(n.Observable), {nbqbits}, {terms}, n.kw_pauli_terms);
}

/// The pool of shifted copies that shift_qbits builds, when every stored term is packed: the copies are
/// packed terms with shifted qubits, added in pool order. Empty when the literal steps must run: no native
/// pool, names not as loaded, a stored Term (whose copy may run anyone's code while the pool is iterated),
/// an offset that is not a plain int of modest size, or a qubit that a negative offset would take below
/// zero (the literal loop then raises where it does).
py::object native_shifted_pool(py::handle self, py::handle offset, bool shrinking) {
    const Names& n = N();
    const pool_api::Api* api = native_pool(self);
    if (api == nullptr || !term_shift_as_loaded() || !copies_packed() || !PyLong_CheckExact(offset.ptr()) ||
        global(n.TermPool).ptr() != reinterpret_cast<PyObject*>(api->pool_type))
        return {};
    int overflow = 0;
    const long long by = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
    if (by == -1 && PyErr_Occurred()) throw PythonError{};
    // Both the qubit and the offset are held below 2^40 in size, so their sum stays below 2^41 and
    // cannot overflow.
    constexpr long long kLargest = 1LL << 40;  // qubit + offset stays far inside int64
    if (overflow != 0 || by >= kLargest || by <= -kLargest) return {};
    py::object pool = get_attr(self, n._term_pool);
    if (Py_TYPE(pool.ptr()) != api->pool_type) return {};
    std::vector<pool_api::ReadEntry> entries;
    std::vector<pool_api::Letter> letters;
    if (api->read(pool.ptr(), entries, &letters, false) != 0) throw PythonError{};
    for (const pool_api::ReadEntry& e : entries) {
        // One stored Term is enough to give up the native route. The loop only checks; since no
        // letter is shifted before it ends, giving up leaves nothing half done.
        if (!e.packed) return {};
        for (uint32_t k = 0; k < e.count; ++k) {
            // An entry's letters are the count items that start at first in the shared array. With
            // an offset of -2, qubit 1 would become -1, and the literal loop then raises the
            // error.
            const long long q = letters[e.first + k].qubit;
            if (q >= kLargest || q <= -kLargest || (shrinking && q + by < 0)) return {};
        }
    }
    // Shifts the whole array at once, now that the entries have passed. It is this function's own
    // copy of the letters, so the pool of self does not change.
    for (pool_api::Letter& l : letters) l.qubit += by;
    py::object new_pool = call(global(n.TermPool));
    // The class was called through Python, so its result is checked again before the native calls
    // rely on its layout.
    if (Py_TYPE(new_pool.ptr()) != api->pool_type) return {};
    for (const pool_api::ReadEntry& e : entries)
        if (api->add_packed(new_pool.ptr(), make_loaded_term, e.value, letters.data() + e.first, e.count) != 0)
            throw PythonError{};
    return new_pool;
}

py::object observable_shift_qbits(Args& a) {
    const Names& n = N();
    py::handle self = a[0], offset = a[1];
    if (is_str(get_attr(self, n.type), n.ising_kind))
        raise(PyExc_TypeError, "Operation does not apply to Ising Observables.");
    // Computed but not stored yet; the attribute is written at the very end, after the checks that
    // can refuse the shift.
    py::object nbqbits = iadd(get_attr(self, n.nbqbits), offset);
    // A negative offset must not take a qubit or the register below zero; checked on the shifted
    // copies, before anything of this observable changes.
    bool shrinking = false;
    if (PyLong_Check(offset.ptr())) {
        int negative = PyObject_RichCompareBool(offset.ptr(), n.zero_int.ptr(), Py_LT);
        check_status(negative);
        // Only a negative int turns the checks on. With a positive offset nothing can fall below
        // zero, and the tests are skipped.
        shrinking = negative;
    }
    auto refuse_below_zero = [&](const char* what, py::handle value) {
        if (!shrinking) return;
        int below = PyObject_RichCompareBool(value.ptr(), n.zero_int.ptr(), Py_LT);
        check_status(below);
        if (below)
            raise(PyExc_ValueError, concat(py::str("cannot shift the qubits by "), to_format(offset), py::str(": "),
                                           py::str(what), py::str(" would become "), to_format(value)));
    };
    // A register of 3 shifted by -4 would become -1 and is refused here, before any term is
    // copied.
    refuse_below_zero("nbqbits", nbqbits);
    // Terms may be shared with the pools of other observables (sums hand them on uncopied), so the
    // shifted terms are copies, stored through a pool of this observable's own.
    py::object pool = get_attr(self, n._term_pool);
    Copier deepcopy;
    py::object new_pool = native_shifted_pool(self, offset, shrinking);
    if (!new_pool) {
        py::list shifted;
        for (py::handle term : call_method(pool, n.get_dict)) {
            // The shift is applied to the copy, and its qubits are tested afterwards. A failure on
            // a later term just drops the copies made so far.
            py::object copy = deepcopy(term);
            call_method(copy, n.shift_qbits, offset);
            if (shrinking)
                for (py::handle qbit : get_attr(copy, n.qbits)) refuse_below_zero("a qubit", qbit);
            shifted.append(copy);
        }
        new_pool = call_method(global(n.TermPool), n.from_terms, shifted);
    }
    // The new pool has only the terms, so the constant and the mark for having no term list are
    // carried over before it is installed.
    call_method(new_pool, n.set_coeff, get_attr(pool, n.coeff));
    if (truthy(call_method(pool, n.is_none))) call_method(new_pool, n.set_to_none);
    // The two writes that change this observable stand together at the end. An observable with XZ
    // on [0, 1] shifted by 3 has 5 qubits and XZ on [3, 4].
    set_attr(self, n.nbqbits, nbqbits);
    set_attr(self, n._term_pool, new_pool);
    return none();
}

}  // namespace

const FunctionSpec& isclose_function() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The other two function specs below work the same way.
    static const FunctionSpec fdef = function("_isclose", {"first", "second"},
                                              "Check whether two numbers are close.\n\n"
                                              "Args:\n"
                                              "    first: a number or an arithmetic expression\n"
                                              "    second: a number or an arithmetic expression\n\n"
                                              "Numbers are compared with numpy.isclose, expressions structurally.",
                                              isclose);
    return fdef;
}

const FunctionSpec& is_ising_type_function() {
    static const FunctionSpec fdef =
        function("_is_ising_type", {"ising"}, "Check if the argument is Ising type", is_ising_type, "bool");
    return fdef;
}

const FunctionSpec& observable_mult_function() {
    static const FunctionSpec fdef = function("_observable_mult", {"obs1", "obs2"},
                                              "Multiply two observables.\n\n"
                                              "Args:\n"
                                              "    obs1 (Observable): first observable\n"
                                              "    obs2 (Observable): second observable\n\n"
                                              "Returns:\n"
                                              "    Observable: Product of the two observables.",
                                              observable_mult);
    return fdef;
}

// The table from which the Python class is described. The position of a parameter in its list is
// its index in Args: constant_coeff stands sixth in __init__ and is read as a[5]. Inserting or
// moving a parameter therefore means changing the function that reads it. The table is built once,
// on the first call.
const std::vector<Member>& observable_members() {
    static const char* const sigma_doc_x =
        "Returns an observable with a single term: X on qubit index, over nbqbits qubits.\n\n"
        "Args:\n    index (int): the qubit\n    nbqbits (int, optional): the number of qubits (0: index + 1)";
    static const char* const sigma_doc_y =
        "Returns an observable with a single term: Y on qubit index, over nbqbits qubits.\n\n"
        "Args:\n    index (int): the qubit\n    nbqbits (int, optional): the number of qubits (0: index + 1)";
    static const char* const sigma_doc_z =
        "Returns an observable with a single term: Z on qubit index, over nbqbits qubits.\n\n"
        "Args:\n    index (int): the qubit\n    nbqbits (int, optional): the number of qubits (0: index + 1)";
    static const std::vector<Member> table = {
        class_attribute("precedence", 1),
        method("__init__",
               {"self", "nqbits", {"matrix", Default::None}, {"pauli_terms", Default::None}, {"ising", Default::None},
                {"constant_coeff", Default::ZeroFloat}},
               nullptr, observable_init),
        property("type", "The kind of the observable: \"terms\", \"ising\" or \"unknown\".", observable_type),
        method("__repr__", {"self"}, nullptr, observable_repr),
        property("terms", "The terms of the observable (None for an Ising observable).", observable_terms_get,
                 {"self", "value"}, "Replace the terms (None marks the observable as holding no term list).",
                 observable_terms_set),
        method("set_terms", {"self", "new_terms"}, "Safely replace terms with new ones", observable_set_terms),
        class_method("_get_extension", {"cls"},
                     "\n    Get the extension of the serialized file or the file to be loaded from\n    ",
                     observable_get_extension),
        class_method("_get_base_thrift_class", {"cls"}, "\n    Get the base thrift object class\n    ",
                     observable_get_base_thrift_class),
        class_method("from_thrift", {"cls", "tobject"},
                     "\n    Builds an Observable object out of a thrift Observable object.\n    Does so in place.\n    ",
                     observable_from_thrift),
        method_returning("to_thrift", {"self"}, "TObs", "\n    Cast the Observable into a pure Thrift object\n    ",
                         observable_to_thrift),
        class_method("from_bytes", {"cls", Param::annotated("data", "bytes")},
                     "Builds an observable from raw bytes object", observable_from_bytes),
        property("constant_coeff", "The constant coefficient (the coefficient of the identity).",
                 observable_constant_get, {"self", "some_value"}, nullptr, observable_constant_set),
        property("ising", "The Ising problem of the observable, or None.", observable_ising_get, {"self", "ising"},
                 "Set the Ising problem (a tolva.opt.Ising object, or None).", observable_ising_set),
        method("add_term", {"self", "term"}, "Adds a new term to the observable", observable_add_term),
        method("get_diag_term", {"self"}, "Returns the diagonal terms of the sum (copies, as a list).",
               observable_get_diag_term),
        method("to_matrix", {"self", {"sparse", Default::True, "bool"}},
               "Returns the matrix representation of the observable.\n\n"
               "Args:\n"
               "    sparse (bool, optional): whether a sparse matrix is returned (default True)\n\n"
               "Returns:\n"
               "    numpy.ndarray or scipy.sparse matrix: the complex matrix, qubit 0 the leftmost factor\n\n"
               "Note:\n"
               "    Only the Pauli-chain representation is implemented.",
               observable_to_matrix),
        method_kwargs("__call__", {"self"}, nullptr, observable_call),
        method("get_variables", {"self"}, "Returns the sorted list of variables appearing in the observable",
               observable_get_variables),
        method("__add__", {"self", "other"}, nullptr, observable_add),
        method("__radd__", {"self", "other"}, nullptr, observable_radd),
        method("__iadd__", {"self", "other"}, nullptr, observable_iadd),
        method("__sub__", {"self", "other"}, nullptr, observable_sub),
        method("__rsub__", {"self", "other"}, nullptr, observable_rsub),
        method("__isub__", {"self", "other"}, nullptr, observable_isub),
        method("__neg__", {"self"}, nullptr, observable_neg),
        method("__mul__", {"self", "other"}, nullptr, observable_mul),
        method("__rmul__", {"self", "other"}, nullptr, observable_rmul),
        method("__truediv__", {"self", "num_val"}, nullptr, observable_truediv),
        method("__itruediv__", {"self", "num_val"}, nullptr, observable_itruediv),
        method("__str__", {"self"}, nullptr, observable_str),
        method("__eq__", {"self", "other"}, nullptr, observable_eq),
        static_method("sigma_x", {"index", {"nbqbits", Default::Zero}}, sigma_doc_x, observable_sigma_x),
        static_method("sigma_y", {"index", {"nbqbits", Default::Zero}}, sigma_doc_y, observable_sigma_y),
        static_method("sigma_z", {"index", {"nbqbits", Default::Zero}}, sigma_doc_z, observable_sigma_z),
        alias("x", "sigma_x"),
        alias("y", "sigma_y"),
        alias("z", "sigma_z"),
        static_method("_sigma", {"pauli", "index", "nbqbits"},
                      "Returns an observable with a single Pauli term (pauli) on qubit index, over nbqbits qubits.",
                      observable_sigma_),
        method("conj", {"self"}, "Return the conjugate of an observable", observable_conj),
        method("transpose", {"self"}, "Return the transpose of observable", observable_transpose),
        method("dag", {"self"}, "Return the dagger of observable", observable_dag),
        method("__xor__", {"self", "obs"},
               "Tensor product.\n\nArgs:\n    obs (Observable): an observable\n\n"
               "Returns:\n    Observable: the tensor product with obs (its qubits follow this observable's)",
               observable_xor),
        method("__or__", {"self", "obs"},
               "Commutator.\n\nArgs:\n    obs (Observable): an observable\n\n"
               "Returns:\n    Observable: the commutator with obs, self * obs - obs * self",
               observable_or),
        method("shift_qbits", {"self", "offset"},
               "Shifts the observable's qubits by a given offset.\n\nArgs:\n    offset (int): the offset",
               observable_shift_qbits),
        method("as_pulse", {"self", "width", {"pulse_shape", Default::None}, {"t_var", Default::None}},
               "Lifts the observable into a time dependent schedule.\n\n"
               "Arguments:\n"
               "    width (float, expr): a float or an abstract expression specifying the width of the pulse\n"
               "    pulse_shape (optional, callable): a callable that constructs a time dependent expression\n"
               "        given the time dependence variable, the start of the pulse and the width of the pulse,\n"
               "        default a square pulse (heaviside)\n"
               "    t_var (optional, str): the name of the time dependence variable, default 't'",
               observable_as_pulse),
    };
    return table;
}

}  // namespace tolva
