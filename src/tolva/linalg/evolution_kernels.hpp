// src/tolva/linalg/evolution_kernels.hpp: the vector step of the Chebyshev expansion of exp(-i t H) psi,
// threaded here (one pass over four vectors) rather than left to numpy's temporaries. Plain C++17, no
// Python objects: safe with the GIL released. The norm is summed over the fixed chunks of
// state_kernels.hpp, in chunk order, so it is the same for every thread count.
#pragma once

#include "tolva/linalg/state_kernels.hpp"

#include <cstddef>

namespace tolva::kernels {

/// After w = H T_{k-1}: w becomes T_k = scale (w - centre T_{k-1}) - T_{k-2} (no T_{k-2} term when
/// older is null, for k = 1), and result += coefficient T_k. Returns |T_k|^2.
inline double chebyshev_step(size_t size, Complex* w, const Complex* old, const Complex* older, double centre,
                             double scale, Complex coefficient, Complex* result, unsigned threads = 1) {
    using namespace state_detail;
    return chunked_sum(size, threads, [&](size_t begin, size_t end) {
        double sum = 0.0;
        for (size_t i = begin; i < end; ++i) {
            Complex value = scale * (w[i] - centre * old[i]);
            if (older != nullptr) value -= older[i];
            w[i] = value;
            result[i] += mul(coefficient, value);
            sum += real_dot(value, value);
        }
        return sum;
    });
}

}  // namespace tolva::kernels
