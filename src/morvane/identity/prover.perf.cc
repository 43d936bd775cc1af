// The identity prover.
//
// Targets: build_from_eccs on the simplified classes of {x, cx} on 3 qubits up to 3 gates under
// 50 ms on 8 threads; at least 5x faster on 8 threads than on 1 on {h, t, cx} on 3 qubits up to 4
// gates; the large builds below with their own targets. The pool's size is fixed per process: run `make bench` with
// RAYON_NUM_THREADS=1 and =8 and compare. Reports the identities of the classes, the assumptions
// and the identities proved per second of build time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "morvane/core/pool.h"
#include "morvane/identity/canonical.h"
#include "morvane/identity/prover.h"
#include "morvane/identity/rewriting.h"
#include "morvane/search/perf_testing.h"
#include "morvane/search/search.h"

namespace morvane {

namespace {

ECCs classes_of(uint32_t n, std::vector<Gate16> gates, size_t size) {
  const Evaluator e = perf_testing::make_evaluator(n);
  perf_testing::QuietStdout quiet;
  return generate(e, std::move(gates), size).map.simplify();
}

/// Builds without the two progress lines.
IdentityProver quiet_build(const ECCs& classes) {
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  close(null);
  IdentityProver p = IdentityProver::build(classes.eccs);
  dup2(saved, 2);
  close(saved);
  return p;
}

/// Times the build alone (manual time): the prover's teardown after each build is left out.
void run_build(benchmark::State& state, uint32_t n, std::vector<Gate16> gates, size_t size) {
  const ECCs classes = classes_of(n, std::move(gates), size);
  size_t proved = 0, assumed = 0;
  double seconds = 0;
  for (auto _ : state) {
    forget_prover_memos();
    const auto start = std::chrono::steady_clock::now();
    IdentityProver p = quiet_build(classes);
    const double built = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(built);
    seconds += built;
    proved = p.proved.size();
    assumed = p.assume.size();
    benchmark::DoNotOptimize(p);
  }
  size_t identities = 0;
  for (const ECC& e : classes.eccs) identities += e.circuits.size() - 1;
  state.counters["threads"] = double(pool::num_threads());
  state.counters["classes"] = double(classes.eccs.size());
  state.counters["identities"] = double(identities);
  state.counters["assumed"] = double(assumed);
  state.counters["proved"] = double(proved);
  state.counters["proved_per_s"] = double(proved) * double(state.iterations()) / seconds;
}

/// The large builds, once each, with their targets: seconds on 8 threads and the process's peak
/// resident set (run one alone, with --benchmark_filter, for its own peak). Their speed-up is the
/// ratio of the times with RAYON_NUM_THREADS=1 and =8 (target: at least 5 for the first two).
void run_large_build(benchmark::State& state, uint32_t n, std::vector<Gate16> gates, size_t size, double target_s,
                     double target_mb) {
  run_build(state, n, std::move(gates), size);
  state.counters["target_s"] = target_s;
  state.counters["peak_mb"] = double(perf_testing::peak_rss_bytes()) / 1e6;
  state.counters["target_mb"] = target_mb;
}

/// A mid-sized build, for profiling; no target of its own.
void BM_build_httdgcx_3q_7g(benchmark::State& state) {
  run_build(state, 3, {gates::H(), gates::T(), gates::TDG(), gates::CX()}, 7);
  state.counters["peak_mb"] = double(perf_testing::peak_rss_bytes()) / 1e6;
}
BENCHMARK(BM_build_httdgcx_3q_7g)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_build_httdgcx_3q_8g(benchmark::State& state) {
  run_large_build(state, 3, {gates::H(), gates::T(), gates::TDG(), gates::CX()}, 8, 15, 600);
}
BENCHMARK(BM_build_httdgcx_3q_8g)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_build_httdgcx_4q_7g(benchmark::State& state) {
  run_large_build(state, 4, {gates::H(), gates::T(), gates::TDG(), gates::CX()}, 7, 15, 600);
}
BENCHMARK(BM_build_httdgcx_4q_7g)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_build_httdgcx_3q_9g(benchmark::State& state) {
  run_large_build(state, 3, {gates::H(), gates::T(), gates::TDG(), gates::CX()}, 9, 180, 4000);
}
BENCHMARK(BM_build_httdgcx_3q_9g)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

/// Completes (it used to stop on a 20-gate rewrite); no time target.
void BM_build_htcx_2q_9g(benchmark::State& state) { run_build(state, 2, {gates::H(), gates::T(), gates::CX()}, 9); }
BENCHMARK(BM_build_htcx_2q_9g)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_build_xcx_3q_3g(benchmark::State& state) { run_build(state, 3, {gates::X(), gates::CX()}, 3); }
BENCHMARK(BM_build_xcx_3q_3g)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_build_hscx_2q_4g(benchmark::State& state) { run_build(state, 2, {gates::H(), gates::S(), gates::CX()}, 4); }
BENCHMARK(BM_build_hscx_2q_4g)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_build_htcx_3q_4g(benchmark::State& state) { run_build(state, 3, {gates::H(), gates::T(), gates::CX()}, 4); }
BENCHMARK(BM_build_htcx_3q_4g)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

/// One rewriting step of an 8-gate identity of the {h, s, cx} prover.
void BM_par_apply_rules_8g(benchmark::State& state) {
  const ECCs classes = classes_of(2, {gates::H(), gates::S(), gates::CX()}, 4);
  const IdentityProver p = quiet_build(classes);
  const Instr32 h0 = Instr32::make(gates::H(), std::vector<uint8_t>{0});
  const Instr32 s0 = Instr32::make(gates::S(), std::vector<uint8_t>{0});
  const Instr32 cx01 = Instr32::make(gates::CX(), std::vector<uint8_t>{0, 1});
  // (h s)^3 is the identity up to phase; followed by cx cx: 8 gates.
  const IdentityCirc id =
      rotate_representative(Circ::make({h0, s0, h0, s0, h0, s0, cx01, cx01}, Permut32::identity(2)));
  size_t produced = 0;
  for (auto _ : state) {
    auto out = p.par_apply_rules(id, 2);
    produced = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rewrites"] = double(produced);
}
BENCHMARK(BM_par_apply_rules_8g)->Unit(benchmark::kMicrosecond);

/// One rewriting step of many identities at once, as a long search takes it: the first 1024
/// identities reached breadth-first from the assumption of the {h, t, cx} prover with the most
/// rewrites, each with its room for 3 gates more than the assumption.
void BM_par_apply_rules_many_htcx(benchmark::State& state) {
  const ECCs classes = classes_of(3, {gates::H(), gates::T(), gates::CX()}, 4);
  const IdentityProver p = quiet_build(classes);
  const IdentityCirc start = *std::max_element(p.assume.begin(), p.assume.end(), [&](const auto& a, const auto& b) {
    return p.par_apply_rules(a, 3).size() < p.par_apply_rules(b, 3).size();
  });
  const size_t max_len = start.circ.len() + 3;
  std::vector<IdentityCirc> ids{start};
  IdentitySet seen{start};
  for (size_t next = 0; next < ids.size() && ids.size() < 1024; ++next)
    for (IdentityCirc& r : p.par_apply_rules(ids[next], uint32_t(max_len - ids[next].circ.len())))
      if (ids.size() < 1024 && seen.insert(r).second) ids.push_back(std::move(r));
  std::vector<const IdentityCirc*> ptrs;
  std::vector<uint32_t> rooms;
  for (const IdentityCirc& id : ids) {
    ptrs.push_back(&id);
    rooms.push_back(uint32_t(max_len - id.circ.len()));
  }
  size_t produced = 0;
  for (auto _ : state) {
    auto out = p.par_apply_rules_many(ptrs, rooms);
    produced = 0;
    for (auto& o : out) produced += o.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["threads"] = double(pool::num_threads());
  state.counters["identities"] = double(ids.size());
  state.counters["rewrites"] = double(produced);
}
BENCHMARK(BM_par_apply_rules_many_htcx)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace morvane
