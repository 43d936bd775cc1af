/*
 * Builds the prover's rule index and applies its rules to identities. prepare_rule_index fixes an
 * order of the keys that have rules, registers gate adjoints serially in that order, derives each
 * key's rule identities on the pool, then fills rule_index with those identities, the keys'
 * gate-multiset hashes and a bit filter over those hashes. The rewriting methods pass the prover
 * to rewrite and differ in the bound they give and in what they keep from each application.
 */
#include "morvane/identity/prover.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "morvane/core/interrupt.h"
#include "morvane/core/pool.h"
#include "morvane/core/table_room.h"
#include "morvane/identity/canonical.h"
#include "morvane/identity/rewriting.h"

namespace morvane {

void IdentityProver::prepare_rule_index() {
  // The keys that have rules in an order of their own (by hash, then by value), whatever the
  // map's layout.
  using Entry = RuleMap::value_type;
  std::vector<std::pair<uint64_t, const Entry*>> entries;
  for (const Entry& entry : circ_map)
    if (!entry.second.empty()) entries.emplace_back(entry.first.hash_value(), &entry);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Ties on the hash fall back to comparing keys, so equal hashes still get a fixed order.
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  // Inverting registers the adjoint of a gate the first time it meets it: register them here,
  // once per gate in key order, so that gate numbers do not depend on the threads.
  std::vector<bool> seen;
  for (const auto& [hash, entry] : entries)
    for (Instr32 i : entry->first.instrs) {
      // Grows seen to cover the gate met; a gate of index 9 with seen of size 4 resizes it to 10.
      if (i.gate.index >= seen.size()) seen.resize(size_t(i.gate.index) + 1);
      if (!seen[i.gate.index]) {
        seen[i.gate.index] = true;
        // i is a copy, so the key's instructions stay unchanged and only the registering takes
        // effect.
        i.gate.adjoint();
      }
    }
  auto stop = interrupt::stop_token();
  // One result slot per sorted entry, so identities[i] belongs to entries[i] in the serial fill
  // below.
  auto identities = pool::map_index(
      entries.size(),
      [&](size_t i) {
        const Entry& entry = *entries[i].second;
        std::vector<IdentityWithHash> out;
        // Such entries get no rule_identities entry but still enter the multiset set and filter.
        if (!entry.second.held()) return out;
        const Circ key_reversed = entry.first.inverse();
        Circ scratch;
        for (size_t j = 0; j < entry.second.size(); ++j) {
          // Each rule followed by the inverted key gives an identity, taken in its representative
          // rotation and hashed once here on the worker.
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
  // The filter has one bit per value of the hash's top bits; a shift of 44 gives 2^20 bits in
  // 16384 words.
  index.multiset_filter.assign((uint64_t(1) << (64 - RuleIndex::kFilterShift)) / 64, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = *entries[i].second;
    const uint64_t multiset = gate_multiset_hash(entry.first.instrs);
    index.key_gate_multisets.insert(multiset);
    const uint64_t bit = multiset >> RuleIndex::kFilterShift;
    // A bit of 130 sets bit 2 of word 2.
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
                                 // Only applications whose rule identity is already proved give a
                                 // result.
                                 if (proved.contains(a.rule_identity())) out.push_back(a.rewritten());
                               });
}

std::vector<IdentityCirc> IdentityProver::par_apply_rules(const IdentityCirc& identity,
                                                          uint32_t additional_size) const {
  const IdentityCirc* id = &identity;
  // Runs the batch form on a one-element span and returns its only result.
  return std::move(par_apply_rules_many({&id, 1}, {&additional_size, 1})[0]);
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc& identity,
                                                                 uint32_t additional_size) const {
  const IdentityCirc* id = &identity;
  // With the wrapping bound, every application is kept together with its rule identity's id,
  // proved or not.
  return std::move(rewrite<TransitionPair>(*this, {&id, 1}, {&additional_size, 1}, RuleBound::kWrapping, false,
                                           [](std::vector<TransitionPair>& out, const RuleApplication& a) {
                                             out.push_back(TransitionPair{a.rewritten(), a.rule_identity().id});
                                           })[0]);
}

}  // namespace morvane
