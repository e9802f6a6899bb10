// src/tolva/core/wrappers/observable/pauli_decomposition.hpp: the Pauli coefficients of a dense matrix,
// bit for bit those of observable_util.pauli_decompose. Plain C++17, no Python objects.
//
// The numpy function computes, for a 2**n x 2**n matrix M (as complex128):
//   v[x, c] = M[c, c ^ x];
//   a Walsh-Hadamard transform of every row of v, passes h = 1, 2, 4, ...: (a, b) -> (a + b, a - b);
//   out[spread(x) ^ 3 * spread(z)] = (v[x, z] * phase[popcount(x & z) & 3]) / 2**n,
//   with phase = (1, 1j, -1, -1j) and numpy's complex product and complex division by 2**n + 0j.
// Each output value depends only on its own row, and every floating-point operation below is the one
// numpy performs on it, in the same order: a complex sum or difference is two IEEE sums, the product is
// (ar*br - ai*bi, ar*bi + ai*br) (its products are exact, so a fused form gives the same), and the division
// is numpy's scaled form (ar + ai*rat) * scl, (ai - ar*rat) * scl with rat = 0 / side, scl = 1 / (side +
// 0 * rat). Signed zeros, infinities and NaNs therefore come out as numpy makes them. Working a few rows
// at a time keeps the transform in cache.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolva::kernels {

/// Largest register decomposed natively: 4**12 coefficients are 256 MB.
constexpr unsigned max_decomposed_qubits = 12;

/// `out[i]` (4**n values) = the coefficient of Pauli string index i of the n-qubit matrix whose entry
/// (r, c) is `entry(r, c)` (a std::complex<double>).
template <class Entry>
void pauli_decompose(unsigned n, const Entry& entry, std::complex<double>* out) {
    using C = std::complex<double>;
    const uint64_t side = uint64_t(1) << n;
    std::vector<uint64_t> spread(side, 0);  // bit b of a mask moved to bit 2b: its base-4 digit
    std::vector<unsigned> popcount(side, 0);
    for (uint64_t c = 0; c < side; ++c) {
        for (unsigned b = 0; b < n; ++b) spread[c] |= ((c >> b) & 1) << (2 * b);
        popcount[c] = unsigned(__builtin_popcountll(c));
    }
    static const C phases[4] = {C(1.0, 0.0), C(0.0, 1.0), C(-1.0, 0.0), C(-0.0, -1.0)};
    const double side_r = double(side), side_i = 0.0;
    const double rat = side_i / side_r;
    const double scl = 1.0 / (side_r + side_i * rat);
    // Rows x0 .. x0 + block - 1 are gathered together: for each c their entries M[c, c ^ x] lie in one
    // aligned run of `block` columns of row c, so the matrix is read a run at a time instead of one
    // entry per row of it.
    const uint64_t block = side < 16 ? side : 16;
    std::vector<double> rows(2 * side * block);
    for (uint64_t x0 = 0; x0 < side; x0 += block) {
        for (uint64_t c = 0; c < side; ++c) {
            const uint64_t run = c ^ x0;
            for (uint64_t r = 0; r < block; ++r) {
                const C v = entry(c, run ^ r);
                rows[2 * (r * side + c)] = v.real();
                rows[2 * (r * side + c) + 1] = v.imag();
            }
        }
        for (uint64_t r = 0; r < block; ++r) {
            const uint64_t x = x0 + r;
            double* row = rows.data() + 2 * r * side;
            for (uint64_t h = 1; h < side; h *= 2) {
                for (uint64_t j = 0; j < side; j += 2 * h) {
                    double* a = row + 2 * j;
                    double* b = a + 2 * h;
                    for (uint64_t k = 0; k < 2 * h; ++k) {
                        const double s = a[k] + b[k], d = a[k] - b[k];
                        a[k] = s;
                        b[k] = d;
                    }
                }
            }
            for (uint64_t z = 0; z < side; ++z) {
                const double vr = row[2 * z], vi = row[2 * z + 1];
                const C p = phases[popcount[x & z] & 3];
                const double pr = vr * p.real() - vi * p.imag();
                const double pi = vr * p.imag() + vi * p.real();
                out[spread[x] ^ (3 * spread[z])] = C((pr + pi * rat) * scl, (pi - pr * rat) * scl);
            }
        }
    }
}

}  // namespace tolva::kernels
