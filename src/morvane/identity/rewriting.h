#pragma once
// The prover's rewriting step: for every split of an identity into a block and the rest (in subset
// order) and every rule of the block's key that fits the room (in stored order), the identity the
// rule makes of it (rule + rest, canonical) and the rule's own identity. One step takes several
// identities at once.
//
// The work (RewriteWork), the same on any thread: SubsetSplits visits only the selections connected
// through the wires and keeps the splittable ones in subset order (about one subset in seventy at
// three qubits); those whose gate multiset is no key's are dropped. Each canonical form is hashed
// once, on the thread that made it: a block's key with its hash comes from a per-thread memo (4096
// slots per thread, a block's slot chosen by its hash and taken over by the next block that maps
// there; one block in three found there at three qubits size 8 on 8 threads), and finds the rules.
// Rewritten identities are not remembered: few come again on one thread.
//
// The scheduling (run_rewrite_step) cuts the work into tasks, each one identity or a run of
// consecutive candidates of one: a step of at least 4 identities per pool thread gives each
// identity to one task on the pool; a smaller one finds its candidates first (on the pool when it
// has several identities) and gives runs of 4 of them to the pool, unless it has fewer than 16
// candidates. A serial step (a search that is
// itself an item of a parallel step, or runs beside one), a small one, or any step on a pool of
// one thread runs an identity a task on the calling thread. `rewrite` gathers the tasks'
// contributions per identity, in task order: the same for any pool size.
//
// Threading: the memo and the scratch circuits are per-thread objects; the prover is only read.
// The one shared variable is the memo's generation:
//
// clang-format off
// | shared state | written by, when | read by | what orders the two |
// |---|---|---|---|
// | `memo_generation` (atomic) | forget_prover_memos (a benchmark, between builds) | every thread, at each block look-up | relaxed: a step that starts after a forget sees it (program order on the calling thread, the pool call's start on the others); one that runs beside a forget may keep a slot of the old generation, which changes nothing but the time, as the memo's answers are pure |
// clang-format on

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "morvane/identity/identity_circ.h"
#include "morvane/identity/packed_identity_set.h"
#include "morvane/identity/prover.h"
#include "morvane/identity/splits.h"

namespace morvane {

/// Each thread remembers the canonical forms of the blocks it computed (4096 slots per thread,
/// pure results); this makes every thread forget them before its next use, so that a benchmark can
/// time a cold build.
void forget_prover_memos();

/// The gates of a circuit other than SWAP as a multiset, hashed (the sum of one mixed term per
/// gate): canonical forms keep it, so a block whose value is no key's value has no rules.
uint64_t gate_multiset_hash(std::span<const Instr32> instrs);
/// The term of one instruction: 0 for SWAP.
uint64_t gate_multiset_term(Instr32 instr);

/// How the rewriting step bounds a rule's length by the block's length plus the room: as the sum
/// (a larger room never allows fewer rules), or as the sum modulo 2^32, which proof export uses to
/// pass a room smaller than zero (see ProofTracker::expand).
enum class RuleBound { kSaturating, kWrapping };

/// A rule that fits a block of an identity: the rule's identity, and the rewritten identity made
/// on request, on the thread that asks (in its scratch circuits).
class RuleApplication {
 public:
  RuleApplication(const Circ& rule, HashedIdentity rule_identity, const Circ& rest)
      : rule_(rule), rule_identity_(rule_identity), rest_(rest) {}
  HashedIdentity rule_identity() const { return rule_identity_; }
  /// rotate_representative(rule + rest).
  IdentityCirc rewritten() const;
  /// The same with its hash_value.
  IdentityWithHash rewritten_hashed() const;

 private:
  const Circ& rule_;
  HashedIdentity rule_identity_;
  const Circ& rest_;
};

/// The work of one rewriting step, of ids[k] with rooms[k] each.
class RewriteWork {
 public:
  using Use = absl::FunctionRef<void(const RuleApplication&)>;

  RewriteWork(const IdentityProver& prover, std::span<const IdentityCirc* const> ids, std::span<const uint32_t> rooms,
              RuleBound bound)
      : prover_(prover), ids_(ids), rooms_(rooms), bound_(bound) {}

  size_t size() const { return ids_.size(); }
  const IdentityCirc& identity(size_t k) const { return *ids_[k]; }
  /// The candidates of ids[k] (whose splits are `splits`): its splittable subsets, in subset order,
  /// without those whose gates (as a multiset) are no key's gates when the prover's index tells.
  std::vector<uint32_t> candidates(const SubsetSplits& splits, size_t k) const;
  /// Calls `use` for every rule that fits the block of one of `candidates` of ids[k] and its room:
  /// candidate order, then rule order.
  void apply(const SubsetSplits& splits, size_t k, std::span<const uint32_t> candidates, Use use) const;

 private:
  const IdentityProver& prover_;
  std::span<const IdentityCirc* const> ids_;
  std::span<const uint32_t> rooms_;
  RuleBound bound_;
};

/// The work of one task of a rewriting step: it calls `use` for each fitting rule, in order.
using RewriteTask = absl::FunctionRef<void(RewriteWork::Use use)>;

/// Runs a rewriting step as the header describes: calls `tasks` once, before any task runs, with
/// the identity each task works on (ascending), then `run(task, work)` for every task, on any
/// thread, a task's `work` to be run there.
void run_rewrite_step(const RewriteWork& work, bool serial,
                      absl::FunctionRef<void(std::span<const uint32_t> owners)> tasks,
                      absl::FunctionRef<void(size_t task, RewriteTask work)> run);

/// The rewriting step of ids[k] with rooms[k]: `emit(out, application)` appends what a fitting
/// rule contributes; out[k] gathers those of ids[k] in order. Each task fills a vector of its own,
/// stored when it ends, so that the threads do not write next to each other as they go.
template <typename T, typename Emit>
std::vector<std::vector<T>> rewrite(const IdentityProver& prover, std::span<const IdentityCirc* const> ids,
                                    std::span<const uint32_t> rooms, RuleBound bound, bool serial, Emit&& emit) {
  std::vector<std::vector<T>> per_task;
  std::vector<uint32_t> owner;
  run_rewrite_step(
      RewriteWork(prover, ids, rooms, bound), serial,
      [&](std::span<const uint32_t> owners) {
        owner.assign(owners.begin(), owners.end());
        per_task.resize(owners.size());
      },
      [&](size_t task, RewriteTask work) {
        std::vector<T> out;
        work([&](const RuleApplication& a) { emit(out, a); });
        per_task[task] = std::move(out);
      });
  std::vector<std::vector<T>> out(ids.size());
  for (size_t t = 0; t < per_task.size(); ++t) {
    std::vector<T>& into = out[owner[t]];
    if (into.empty())
      into = std::move(per_task[t]);
    else
      std::move(per_task[t].begin(), per_task[t].end(), std::back_inserter(into));
  }
  return out;
}

}  // namespace morvane
