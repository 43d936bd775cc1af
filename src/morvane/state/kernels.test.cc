/*
 * Tests the gate kernels and the matrix path against one another, against the gate matrices and
 * against `reference_apply`, an index-by-index operator that must match `multiply` bit for bit.
 * The helpers build the inputs: `random_state` gives the same state for the same qubit count and
 * salt, `placements` lists every ordered choice of operand qubits, and `describe` labels failures.
 * Further tests cover operand order, small cases worked by hand, and out-of-range or malformed
 * operands. They also check that these stop with fixed messages, leave the amplitudes untouched
 * and release the registry lock, and that prepared gates act exactly as their instructions.
 */
#include "morvane/state/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/ranges.h>

#include "morvane/testing/states.h"

namespace morvane {

namespace {

using testing::bitwise_equal;
using testing::Stops;

// The seed depends only on `n` and `salt`, so two calls with the same pair give the same state.
StateVec random_state(uint32_t n, uint8_t salt) {
  auto rng = testing::seeded(uint8_t(n), salt);
  return StateVec::from_random(rng, n);
}

// The registry hands its matrix only to a callback; returning it from the callback copies it out.
CMatrix matrix_of(Gate16 g) {
  return g.matrix([](const CMatrix& m) { return m; });
}

/// Every ordered choice of k distinct qubits out of n.
std::vector<std::vector<uint8_t>> placements(uint32_t n, size_t k) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  // The lambda takes itself as an argument so that it can recurse; for k = 0 the result is one
  // empty placement.
  auto rec = [&](auto& self) -> void {
    if (cur.size() == k) {
      out.push_back(cur);
      return;
    }
    // Skipping qubits already chosen gives n!/(n−k)! placements, e.g. 6 for n = 3, k = 2: (0,1),
    // (0,2), (1,0), (1,2), (2,0), (2,1).
    for (uint8_t q = 0; q < n; ++q)
      if (std::find(cur.begin(), cur.end(), q) == cur.end()) {
        cur.push_back(q);
        self(self);
        cur.pop_back();
      }
  };
  rec(rec);
  return out;
}

/// The operator written out index by index: amplitude i becomes Σ_c M(row(i), c)·v[member c of
/// i's group], where row(x) reads bit qubits[t] of x as bit K−1−t; summed over c in increasing
/// order from column 0, each term (ax − by) + (ay + bx)i, as the matrix path must round.
StateVec reference_apply(const StateVec& s, const std::vector<uint8_t>& qubits, const CMatrix& m) {
  const size_t k = qubits.size();
  size_t mask = 0;
  // `mask` holds every gate qubit's bit, so `i & ~mask` below is the base of i's group.
  for (uint8_t q : qubits) mask |= size_t(1) << q;
  auto row = [&](size_t x) {
    size_t r = 0;
    // Example: qubits {2, 0} and x = 4: bit 2 of x is 1 and becomes row bit 1, bit 0 is 0, so the
    // row is 2.
    for (size_t t = 0; t < k; ++t) r |= ((x >> qubits[t]) & 1) << (k - 1 - t);
    return r;
  };
  auto member = [&](size_t base, size_t c) {
    for (size_t t = 0; t < k; ++t) base |= ((c >> (k - 1 - t)) & 1) << qubits[t];
    return base;
  };
  std::vector<double> re(s.len()), im(s.len());
  for (size_t i = 0; i < s.len(); ++i)
    for (size_t c = 0; c < (size_t(1) << k); ++c) {
      const size_t j = member(i & ~mask, c);
      const Complex& e = m(uint32_t(row(i)), uint32_t(c));
      const double x = s.re()[j].v, y = s.im()[j].v;
      const double term_re = e.re.v * x - e.im.v * y, term_im = e.re.v * y + e.im.v * x;
      // Column 0's term is assigned rather than added to 0.0, as `multiply_k` starts its sums.
      // Otherwise a −0.0 term would turn into +0.0 and break bitwise equality.
      re[i] = c == 0 ? term_re : re[i] + term_re;
      im[i] = c == 0 ? term_im : im[i] + term_im;
    }
  return StateVec::make(re, im);
}

// The ASSERT only ends this helper on a length mismatch; element mismatches are all reported.
void expect_close(const StateVec& a, const StateVec& b, double tol, const std::string& what) {
  ASSERT_EQ(a.len(), b.len()) << what;
  for (size_t i = 0; i < a.len(); ++i) {
    EXPECT_NEAR(a.re()[i].v, b.re()[i].v, tol) << what << " re[" << i << "]";
    EXPECT_NEAR(a.im()[i].v, b.im()[i].v, tol) << what << " im[" << i << "]";
  }
}

std::string describe(Gate16 g, const std::vector<uint8_t>& qubits, uint32_t n) {
  return fmt::format("{} on {} of {}", g.name(), fmt::join(qubits, ","), n);
}

}  // namespace

TEST(kernels, gate_funcs_hold_the_nine_kernel_gates) {
  const GateFuncs& f = GATE_FUNCS();
  // Exactly nine gates have kernels; y, cz and the rest go through their matrices.
  EXPECT_EQ(f.size(), 9u);
  for (Gate16 g : {gates::H(), gates::X(), gates::Z(), gates::S(), gates::SDG(), gates::T(), gates::TDG(), gates::CX(),
                   gates::SWAP()})
    EXPECT_NE(f.find(g), nullptr) << g.name();
  for (const char* name : {"i", "y", "cz", "cy", "rz(pi/3)"})
    EXPECT_EQ(f.find(*Gate16::from_name(name)), nullptr) << name;
  // An index past the end of the table gives nullptr through the bounds test in `find`, not an
  // out-of-range read.
  EXPECT_EQ(f.find(Gate16(60000)), nullptr);
}

// Each kernel against its gate's registry matrix, on random states, for every placement on 1 to 5
// qubits (up to the last bits of rounding); the matrix path itself, bit for bit, against the
// operator written out index by index.
TEST(kernels, kernels_and_matrix_path_agree_with_the_gate_matrices) {
  for (Gate16 g : {gates::H(), gates::X(), gates::Z(), gates::S(), gates::SDG(), gates::T(), gates::TDG(), gates::CX(),
                   gates::SWAP()}) {
    const CMatrix m = matrix_of(g);
    const GateFn kernel = GATE_FUNCS().find(g);
    for (uint32_t n = 1; n <= 5; ++n)
      for (const auto& qubits : placements(n, g.nqargs())) {
        // The salt is the gate's index, so each gate sees its own random states.
        StateVec s = random_state(n, uint8_t(g.index));
        StateVec by_kernel = s, by_matrix = s;
        kernel(by_kernel, qubits);
        multiply(by_matrix, qubits, m);
        std::string what = describe(g, qubits, n);
        // Kernels round differently from the matrix path, e.g. H computes (a + b)·kC instead of
        // kC·a + kC·b, so only closeness is required here.
        expect_close(by_kernel, by_matrix, 1e-15, what);
        EXPECT_TRUE(bitwise_equal(by_matrix, reference_apply(s, qubits, m))) << what;
        StateVec by_apply = s;
        by_apply.apply(qubits, g);
        // `apply` dispatches the kernel gates to their kernels, so the result matches the kernel
        // bit for bit.
        EXPECT_TRUE(bitwise_equal(by_apply, by_kernel)) << what;
      }
  }
}

TEST(kernels, matrix_path_handles_three_qubit_matrices_in_operand_order) {
  // An arbitrary (not unitary) 8x8 matrix shows every row/column bit assignment.
  CMatrix m(8, 8);
  // Every entry differs from every other, so a swapped row or column bit in `multiply` changes the
  // output.
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c) m(r, c) = Complex{0.1 * r - 0.03 * c, 0.07 * c * r - 0.2};
  for (uint32_t n = 3; n <= 5; ++n)
    for (const auto& qubits : placements(n, 3)) {
      StateVec s = random_state(n, 77);
      StateVec out = s;
      multiply(out, qubits, m);
      EXPECT_TRUE(bitwise_equal(out, reference_apply(s, qubits, m))) << fmt::format("{}", fmt::join(qubits, ","));
    }
}

TEST(kernels, registered_gate_operands_follow_operand_order) {
  // cy has no kernel, so this tests operand order on the matrix path.
  Gate16 cy = *Gate16::from_name("cy");
  StateVec s = random_state(3, 5);
  StateVec reversed = s, conjugated = s;
  reversed.apply(std::vector<uint8_t>{2, 0}, cy);
  // cy with control on qubit 2 = swap, cy with control on qubit 0, swap.
  conjugated.apply(std::vector<uint8_t>{0, 2}, gates::SWAP());
  conjugated.apply(std::vector<uint8_t>{0, 2}, cy);
  conjugated.apply(std::vector<uint8_t>{0, 2}, gates::SWAP());
  // Reversing the operands equals conjugating by a swap, which shows operand 0 is the control.
  EXPECT_EQ(reversed, conjugated);
  StateVec forward = s;
  forward.apply(std::vector<uint8_t>{0, 2}, cy);
  // With the control on the other qubit the result differs, so the check above is not trivially
  // true.
  EXPECT_NE(forward, reversed);
}

TEST(kernels, small_cases_by_hand) {
  const double c = 0.7071067811865476;
  std::vector<uint8_t> q0{0}, q01{0, 1};
  StateVec one = StateVec::make(std::vector{1.0, 0.0}, std::vector{0.0, 0.0});
  StateVec h = one;
  h.apply(q0, gates::H());
  // H on the basis state 1 gives exactly kC in both amplitudes.
  EXPECT_EQ(h.re()[0].v, c);
  EXPECT_EQ(h.re()[1].v, c);
  h.apply(q0, gates::H());
  EXPECT_EQ(h, one);

  auto basis = [](size_t len, size_t k) {
    std::vector<double> re(len), im(len);
    re[k] = 1.0;
    return StateVec::make(re, im);
  };
  // Index 1 has the control (qubit 0, operand 0) set, so the target qubit 1 flips and gives index
  // 3.
  StateVec cx = basis(4, 1);
  cx.apply(q01, gates::CX());
  EXPECT_EQ(cx, basis(4, 3));
  // Index 2 has only the target bit set; with the control clear nothing moves.
  StateVec cx_off = basis(4, 2);
  cx_off.apply(q01, gates::CX());
  EXPECT_EQ(cx_off, basis(4, 2));
  // SWAP exchanges indices 1 and 2 and leaves 0 and 3 in place.
  for (auto [from, to] : {std::pair{1, 2}, {2, 1}, {0, 0}, {3, 3}}) {
    StateVec sw = basis(4, from);
    sw.apply(q01, gates::SWAP());
    EXPECT_EQ(sw, basis(4, to));
  }

  StateVec y = one;
  // y takes the basis state to i times index 1: only im[1] is 1.
  y.apply(q0, *Gate16::from_name("y"));
  EXPECT_EQ(y.re()[0].v, 0.0);
  EXPECT_EQ(y.im()[0].v, 0.0);
  EXPECT_EQ(y.re()[1].v, 0.0);
  EXPECT_EQ(y.im()[1].v, 1.0);

  StateVec r = random_state(2, 1);
  StateVec s_sdg = r;
  s_sdg.apply(q0, gates::S());
  s_sdg.apply(q0, gates::SDG());
  // S followed by Sdg is required to give back the state exactly, not merely closely.
  EXPECT_EQ(s_sdg, r);
  StateVec t8 = r;
  // T to the eighth power is the identity only up to rounding, hence the tolerance.
  for (int i = 0; i < 8; ++i) t8.apply(std::vector<uint8_t>{1}, gates::T());
  expect_close(t8, r, 1e-15, "t^8");
  StateVec z2 = r;
  z2.apply(q0, gates::Z());
  EXPECT_EQ(z2.re()[1].v, -r.re()[1].v);
  z2.apply(q0, gates::Z());
  // `memcmp` compares bits, so two Z's must restore even the signs of zeros; 4 is the length of a
  // 2-qubit state.
  EXPECT_EQ(std::memcmp(z2.re().data(), r.re().data(), 4 * sizeof(Qreal)), 0);
}

TEST(kernels, out_of_range_qubits_stop_before_any_change) {
  struct Case {
    Gate16 gate;
    uint32_t n;
    std::vector<uint8_t> qubits;
    const char* message;
  };
  Gate16 y = *Gate16::from_name("y"), cz = *Gate16::from_name("cz");
  // Each message names the first member offset found out of range, e.g. CX {4, 0} on 3 qubits
  // fails at member 2, offset 2^4 = 16. X on qubit 200 hits `bit_of`'s saturation, SIZE_MAX.
  const Case cases[] = {
      {gates::H(), 3, {3}, "index out of bounds: the len is 8 but the index is 8"},
      {y, 3, {3}, "index out of bounds: the len is 8 but the index is 8"},
      {gates::CX(), 3, {0, 3}, "index out of bounds: the len is 8 but the index is 8"},
      {gates::CX(), 3, {4, 0}, "index out of bounds: the len is 8 but the index is 16"},
      {cz, 3, {1, 5}, "index out of bounds: the len is 8 but the index is 32"},
      {gates::T(), 0, {0}, "index out of bounds: the len is 1 but the index is 1"},
      {gates::SWAP(), 1, {0, 1}, "index out of bounds: the len is 2 but the index is 2"},
      {gates::X(), 2, {200}, "index out of bounds: the len is 4 but the index is 18446744073709551615"},
  };
  for (const Case& c : cases) {
    StateVec s = random_state(c.n, 2);
    StateVec before = s;
    EXPECT_THAT([&] { s.apply(c.qubits, c.gate); }, Stops(c.message)) << c.gate.name();
    // Each stop must happen before any amplitude is written.
    EXPECT_EQ(std::memcmp(s.re().data(), before.re().data(), s.len() * sizeof(Qreal)), 0);
    EXPECT_EQ(std::memcmp(s.im().data(), before.im().data(), s.len() * sizeof(Qreal)), 0);
  }
  // The y and cz cases stop on the matrix path under the registry lock; the lock word must be back
  // to 0.
  EXPECT_EQ(GateRegistry::get().lock().raw_word(), 0u);
}

TEST(kernels, misuse_of_kernels_and_matrix_path_stops) {
  StateVec s = random_state(4, 3);
  const char* unwrap = "called `Result::unwrap()` on an `Err` value: TryFromSliceError(())";
  // A wrong operand count stops before any index test, with the unwrap message.
  EXPECT_THAT([&] { perform_h_gate(s, std::vector<uint8_t>{0, 1}); }, Stops(unwrap));
  EXPECT_THAT([&] { perform_cx_gate(s, std::vector<uint8_t>{0}); }, Stops(unwrap));
  EXPECT_THAT(
      [&] {
        // {1, 1} on 4 qubits passes the index test, since every offset is 2, and then fails the
        // distinctness test.
        perform_swap_gate(s, std::vector<uint8_t>{1, 1});
      },
      Stops("assertion failed: the qubits of a gate are distinct"));
  CMatrix m4 = matrix_of(gates::CX());
  // `multiply` checks the matrix size for the operand count before anything else.
  EXPECT_THAT([&] { multiply(s, std::vector<uint8_t>{0}, m4); },
              Stops("assertion failed: matrix.nrows() == 2 && matrix.ncols() == 2"));
  EXPECT_THAT(
      [&] {
        multiply(s, std::vector<uint8_t>{0, 1, 2}, m4);
      },
      Stops("assertion failed: matrix.nrows() == 8 && matrix.ncols() == 8"));
  // Zero operands fall to the unsupported-count case.
  EXPECT_THAT([&] { multiply(s, std::vector<uint8_t>{}, m4); }, Stops("Unsupported number of qubits: 0"));

  // A registered four-qubit gate reaches the matrix path and stops there, releasing the lock.
  CMatrix perm16(16, 16);
  // A permutation sending basis state i to (i + 3) mod 16.
  for (uint32_t i = 0; i < 16; ++i) perm16((i + 3) % 16, i) = Complex{1.0, 0.0};
  Gate16 g4 = Gate16::make("cycle16", {}, perm16);
  // A four-qubit gate has no kernel, so `apply` takes the matrix path, which supports at most
  // three qubits.
  EXPECT_THAT([&] { s.apply(std::vector<uint8_t>{0, 1, 2, 3}, g4); }, Stops("Unsupported number of qubits: 4"));
  EXPECT_EQ(GateRegistry::get().lock().raw_word(), 0u);
}

}  // namespace morvane

namespace morvane {

// A prepared gate is applied exactly as the instruction itself, kernel or matrix; preparing an
// unfit instruction stops as applying it would, and a prepared gate refuses a state of another size.
TEST(kernels, prepared_gates_apply_as_their_instructions) {
  // y and cz have no kernel bodies, so their prepared gates take the matrix path; n = 6 exceeds
  // the unrolled sizes and uses the general bodies.
  for (Gate16 g : {gates::H(), gates::X(), gates::Z(), gates::S(), gates::SDG(), gates::T(), gates::TDG(), gates::CX(),
                   gates::SWAP(), *Gate16::from_name("y"), *Gate16::from_name("cz")})
    for (uint32_t n = 1; n <= 6; ++n)  // up to 5 qubits unrolled bodies, then the general ones
      for (const auto& qubits : placements(n, g.nqargs())) {
        Instr32 instr = Instr32::make(g, qubits);
        StateVec s = random_state(n, uint8_t(g.index + 7));
        StateVec by_instr = s, by_prepared = s;
        by_instr.apply(instr);
        by_prepared.apply(PreparedGate::prepare(instr, n));
        EXPECT_TRUE(bitwise_equal(by_instr, by_prepared)) << describe(g, qubits, n);
      }
  StateVec s = random_state(2, 1);
  // Qubit 2 on a 2-qubit state: member 1's offset is 4, the length.
  Instr32 far = Instr32::make(gates::H(), std::vector<uint8_t>{2});
  // Preparing refuses what applying refuses, with the same message.
  EXPECT_THAT([&] { PreparedGate::prepare(far, 2); }, Stops("index out of bounds: the len is 4 but the index is 4"));
  EXPECT_THAT([&] { s.apply(far); }, Stops("index out of bounds: the len is 4 but the index is 4"));
  // Operand 1 is qubit 2, so member 1's offset 4 is out of range on 2 qubits.
  Instr32 cx = Instr32::make(gates::CX(), std::vector<uint8_t>{1, 2});
  EXPECT_THAT([&] { PreparedGate::prepare(cx, 2); }, Stops("index out of bounds: the len is 4 but the index is 4"));
  EXPECT_THAT([&] { s.apply(cx); }, Stops("index out of bounds: the len is 4 but the index is 4"));
  // Prepared for 3 qubits but applied to a 2-qubit state, which must stop.
  PreparedGate h3 = PreparedGate::prepare(Instr32::make(gates::H(), std::vector<uint8_t>{0}), 3);
  EXPECT_THAT([&] { s.apply(h3); }, Stops("assertion failed: a prepared gate is applied to a state of its size"));
}

}  // namespace morvane
