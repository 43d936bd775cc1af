#include "morvane/identity/rewriting.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <numeric>
#include <optional>

#include "morvane/core/mix64.h"
#include "morvane/core/per_thread.h"
#include "morvane/core/pool.h"
#include "morvane/identity/canonical.h"

namespace morvane {

namespace {

/// A rewriting step runs on the calling thread when its identities have fewer candidate subsets
/// than this in all (or the pool has one thread); else it hands out runs of this many consecutive
/// candidates of one identity.
constexpr size_t kMinParallelCandidates = 16;
constexpr uint32_t kCandidatesPerRun = 4;
/// A step of at least this many identities per pool thread hands out whole identities instead.
constexpr size_t kWholeIdentitiesPerThread = 4;

std::atomic<uint64_t> memo_generation{0};

/// The memo's own hash: a multiply per raw word, then the mixer, much cheaper than the SipHash that
/// the prover's tables use; the memo's layout changes nothing it returns.
uint64_t memo_hash(const Circ& c) {
  uint64_t h = uint64_t(c.perm.raw) << 32 | c.instrs.size();
  for (Instr32 i : c.instrs) h = (h ^ std::bit_cast<uint32_t>(i)) * kGoldenGamma;
  return mix64(h);
}

/// A block's representative_with_perm (rep, p) and the representative's hash, the key of its rules.
struct BlockKey {
  Circ rep;
  Permut32 p;
  uint64_t hash;
};

/// A per-thread memo of blocks' canonical forms: a block has one slot, chosen by its hash, and
/// replaces the block held there. A slot keeps the storage of its circuits, so a miss allocates
/// only the new canonical form. About 600 KiB per thread for blocks of this size.
constexpr size_t kMemoSlots = size_t(1) << 12;

struct BlockMemo {
  struct Slot {
    uint64_t generation = 0;  // the slot holds a block when this is memo_generation + 1
    Circ block;
    BlockKey key;
  };
  std::vector<Slot> slots = std::vector<Slot>(kMemoSlots);
};

/// The canonical form of a block, remembered by this thread.
const BlockKey& block_representative(const Circ& block) {
  BlockMemo::Slot& slot = per_thread<BlockMemo>().slots[memo_hash(block) & (kMemoSlots - 1)];
  const uint64_t generation = memo_generation.load(std::memory_order_relaxed) + 1;
  if (slot.generation == generation && slot.block == block) return slot.key;
  auto [rep, p] = representative_with_perm(block);
  slot.generation = 0;  // empty until both circuits are in place
  slot.key.hash = rep.hash_value();
  slot.key.rep = std::move(rep);
  slot.key.p = p;
  slot.block.instrs.assign(block.instrs.begin(), block.instrs.end());
  slot.block.perm = block.perm;
  slot.generation = generation;
  return slot.key;
}

/// rotate_representative of a rewritten identity with its hash. Not remembered: at three qubits
/// fewer than one rewritten circuit in forty comes again on the same thread.
IdentityWithHash rewritten_identity_hashed(const Circ& c) {
  IdentityCirc id = rotate_representative(c);
  const uint64_t hash = id.hash_value();
  return IdentityWithHash{std::move(id), hash};
}

/// A rewriting step's scratch circuits on this thread, reused from one candidate to the next.
struct RewriteScratch {
  Split split;
  Circ c2_permuted;
  Circ rule;  // a rule made on use
};

/// a + b in this thread's scratch circuit, valid until the next call on this thread.
const Circ& joined(const Circ& a, const Circ& b) {
  struct Joined {
    Circ circ;
  };
  Circ& out = per_thread<Joined>().circ;
  Circ::join_into(a, b, out);
  return out;
}

}  // namespace

void forget_prover_memos() { memo_generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t gate_multiset_term(Instr32 instr) {
  static const Gate16 swap = gates::SWAP();
  if (instr.gate == swap) return 0;
  return mix64(uint64_t(instr.gate.index) + 1);
}

uint64_t gate_multiset_hash(std::span<const Instr32> instrs) {
  uint64_t h = 0;
  for (Instr32 i : instrs) h += gate_multiset_term(i);
  return h;
}

IdentityCirc RuleApplication::rewritten() const { return rotate_representative(joined(rule_, rest_)); }

IdentityWithHash RuleApplication::rewritten_hashed() const { return rewritten_identity_hashed(joined(rule_, rest_)); }

std::vector<uint32_t> RewriteWork::candidates(const SubsetSplits& splits, size_t k) const {
  const RuleIndex& index = prover_.rule_index;
  std::vector<uint32_t> out = splits.splittable_subsets();
  if (!index.prepared) return out;
  std::array<uint64_t, kCombinationEntries> terms{};
  for (size_t g = 0; g < ids_[k]->circ.len(); ++g) terms[g] = gate_multiset_term(ids_[k]->circ.instrs[g]);
  std::erase_if(out, [&](uint32_t subset) {
    uint64_t multiset = 0;
    for (; subset != 0; subset &= subset - 1) multiset += terms[std::countr_zero(subset)];
    return !index.has_rules(multiset);
  });
  return out;
}

void RewriteWork::apply(const SubsetSplits& splits, size_t k, std::span<const uint32_t> candidates, Use use) const {
  const RuleIndex& index = prover_.rule_index;
  const uint32_t room = rooms_[k];
  RewriteScratch& scratch = per_thread<RewriteScratch>();
  for (uint32_t subset : candidates) {
    if (!splits.split_gates_into(subset, scratch.split)) continue;
    const auto& [c1_rep, p, c1_hash] = block_representative(scratch.split.c1);
    const auto rules = prover_.circ_map.find(c1_rep, c1_hash);
    if (rules == prover_.circ_map.end()) continue;
    scratch.split.c2.permut_into(p, scratch.c2_permuted);
    const RuleList& list = rules->second;
    const auto cached = index.rule_identities.find(c1_rep, c1_hash);
    std::optional<Circ> c1_reversed;
    const uint64_t bound =
        bound_ == RuleBound::kWrapping ? uint64_t(uint32_t(c1_rep.len()) + room) : uint64_t(c1_rep.len()) + room;
    for (size_t j = 0; j < list.size(); ++j) {
      if (list.rule_len(j) > bound) continue;
      const Circ& rule = list.rule(j, scratch.rule);
      if (cached != index.rule_identities.end()) {
        const IdentityWithHash& rule_identity = cached->second[j];
        use(RuleApplication(rule, HashedIdentity{rule_identity.id, rule_identity.hash}, scratch.c2_permuted));
      } else {
        // Rules without a computed identity (made on use, or a prover without the index).
        if (!c1_reversed) c1_reversed = c1_rep.inverse();
        const IdentityWithHash rule_identity = rewritten_identity_hashed(joined(rule, *c1_reversed));
        use(RuleApplication(rule, HashedIdentity{rule_identity.id, rule_identity.hash}, scratch.c2_permuted));
      }
    }
  }
}

void run_rewrite_step(const RewriteWork& work, bool serial,
                      absl::FunctionRef<void(std::span<const uint32_t> owners)> tasks,
                      absl::FunctionRef<void(size_t task, RewriteTask work)> run) {
  const size_t n = work.size();
  const bool parallel = !serial && pool::num_threads() > 1;
  // A task of each identity, with no step between its candidates and its rewrites.
  auto whole_identity = [&](size_t k) {
    const SubsetSplits splits(work.identity(k));  // stops at 20 gates
    run(k, [&](RewriteWork::Use use) { work.apply(splits, k, work.candidates(splits, k), use); });
    return char(0);
  };
  std::vector<uint32_t> owners(n);
  std::iota(owners.begin(), owners.end(), 0u);
  if (!parallel || n >= kWholeIdentitiesPerThread * pool::num_threads()) {
    tasks(owners);
    if (parallel)
      pool::map_index(n, whole_identity);
    else
      for (size_t k = 0; k < n; ++k) whole_identity(k);
    return;
  }
  // Fewer identities: their candidates first, then runs of them.
  std::vector<SubsetSplits> splits;
  splits.reserve(n);
  for (size_t k = 0; k < n; ++k) splits.emplace_back(work.identity(k));  // stops at 20 gates
  auto candidates_of = [&](size_t k) { return work.candidates(splits[k], k); };
  std::vector<std::vector<uint32_t>> candidates;
  if (n > 1) {
    candidates = pool::map_index(n, candidates_of);
  } else {
    candidates.push_back(candidates_of(0));
  }
  size_t ncandidates = 0;
  for (const auto& c : candidates) ncandidates += c.size();
  if (ncandidates < kMinParallelCandidates) {
    // Little work runs on this thread: handing it out would cost more than it saves.
    tasks(owners);
    for (size_t k = 0; k < n; ++k) run(k, [&](RewriteWork::Use use) { work.apply(splits[k], k, candidates[k], use); });
    return;
  }
  struct Run {
    uint32_t id;
    uint32_t begin, end;  // indices into the identity's candidates
  };
  std::vector<Run> runs;
  owners.clear();
  for (size_t k = 0; k < n; ++k) {
    const uint32_t count = uint32_t(candidates[k].size());
    for (uint32_t b = 0; b < count; b += kCandidatesPerRun) {
      runs.push_back(Run{uint32_t(k), b, std::min(count, b + kCandidatesPerRun)});
      owners.push_back(uint32_t(k));
    }
  }
  tasks(owners);
  pool::map_index(runs.size(), [&](size_t r) {
    const Run piece = runs[r];
    const auto subset = std::span<const uint32_t>(candidates[piece.id]).subspan(piece.begin, piece.end - piece.begin);
    run(r, [&](RewriteWork::Use use) { work.apply(splits[piece.id], piece.id, subset, use); });
    return char(0);
  });
}

}  // namespace morvane
