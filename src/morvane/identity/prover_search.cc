#include "morvane/identity/prover_search.h"

#include <algorithm>
#include <deque>
#include <type_traits>

#include "morvane/core/interrupt.h"
#include "morvane/core/panic.h"
#include "morvane/core/pool.h"
#include "morvane/core/table_room.h"
#include "morvane/identity/rewriting.h"
#include "morvane/identity/splits.h"

namespace morvane {

namespace {

/// An identity waiting in a search, with its rewrites once they are computed.
struct Queued {
  IdentityCirc id;
  bool computed = false;
  std::vector<Rewrite> rewrites;

  std::vector<Rewrite>& set_rewrites(std::vector<Rewrite> r) {
    computed = true;
    return rewrites = std::move(r);
  }
};

/// Queues of identities by extra size; the front of the lowest non-empty queue comes out first.
/// Queues are made as identities of a new extra size arrive, so a large size bound costs nothing.
class SizeQueues {
 public:
  void push(size_t extra, IdentityCirc id) {
    if (extra >= queues_.size()) queues_.resize(extra + 1);
    queues_[extra].push_back(Queued{std::move(id), false, {}});
  }
  std::optional<Queued> pop() {
    for (auto& q : queues_) {
      if (!q.empty()) {
        Queued front = std::move(q.front());
        q.pop_front();
        return front;
      }
    }
    return std::nullopt;
  }
  /// Up to `n` waiting identities without rewrites, in the order they would come out.
  std::vector<Queued*> next_without_rewrites(size_t n) {
    std::vector<Queued*> out;
    for (auto& q : queues_)
      for (Queued& e : q) {
        if (out.size() == n) return out;
        if (!e.computed) out.push_back(&e);
      }
    return out;
  }

 private:
  std::vector<std::deque<Queued>> queues_;
};

/// The most identities of a search whose rewrites are computed in one parallel step: the one
/// taken and those waiting after it. The rewrites of an identity depend only on it and on the
/// prover, which a search does not change, so computing them ahead changes no result; it gives
/// the pool enough work at once. A search starts with one and doubles the number each step up to
/// this, so one that ends after a few steps computes little it does not use. One thread gains
/// nothing from it.
size_t max_lookahead() { return pool::num_threads() == 1 ? 1 : 16 * pool::num_threads(); }

/// par_apply_rules_many for a search: each rewrite with its hash and whether it is established.
std::vector<std::vector<Rewrite>> search_rewrites(const IdentityProver& prover,
                                                  std::span<const IdentityCirc* const> identities,
                                                  std::span<const uint32_t> additional_sizes, const SearchMode& mode) {
  return rewrite<Rewrite>(prover, identities, additional_sizes, RuleBound::kSaturating, mode.alone,
                          [&](std::vector<Rewrite>& out, const RuleApplication& a) {
                            if (!mode.established(prover, a.rule_identity())) return;
                            auto [id, hash] = a.rewritten_hashed();
                            const bool known = mode.is_established(prover, HashedIdentity{id, hash});
                            out.push_back(Rewrite{std::move(id), hash, known});
                          });
}

/// What a search has visited and what waits in it, and how it gets the rewrites of the identity it
/// takes.
class Frontier {
 public:
  Frontier(const IdentityProver& prover, const IdentityCirc& start, uint32_t additional_size, const SearchMode& mode)
      : prover_(prover),
        mode_(mode),
        start_len_(start.circ.len()),
        // The rewriting step splits identities of at most kLongestSplittable gates: the bound stops
        // there (the start is no longer, see check_splittable). Elements are never shorter than the
        // start, so max_size - length is at most that.
        max_size_(std::min<uint64_t>(uint64_t(start_len_) + additional_size, kLongestSplittable)) {
    // The hash tables here construct a value in its slot after marking the slot taken, so a value
    // that fails to construct there (out of memory) leaves the table unusable: values go in by move
    // (which cannot fail), copied beforehand, and the room for them is made first (see table_room.h).
    static_assert(std::is_nothrow_move_constructible_v<IdentityCirc>);
    make_room(visited_, 1);
    visited_.insert(IdentityCirc(start));
    queues_.push(0, start);
  }

  IdentitySet& visited() { return visited_; }
  std::optional<Queued> pop() { return queues_.pop(); }

  /// The rewrites of `element`, just taken: computed before, kept by a plan, or computed now with
  /// those of the identities waiting after it.
  std::vector<Rewrite>& rewrites_of(Queued& element) {
    if (!element.computed && mode_.reuse) take_kept(element);
    if (element.computed) return element.rewrites;
    std::vector<Queued*> ahead = queues_.next_without_rewrites(lookahead_ - 1);
    lookahead_ = mode_.alone ? 1 : std::min(2 * lookahead_, max_lookahead());
    std::vector<const IdentityCirc*> ids{&element.id};
    std::vector<uint32_t> rooms{room(element.id)};
    for (Queued* q : ahead) {
      ids.push_back(&q->id);
      rooms.push_back(room(q->id));
    }
    const size_t misses_before = mode_.misses ? mode_.misses->size() : 0;
    auto rewrites = search_rewrites(prover_, ids, rooms, mode_);
    for (size_t k = 0; k < ahead.size(); ++k) ahead[k]->set_rewrites(std::move(rewrites[k + 1]));
    if (!mode_.kept) return element.set_rewrites(std::move(rewrites[0]));
    // Kept as they are: the identities queued from them are copies. Nothing reads the element's
    // identity after this.
    mode_.kept->push_back(
        KeptStep{std::move(element.id), rooms[0], std::move(rewrites[0]), misses_before, mode_.misses->size()});
    return mode_.kept->back().rewrites;
  }

  /// Adds a rewrite to the visited identities; false when it was there already. Its identity then
  /// refers to the visited one.
  bool visit(Rewrite& rewrite) {
    if (rewrite.id.circ.len() > max_size_) panic("assertion failed: new_id.len() <= max_size");
    bool inserted = false;
    make_room(visited_, 1);
    auto it = visited_.lazy_emplace(HashedIdentity{rewrite.id, rewrite.hash}, [&](const auto& make) {
      inserted = true;
      make(std::move(rewrite.id));
    });
    if (!inserted) return false;
    rewrite.id = *it;
    // Only a new identity's membership of `proved` can steer the search.
    if (mode_.misses && !rewrite.established) mode_.misses->push_back(rewrite.hash);
    return true;
  }

  /// Queues a visited rewrite by its extra size.
  void queue(Rewrite& rewrite) {
    const size_t extra = rewrite.id.circ.len() - start_len_;
    queues_.push(extra, mode_.kept ? IdentityCirc(rewrite.id) : std::move(rewrite.id));
  }

 private:
  uint32_t room(const IdentityCirc& id) const { return uint32_t(max_size_ - id.circ.len()); }

  /// Takes the element's kept step, if there is one for its room.
  void take_kept(Queued& element) {
    auto it = mode_.reuse->find(element.id);
    if (it == mode_.reuse->end() || it->second->room != room(element.id)) return;
    std::vector<Rewrite>& rewrites = element.set_rewrites(std::move(it->second->rewrites));
    mode_.reuse->erase(it);
    for (Rewrite& r : rewrites) r.established = mode_.is_established(prover_, HashedIdentity{r.id, r.hash});
  }

  const IdentityProver& prover_;
  const SearchMode& mode_;
  const size_t start_len_;
  const uint64_t max_size_;
  IdentitySet visited_;
  SizeQueues queues_;
  size_t lookahead_ = 1;
};

/// The breadth-first search shared by add_search and prove_identity_with_visited. For each
/// identity newly visited, `step(rewrite, visited, queued)` returns a result to end the search with,
/// or none to go on; it is called before a new identity is queued (queued = false: decide about a
/// shorter or established identity) and after (queued = true: decide about the limit; the
/// identity itself has moved to the queue). `exhausted(visited)` gives the result when the queues
/// run dry.
template <typename Result, typename Step, typename Exhausted>
Result search_identities(const IdentityProver& prover, const IdentityCirc& start, uint32_t additional_size, Step&& step,
                         Exhausted&& exhausted, const SearchMode& mode) {
  Frontier frontier(prover, start, additional_size, mode);
  while (std::optional<Queued> element = frontier.pop()) {
    if (mode.checks_signals) interrupt::check();
    if (mode.budget && (*mode.budget)-- == 0) throw OverBudget{};
    for (Rewrite& rewrite : frontier.rewrites_of(*element)) {
      if (!frontier.visit(rewrite)) continue;
      if (std::optional<Result> r = step(rewrite, frontier.visited(), false)) return std::move(*r);
      frontier.queue(rewrite);
      if (std::optional<Result> r = step(rewrite, frontier.visited(), true)) return std::move(*r);
    }
  }
  return exhausted(frontier.visited());
}

}  // namespace

void Visited::keep_fresh(const IdentityProver& prover, const SearchMode& mode) {
  // Taken out of the set, which is left empty, rather than copied.
  for (auto it = set.begin(); it != set.end();) {
    auto node = set.extract(it++);
    const uint64_t hash = node.value().hash_value();
    if (!mode.is_established(prover, HashedIdentity{node.value(), hash}))
      fresh.push_back(IdentityWithHash{std::move(node.value()), hash});
  }
  set = IdentitySet();
}

AddSearch add_search(const IdentityProver& prover, const IdentityCirc& identity, uint32_t additional_size,
                     uint32_t count_limit, const SearchMode& mode) {
  check_splittable(identity);
  const size_t start_len = identity.circ.len();
  uint64_t queued = 0;
  AddSearch out;
  auto end = [&](IdentitySet& visited, bool assumed) {
    out.visited.set = std::move(visited);
    out.assumed = assumed;
    return std::optional<char>(0);
  };
  auto step = [&](const Rewrite& rewrite, IdentitySet& visited, bool is_queued) -> std::optional<char> {
    if (!is_queued) {
      if (rewrite.id.circ.len() < start_len) {
        out.shorter = rewrite.id;
        return end(visited, false);
      }
      if (rewrite.established) return end(visited, false);
      return std::nullopt;
    }
    if (++queued > count_limit) return end(visited, true);
    return std::nullopt;
  };
  search_identities<char>(
      prover, identity, additional_size, step, [&](IdentitySet& visited) { return *end(visited, true); }, mode);
  return out;
}

AddPlan plan_add_identity(const IdentityProver& prover, IdentityCirc identity, uint32_t additional_size,
                          uint32_t count_limit, const SearchMode& mode) {
  AddPlan plan;
  while (!identity.circ.is_empty() && !mode.established(prover, HashedIdentity{identity, identity.hash_value()})) {
    AddSearch search = add_search(prover, identity, additional_size, count_limit, mode);
    std::optional<IdentityCirc> next = std::move(search.shorter);
    plan.searches.emplace_back(std::move(identity), std::move(search));
    if (!next) break;
    identity = std::move(*next);
  }
  return plan;
}

bool establish(IdentityProver& prover, HashedIdentity id, Pending* pending, AddedHashes* added) {
  if (pending) {
    if (prover.proved.contains(id) || !pending->set.insert(id)) return false;
    pending->published.publish(pending->set.back());
  } else if (!prover.proved.insert(id)) {
    return false;
  }
  if (added) {
    make_room(*added, 1);
    added->insert(id.hash);
  }
  return true;
}

bool record(IdentityProver& prover, const AddPlan& plan, Pending* pending, AddedHashes* added) {
  if (plan.searches.empty()) return false;
  const auto& [last, last_search] = plan.searches.back();
  if (last_search.assumed) prover.assume.push_back(last);
  for (auto it = plan.searches.rbegin(); it != plan.searches.rend(); ++it) {
    const Visited& visited = it->second.visited;
    for (const IdentityCirc& id : visited.set) establish(prover, HashedIdentity{id, id.hash_value()}, pending, added);
    for (const IdentityWithHash& fresh : visited.fresh)
      establish(prover, HashedIdentity{fresh.id, fresh.hash}, pending, added);
  }
  return last_search.assumed;
}

bool IdentityProver::add_identity(IdentityCirc identity, uint32_t additional_size, uint32_t count_limit) {
  AddPlan plan = plan_add_identity(*this, std::move(identity), additional_size, count_limit, SearchMode::whole_pool());
  return record(*this, plan);
}

std::pair<IdentitySet, bool> IdentityProver::add_identity_search(IdentityCirc identity, uint32_t additional_size,
                                                                 uint32_t count_limit) {
  AddSearch search = add_search(*this, identity, additional_size, count_limit, SearchMode::whole_pool());
  if (search.assumed) assume.push_back(identity);
  // The nested add_identity is the search's last step, so it runs after the search has ended.
  if (search.shorter) search.assumed = add_identity(std::move(*search.shorter), additional_size, count_limit);
  return {std::move(search.visited.set), search.assumed};
}

std::pair<std::optional<IdentityCirc>, IdentitySet> IdentityProver::prove_identity_with_visited(
    IdentityCirc identity, uint32_t additional_size, uint32_t count_limit) const {
  using Result = std::pair<std::optional<IdentityCirc>, IdentitySet>;
  check_splittable(identity);
  // The empty identity holds without proof.
  if (identity.circ.is_empty()) {
    IdentitySet visited;
    make_room(visited, 1);
    visited.insert(std::move(identity));
    return Result{std::nullopt, std::move(visited)};
  }
  const size_t start_len = identity.circ.len();
  // Answers are made in place: a Result moved into the optional makes GCC 12 warn, wrongly, that the
  // IdentityCirc of its empty first member may be used uninitialized.
  auto proved = [](IdentitySet& visited) {
    return std::optional<Result>(std::in_place, std::nullopt, std::move(visited));
  };
  auto step = [&](const Rewrite& rewrite, IdentitySet& visited, bool is_queued) -> std::optional<Result> {
    if (!is_queued) {
      const IdentityCirc& new_id = rewrite.id;
      if (new_id.circ.is_empty()) return proved(visited);
      if (new_id.circ.len() < start_len) {
        auto [gave_up_at, nested] = prove_identity_with_visited(new_id, additional_size, count_limit);
        make_room(visited, nested.size());
        visited.merge(nested);
        return Result{std::move(gave_up_at), std::move(visited)};
      }
      if (rewrite.established) return proved(visited);
      return std::nullopt;
    }
    if (visited.size() > count_limit) return Result{identity, std::move(visited)};
    return std::nullopt;
  };
  auto exhausted = [&](IdentitySet& visited) { return Result{identity, std::move(visited)}; };
  return search_identities<Result>(*this, identity, additional_size, step, exhausted, SearchMode::whole_pool());
}

std::optional<IdentityCirc> IdentityProver::prove_identity(IdentityCirc identity, uint32_t additional_size,
                                                           uint32_t count_limit) const {
  return prove_identity_with_visited(std::move(identity), additional_size, count_limit).first;
}

}  // namespace morvane
