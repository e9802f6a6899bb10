// tests/cpp/test_evolution_kernels.cpp: the Chebyshev vector step (evolution_kernels.hpp) against the
// formula written out, for the first step and later ones, the same bits on every thread count.
#include "tolva/linalg/evolution_kernels.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace k = tolva::kernels;
using k::Complex;

// Each run is compared twice: with a plain serial loop within a tolerance, then with the
// one-thread run bit for bit.
int main() {
    int failed = 0, passed = 0;
    auto check = [&](bool ok, const char* what) {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "failed: %s\n", what);
        }
    };
    // The fixed seed gives the same vectors on every run, so a failure repeats.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    const size_t size = (size_t(1) << 17) + 5;  // several chunks and a ragged end
    auto random_vector = [&] {
        std::vector<Complex> v(size);
        for (Complex& x : v) x = Complex(normal(rng), normal(rng));
        return v;
    };
    const std::vector<Complex> w0 = random_vector(), old = random_vector(), older = random_vector(),
                               result0 = random_vector();
    const double centre = 0.75, scale = 2.0 / 3.0;
    const Complex coefficient(0.25, -0.5);
    // The first step has no older vector: the kernel gets a null pointer and the reference
    // subtracts zero.
    for (bool first : {true, false}) {
        std::vector<Complex> w_ref = w0, result_ref = result0;
        double norm_ref = 0.0;
        for (size_t i = 0; i < size; ++i) {
            w_ref[i] = scale * (w0[i] - centre * old[i]) - (first ? Complex(0.0) : older[i]);
            result_ref[i] += coefficient * w_ref[i];
            // std::norm is the squared magnitude, so 3+4i adds 25 and no root is taken.
            norm_ref += std::norm(w_ref[i]);
        }
        std::vector<Complex> w_one, result_one;
        double norm_one = 0.0;
        // One thread must stay first in this list, since its results are the baseline for the
        // later count.
        for (unsigned threads : {1u, 4u}) {
            // The step overwrites w and adds into result, so each run needs fresh copies.
            std::vector<Complex> w = w0, result = result0;
            const double norm = k::chebyshev_step(size, w.data(), old.data(), first ? nullptr : older.data(), centre,
                                                  scale, coefficient, result.data(), threads);
            double err = 0.0;
            for (size_t i = 0; i < size; ++i)
                err = std::max(err, std::abs(w[i] - w_ref[i]) + std::abs(result[i] - result_ref[i]));
            check(err < 1e-13, "the step matches the formula");
            // The bound is relative because the sum grows with size: near 182000 on the first
            // step, it allows about 2e-4.
            check(std::abs(norm - norm_ref) < 1e-9 * norm_ref, "the squared norm");
            if (threads == 1) {
                w_one = w, result_one = result, norm_one = norm;
            } else {
                check(norm == norm_one, "the norm is the same for every thread count");
                // memcmp also tells -0.0 from +0.0, which == would treat as equal.
                check(std::memcmp(w.data(), w_one.data(), size * sizeof(Complex)) == 0 &&
                          std::memcmp(result.data(), result_one.data(), size * sizeof(Complex)) == 0,
                      "the vectors are the same for every thread count");
            }
        }
    }
    std::printf("evolution kernels: %d checks passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
