// src/tolva/fermion/_kernels.cpp: module tolva.fermion._kernels, the binding of mapping_kernels.hpp.
// It takes numpy arrays the Python glue (__init__.py) has already checked and shaped, copies what the
// kernels read into plain C++ data, maps with the GIL released and hands back the strings as the
// letters and qubits of observable terms. The checks here keep the kernels in bounds whatever they are
// called with; user-facing messages live in the glue.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mapping_kernels.hpp"

namespace py = pybind11;
namespace fk = tolva::fermion_kernels;
using fk::Complex;

namespace {

using ComplexArray = py::array_t<Complex, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;

/// The largest register: masks of up to 16 words.
constexpr size_t max_modes = 1024;

// The codes are matched by hand rather than cast to the enum, so an int outside 0 to 2 raises
// ValueError instead of becoming an Encoding that no switch handles.
fk::Encoding encoding_of(int code) {
    switch (code) {
        case 0: return fk::Encoding::jordan_wigner;
        case 1: return fk::Encoding::bravyi_kitaev;
        case 2: return fk::Encoding::parity;
        default: throw py::value_error("unknown encoding code " + std::to_string(code));
    }
}

/// (ops, qbits, coefficients, constant): the strings as letters in increasing qubit order, their qubit
/// lists, a complex128 array of their coefficients and the identity's coefficient. Strings whose
/// coefficient has a magnitude below atol, and exact zeros, are left out (the identity never is).
template <size_t W>
py::tuple to_python(const fk::PauliSum<W>& sum, size_t n, double atol) {
    // Indexed by Pauli::letter, whose bit 0 is the x mask and bit 1 the z mask. That is why Z
    // comes before Y: a qubit with both bits set gives 1 | 2 = 3, the letter Y.
    static const char letters[4] = {'I', 'X', 'Z', 'Y'};
    Complex constant = 0.0;
    // The first pass only records which entries survive, so the lists and the coefficient array
    // below can be created at their final size. The indices follow the order of sum.keys(), which
    // is therefore the order of the terms in the result.
    std::vector<size_t> kept;
    kept.reserve(sum.size());
    const auto& keys = sum.keys();
    const auto& values = sum.values();
    for (size_t e = 0; e < keys.size(); ++e) {
        if (keys[e].identity()) {
            constant += values[e];
            continue;
        }
        // With atol = 0 no magnitude is below the threshold, so the separate test for exact zero
        // is what drops strings that cancelled. A coefficient whose magnitude equals atol is kept.
        if (values[e] == Complex(0.0, 0.0) || std::abs(values[e]) < atol) continue;
        kept.push_back(e);
    }
    // Lists made with a size start with unset slots. The loop below fills each index once, and
    // must keep doing so, before the lists are returned to Python.
    py::list ops(kept.size()), qbits(kept.size());
    py::array_t<Complex> coeffs(py::ssize_t(kept.size()));
    Complex* out = coeffs.mutable_data();
    std::string op;
    for (size_t k = 0; k < kept.size(); ++k) {
        const auto& p = keys[kept[k]];
        op.clear();
        py::list qubits;
        for (size_t w = 0; w < W; ++w) {
            // The union of both masks has a bit for each qubit whose letter is not I. With x =
            // 0b101 and z = 0b100 the loop visits qubit 0 (x only, X) and then qubit 2 (both, Y),
            // giving "XY" on [0, 2].
            uint64_t bits = p.x[w] | p.z[w];
            while (bits) {
                const size_t q = w * 64 + size_t(__builtin_ctzll(bits));
                // Clears the lowest set bit, the one just read, so qubits come out in increasing
                // order and the loop runs once per letter.
                bits &= bits - 1;
                // The masks are usually wider than the register: n = 70 uses two words, so bits 70
                // to 127 exist but must stay clear.
                if (q >= n) throw std::logic_error("a mapped string leaves the register");
                op.push_back(letters[p.letter(q)]);
                qubits.append(py::int_(q));
            }
        }
        ops[k] = py::str(op);
        qbits[k] = std::move(qubits);
        out[k] = values[kept[k]];
    }
    return py::make_tuple(std::move(ops), std::move(qbits), std::move(coeffs), constant);
}

// The limit equals 16 words of 64 bits, the widest instantiation the dispatchers below choose. It
// also keeps n^4 at or below 2^40, so the two-body index arithmetic fits in size_t. A register of
// 0 modes is accepted.
size_t check_modes(int64_t n) {
    if (n < 0 || size_t(n) > max_modes)
        throw py::value_error("the register must have 0 to " + std::to_string(max_modes) + " modes, got " +
                              std::to_string(n));
    return size_t(n);
}

template <size_t W>
py::tuple map_terms_w(fk::Encoding encoding, size_t n, std::vector<Complex> coefficients, std::vector<size_t> offsets,
                      std::vector<fk::Ladder> ops, double atol) {
    // Declared outside the inner block because to_python creates Python objects and must run after
    // the GIL is taken back.
    fk::PauliSum<W> sum;
    {
        py::gil_scoped_release release;
        sum = fk::map_terms<W>(encoding, n, coefficients, offsets, ops);
    }
    return to_python(sum, n, atol);
}

py::tuple map_terms(int encoding_code, int64_t modes, const ComplexArray& coefficients, const IndexArray& offsets,
                    const IndexArray& indices, const BoolArray& creation, double atol) {
    const fk::Encoding encoding = encoding_of(encoding_code);
    const size_t n = check_modes(modes);
    if (coefficients.ndim() != 1 || offsets.ndim() != 1 || indices.ndim() != 1 || creation.ndim() != 1)
        throw py::value_error("map_terms takes 1-D arrays");
    const size_t terms = size_t(coefficients.shape(0));
    // An operator without terms still needs the single offset 0. This test also has to come before
    // off[terms] is read below.
    if (size_t(offsets.shape(0)) != terms + 1) throw py::value_error("offsets must have one entry more than coefficients");
    if (indices.shape(0) != creation.shape(0)) throw py::value_error("indices and creation must have one length");
    const int64_t* off = offsets.data();
    const int64_t* idx = indices.data();
    const bool* cre = creation.data();
    if (off[0] != 0 || off[terms] != indices.shape(0)) throw py::value_error("offsets must run from 0 to the number of operators");
    std::vector<size_t> offset_list(terms + 1);
    for (size_t t = 0; t <= terms; ++t) {
        // With the end points checked above, this puts every offset between 0 and the number of
        // operators. Offsets 0, 2, 2, 3 give term 0 the operators 0 and 1, term 1 none (a multiple
        // of the identity) and term 2 operator 2.
        if (t > 0 && off[t] < off[t - 1]) throw py::value_error("offsets must not decrease");
        offset_list[t] = size_t(off[t]);
    }
    std::vector<fk::Ladder> ops(size_t(indices.shape(0)));
    for (size_t k = 0; k < ops.size(); ++k) {
        // expand_product uses the mode as an unchecked index into the n Majorana pairs, so it must
        // be below n here. The bound also makes the narrowing to uint32_t lossless.
        if (idx[k] < 0 || size_t(idx[k]) >= n) throw py::value_error("a mode index is outside the register");
        ops[k] = {uint32_t(idx[k]), cre[k]};
    }
    // The kernel reads these copies, not the numpy buffers, so other Python threads may write to
    // the arrays while the GIL is released.
    std::vector<Complex> coefficient_list(coefficients.data(), coefficients.data() + terms);
    for (const Complex& c : coefficient_list)
        if (!std::isfinite(c.real()) || !std::isfinite(c.imag())) throw py::value_error("a coefficient is not finite");
    // The smallest width that holds n bits is chosen, since hashing, comparing and multiplying
    // strings all loop over W words. 64 modes fit one word, 65 need two, and 257 already take
    // sixteen.
    if (n <= 64) return map_terms_w<1>(encoding, n, std::move(coefficient_list), std::move(offset_list), std::move(ops), atol);
    if (n <= 128) return map_terms_w<2>(encoding, n, std::move(coefficient_list), std::move(offset_list), std::move(ops), atol);
    if (n <= 256) return map_terms_w<4>(encoding, n, std::move(coefficient_list), std::move(offset_list), std::move(ops), atol);
    return map_terms_w<16>(encoding, n, std::move(coefficient_list), std::move(offset_list), std::move(ops), atol);
}

// Unlike map_terms_w this gets pointers into the numpy buffers, so the caller must keep both
// arrays alive and unchanged until it returns.
template <size_t W, typename Scalar>
py::tuple map_hamiltonian_w(fk::Encoding encoding, size_t n, double constant, const Scalar* h1, const Scalar* h2,
                            double atol) {
    fk::PauliSum<W> sum;
    {
        py::gil_scoped_release release;
        sum = fk::map_hamiltonian<W, Scalar>(encoding, n, constant, h1, h2);
    }
    return to_python(sum, n, atol);
}

template <typename Scalar>
py::tuple map_hamiltonian_typed(fk::Encoding encoding, double constant, const py::array& one_body,
                                const py::array& two_body, double atol) {
    using Array = py::array_t<Scalar, py::array::c_style>;
    // The test refuses a wrong dtype or layout instead of converting it, because the kernel walks
    // the raw data in row-major order and never looks at the strides.
    if (!py::isinstance<Array>(one_body) || !py::isinstance<Array>(two_body))
        throw py::type_error("the tensors must be C-contiguous and of one dtype, float64 or complex128");
    if (one_body.ndim() != 2 || two_body.ndim() != 4) throw py::value_error("the tensors must be 2-D and 4-D");
    const size_t n = check_modes(one_body.shape(0));
    for (int a = 0; a < 2; ++a)
        if (size_t(one_body.shape(a)) != n) throw py::value_error("the one-body tensor must be square");
    // The kernel reads up to index n^4 - 1 of this buffer without a check, so each of the four
    // axes must have length n.
    for (int a = 0; a < 4; ++a)
        if (size_t(two_body.shape(a)) != n) throw py::value_error("the two-body tensor must match the one-body tensor");
    // The glue hands in the read-only arrays a MolecularHamiltonian owns, and this call's arguments keep
    // them alive: nothing writes them while the GIL is released.
    const Scalar* h1 = static_cast<const Scalar*>(one_body.data());
    const Scalar* h2 = static_cast<const Scalar*>(two_body.data());
    if (n <= 64) return map_hamiltonian_w<1>(encoding, n, constant, h1, h2, atol);
    if (n <= 128) return map_hamiltonian_w<2>(encoding, n, constant, h1, h2, atol);
    if (n <= 256) return map_hamiltonian_w<4>(encoding, n, constant, h1, h2, atol);
    return map_hamiltonian_w<16>(encoding, n, constant, h1, h2, atol);
}

py::tuple map_hamiltonian(int encoding_code, double constant, const py::array& one_body, const py::array& two_body,
                          double atol) {
    const fk::Encoding encoding = encoding_of(encoding_code);
    // The one-body dtype alone picks the scalar type. The typed function then requires both
    // tensors to have it, so a float64 and complex128 mix is refused, and so is a float32 tensor,
    // which arrives on the complex path.
    if (py::isinstance<py::array_t<double>>(one_body))
        return map_hamiltonian_typed<double>(encoding, constant, one_body, two_body, atol);
    return map_hamiltonian_typed<Complex>(encoding, constant, one_body, two_body, atol);
}

}  // namespace

PYBIND11_MODULE(_kernels, m) {
    m.doc() = "C++ kernels of tolva.fermion (internal: use the functions of tolva.fermion).";
    // Exported so that Python code can read the same limit that check_modes enforces.
    m.attr("MAX_MODES") = py::int_(max_modes);
    m.def("map_terms", &map_terms, py::arg("encoding"), py::arg("modes"), py::arg("coefficients"), py::arg("offsets"),
          py::arg("indices"), py::arg("creation"), py::arg("atol"));
    m.def("map_hamiltonian", &map_hamiltonian, py::arg("encoding"), py::arg("constant"), py::arg("one_body"),
          py::arg("two_body"), py::arg("atol"));
}
