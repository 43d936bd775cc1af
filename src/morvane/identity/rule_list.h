#pragma once
// The rules under one key of the prover: circuits equivalent to the key, in its qubit labels, in
// order. A small class's keys hold their rules; a large class (whose rules for all its keys would
// be a pair of circuits each) keeps its circuits once, and each of its keys makes its rules from
// them on use, so that memory follows the circuits and not their pairs. An empty list (a
// one-circuit class's key, most keys of a large build) is one null pointer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "morvane/circ/circ.h"

namespace morvane {

/// The circuits of one class as the build's rules use them: each circuit with its permutation
/// (the first one's the identity), stored once for all the class's keys.
using ClassCircuits = std::vector<Circ>;

/// The rules under one key: circuits equivalent to the key, in its qubit labels, in order. Either
/// held as they are, or (for a large class, whose rules for all its keys would be a pair each)
/// taken from the class's circuits on use: each circuit c2 other than those with the key
/// circuit's own instructions, as make(c2's instructions, perm⁻¹ * c2's permutation) relabelled
/// by p, perm being the key circuit's permutation and p the relabelling to its key.
class RuleList {
 public:
  RuleList() = default;
  RuleList(std::vector<Circ> rules);
  RuleList(std::initializer_list<Circ> rules) : RuleList(std::vector<Circ>(rules)) {}
  RuleList(const RuleList& other) : body_(other.body_ ? std::make_unique<Body>(*other.body_) : nullptr) {}
  RuleList(RuleList&&) noexcept = default;
  RuleList& operator=(const RuleList& other) { return *this = RuleList(other); }
  RuleList& operator=(RuleList&&) noexcept = default;
  /// The rules of class circuit `self` taken on use.
  static RuleList of_class(std::shared_ptr<const ClassCircuits> circuits, size_t self, Permut32 p);

  size_t size() const {
    if (!body_) return 0;
    return body_->circuits ? body_->circuits->size() - body_->skipped.size() : body_->rules.size();
  }
  bool empty() const { return body_ == nullptr; }
  /// Whether the rules are held as they are (no circuit to make on use).
  bool held() const { return !body_ || body_->circuits == nullptr; }
  /// The length of rule j, without making it.
  size_t rule_len(size_t j) const {
    return body_->circuits ? (*body_->circuits)[member(j)].len() : body_->rules[j].len();
  }
  /// Rule j: a reference to the held rule, or the rule made into `scratch`.
  const Circ& rule(size_t j, Circ& scratch) const;
  Circ operator[](size_t j) const {
    Circ scratch;
    return rule(j, scratch);
  }

  class const_iterator {
   public:
    using value_type = Circ;
    using difference_type = std::ptrdiff_t;
    using reference = Circ;
    using iterator_category = std::input_iterator_tag;
    const_iterator() = default;
    const_iterator(const RuleList* list, size_t j) : list_(list), j_(j) {}
    Circ operator*() const { return (*list_)[j_]; }
    const_iterator& operator++() {
      ++j_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++j_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.j_ == b.j_; }

   private:
    const RuleList* list_ = nullptr;
    size_t j_ = 0;
  };
  using value_type = Circ;
  using iterator = const_iterator;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const RuleList& a, const RuleList& b);

 private:
  /// A non-empty list. A prover holds a list under every key, most of them empty (the circuits of
  /// one-circuit classes): an empty list is one null pointer.
  struct Body {
    std::vector<Circ> rules;
    std::shared_ptr<const ClassCircuits> circuits;
    /// The class circuits left out (the key circuit's own instructions), ascending.
    std::vector<uint32_t> skipped;
    Permut32 perm_inv, p;
  };

  /// The class circuit of rule j.
  size_t member(size_t j) const {
    for (uint32_t k : body_->skipped)
      if (k <= j) ++j;
    return j;
  }

  std::unique_ptr<Body> body_;
};

}  // namespace morvane
