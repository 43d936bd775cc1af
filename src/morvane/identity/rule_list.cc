/*
 * Builds rule lists that either hold their circuits or make each rule from a shared class on use,
 * and compares two lists rule by rule, making any derived rules into scratch circuits.
 */
#include "morvane/identity/rule_list.h"

namespace morvane {

RuleList::RuleList(std::vector<Circ> rules) {
  // An empty vector leaves the body null, so empty() holds.
  if (rules.empty()) return;
  body_ = std::make_unique<Body>();
  body_->rules = std::move(rules);
}

RuleList RuleList::of_class(std::shared_ptr<const ClassCircuits> circuits, size_t self, Permut32 p) {
  auto body = std::make_unique<Body>();
  const Circ& own = (*circuits)[self];
  // Ascending by construction, as member() requires.
  for (size_t m = 0; m < circuits->size(); ++m)
    if ((*circuits)[m].instrs == own.instrs) body->skipped.push_back(uint32_t(m));
  body->perm_inv = own.perm.inv();
  body->p = p;
  body->circuits = std::move(circuits);
  RuleList list;
  // A class whose circuits are all skipped stays an empty list.
  if (body->circuits->size() > body->skipped.size()) list.body_ = std::move(body);
  return list;
}

const Circ& RuleList::rule(size_t j, Circ& scratch) const {
  if (!body_->circuits) return body_->rules[j];
  const Circ& c2 = (*body_->circuits)[member(j)];
  scratch = Circ{c2.instrs, body_->perm_inv * c2.perm}.permut(body_->p);
  return scratch;
}

bool operator==(const RuleList& a, const RuleList& b) {
  if (a.size() != b.size()) return false;
  Circ sa, sb;
  for (size_t j = 0; j < a.size(); ++j)
    if (a.rule(j, sa) != b.rule(j, sb)) return false;
  return true;
}

}  // namespace morvane
