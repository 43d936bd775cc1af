#pragma once
// The prover's build (IdentityProver::build), in the order it runs:
//
// - The classes: every gate's adjoint is registered in class order (gate numbers do not depend on
//   the threads), then each class's identities (whose check stops a class that is not one before
//   any rule is made) and its keys and rules are computed on the pool, 4096 classes a step, and
//   stored in class order beside the step that computes the next ones. The rule index follows.
// - The identities, sorted and without repeats, each added with add_identity(identity, 3, 50000000)
//   in order, an identity too long to split assumed as it is. Those searches depend on what the
//   ones before them established. On a pool of more than one thread the other threads plan the
//   identities after the one in turn, up to 8 per pool thread ahead, against the prover as it
//   stands (each plan on one thread, at most 8 steps, with the hash of every identity whose absence
//   steered it: the rule identities it tested and the new identities it reached; and the visited
//   identities not yet established, the only ones recording it can add, sorted out on that thread).
//   The first 8 per pool thread are planned before any turn (the calling thread plans some of them
//   and waits for them all). Then the calling thread takes the identities in order (planning the
//   next one itself, in at most 2 steps, while the plan it needs is being made): a plan none of
//   whose misses the identities before it added is the plan add_identity would make now, and is
//   recorded as it is; any other identity is added in its turn, beside the planners when its search
//   takes at most 32 steps (reusing the plan's steps that no addition can have changed). What it
//   records goes into a pending set that the planners see as it grows, through a shared index
//   published with release stores, and into `proved` when a stretch of planning ends (at 2^16
//   pending identities, for a turn whose search is too long to run beside the planners, which then
//   has the whole pool, or once every identity is planned, when the rest take their turns with the
//   whole pool). So the prover ends as the one-by-one build leaves it, for any pool size.
//
// The build's threading contract heads prover_build.cc, where its state is.

#include <cstddef>
#include <span>

#include "morvane/identity/prover.h"
#include "morvane/search/ecc.h"

namespace morvane {

/// The sizes that steer the build's parallel planning. Any limits give the same prover; the tests
/// shrink them so that a small build takes every path.
struct BuildLimits {
  /// How far planners run ahead of the identity in turn, per pool thread (at least 1).
  size_t plans_ahead_per_thread = 8;
  /// The steps a plan made ahead may take in all before it is left to the identity's turn.
  size_t plan_budget = 8;
  /// The steps of a plan that the calling thread makes while it waits for the plan of the identity
  /// in turn: few, so that it is soon back.
  size_t waiting_plan_budget = 2;
  /// The steps an identity's turn may take beside the planners before it is left to the whole pool.
  size_t beside_budget = 32;
  /// A stretch of planning ends once this many identities are pending, and they go into `proved`.
  size_t stretch_members = size_t(1) << 16;
};

/// How many of the build's turns took each path, counted by the calling thread. A build on one
/// thread takes none of them but the long identities'.
struct BuildPaths {
  /// Turns that recorded the plan made ahead as it was; of those, plans of the stretch before.
  size_t held = 0, held_across_stretches = 0;
  /// Turns searched beside the planners within their budget (their plan did not hold, or none was
  /// made: the calling thread took the identity itself).
  size_t searched_beside = 0;
  /// Turns that ended their stretch, to search with the whole pool.
  size_t whole_pool = 0;
  /// Turns after every identity was planned, with the whole pool.
  size_t tail = 0;
  /// Turns whose plan did not hold and was made in an earlier stretch.
  size_t redone_across_stretches = 0;
  /// Turns whose plan ran out of steps.
  size_t out_of_budget = 0;
  /// Identities too long to split, assumed as they are.
  size_t assumed_too_long = 0;
};

/// IdentityProver::build with other limits, counting the paths its turns took into `paths` when
/// given.
IdentityProver build_prover(std::span<const ECC> classes, const BuildLimits& limits = {}, BuildPaths* paths = nullptr);

}  // namespace morvane
