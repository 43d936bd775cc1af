// The build's threading contract. A stretch is one pool call (pool::map_index_beside): the calling
// thread takes the turns (`take_turns`) while the pool's other threads plan ahead (`plan_ahead`);
// the calling thread plans too, the first window before any turn and a few steps at a time while
// it waits. Between stretches, and in the tail, the calling thread runs alone (its searches may
// use the pool for their own steps). Every shared state of a stretch:
//
// clang-format off
// | shared state | written by, when | read by | what orders the two |
// |---|---|---|---|
// | `proved`, `circ_map`, `rule_index` of the prover | the calling thread, only between stretches (`end_stretch`, a turn with the whole pool, the tail) | every planner's searches, the turns | the pool call's start (writes before it happen before the planners' reads) and its end (the planners' reads end before it returns) |
// | `assume` of the prover | the calling thread, in turns | the calling thread: planners never read `assume` (their searches look up `proved` and the published identities only) | - |
// | `identities_[j]` | the calling thread, which moves identity j out in its turn (one too long to split into `assume`; one whose turn has the whole pool) | the thread that took j (`next_`), while it plans j | the release store of slot j's `ready_for`, which the turn of j acquires before it touches j; an identity the calling thread takes itself in its turn is read by no planner |
// | `next_` (atomic) | any thread, taking an identity (relaxed compare-exchange) | every thread | relaxed: it only shares the identities out, each taken once; nothing is published through it. In the turn of i, `next_` is at least i (this thread's own taking, or the planner's, which happens before through `ready_for`), so a failed take of i means another thread took it |
// | `below_` (atomic) | the calling thread: i + ahead after each turn (release), 0 to close a stretch (release); before the pool call (relaxed) | planners (acquire), before they take an identity below it | release/acquire: the slot of a newly allowed identity j is free, as the turn of its previous occupant j - ahead (which read the slot and moved from it) came before the store that allowed j |
// | `closing_` (atomic) | the calling thread: false before the pool call, true when a stretch closes (relaxed, before the release store of 0 into `below_`) | planners (relaxed, after their acquire load of `below_`) | a planner that loads the closing 0 sees `closing_` set; one that loads an older bound may plan one more identity below it, which is made as any other and waited for by the call |
// | `stretch_` (plain) | the calling thread, between stretches | planners (copied into a slot), the calling thread | the pool call's start and end |
// | a slot's `side` and `stretch` (plain) | the thread that took identity j, before the release store of `ready_for` = j + 1 | the turn of j, after it acquires `ready_for` = j + 1; it moves the kept steps' identities out and lends the steps to the turn's search through `StepReuse`, raw pointers into `side.kept` | `ready_for` hands the slot over. It is written again only for identity j + ahead, which no thread takes before the turn of j has ended and stored a `below_` past it (release), so the raw pointers, which live only during the turn, never see it rewritten. The tail reads slots without acquire: it starts after a pool call returned, when every identity from the turn on had been taken, and each by a planning thread in a call that has ended (the calling thread takes an identity itself only in its turn, which ends before the tail); the call's end orders those writes before the tail's reads |
// | a slot's `ready_for` (atomic) | the thread that planned j: release store, then notify | the calling thread: acquire load, wait (for the turn of j, and for every plan of the first window before the first turn) | itself |
// | `pending_.set` | the calling thread, in turns; moved into `proved` and emptied between stretches | the calling thread (a turn's search) | - |
// | `pending_.published` | the calling thread: publishes each pending identity in turns; cleared between stretches | planners' look-ups | SharedMemberIndex's contract (packed_identity_set.h): release and acquire on its slots. The published words are members of `pending_.set`, whose arena never moves; it is dropped only between stretches, after the index is cleared |
// | `added_`, `added_before_`, `paths_`, the progress bar | the calling thread | the calling thread | - |
// clang-format on
//
// Per-thread scratch (the rewriting step's memo and circuits) is per_thread objects; see rewriting.h.
// A planner's searches do not look at pending signals (interrupt::check runs on the calling thread
// only): the calling thread does before each turn and each plan it makes.

#include "morvane/identity/prover_build.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/cleanup/cleanup.h>
#include <fmt/format.h>

#include "morvane/core/interrupt.h"
#include "morvane/core/panic.h"
#include "morvane/core/pool.h"
#include "morvane/core/progress.h"
#include "morvane/core/table_room.h"
#include "morvane/identity/canonical.h"
#include "morvane/identity/eccs_identities.h"
#include "morvane/identity/prover_search.h"
#include "morvane/identity/splits.h"

namespace morvane {

namespace {

void write_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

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

/// Stores the rules of the classes into the prover, in class order (a later key's list replacing
/// an earlier one), and derives its rule index. Returns the classes' identities, sorted, without
/// repeats.
std::vector<IdentityCirc> store_classes(IdentityProver& prover, std::span<const ECC> classes) {
  // Inverses and identity checks register the adjoints of gates the first time they meet them:
  // register them all here, in class order, so that gate numbers do not depend on the threads.
  for (const ECC& cls : classes)
    for (const PermutedCircuit& c : cls.circuits)
      for (Instr32 i : c.instrs) i.gate.adjoint();
  // Each circuit gives at most one key: room for them all once, rather than growing (and hashing
  // every key again) step by step.
  size_t circuits = 0;
  for (const ECC& cls : classes) circuits += cls.circuits.size();
  make_room(prover.circ_map, circuits);
  std::vector<IdentityCirc> identities;
  ProgressBar bar(classes.size());
  auto store = [&](std::vector<ClassPart>& parts) {
    for (ClassPart& part : parts) {
      bar.inc();
      for (auto& [key, rules] : part.rules) prover.circ_map.insert_or_assign(std::move(key), std::move(rules));
      std::move(part.identities.begin(), part.identities.end(), std::back_inserter(identities));
    }
  };
  // What each class contributes is computed on the pool, a step of classes at a time; the parts of
  // a step are stored by this thread beside the step that computes the next ones.
  auto stop = interrupt::stop_token();
  std::vector<ClassPart> parts;
  for (size_t begin = 0; begin < classes.size(); begin += kClassesPerStep) {
    const std::span<const ECC> step = classes.subspan(begin, std::min(kClassesPerStep, classes.size() - begin));
    std::vector<ClassPart> next = pool::map_index_beside(
        step.size(), [&](size_t k) { return class_part(step[k]); }, [&] { store(parts); }, &stop);
    parts = std::move(next);
  }
  store(parts);
  bar.finish();
  prover.prepare_rule_index();
  std::stable_sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  return identities;
}

constexpr uint32_t kAdditionalSize = IdentityProver::kBuildAdditionalSize;
constexpr uint32_t kCountLimit = IdentityProver::kBuildCountLimit;

/// A plan made ahead, with what its searches found missing from `proved` and the pending
/// identities; none when it ran out of budget or stopped. Its searches keep only their fresh
/// visited identities (Visited::keep_fresh).
struct SidePlan {
  std::optional<AddPlan> plan;
  bool out_of_budget = false;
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
    out.plan = plan_add_identity(prover, identity, kAdditionalSize, kCountLimit, mode);
  } catch (const OverBudget&) {
    out.out_of_budget = true;
    return out;
  } catch (const Panic&) {
    // In its turn the identity may not stop: it is searched again there.
    return out;
  }
  for (auto& [start, search] : out.plan->searches) search.visited.keep_fresh(prover, mode);
  return out;
}

/// The build's proving step (prover_build.h): add_identity(identity, 3, 50000000) on each identity
/// in order, except that an identity too long to split is assumed as it is; on a pool of more than
/// one thread, in stretches of planning ahead, then the tail.
class ProverBuild {
 public:
  ProverBuild(IdentityProver& prover, std::vector<IdentityCirc>& identities, const BuildLimits& limits,
              BuildPaths& paths, ProgressBar& bar)
      : prover_(prover),
        identities_(identities),
        limits_(limits),
        paths_(paths),
        bar_(bar),
        n_(identities.size()),
        ahead_(std::max<size_t>(limits.plans_ahead_per_thread, 1) * pool::num_threads()),
        slots_(std::make_unique<Slot[]>(ahead_)),
        pending_{PackedIdentitySet(), SharedMemberIndex(published_slots_log2())} {}

  void run() {
    if (pool::num_threads() == 1) {
      for (IdentityCirc& identity : identities_) {
        bar_.inc();
        add_in_turn(identity, nullptr, nullptr);
      }
      return;
    }
    while (turn_ < n_) {
      if (next_.load(std::memory_order_relaxed) >= n_) return run_tail();
      run_stretch();
    }
  }

 private:
  /// The plan of identity j is in slot j % ahead_, made in stretch `stretch`, once `ready_for` is
  /// j + 1.
  struct Slot {
    std::atomic<uint64_t> ready_for{0};
    uint64_t stretch = 0;
    SidePlan side;
  };

  /// The shared index of pending identities has four slots for each identity a stretch may hold,
  /// or for 16 per identity in a smaller build.
  unsigned published_slots_log2() const {
    return unsigned(std::bit_width(4 * std::clamp<size_t>(16 * n_, 64, limits_.stretch_members) - 1));
  }

  /// add_identity on `identity` in its turn, with the whole pool, recording into `proved`; only an
  /// identity too long to split, assumed as it is, may go `into` the pending ones instead.
  void add_in_turn(IdentityCirc& identity, Pending* into, AddedHashes* added) {
    // No rule rewrites an identity too long to split: it is assumed as it is.
    if (identity.circ.len() > kLongestSplittable) {
      ++paths_.assumed_too_long;
      if (establish(prover_, HashedIdentity{identity, identity.hash_value()}, into, added))
        prover_.assume.push_back(std::move(identity));
      return;
    }
    AddPlan plan =
        plan_add_identity(prover_, std::move(identity), kAdditionalSize, kCountLimit, SearchMode::whole_pool());
    record(prover_, plan, nullptr, added);
  }

  /// One stretch: the turns on this thread, beside the planners on the pool's other threads, until
  /// a turn needs the whole pool, enough identities are pending or every turn is taken.
  void run_stretch() {
    closing_.store(false, std::memory_order_relaxed);
    below_.store(turn_ + ahead_, std::memory_order_relaxed);
    bool needs_pool = false;
    pool::map_index_beside(
        pool::num_threads() - 1, [&](size_t) { return plan_ahead(); }, [&] { needs_pool = !take_turns(); }, &stop_);
    end_stretch(needs_pool);
  }

  /// Puts the pending identities into `proved`, takes the turn left to the whole pool, if any, and
  /// starts the bookkeeping of the next stretch.
  void end_stretch(bool needs_pool) {
    prover_.proved.insert_all(pending_.set);
    pending_.published.clear();
    pending_.set = PackedIdentitySet();
    if (needs_pool) {
      ++paths_.whole_pool;
      add_in_turn(identities_[turn_], nullptr, &added_);
      ++turn_;
      bar_.inc();
    }
    added_before_ = std::move(added_);
    added_.clear();
    ++stretch_;
  }

  /// The calling thread's part of a stretch: the first window of plans, when none is made yet, then
  /// the turns in order. Returns false when the identity in turn is left to the whole pool.
  bool take_turns() {
    // However this ends, the planners stop taking identities.
    absl::Cleanup close = [&] {
      closing_.store(true, std::memory_order_relaxed);
      below_.store(0, std::memory_order_release);
      below_.notify_all();
    };
    // The first window of plans is made side by side before any turn, this thread planning too.
    if (turn_ == 0) first_window();
    while (turn_ < n_) {
      interrupt::check();
      if (!take_turn()) return false;
      ++turn_;
      below_.store(turn_ + ahead_, std::memory_order_release);
      below_.notify_all();
      bar_.inc();
      if (pending_.set.size() >= limits_.stretch_members) return true;
    }
    return true;
  }

  /// Plans the first window side by side with the planners, and waits for all of its plans: they
  /// are made before any turn, against the prover as the classes' rules leave it.
  void first_window() {
    while (std::optional<uint64_t> j = take_below(ahead_)) plan(*j, limits_.plan_budget, true);
    for (uint64_t j = 0; j < std::min<uint64_t>(ahead_, n_); ++j)
      for (uint64_t r; (r = slots_[j].ready_for.load(std::memory_order_acquire)) != j + 1;)
        slots_[j].ready_for.wait(r, std::memory_order_acquire);
  }

  /// The turn of identity turn_ beside the planners; false when it is left to the whole pool.
  bool take_turn() {
    const uint64_t i = turn_;
    uint64_t expected = i;
    if (next_.compare_exchange_strong(expected, i + 1, std::memory_order_relaxed)) {
      SidePlan none;  // no planner took it
      return verify(none, stretch_);
    }
    Slot& slot = slots_[i % ahead_];
    // While its plan is being made, this thread plans the next identity no planner took, in a few
    // steps.
    for (uint64_t r; (r = slot.ready_for.load(std::memory_order_acquire)) != i + 1;) {
      if (std::optional<uint64_t> j = take_below(i + ahead_))
        plan(*j, limits_.waiting_plan_budget, true);
      else
        slot.ready_for.wait(r, std::memory_order_acquire);
    }
    return verify(slot.side, slot.stretch);
  }

  /// A planner: plans the identities it takes until the stretch closes or every identity is taken.
  char plan_ahead() {
    while (true) {
      // Read before `closing_`: the bound a closing sets comes with it.
      const uint64_t bound = below_.load(std::memory_order_acquire);
      if (closing_.load(std::memory_order_relaxed) || next_.load(std::memory_order_relaxed) >= n_) return 0;
      if (std::optional<uint64_t> i = take_below(bound))
        plan(*i, limits_.plan_budget, false);
      else
        below_.wait(bound, std::memory_order_acquire);
    }
  }

  /// Takes the next identity for this thread to plan, if it is below `bound`.
  std::optional<uint64_t> take_below(uint64_t bound) {
    for (uint64_t j = next_.load(std::memory_order_relaxed); j < std::min<uint64_t>(n_, bound);)
      if (next_.compare_exchange_weak(j, j + 1, std::memory_order_relaxed)) return j;
    return std::nullopt;
  }

  /// Plans identity i, which this thread took, into its slot; a plan that fails (out of memory)
  /// is left to the identity's turn, which meets the failure again, unless `rethrow` (the calling
  /// thread, which looks at pending signals before each plan: a planner's searches do not).
  void plan(uint64_t i, size_t budget, bool rethrow) {
    if (rethrow) interrupt::check();
    Slot& slot = slots_[i % ahead_];
    try {
      slot.side = make_side_plan(prover_, identities_[i], pending_.published, budget);
    } catch (...) {
      if (rethrow) throw;
      slot.side = SidePlan();
    }
    slot.stretch = stretch_;
    slot.ready_for.store(i + 1, std::memory_order_release);
    slot.ready_for.notify_one();
  }

  /// Whether hash h was added since a plan of stretch `made` was made.
  bool added_since(uint64_t made, uint64_t h) const {
    return added_.contains(h) || (made != stretch_ && added_before_.contains(h));
  }
  bool none_added_since(uint64_t made, std::span<const uint64_t> misses) const {
    return std::none_of(misses.begin(), misses.end(), [&](uint64_t h) { return added_since(made, h); });
  }

  /// Whether plan `s` of stretch `made` is the plan add_identity would make now. A plan of an older
  /// stretch is not looked at.
  bool holds(const SidePlan& s, uint64_t made) const {
    return made + 1 >= stretch_ && s.plan && none_added_since(made, s.misses);
  }

  /// Counts a plan of stretch `made` that did not hold.
  void count_undone(const SidePlan& s, uint64_t made) {
    paths_.out_of_budget += s.out_of_budget;
    paths_.redone_across_stretches += made != stretch_;
  }

  /// Takes the turn of identity turn_ beside the planners with plan `s` of stretch `made`,
  /// recording into the pending identities; leaves (returns false) a turn whose search takes more
  /// than the beside budget, and any turn once every identity is taken (no planning goes on beside
  /// it).
  bool verify(SidePlan& s, uint64_t made) {
    if (holds(s, made)) {
      record(prover_, *s.plan, &pending_, &added_);
      ++paths_.held;
      paths_.held_across_stretches += made != stretch_;
      return true;
    }
    count_undone(s, made);
    IdentityCirc& identity = identities_[turn_];
    if (identity.circ.len() > kLongestSplittable) {
      add_in_turn(identity, &pending_, &added_);
      return true;
    }
    if (next_.load(std::memory_order_relaxed) >= n_) return false;
    StepReuse reuse = reusable_steps(s, made);
    size_t budget = limits_.beside_budget;
    try {
      AddPlan plan = plan_add_identity(prover_, identity, kAdditionalSize, kCountLimit,
                                       SearchMode::beside_planners(pending_.set, budget, reuse));
      record(prover_, plan, &pending_, &added_);
    } catch (const OverBudget&) {
      return false;
    }
    ++paths_.searched_beside;
    return true;
  }

  /// The kept steps of plan `s` of stretch `made` whose rule identities are still missing: those
  /// the turn's search would compute.
  StepReuse reusable_steps(SidePlan& s, uint64_t made) const {
    StepReuse reuse;
    make_room(reuse, s.kept.size());
    if (made + 1 >= stretch_)
      for (KeptStep& step : s.kept)
        if (none_added_since(made, std::span(s.misses).subspan(step.rule_misses_begin,
                                                               step.rule_misses_end - step.rule_misses_begin)))
          reuse.emplace(std::move(step.id), &step);
    return reuse;
  }

  /// Every identity is planned: the rest in turn, each with the whole pool, recording into `proved`
  /// as it goes.
  void run_tail() {
    for (; turn_ < n_; ++turn_) {
      Slot& slot = slots_[turn_ % ahead_];
      MORVANE_ASSERT(slot.ready_for.load(std::memory_order_relaxed) == turn_ + 1);
      ++paths_.tail;
      if (holds(slot.side, slot.stretch)) {
        record(prover_, *slot.side.plan, nullptr, &added_);
      } else {
        count_undone(slot.side, slot.stretch);
        add_in_turn(identities_[turn_], nullptr, &added_);
      }
      bar_.inc();
    }
  }

  IdentityProver& prover_;
  std::vector<IdentityCirc>& identities_;
  const BuildLimits& limits_;
  BuildPaths& paths_;
  ProgressBar& bar_;
  pool::StopToken stop_{interrupt::stop_token()};
  const size_t n_;
  /// The identities planned ahead of the one in turn, at most.
  const size_t ahead_;
  std::unique_ptr<Slot[]> slots_;
  /// The identity whose turn it is.
  size_t turn_ = 0;
  std::atomic<uint64_t> next_{0};   // the identity the next planner takes
  std::atomic<uint64_t> below_{0};  // planners take identities below this, until `closing_`
  std::atomic<bool> closing_{false};
  /// The stretches ended so far.
  uint64_t stretch_ = 0;
  Pending pending_;
  // The hashes of the identities added in this stretch, and in the one before with what was added
  // between them.
  AddedHashes added_before_, added_;
};

}  // namespace

IdentityProver build_prover(std::span<const ECC> classes, const BuildLimits& limits, BuildPaths* paths) {
  IdentityProver prover;
  write_stderr(fmt::format("Building identity prover from {} ECCs\n", classes.size()));
  std::vector<IdentityCirc> identities = store_classes(prover, classes);
  write_stderr("Proving Identities\n");
  ProgressBar bar(identities.size());
  BuildPaths uncounted;
  ProverBuild(prover, identities, limits, paths ? *paths : uncounted, bar).run();
  bar.finish();
  return prover;
}

IdentityProver IdentityProver::build(std::span<const ECC> classes) { return build_prover(classes); }

}  // namespace morvane
