// tolva/core/wrappers/observable/thrift_binary.hpp: the Thrift binary protocol (TBinaryProtocol) of the
// Observable record of observable.thrift, read into plain C++ data and written from it. Pure C++: no Python
// object inside.
//
// The reader accepts the usual encoding of an observable of spin terms and nothing else: it answers false
// for anything that thrift_utils.deserialize followed by Observable.from_thrift would read differently
// from a list of packed terms, or would refuse. So a caller that falls back to those on false keeps their
// results and their errors exactly. What it takes:
//  - an Observable record with nbqbits, _terms and _constant_coeff and no _ising, each field once, in any
//    order, with its declared wire type, and nothing after the record;
//  - Number records holding exactly one of int_value (i64), float_value (double) or complex_value (a
//    Complex with both parts); an expression or a big integer is left to the caller;
//  - Term records with all three fields, one to 2^31 - 1 letters among X, Y, Z, as many qubits (i32, in
//    any order) and no qubit twice. Identity letters are left to the caller: a term read from a record
//    keeps them, which a packed term cannot.
// Every length is checked against the bytes that are left before anything is reserved.
// The writer gives the bytes TBinaryProtocol writes for such a record (fields in id order, unset ones
// left out), for the values it is handed.
#pragma once

#include "coefficients.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tolva::thrift_binary {

/// Wire types of the binary protocol.
enum WireType : uint8_t { kStop = 0, kDouble = 4, kI32 = 8, kI64 = 10, kString = 11, kStruct = 12, kList = 15 };

/// One decoded term: its coefficient and letters[first, first + count) of the decoded observable.
struct DecodedTerm {
    coefficients::Num value;
    uint32_t first = 0, count = 0;
};

/// An observable record as read. `Letter` is any aggregate {int64_t qubit; uint32_t letter;}: the letters
/// land in the caller's own type, in each term's order.
template <class Letter>
struct DecodedObservable {
    int32_t nbqbits = 0;
    coefficients::Num constant;
    std::vector<DecodedTerm> terms;
    std::vector<Letter> letters;
};

/// Big-endian reads over [p, end); every read says whether the bytes were there.
class Reader {
  public:
    Reader(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}
    size_t left() const { return size_t(end_ - p_); }
    bool at_end() const { return p_ == end_; }
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = *p_++;
        return true;
    }
    bool i16(int16_t& v) {
        uint64_t u;
        if (!big_endian(2, u)) return false;
        v = int16_t(uint16_t(u));
        return true;
    }
    bool i32(int32_t& v) {
        uint64_t u;
        if (!big_endian(4, u)) return false;
        v = int32_t(uint32_t(u));
        return true;
    }
    bool i64(int64_t& v) {
        uint64_t u;
        if (!big_endian(8, u)) return false;
        v = int64_t(u);
        return true;
    }
    bool f64(double& v) {
        uint64_t u;
        if (!big_endian(8, u)) return false;
        std::memcpy(&v, &u, sizeof v);
        return true;
    }
    /// `count` bytes in place: their start, the reader moved past them.
    bool span(size_t count, const unsigned char*& start) {
        if (left() < count) return false;
        start = p_;
        p_ += count;
        return true;
    }
    /// A field header: false at the end of the data; `type` is kStop at the end of a struct.
    bool field(uint8_t& type, int16_t& id) {
        if (!u8(type)) return false;
        return type == kStop || i16(id);
    }

  private:
    bool big_endian(int bytes, uint64_t& v) {
        if (left() < size_t(bytes)) return false;
        v = 0;
        for (int k = 0; k < bytes; ++k) v = (v << 8) | *p_++;
        return true;
    }
    const unsigned char* p_;
    const unsigned char* end_;
};

/// Field ids 1..`count` seen so far in one struct: each at most once.
class Seen {
  public:
    /// False for an id outside 1..count or one seen before.
    bool first_time(int16_t id, int count) {
        if (id < 1 || id > count || (bits_ >> id) & 1u) return false;
        bits_ |= 1u << id;
        return true;
    }
    bool has(int id) const { return (bits_ >> id) & 1u; }

  private:
    unsigned bits_ = 0;
};

/// Complex {1: required double re, 2: required double im}.
inline bool read_complex(Reader& r, double& re, double& im) {
    Seen seen;
    for (;;) {
        uint8_t type;
        int16_t id = 0;
        if (!r.field(type, id)) return false;
        if (type == kStop) return seen.has(1) && seen.has(2);
        if (type != kDouble || !seen.first_time(id, 2) || !r.f64(id == 1 ? re : im)) return false;
    }
}

/// Number {1: i64 int_value, 2: double float_value, 3: Complex complex_value, ...}: exactly one of the
/// first three, as TNumber.from_thrift gives it (an int, a float, a complex).
inline bool read_number(Reader& r, coefficients::Num& out) {
    using coefficients::Num;
    Seen seen;
    int fields = 0;
    for (;;) {
        uint8_t type;
        int16_t id = 0;
        if (!r.field(type, id)) return false;
        if (type == kStop) return fields == 1;
        if (!seen.first_time(id, 3) || ++fields > 1) return false;
        if (id == 1) {
            int64_t i;
            if (type != kI64 || !r.i64(i)) return false;
            out = {Num::Int, static_cast<long long>(i), 0.0, 0.0};
        } else if (id == 2) {
            double d;
            if (type != kDouble || !r.f64(d)) return false;
            out = {Num::Float, 0, d, 0.0};
        } else {
            double re = 0.0, im = 0.0;
            if (type != kStruct || !read_complex(r, re, im)) return false;
            out = {Num::Complex, 0, re, im};
        }
    }
}

/// True when no qubit occurs twice among the `count` at `qubits`.
inline bool distinct_qubits(const int32_t* qubits, size_t count, std::vector<int32_t>& scratch) {
    if (count <= 16) {
        for (size_t a = 1; a < count; ++a)
            for (size_t b = 0; b < a; ++b)
                if (qubits[a] == qubits[b]) return false;
        return true;
    }
    scratch.assign(qubits, qubits + count);
    std::sort(scratch.begin(), scratch.end());
    return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

/// Term {1: required Number _coeff, 2: required string op, 3: required list<i32> qbits}.
template <class Letter>
bool read_term(Reader& r, DecodedObservable<Letter>& out, std::vector<int32_t>& qubits, std::vector<int32_t>& scratch) {
    Seen seen;
    DecodedTerm term;
    const unsigned char* op = nullptr;
    size_t letters = 0;
    for (;;) {
        uint8_t type;
        int16_t id = 0;
        if (!r.field(type, id)) return false;
        if (type == kStop) break;
        if (!seen.first_time(id, 3)) return false;
        if (id == 1) {
            if (type != kStruct || !read_number(r, term.value)) return false;
        } else if (id == 2) {
            int32_t length;
            if (type != kString || !r.i32(length) || length < 0 || !r.span(size_t(length), op)) return false;
            letters = size_t(length);
        } else {
            uint8_t element;
            int32_t size;
            if (type != kList || !r.u8(element) || element != kI32 || !r.i32(size) || size < 0 ||
                size_t(size) > r.left() / 4)
                return false;
            qubits.resize(size_t(size));
            for (int32_t& q : qubits) r.i32(q);  // the bytes are there: checked above
        }
    }
    if (!seen.has(1) || !seen.has(2) || !seen.has(3) || letters == 0 || letters != qubits.size()) return false;
    for (size_t k = 0; k < letters; ++k)
        if (op[k] != 'X' && op[k] != 'Y' && op[k] != 'Z') return false;
    if (!distinct_qubits(qubits.data(), letters, scratch)) return false;
    term.first = uint32_t(out.letters.size());
    term.count = uint32_t(letters);
    if (out.letters.size() + letters > UINT32_MAX) return false;
    for (size_t k = 0; k < letters; ++k) out.letters.push_back(Letter{int64_t(qubits[k]), uint32_t(op[k])});
    out.terms.push_back(term);
    return true;
}

/// Observable {1: required i32 nbqbits, 2: optional list<Term> _terms, 3: optional Number _constant_coeff,
/// 4: optional Ising _ising}: the whole of `data`, in the subset described at the top of this file.
template <class Letter>
bool read_observable(const unsigned char* data, size_t size, DecodedObservable<Letter>& out) {
    Reader r(data, size);
    Seen seen;
    std::vector<int32_t> qubits, scratch;
    for (;;) {
        uint8_t type;
        int16_t id = 0;
        if (!r.field(type, id)) return false;
        if (type == kStop) break;
        if (!seen.first_time(id, 3)) return false;  // an Ising part (4) is left to the caller
        if (id == 1) {
            if (type != kI32 || !r.i32(out.nbqbits)) return false;
        } else if (id == 2) {
            uint8_t element;
            int32_t count;
            // Each term takes at least one byte: a longer list cannot be in the data.
            if (type != kList || !r.u8(element) || element != kStruct || !r.i32(count) || count < 0 ||
                size_t(count) > r.left())
                return false;
            out.terms.reserve(size_t(count));
            out.letters.reserve(std::min(r.left(), size_t(count) * 8));
            for (int32_t k = 0; k < count; ++k)
                if (!read_term(r, out, qubits, scratch)) return false;
        } else {
            if (type != kStruct || !read_number(r, out.constant)) return false;
        }
    }
    return r.at_end() && seen.has(1) && seen.has(2) && seen.has(3);
}

/// Appends the binary protocol's encoding as TBinaryProtocol writes it: big-endian values, a field header
/// (type, id) before each field that is set, a stop byte after the last.
class Writer {
  public:
    explicit Writer(std::vector<unsigned char>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void field(uint8_t type, int16_t id) {
        u8(type);
        big_endian(uint16_t(id), 2);
    }
    void i32(int32_t v) { big_endian(uint32_t(v), 4); }
    void i64(int64_t v) { big_endian(uint64_t(v), 8); }
    void f64(double d) {
        uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        big_endian(u, 8);
    }
    void stop() { u8(kStop); }
    /// A string (or binary): its length, then its bytes.
    void text(const char* data, int32_t size) {
        i32(size);
        out_.insert(out_.end(), data, data + size);
    }
    void list(uint8_t element, int32_t size) {
        u8(element);
        i32(size);
    }

  private:
    void big_endian(uint64_t v, int bytes) {
        for (int k = bytes - 1; k >= 0; --k) out_.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    std::vector<unsigned char>& out_;
};

/// A Number record holding an int (Int), a float (Float) or a complex (Complex): the one field its value is
/// written in, as the coefficient holder gives it.
inline void write_number(Writer& w, const coefficients::Num& value) {
    using coefficients::Num;
    if (value.kind == Num::Int) {
        w.field(kI64, 1);
        w.i64(value.i);
    } else if (value.kind == Num::Float) {
        w.field(kDouble, 2);
        w.f64(value.re);
    } else {
        w.field(kStruct, 3);
        w.field(kDouble, 1);
        w.f64(value.re);
        w.field(kDouble, 2);
        w.f64(value.im);
        w.stop();
    }
    w.stop();
}

}  // namespace tolva::thrift_binary
