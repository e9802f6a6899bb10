// Thrift records of observables: terms, coefficients and Ising problems.
// Regenerate the Python module with tools/gen_thrift.sh after any change.
// Records stay plain classes (never generate with the "slots" option): the live
// Term and Observable classes derive from them and rely on __class__ assignment.

namespace py tolva.comm.observable

/** A complex number as its real and imaginary parts. */
struct Complex {
  1: required double re,
  2: required double im,
}

/**
 * One node of an expression in postfix order. Leaves carry a constant
 * ("num": exactly one of the value fields) or a variable name ("var");
 * operators ("add", "sub", "mul", "div", "pow", "neg") and functions
 * ("conj", "heaviside") take their operands from the nodes before them.
 */
struct ExprNode {
  1: required string kind,
  2: optional string name,
  3: optional i64 int_value,
  4: optional double float_value,
  5: optional Complex complex_value,
  6: optional string big_int,
}

/** A symbolic expression: its tree flattened in postfix order, root last. */
struct Expression {
  1: required list<ExprNode> nodes,
}

/**
 * A coefficient. Exactly one field is set, which keeps the Python type of the
 * value: an int (big_int, in hexadecimal, when it does not fit in 64 bits), a float,
 * a complex or an expression.
 */
struct Number {
  1: optional i64 int_value,
  2: optional double float_value,
  3: optional Complex complex_value,
  4: optional Expression expression,
  5: optional string big_int,
}

/** A coefficient times a Pauli string acting on a list of qubits. */
struct Term {
  1: required Number _coeff,
  2: required string op,
  3: required list<i32> qbits,
}

/** An Ising problem: couplings J, local fields h and a constant offset. */
struct Ising {
  1: required list<list<double>> j_coupling,
  2: required list<double> magnetic_field_h,
  3: required double offset_i,
}

/** An observable: a constant plus a list of terms, or an Ising problem. */
struct Observable {
  1: required i32 nbqbits,
  2: optional list<Term> _terms,
  3: optional Number _constant_coeff,
  4: optional Ising _ising,
}
