#pragma once
// The prover's breadth-first searches, by extra size: add_identity's, which records what it
// visited, and prove_identity's, which changes nothing. A search takes the identities it queued
// lowest extra size first and computes the rewrites of the next waiting identities in one
// rewriting step, starting with one and doubling up to 16 per pool thread: a search does not
// change the prover, so computing ahead changes no result. Every search's size bound stops at 19
// gates, the longest identity the subset table splits; a search that starts longer stops at once
// with the table's message, and the build assumes such identities without a search.
//
// The build runs searches in other modes (SearchMode): planned ahead on a planner thread, alone,
// with a budget of steps, against `proved` and the identities published so far, noting the
// look-ups that missed and keeping the steps it computed; or in an identity's turn beside the
// planners, alone, with a budget, against `proved` and the pending identities, taking again the
// kept steps that still fit. A search's outcome depends on `proved` only through the look-ups that
// steered it (`proved` only grows), which is what lets the build check a plan made ahead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "morvane/identity/identity_circ.h"
#include "morvane/identity/packed_identity_set.h"
#include "morvane/identity/prover.h"

namespace morvane {

/// One rewritten identity of a search's step, with its hash and whether it was established, both
/// found on the thread that rewrote it.
struct Rewrite {
  IdentityCirc id;
  uint64_t hash;
  bool established;
};

/// What a search found missing from `proved`, among the look-ups that steered it: the hashes of the
/// rule identities it tested and of the new identities it reached (not those it had visited
/// already, whose membership it never reads). Its outcome holds for a later `proved` that still
/// holds none of them, as it depends on `proved` through those look-ups alone (a look-up that found
/// its identity finds it later too: `proved` only grows). Filled by one thread: a search that
/// notes misses runs its rewriting steps on its own thread.
using Misses = std::vector<uint64_t>;

/// The rewrites of one identity that a search computed, with the room they were computed for and
/// the range of its misses that the rule identities it tested left (the rewrites depend on
/// `proved` through those alone). Computed again, they are the same while `proved` still holds
/// none of those rule identities, but for the `established` flags.
struct KeptStep {
  IdentityCirc id;
  uint32_t room;
  std::vector<Rewrite> rewrites;
  size_t rule_misses_begin, rule_misses_end;
};

/// Kept steps that a search may take instead of computing them, by identity; each is taken once.
/// The pointers are into a plan's kept steps, which must outlive the search.
using StepReuse = absl::flat_hash_map<IdentityCirc, KeptStep*, CircHash, IdentityEq>;

/// Thrown by a search with a budget when it has taken all the steps it was given.
struct OverBudget {};

/// How a search looks identities up, what it notes of them and how it runs. Made only by the named
/// constructors, which keep the combinations the search relies on (a search keeps its steps only
/// when it notes its misses, which say when the steps still hold).
class SearchMode {
 public:
  /// Looks up `proved` alone, with rewriting steps on the pool.
  static SearchMode whole_pool() {
    return SearchMode(nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, true);
  }
  /// A plan made ahead, on any thread: looks up `proved` and the identities `published` so far,
  /// notes its misses, keeps the steps it computes, and takes at most `budget` steps, alone. It does
  /// not look at pending signals (a worker may not), but takes few steps.
  static SearchMode planner(const SharedMemberIndex& published, Misses& misses, size_t& budget,
                            std::vector<KeptStep>& kept) {
    return SearchMode(nullptr, &published, &misses, &budget, true, &kept, nullptr, false);
  }
  /// An identity's turn beside the planners: looks up `proved` and the `pending` identities, takes
  /// at most `budget` steps, alone, and takes the steps of `reuse` that fit instead of computing them.
  static SearchMode beside_planners(const PackedIdentitySet& pending, size_t& budget, StepReuse& reuse) {
    return SearchMode(&pending, nullptr, nullptr, &budget, true, nullptr, &reuse, true);
  }

  /// Whether `id` is established: in `proved`, or among the pending or published identities.
  bool is_established(const IdentityProver& prover, HashedIdentity id) const {
    return prover.proved.contains(id) || (pending && pending->contains(id)) || (published && published->contains(id));
  }
  /// The same, noting a miss.
  bool established(const IdentityProver& prover, HashedIdentity id) const {
    if (is_established(prover, id)) return true;
    if (misses) misses->push_back(id.hash);
    return false;
  }

  /// Identities recorded but not yet put into `proved` (which other threads read meanwhile): they
  /// count as established too.
  const PackedIdentitySet* const pending;
  /// The same, as a planner on another thread sees them while they are recorded.
  const SharedMemberIndex* const published;
  /// Where the search notes its misses.
  Misses* const misses;
  /// How many more identities the search may take from its queues: it throws OverBudget for the next.
  size_t* const budget;
  /// The search runs on this thread alone, the rewrites of one identity at a time: it is an item of
  /// a parallel step, or runs beside one.
  const bool alone;
  /// Where the search keeps the steps it computed (with `misses`).
  std::vector<KeptStep>* const kept;
  /// Steps the search takes, when they fit, instead of computing them.
  StepReuse* const reuse;
  /// The search runs on the thread that called the operation and looks at pending signals once a
  /// step (interrupt::check).
  const bool checks_signals;

 private:
  SearchMode(const PackedIdentitySet* pending, const SharedMemberIndex* published, Misses* misses, size_t* budget,
             bool alone, std::vector<KeptStep>* kept, StepReuse* reuse, bool checks_signals)
      : pending(pending),
        published(published),
        misses(misses),
        budget(budget),
        alone(alone),
        kept(kept),
        reuse(reuse),
        checks_signals(checks_signals) {}
};

/// The identities one search visited, as recording takes them: the visited set as the search left
/// it, or, for a plan made ahead, the members of it that were not established when it was made,
/// each with its hash (all that recording the plan can add), sorted out on the planner's thread.
struct Visited {
  IdentitySet set;
  std::vector<IdentityWithHash> fresh;

  /// Moves the members of `set` that `mode` does not find established into `fresh` and leaves
  /// `set` empty.
  void keep_fresh(const IdentityProver& prover, const SearchMode& mode);
};

/// One search of add_identity_search, without changing the prover: what it visited, whether it
/// records its identity as an assumption, and the shorter identity it reached, if any, on which
/// add_identity follows.
struct AddSearch {
  Visited visited;
  bool assumed = false;
  std::optional<IdentityCirc> shorter;
};

/// add_identity_search without changing the prover. Throws OverBudget past the mode's budget.
AddSearch add_search(const IdentityProver& prover, const IdentityCirc& identity, uint32_t additional_size,
                     uint32_t count_limit, const SearchMode& mode);

/// add_identity without changing the prover: the searches it runs, the first on the identity and
/// each further one on the shorter identity the one before reached, that add_identity would run
/// and record. None when the identity needs no search (empty, or established).
struct AddPlan {
  std::vector<std::pair<IdentityCirc, AddSearch>> searches;
};

AddPlan plan_add_identity(const IdentityProver& prover, IdentityCirc identity, uint32_t additional_size,
                          uint32_t count_limit, const SearchMode& mode);

/// The build's identities recorded but not yet put into `proved`, and the index through which
/// planners on other threads see them as they come.
struct Pending {
  PackedIdentitySet set;
  SharedMemberIndex published;
};

/// The hashes of identities added to the established ones.
using AddedHashes = absl::flat_hash_set<uint64_t>;

/// Puts an identity among the established ones: into `pending` when given (unless `proved` holds
/// it), else into `proved`; its hash goes to `added` when it was new and `added` is given. Returns
/// whether it was new.
bool establish(IdentityProver& prover, HashedIdentity id, Pending* pending, AddedHashes* added);

/// Records a plan as add_identity does: the assumption of its last search, if any, then what the
/// searches visited, from the last search back to the first, each identity established as
/// `establish` does. Returns whether an assumption was made.
bool record(IdentityProver& prover, const AddPlan& plan, Pending* pending = nullptr, AddedHashes* added = nullptr);

}  // namespace morvane
