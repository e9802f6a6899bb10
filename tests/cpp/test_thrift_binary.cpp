// tests/cpp/test_thrift_binary.cpp: the native reader of observable records (thrift_binary.hpp) on
// encodings written here byte by byte: what it takes, what it leaves to the literal reading, and every
// truncation and many random changes of a valid record, which must never read outside the data (the
// sanitizers watch) and are either refused or read as a well-formed record.
#include "tolva/core/wrappers/observable/thrift_binary.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tb = tolva::thrift_binary;
using tolva::coefficients::Num;

namespace {

int checks_failed = 0;
int checks_passed = 0;

// A failure is counted and printed, not thrown, so the remaining checks still run. The do/while
// wrapper makes the macro one statement, usable as an unbraced loop body. Commas in a condition
// must sit inside parentheses, since braces alone don't keep the preprocessor from splitting the
// argument.
#define CHECK(cond)                                                                                   \
    do {                                                                                              \
        if (cond) {                                                                                   \
            ++checks_passed;                                                                          \
        } else {                                                                                      \
            ++checks_failed;                                                                          \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond);            \
        }                                                                                             \
    } while (0)

// The letter type handed to the reader's template; the checks read both members back.
struct Letter {
    int64_t qubit;
    uint32_t letter;
};

/// A writer of the binary protocol.
struct Bytes {
    std::vector<unsigned char> data;
    Bytes& u8(unsigned v) {
        data.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // Most significant byte first: be(0x0102, 2) shifts by 8 and then by 0, writing 01 02.
    Bytes& be(uint64_t v, int bytes) {
        for (int k = bytes - 1; k >= 0; --k) u8(unsigned(v >> (8 * k)) & 0xFFu);
        return *this;
    }
    // A field header is the type byte followed by a two-byte id, so field 1 adds the type, 00 and
    // 01.
    Bytes& field(unsigned type, int id) { return u8(type).be(uint64_t(id), 2); }
    // Going through uint32_t keeps the two's complement bits, so -1 is written as FF FF FF FF; the
    // negative list size below relies on this.
    Bytes& i32(int32_t v) { return be(uint32_t(v), 4); }
    Bytes& i64(int64_t v) { return be(uint64_t(v), 8); }
    // The bit pattern is copied rather than converted, so the sign of -0.0 survives.
    Bytes& f64(double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        return be(u, 8);
    }
    // A zero byte in place of a field type closes the innermost open struct, so each nested struct
    // needs its own.
    Bytes& stop() { return u8(0); }
    // The argument must be another object: inserting a vector's own range into itself is
    // undefined.
    Bytes& append(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
};

Bytes float_number(double d) { return Bytes().field(tb::kDouble, 2).f64(d).stop(); }

// The letter count and the qubit count come from separate arguments and are not compared, which
// lets the tests write terms whose lengths differ.
Bytes term(const Bytes& number, const std::string& op, const std::vector<int32_t>& qubits) {
    Bytes b;
    b.field(tb::kStruct, 1).append(number);
    b.field(tb::kString, 2).i32(int32_t(op.size()));
    for (char c : op) b.u8(static_cast<unsigned char>(c));
    b.field(tb::kList, 3).u8(tb::kI32).i32(int32_t(qubits.size()));
    for (int32_t q : qubits) b.i32(q);
    return b.stop();
}

// The terms and the constant must already end in their own stop byte; only the outer record is
// closed here.
Bytes observable(int32_t nbqbits, const std::vector<Bytes>& terms, const Bytes& constant) {
    Bytes b;
    b.field(tb::kI32, 1).i32(nbqbits);
    b.field(tb::kList, 2).u8(tb::kStruct).i32(int32_t(terms.size()));
    for (const Bytes& t : terms) b.append(t);
    b.field(tb::kStruct, 3).append(constant);
    return b.stop();
}

// The output is reset first, so nothing from an earlier read can be mistaken for a result of this
// one.
bool read(const Bytes& b, tb::DecodedObservable<Letter>& out) {
    out = {};
    return tb::read_observable(b.data.data(), b.data.size(), out);
}

bool reads(const Bytes& b) {
    tb::DecodedObservable<Letter> out;
    return read(b, out);
}

void test_a_record_reads() {
    Bytes complex_number = Bytes().field(tb::kStruct, 3);
    // The first stop closes the inner struct holding the two parts, the second the number around
    // it.
    complex_number.field(tb::kDouble, 2).f64(-2.0).field(tb::kDouble, 1).f64(-0.0).stop().stop();  // im first
    // The terms carry 2, 1 and 3 letters, so in the shared letter array they start at 0, 2 and 3,
    // with 6 letters in all.
    Bytes data = observable(5,
                            {term(float_number(0.5), "XZ", {3, 1}),
                             term(Bytes().field(tb::kI64, 1).i64(INT64_MIN).stop(), "Y", {4}),
                             term(complex_number, "ZYX", {0, 1, 2})},
                            Bytes().field(tb::kI64, 1).i64(7).stop());
    tb::DecodedObservable<Letter> out;
    CHECK(read(data, out));
    CHECK(out.nbqbits == 5);
    CHECK(out.constant.kind == Num::Int && out.constant.i == 7);
    CHECK(out.terms.size() == 3 && out.letters.size() == 6);
    CHECK(out.terms[0].value.kind == Num::Float && out.terms[0].value.re == 0.5);
    CHECK(out.terms[1].value.kind == Num::Int && out.terms[1].value.i == INT64_MIN);
    // The sign bit is tested because -0.0 == 0.0 would hold for either sign.
    CHECK(out.terms[2].value.kind == Num::Complex && out.terms[2].value.im == -2.0 && std::signbit(out.terms[2].value.re));
    // Letters in each term's own order, qubits unsorted as written.
    CHECK(out.terms[0].first == 0 && out.terms[0].count == 2 && out.letters[0].qubit == 3 && out.letters[0].letter == 'X' &&
          out.letters[1].qubit == 1 && out.letters[1].letter == 'Z');
    CHECK(out.terms[2].first == 3 && out.letters[5].qubit == 2 && out.letters[5].letter == 'X');

    // Every truncation is refused, and so is a byte after the record.
    for (size_t k = 0; k < data.data.size(); ++k) {
        // The prefix gets a vector of its own instead of a shorter length over the full data,
        // where a read past the cut would still land in valid memory.
        Bytes cut;
        cut.data.assign(data.data.begin(), data.data.begin() + long(k));
        CHECK(!reads(cut));
    }
    Bytes longer = data;
    CHECK(!reads(longer.u8(0)));

    // Random changes: refused or read, never a read outside the data.
    std::mt19937 rng(7);
    int read_ok = 0;
    for (int round = 0; round < 20000; ++round) {
        // Each round starts from the valid record, so changes don't pile up. One to three bytes
        // are overwritten, possibly with the value they already had, so some rounds may still
        // read.
        Bytes changed = data;
        for (int k = 0, flips = 1 + int(rng() % 3); k < flips; ++k)
            changed.data[rng() % changed.data.size()] = static_cast<unsigned char>(rng());
        tb::DecodedObservable<Letter> o;
        if (read(changed, o)) {
            ++read_ok;
            // Whatever was changed, an accepted term must be non-empty and its letter range must
            // lie within the shared array.
            for (const tb::DecodedTerm& t : o.terms) CHECK(t.count > 0 && t.first + t.count <= o.letters.size());
        }
    }
    CHECK(read_ok < 20000);
}

void test_what_is_left_to_the_literal_reading() {
    const Bytes one = Bytes().field(tb::kI64, 1).i64(1).stop();
    const Bytes constant = float_number(0.0);
    // These two accepted records are the baseline: the refusals below then come from the part that
    // was altered.
    CHECK(reads(observable(2, {}, constant)));
    CHECK(reads(observable(2, {term(one, "X", {0})}, constant)));
    // Identity letters, other letters, no letter, repeated qubits, lengths that differ.
    CHECK(!reads(observable(2, {term(one, "XI", {0, 1})}, constant)));
    CHECK(!reads(observable(2, {term(one, "XA", {0, 1})}, constant)));
    CHECK(!reads(observable(2, {term(one, "", {})}, constant)));
    CHECK(!reads(observable(2, {term(one, "XZ", {1, 1})}, constant)));
    std::vector<int32_t> many(20);
    // Twenty distinct qubits, 19 down to 0, are accepted although the record declares 2 qubits:
    // reading doesn't compare indices with that count.
    for (int k = 0; k < 20; ++k) many[size_t(k)] = 19 - k;
    CHECK(reads(observable(2, {term(one, std::string(20, 'Z'), many)}, constant)));
    // The last entry was 0; 7 already stands at index 12, so the duplicates are 7 places apart.
    many[19] = 7;
    CHECK(!reads(observable(2, {term(one, std::string(20, 'Z'), many)}, constant)));
    CHECK(!reads(observable(2, {term(one, "XY", {0})}, constant)));
    // Numbers: an expression or a big integer, two values, none, half a complex.
    CHECK(!reads(observable(2, {}, Bytes().field(tb::kString, 5).i32(1).u8('f').stop())));
    CHECK(!reads(observable(2, {}, Bytes().field(tb::kI64, 1).i64(1).field(tb::kDouble, 2).f64(1).stop())));
    CHECK(!reads(observable(2, {}, Bytes().stop())));
    CHECK(!reads(observable(2, {}, Bytes().field(tb::kStruct, 3).field(tb::kDouble, 1).f64(1).stop().stop())));
    // A field with another wire type, a field twice, an unknown field, an Ising part, a field missing.
    CHECK(!reads(Bytes().field(tb::kI64, 1).i64(2).append(observable(2, {}, constant))));
    CHECK(!reads(Bytes().field(tb::kI32, 1).i32(3).append(observable(2, {}, constant))));
    Bytes unknown = Bytes().field(tb::kI32, 9).i32(3);
    CHECK(!reads(unknown.append(observable(2, {}, constant))));
    Bytes ising = Bytes().field(tb::kStruct, 4).stop();
    CHECK(!reads(ising.append(observable(2, {}, constant))));
    CHECK(!reads(Bytes().field(tb::kI32, 1).i32(2).field(tb::kStruct, 3).append(constant).stop()));
    // A list longer than the data, or negative.
    CHECK(!reads(Bytes().field(tb::kList, 2).u8(tb::kStruct).i32(INT32_MAX).stop()));
    CHECK(!reads(Bytes().field(tb::kList, 2).u8(tb::kStruct).i32(-1).stop()));
    // Written by hand because term() takes the count from a real vector. The claimed 1 << 30
    // qubits of 4 bytes make 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and seem to
    // fit.
    Bytes qubits = Bytes().field(tb::kI32, 1).i32(2).field(tb::kList, 2).u8(tb::kStruct).i32(1);
    qubits.field(tb::kStruct, 1).append(one).field(tb::kString, 2).i32(1).u8('X');
    CHECK(!reads(qubits.field(tb::kList, 3).u8(tb::kI32).i32(1 << 30).stop()));
}

}  // namespace

int main() {
    test_a_record_reads();
    test_what_is_left_to_the_literal_reading();
    std::printf("test_thrift_binary: %d passed, %d failed\n", checks_passed, checks_failed);
    // The exit status is how a test runner learns of failures, since CHECK never aborts.
    return checks_failed == 0 ? 0 : 1;
}
