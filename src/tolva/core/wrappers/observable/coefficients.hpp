// tolva/core/wrappers/observable/coefficients.hpp: plain coefficients as C++ values, with Python's own
// arithmetic (and numpy's scalar arithmetic) reproduced operation by operation. Pure C++: the conversions
// from and to Python objects live with the Python glue of each module.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tolva::coefficients {

/// A Python int (that fits 64 bits), float or complex, or a numpy float64 or complex128 scalar (what
/// numpy and openfermion code hands over).
struct Num {
    enum Kind : unsigned char { Int, Float, Complex, NpFloat, NpComplex } kind = Int;
    long long i = 0;
    double re = 0.0, im = 0.0;
};

/// For finite parts: hypot(re, im) <= 1e-8, numpy's isclose against zero (its atol). The larger part
/// alone settles almost every value, since the modulus lies between it and sqrt(2) times it; hypot, the
/// slow step, decides the rest.
inline bool modulus_within_atol(double re, double im) {
    const double a = std::fabs(re), b = std::fabs(im), larger = a > b ? a : b;
    if (larger > 1e-8) return false;
    if (larger <= 7e-9) return true;  // sqrt(2) * 7e-9 < 9.9e-9, far from 1e-8 for any rounding
    return std::hypot(re, im) <= 1e-8;
}

/// A value or a result the C++ arithmetic does not model: the caller runs Python's own arithmetic.
struct Unsupported {};

inline double as_double(const Num& n) { return n.kind == Num::Int ? static_cast<double>(n.i) : n.re; }
inline bool is_complex(Num::Kind k) { return k == Num::Complex || k == Num::NpComplex; }
inline bool is_numpy(Num::Kind k) { return k == Num::NpFloat || k == Num::NpComplex; }

/// The type of `a op b` for + and *, by Python's dispatch: int and float refuse a numpy operand and
/// numpy answers; complex takes a float64 (a float) itself; a numpy scalar on the left answers itself;
/// and a numpy subclass on the right of its own base type (float64 after float, complex128 after
/// complex) is asked first. numpy's answer is complex128 when either side is complex, else float64.
inline Num::Kind result_kind(Num::Kind a, Num::Kind b) {
    if (a == Num::Int && b == Num::Int) return Num::Int;
    const bool complex_result = is_complex(a) || is_complex(b);
    const bool numpy_answers = is_numpy(a) || (is_numpy(b) && !(a == Num::Complex && b == Num::NpFloat));
    if (numpy_answers) return complex_result ? Num::NpComplex : Num::NpFloat;
    return complex_result ? Num::Complex : Num::Float;
}

/// A numpy result must be finite: numpy would warn otherwise, which Python's arithmetic must do.
inline Num checked(Num r) {
    if (is_numpy(r.kind) && !(std::isfinite(r.re) && std::isfinite(r.im))) throw Unsupported{};
    return r;
}

inline Num mul(const Num& a, const Num& b) {
    const Num::Kind kind = result_kind(a.kind, b.kind);
    if (kind == Num::Int) {
        long long r;
        if (__builtin_mul_overflow(a.i, b.i, &r)) throw Unsupported{};
        return {Num::Int, r, 0.0, 0.0};
    }
    if (!is_complex(kind)) return checked({kind, 0, as_double(a) * as_double(b), 0.0});
    // Both as complex numbers, then the complex product (_Py_c_prod; numpy's is the same formula).
    const double ar = as_double(a), ai = is_complex(a.kind) ? a.im : 0.0;
    const double br = as_double(b), bi = is_complex(b.kind) ? b.im : 0.0;
    return checked({kind, 0, ar * br - ai * bi, ar * bi + ai * br});
}

inline Num add(const Num& a, const Num& b) {
    const Num::Kind kind = result_kind(a.kind, b.kind);
    if (kind == Num::Int) {
        long long r;
        if (__builtin_add_overflow(a.i, b.i, &r)) throw Unsupported{};
        return {Num::Int, r, 0.0, 0.0};
    }
    if (!is_complex(kind)) return checked({kind, 0, as_double(a) + as_double(b), 0.0});
    const double ai = is_complex(a.kind) ? a.im : 0.0, bi = is_complex(b.kind) ? b.im : 0.0;
    return checked({kind, 0, as_double(a) + as_double(b), ai + bi});
}

/// Unary minus (for every kind an exact operation: the sign flips, zeros included).
inline Num neg(const Num& a) {
    if (a.kind == Num::Int) {
        if (a.i == INT64_MIN) throw Unsupported{};
        return {Num::Int, -a.i, 0.0, 0.0};
    }
    return {a.kind, 0, -a.re, is_complex(a.kind) ? -a.im : 0.0};
}

/// Exactly zero, as `value == 0` answers for these types.
inline bool is_zero(const Num& n) { return n.kind == Num::Int ? n.i == 0 : n.re == 0.0 && n.im == 0.0; }

/// What all_close_as_numpy found: the values are close, or not, or numpy must answer itself.
enum class Closeness { Close, Apart, Undecided };

/// np.isclose(np.array(first), np.array(second)).all() with numpy's default tolerances, for two lists of n
/// values, first(k) beside second(k) (each a const Num&). np.array makes a list int64 when it holds ints
/// alone, complex128 when it holds a complex value, float64 otherwise; isclose makes the second array float64
/// or complex128, and for each pair tests
///     |x - y| <= 1e-8 + 1e-5 * |y| and y is finite, or x == y,
/// in the common type of the two arrays, with a complex modulus for a complex |.|. Undecided where numpy's
/// steps may differ from these:
///  - a finite part beyond 1e300, where a difference or a modulus could overflow (numpy reports that);
///  - a complex modulus within a relative 1e-12 of its tolerance: numpy may take it with a SIMD formula whose
///    last bits differ from the C library's hypot.
/// An underflow is the caller's concern: numpy reports one only under an error state other than its default.
template <class First, class Second>
Closeness all_close_as_numpy(size_t n, const First& first, const Second& second) {
    const auto holds_complex = [n](const auto& at) {
        for (size_t k = 0; k < n; ++k)
            if (is_complex(at(k).kind)) return true;
        return false;
    };
    // An int64 array meets a float64 or complex128 one: its values take part as doubles either way.
    const bool y_complex = holds_complex(second), complex_difference = y_complex || holds_complex(first);
    const auto beyond = [](double v) { return std::fabs(v) > 1e300 && std::isfinite(v); };
    bool close = true;
    for (size_t k = 0; k < n; ++k) {
        const Num& a = first(k);
        const Num& b = second(k);
        const double xr = as_double(a), xi = is_complex(a.kind) ? a.im : 0.0;
        const double yr = as_double(b), yi = is_complex(b.kind) ? b.im : 0.0;
        if (beyond(xr) || beyond(xi) || beyond(yr) || beyond(yi)) return Closeness::Undecided;
        const double dr = xr - yr, di = xi - yi;
        const double distance = complex_difference ? std::hypot(dr, di) : std::fabs(dr);
        const double tolerance = 1e-8 + 1e-5 * (y_complex ? std::hypot(yr, yi) : std::fabs(yr));
        if (complex_difference && std::fabs(distance - tolerance) <= 1e-12 * tolerance) return Closeness::Undecided;
        close = close && ((distance <= tolerance && std::isfinite(yr) && std::isfinite(yi)) || (xr == yr && xi == yi));
    }
    return close ? Closeness::Close : Closeness::Apart;
}

}  // namespace tolva::coefficients
