#include "morvane/identity/prover.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <deque>
#include <iterator>
#include <span>
#include <type_traits>

#include <absl/cleanup/cleanup.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "morvane/core/interrupt.h"
#include "morvane/core/panic.h"
#include "morvane/core/pool.h"
#include "morvane/core/progress.h"
#include "morvane/core/table_room.h"
#include "morvane/identity/canonical.h"
#include "morvane/identity/eccs_identities.h"
#include "morvane/identity/prover_search.h"
#include "morvane/identity/rewriting.h"
#include "morvane/identity/splits.h"

namespace morvane {

namespace {

void write_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

namespace {

/// A class of more circuits than this keeps its circuits once, and its keys' rules are made from
/// them on use; a smaller one holds its rules (fewer than this many per circuit), which the
/// rewriting step reads as they are and whose rule identities are computed once.
constexpr size_t kHeldRulesUpTo = 32;

/// Classes handled in one parallel step of the build: their parts are held until stored.
constexpr size_t kClassesPerStep = 4096;

/// What one class contributes: its identities, then its keys with their rules.
struct ClassPart {
  std::vector<IdentityCirc> identities;
  std::vector<std::pair<Circ, RuleList>> rules;
};

ClassPart class_part(const ECC& cls) {
  ClassPart part;
  const ECC e = ECC(cls).simplify_permute();
  // The identities first: each runs the identity check, so a class that is not one stops here,
  // before any rule is made.
  for_each_class_identity(
      e, [&](IdentityCirc identity, const Circ&, Circ) { part.identities.push_back(std::move(identity)); });
  std::shared_ptr<ClassCircuits> circuits;
  if (e.circuits.size() > kHeldRulesUpTo) {
    // Every rule of every key is make(c2, perm⁻¹ * c2.perm): the same checks, once per circuit.
    circuits = std::make_shared<ClassCircuits>();
    const Permut32 first_perm_inv = e.circuits[0].perm.inv();
    for (const PermutedCircuit& c2 : e.circuits) {
      (void)(first_perm_inv * c2.perm);
      circuits->push_back(c2.to_circ());
    }
  }
  for (size_t k = 0; k < e.circuits.size(); ++k) {
    const PermutedCircuit& c = e.circuits[k];
    auto [rep, p] = representative_with_perm(Circ::make_no_perm(c.instrs_vector()));
    if (circuits) {
      part.rules.emplace_back(std::move(rep), RuleList::of_class(circuits, k, p));
      continue;
    }
    const Permut32 perm_inv = c.perm.inv();
    std::vector<Circ> rules;
    for (const PermutedCircuit& c2 : e.circuits)
      if (c2.instrs != c.instrs) rules.push_back(Circ::make(c2.instrs_vector(), perm_inv * c2.perm).permut(p));
    part.rules.emplace_back(std::move(rep), std::move(rules));  // the RuleList made in place
  }
  return part;
}

}  // namespace

void add_in_order(IdentityProver& prover, std::vector<IdentityCirc>& identities, ProgressBar& bar);

IdentityProver IdentityProver::build(std::span<const ECC> classes) {
  IdentityProver prover;
  write_stderr(fmt::format("Building identity prover from {} ECCs\n", classes.size()));
  // Inverses and identity checks register the adjoints of gates the first time they meet them:
  // register them all here, in class order, so that gate numbers do not depend on the threads.
  for (const ECC& cls : classes)
    for (const PermutedCircuit& c : cls.circuits)
      for (Instr32 i : c.instrs) i.gate.adjoint();
  // What each class contributes is computed on the pool, a step of classes at a time; the keys
  // are stored in class order, a later list replacing an earlier one.
  auto stop = interrupt::stop_token();
  std::vector<IdentityCirc> identities;
  {
    // Each circuit gives at most one key: room for them all once, rather than growing (and hashing
    // every key again) step by step.
    size_t circuits = 0;
    for (const ECC& cls : classes) circuits += cls.circuits.size();
    make_room(prover.circ_map, circuits);
    ProgressBar bar(classes.size());
    auto store = [&](std::vector<ClassPart>& parts) {
      for (ClassPart& part : parts) {
        bar.inc();
        for (auto& [key, rules] : part.rules) prover.circ_map.insert_or_assign(std::move(key), std::move(rules));
        std::move(part.identities.begin(), part.identities.end(), std::back_inserter(identities));
      }
    };
    // The parts of a step are stored by this thread beside the step that computes the next ones.
    std::vector<ClassPart> parts;
    for (size_t begin = 0; begin < classes.size(); begin += kClassesPerStep) {
      const std::span<const ECC> step = classes.subspan(begin, std::min(kClassesPerStep, classes.size() - begin));
      std::vector<ClassPart> next = pool::map_index_beside(
          step.size(), [&](size_t k) { return class_part(step[k]); }, [&] { store(parts); }, &stop);
      parts = std::move(next);
    }
    store(parts);
    bar.finish();
  }
  prover.prepare_rule_index();
  std::stable_sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());

  write_stderr("Proving Identities\n");
  ProgressBar bar(identities.size());
  add_in_order(prover, identities, bar);
  bar.finish();
  return prover;
}

void IdentityProver::prepare_rule_index() {
  // The keys that have rules in an order of their own (by hash, then by value), whatever the
  // map's layout.
  using Entry = RuleMap::value_type;
  std::vector<std::pair<uint64_t, const Entry*>> entries;
  for (const Entry& entry : circ_map)
    if (!entry.second.empty()) entries.emplace_back(entry.first.hash_value(), &entry);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  // Inverting registers the adjoint of a gate the first time it meets it: register them here,
  // once per gate in key order, so that gate numbers do not depend on the threads.
  std::vector<bool> seen;
  for (const auto& [hash, entry] : entries)
    for (Instr32 i : entry->first.instrs) {
      if (i.gate.index >= seen.size()) seen.resize(size_t(i.gate.index) + 1);
      if (!seen[i.gate.index]) {
        seen[i.gate.index] = true;
        i.gate.adjoint();
      }
    }
  auto stop = interrupt::stop_token();
  auto identities = pool::map_index(
      entries.size(),
      [&](size_t i) {
        const Entry& entry = *entries[i].second;
        std::vector<IdentityWithHash> out;
        if (!entry.second.held()) return out;
        const Circ key_reversed = entry.first.inverse();
        Circ scratch;
        for (size_t j = 0; j < entry.second.size(); ++j) {
          IdentityCirc id = rotate_representative(entry.second.rule(j, scratch) + key_reversed);
          const uint64_t hash = id.hash_value();
          out.push_back(IdentityWithHash{std::move(id), hash});
        }
        return out;
      },
      &stop);
  RuleIndex index;
  make_room(index.rule_identities, entries.size());
  make_room(index.key_gate_multisets, entries.size());
  index.multiset_filter.assign((uint64_t(1) << (64 - RuleIndex::kFilterShift)) / 64, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = *entries[i].second;
    const uint64_t multiset = gate_multiset_hash(entry.first.instrs);
    index.key_gate_multisets.insert(multiset);
    const uint64_t bit = multiset >> RuleIndex::kFilterShift;
    index.multiset_filter[bit >> 6] |= uint64_t(1) << (bit & 63);
    if (entry.second.held()) index.rule_identities.emplace(Circ(entry.first), std::move(identities[i]));
  }
  index.prepared = true;
  rule_index = std::move(index);
}

std::vector<std::vector<IdentityCirc>> IdentityProver::par_apply_rules_many(
    std::span<const IdentityCirc* const> identities, std::span<const uint32_t> additional_sizes) const {
  return rewrite<IdentityCirc>(*this, identities, additional_sizes, RuleBound::kSaturating, false,
                               [&](std::vector<IdentityCirc>& out, const RuleApplication& a) {
                                 if (proved.contains(a.rule_identity())) out.push_back(a.rewritten());
                               });
}

std::vector<IdentityCirc> IdentityProver::par_apply_rules(const IdentityCirc& identity,
                                                          uint32_t additional_size) const {
  const IdentityCirc* id = &identity;
  return std::move(par_apply_rules_many({&id, 1}, {&additional_size, 1})[0]);
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc& identity,
                                                                 uint32_t additional_size) const {
  const IdentityCirc* id = &identity;
  return std::move(rewrite<TransitionPair>(*this, {&id, 1}, {&additional_size, 1}, RuleBound::kWrapping, false,
                                           [](std::vector<TransitionPair>& out, const RuleApplication& a) {
                                             out.push_back(TransitionPair{a.rewritten(), a.rule_identity().id});
                                           })[0]);
}

namespace {

/// How far planners run ahead of the identity in turn, per pool thread, and the steps a plan made
/// ahead may take in all before it is left to the identity's turn.
constexpr size_t kPlansAheadPerThread = 8;
constexpr size_t kPlanBudget = 8;
/// The steps of a plan that the calling thread makes while it waits for the plan of the identity
/// in turn: few, so that it is soon back. A plan that runs out of them is tried again beside.
constexpr size_t kWaitingPlanBudget = 2;
/// The steps an identity's turn may take beside the planners before it is left to the whole pool.
constexpr size_t kBesideBudget = 32;
/// A stretch of planning ends once 2^16 identities are pending, and they go into `proved`. Their
/// shared index has four slots for each (4 MiB), or for 16 per identity in a smaller build.
constexpr size_t kStretchMembers = size_t(1) << 16;
unsigned published_slots_log2(size_t identities) {
  return unsigned(std::bit_width(4 * std::clamp<size_t>(16 * identities, 64, kStretchMembers) - 1));
}

/// A plan made ahead, with what its searches found missing from `proved` and the pending
/// identities; none when it ran out of budget or stopped. Its searches keep only their fresh
/// visited identities (Visited::keep_fresh).
struct SidePlan {
  std::optional<AddPlan> plan;
  Misses misses;
  /// The steps its searches computed, for the identity's turn to take again where they still fit.
  std::vector<KeptStep> kept;
};

SidePlan make_side_plan(const IdentityProver& prover, const IdentityCirc& identity, const SharedMemberIndex& published,
                        size_t budget) {
  SidePlan out;
  if (identity.circ.len() > kLongestSplittable) return out;
  const SearchMode mode = SearchMode::planner(published, out.misses, budget, out.kept);
  try {
    out.plan = plan_add_identity(prover, identity, IdentityProver::kBuildAdditionalSize,
                                 IdentityProver::kBuildCountLimit, mode);
  } catch (const OverBudget&) {
    return out;
  } catch (const Panic&) {
    // In its turn the identity may not stop: it is searched again there.
    return out;
  }
  for (auto& [start, search] : out.plan->searches) search.visited.keep_fresh(prover, mode);
  return out;
}

}  // namespace

/// The build's proving step: add_identity(identity, 3, 50000000) on each identity in order, except
/// that an identity too long to split is assumed as it is. On a pool of more than one thread, once
/// the first kPlansAheadPerThread plans per thread are made, the calling thread takes the
/// identities in turn while the other threads plan the next ones (up to kPlansAheadPerThread per
/// thread ahead) against the prover as it stands, which grows meanwhile:
/// what the calling thread records goes into `pending`, which planners see through its shared
/// index, and into `proved` when a stretch of planning ends. A plan none of whose misses was added
/// since it was made is the plan add_identity would make now, and is recorded; any other identity
/// is added in its turn, beside the planners while its search is short, else once they have
/// stopped, when the whole pool can serve it. So the prover ends as the one-by-one build leaves
/// it, for any pool size.
void add_in_order(IdentityProver& prover, std::vector<IdentityCirc>& identities, ProgressBar& bar) {
  const uint32_t size = IdentityProver::kBuildAdditionalSize, limit = IdentityProver::kBuildCountLimit;
  using Added = AddedHashes;
  // `into` (pending identities) only for an identity too long to split.
  auto add_in_turn = [&](IdentityCirc& identity, Added* added, Pending* into = nullptr) {
    // No rule rewrites an identity too long to split: it is assumed as it is.
    if (identity.circ.len() > kLongestSplittable) {
      if (establish(prover, HashedIdentity{identity, identity.hash_value()}, into, added))
        prover.assume.push_back(std::move(identity));
      return;
    }
    AddPlan plan = plan_add_identity(prover, std::move(identity), size, limit, SearchMode::whole_pool());
    record(prover, plan, nullptr, added);
  };
  if (pool::num_threads() == 1) {
    for (IdentityCirc& identity : identities) {
      bar.inc();
      add_in_turn(identity, nullptr);
    }
    return;
  }
  const size_t n = identities.size();
  const size_t ahead = kPlansAheadPerThread * pool::num_threads();
  // The plan of identity i is in slot i % ahead, made in stretch `stretch`, once `ready_for` is i + 1.
  struct Slot {
    std::atomic<uint64_t> ready_for{0};
    uint64_t stretch = 0;
    SidePlan side;
  };
  auto slots = std::make_unique<Slot[]>(ahead);
  std::atomic<uint64_t> next{0};   // the identity the next planner takes
  std::atomic<uint64_t> below{0};  // planners take identities below this, until `closing`
  std::atomic<bool> closing{false};
  uint64_t stretch = 0;
  Pending pending{PackedIdentitySet(), SharedMemberIndex(published_slots_log2(n))};
  // The hashes of the identities added in this stretch, and in the one before with what was added
  // between them. A plan of an older stretch is not looked at.
  Added added_before, added;

  // Takes the next identity for this thread to plan, if it is below `bound`.
  auto take_below = [&](uint64_t bound) -> std::optional<uint64_t> {
    for (uint64_t j = next.load(std::memory_order_relaxed); j < std::min<uint64_t>(n, bound);)
      if (next.compare_exchange_weak(j, j + 1, std::memory_order_relaxed)) return j;
    return std::nullopt;
  };
  // Plans identity i, which this thread took, into its slot; a plan that fails (out of memory)
  // is left to the identity's turn, which meets the failure again, unless `rethrow`.
  auto plan = [&](uint64_t i, size_t budget, bool rethrow) {
    Slot& slot = slots[i % ahead];
    try {
      slot.side = make_side_plan(prover, identities[i], pending.published, budget);
    } catch (...) {
      if (rethrow) throw;
      slot.side = SidePlan();
    }
    slot.stretch = stretch;
    slot.ready_for.store(i + 1, std::memory_order_release);
    slot.ready_for.notify_one();
  };
  auto planner = [&](size_t) {
    while (true) {
      // Read before `closing`: the bound a closing sets comes with it.
      const uint64_t bound = below.load(std::memory_order_acquire);
      if (closing.load(std::memory_order_relaxed) || next.load(std::memory_order_relaxed) >= n) return char(0);
      if (std::optional<uint64_t> i = take_below(bound))
        plan(*i, kPlanBudget, false);
      else
        below.wait(bound, std::memory_order_acquire);
    }
  };
  // Whether hash h was added since a plan of stretch `made` was made.
  auto added_since = [&](uint64_t made) {
    return [&, made](uint64_t h) { return added.contains(h) || (made != stretch && added_before.contains(h)); };
  };
  // Whether plan `s` of stretch `made` is the plan add_identity would make now.
  auto holds = [&](const SidePlan& s, uint64_t made) {
    return made + 1 >= stretch && s.plan && std::none_of(s.misses.begin(), s.misses.end(), added_since(made));
  };
  // Verifies identity i beside the planners with plan `s` of stretch `made`, recording into
  // `pending`; leaves (returns false) an identity whose turn takes a search of more than
  // kBesideBudget steps, and any turn once every identity is taken (no planning goes on beside it).
  auto verify = [&](SidePlan& s, uint64_t made, size_t i) {
    if (holds(s, made)) {
      record(prover, *s.plan, &pending, &added);
      return true;
    }
    IdentityCirc& identity = identities[i];
    if (identity.circ.len() > kLongestSplittable) {
      add_in_turn(identity, &added, &pending);
      return true;
    }
    if (next.load(std::memory_order_relaxed) >= n) return false;
    // The plan's steps whose rule identities are still missing are those the turn would compute.
    StepReuse reuse;
    make_room(reuse, s.kept.size());
    if (made + 1 >= stretch)
      for (KeptStep& step : s.kept)
        if (std::none_of(s.misses.begin() + step.rule_misses_begin, s.misses.begin() + step.rule_misses_end,
                         added_since(made)))
          reuse.emplace(std::move(step.id), &step);
    size_t budget = kBesideBudget;
    try {
      AddPlan plan =
          plan_add_identity(prover, identity, size, limit, SearchMode::beside_planners(pending.set, budget, reuse));
      record(prover, plan, &pending, &added);
    } catch (const OverBudget&) {
      return false;
    }
    return true;
  };
  auto stop = interrupt::stop_token();
  size_t i = 0;
  while (i < n) {
    if (next.load(std::memory_order_relaxed) >= n) {
      // Every identity is planned: the rest in turn, each with the whole pool, recording into
      // `proved` as it goes.
      for (; i < n; ++i) {
        Slot& slot = slots[i % ahead];
        if (holds(slot.side, slot.stretch))
          record(prover, *slot.side.plan, nullptr, &added);
        else
          add_in_turn(identities[i], &added);
        bar.inc();
      }
      break;
    }
    closing.store(false, std::memory_order_relaxed);
    below.store(i + ahead, std::memory_order_relaxed);
    bool needs_pool = false;
    pool::map_index_beside(
        pool::num_threads() - 1, planner,
        [&] {
          // However this ends, the planners stop taking identities.
          absl::Cleanup close = [&] {
            closing.store(true, std::memory_order_relaxed);
            below.store(0, std::memory_order_release);
            below.notify_all();
          };
          // The first window of plans is made side by side before any turn, this thread planning too.
          if (i == 0)
            while (std::optional<uint64_t> j = take_below(ahead)) plan(*j, kPlanBudget, true);
          while (i < n) {
            interrupt::check();
            Slot& slot = slots[i % ahead];
            uint64_t expected = i;
            bool held;
            if (next.compare_exchange_strong(expected, i + 1, std::memory_order_relaxed)) {
              SidePlan none;  // no planner took it
              held = verify(none, stretch, i);
            } else {
              // While its plan is being made, this thread plans the next identity no planner took, in a
              // few steps.
              for (uint64_t r; (r = slot.ready_for.load(std::memory_order_acquire)) != i + 1;) {
                if (std::optional<uint64_t> j = take_below(i + ahead))
                  plan(*j, kWaitingPlanBudget, true);
                else
                  slot.ready_for.wait(r, std::memory_order_acquire);
              }
              held = verify(slot.side, slot.stretch, i);
            }
            if (!held) {
              needs_pool = true;
              return;
            }
            ++i;
            below.store(i + ahead, std::memory_order_release);
            below.notify_all();
            bar.inc();
            if (pending.set.size() >= kStretchMembers) return;
          }
        },
        &stop);
    prover.proved.insert_all(pending.set);
    pending.published.clear();
    pending.set = PackedIdentitySet();
    if (needs_pool) {
      add_in_turn(identities[i], &added);
      ++i;
      bar.inc();
    }
    added_before = std::move(added);
    added.clear();
    ++stretch;
  }
}

}  // namespace morvane
