#include "morvane/identity/prover_build.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/identity/eccs_identities.h"
#include "morvane/identity/proof.h"
#include "morvane/identity/proof_testing.h"
#include "morvane/testing/circuits.h"

namespace morvane {

namespace {

/// Builds without the progress lines on standard error.
IdentityProver quiet_build(std::span<const ECC> classes, const BuildLimits& limits = {}, BuildPaths* paths = nullptr) {
  testing::Silenced err(2);
  return build_prover(classes, limits, paths);
}

/// The assumptions in order and the established identities, sorted, one a line.
std::string assumed_and_proved(const IdentityProver& p) {
  std::string out;
  for (const IdentityCirc& a : p.assume) out += "assume " + a.display() + "\n";
  for (const IdentityCirc& id : testing::sorted_proved(p)) out += "proved " + id.display() + "\n";
  return out;
}

/// Everything a prover holds and what its rewriting step gives for each established identity, one
/// fact a line, in an order that does not depend on the hash tables.
std::string state_listing(const IdentityProver& p) {
  std::string out;
  for (const IdentityCirc& a : p.assume) out += "assume " + a.display() + "\n";
  std::vector<Circ> keys;
  for (const auto& [key, rules] : p.circ_map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const Circ& key : keys) {
    out += "key " + key.display() + "\n";
    for (const Circ& r : p.circ_map.at(key)) out += "  rule " + r.display() + "\n";
  }
  for (const IdentityCirc& id : testing::sorted_proved(p)) {
    out += "proved " + id.display() + "\n";
    for (const TransitionPair& t : p.par_transition_pairs(id, 2))
      out += "  pair " + t.rewritten.display() + " by " + t.rule.display() + "\n";
    for (const IdentityCirc& r : p.par_apply_rules(id, 2)) out += "  applied " + r.display() + "\n";
  }
  return out;
}

constexpr const char* kStateBegin = "--- prover state ---\n";

/// What `child_test` prints on pools of 1, 2 and 8 threads (run in child processes): the listing
/// between two kStateBegin marks, and the lines after them.
struct ChildStates {
  std::vector<std::string> states, after;
};

/// Runs `child_test` on each pool size and expects the same listing from each.
void expect_same_state_on_pool_sizes(const char* child_test, ChildStates& out) {
  for (const char* threads : {"RAYON_NUM_THREADS=1", "RAYON_NUM_THREADS=2", "RAYON_NUM_THREADS=8"}) {
    const testing::ChildResult r = testing::run_test_in_child(child_test, {threads});
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << threads << r.output;
    const size_t begin = r.output.find(kStateBegin), end = r.output.rfind(kStateBegin);
    ASSERT_TRUE(begin != std::string::npos && end > begin) << threads << r.output;
    out.states.push_back(r.output.substr(begin, end - begin));
    out.after.push_back(r.output.substr(end + std::string(kStateBegin).size()));
  }
  EXPECT_EQ(out.states[0], out.states[1]);
  EXPECT_EQ(out.states[0], out.states[2]);
}

size_t lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

/// Run in child processes by state_does_not_depend_on_the_pool_size.
TEST(prover_build, DISABLED_child_state) {
  std::string listing;
  listing += state_listing(quiet_build(testing::generated_classes(2, {gates::H(), gates::CX()}, 3).eccs));
  listing += state_listing(quiet_build(testing::generated_classes(3, {gates::X(), gates::CX()}, 3).eccs));
  std::printf("%s%s%s", kStateBegin, listing.c_str(), kStateBegin);
}

TEST(prover_build, state_does_not_depend_on_the_pool_size) {
  ChildStates children;
  ASSERT_NO_FATAL_FAILURE(expect_same_state_on_pool_sizes("prover_build.DISABLED_child_state", children));
  EXPECT_GT(lines(children.states[0]), 1000u);
}

/// Run in child processes by large_build_does_not_depend_on_the_pool_size: the build of these 5953
/// classes with the build's own limits, and what the prover answers then.
TEST(prover_build, DISABLED_child_large_state) {
  const ECCs classes = testing::generated_classes(2, {gates::H(), gates::T(), gates::CX()}, 6);
  const IdentityProver p = quiet_build(classes.eccs);
  std::string out = assumed_and_proved(p);
  const std::vector<IdentityCirc> proved = testing::sorted_proved(p);
  // One rewriting step of many identities at once, as a long search takes it (whole identities
  // go to the pool's threads when there are enough of them).
  std::vector<const IdentityCirc*> many;
  std::vector<uint32_t> rooms;
  for (size_t k = 0; k < proved.size() && many.size() < 300; k += 7) {
    many.push_back(&proved[k]);
    rooms.push_back(uint32_t(k % 3));
  }
  const std::vector<std::vector<IdentityCirc>> rewritten = p.par_apply_rules_many(many, rooms);
  for (size_t k = 0; k < many.size(); ++k) {
    out += "many " + many[k]->display() + "\n";
    for (const IdentityCirc& r : rewritten[k]) out += "  rewritten " + r.display() + "\n";
  }
  const std::vector<IdentityWitness> identities = to_identity_circuits(classes);
  {
    testing::Silenced progress(1);  // the proof searches' progress lines
    for (size_t k = 0; k < identities.size(); k += 97) {
      const IdentityCirc& id = identities[k].identity;
      const std::optional<IdentityCirc> gave_up_at = p.prove_identity(id, 3, 1000);
      out += "prove " + id.display() + " " + (gave_up_at ? gave_up_at->display() : "proved") + "\n";
      const std::optional<Proof> proof = export_proof(p, id, 3, 1000);
      out += proof ? proof->display() : "no proof\n";
    }
  }
  std::printf("%s%s%s", kStateBegin, out.c_str(), kStateBegin);
}

TEST(prover_build, large_build_does_not_depend_on_the_pool_size) {
  ChildStates children;
  ASSERT_NO_FATAL_FAILURE(expect_same_state_on_pool_sizes("prover_build.DISABLED_child_large_state", children));
  EXPECT_GT(lines(children.states[0]), 10000u);
  EXPECT_NE(children.states[0].find("<- ASSUME"), std::string::npos);
}

namespace {

/// The counters of BuildPaths, by name.
const std::pair<const char*, size_t BuildPaths::*> kPathCounters[] = {
    {"held", &BuildPaths::held},
    {"held_across_stretches", &BuildPaths::held_across_stretches},
    {"searched_beside", &BuildPaths::searched_beside},
    {"whole_pool", &BuildPaths::whole_pool},
    {"tail", &BuildPaths::tail},
    {"redone_across_stretches", &BuildPaths::redone_across_stretches},
    {"out_of_budget", &BuildPaths::out_of_budget},
    {"assumed_too_long", &BuildPaths::assumed_too_long},
};

/// Limits that make a small build take paths, and the paths it surely takes on a pool of more than
/// one thread. The first window's plans are all made before the first turn, against a prover that
/// has established nothing yet (each takes one step and assumes its identity, having missed every
/// rule identity it tested). So the turns that take them go the same way however the threads are
/// scheduled, until the planners may take the last identity (a turn then no longer searches beside
/// them): for the 61 identities of path_classes, the first 2 * plans_ahead_per_thread turns on 2
/// threads and on 8. What later turns do depends on when their plans were made, and adds to the
/// counts.
struct PathCase {
  const char* name;
  BuildLimits limits;
  std::vector<size_t BuildPaths::*> surely_taken;
};

const PathCase kPathCases[] = {
    // Stretches of 2 pending identities: the first turns record their plans, the next ones across
    // the stretch that ended; plans that meet what was added since are searched again beside the
    // planners, and a search of more than 4 steps ends its stretch and has the whole pool.
    {"beside",
     BuildLimits{.plans_ahead_per_thread = 6,
                 .plan_budget = 1,
                 .waiting_plan_budget = 1,
                 .beside_budget = 4,
                 .stretch_members = 2},
     {&BuildPaths::held, &BuildPaths::held_across_stretches, &BuildPaths::searched_beside, &BuildPaths::whole_pool,
      &BuildPaths::redone_across_stretches, &BuildPaths::assumed_too_long}},
    // Every identity planned in the first window (more ahead than the build has identities), every
    // plan out of budget: the first turn, with nothing left to plan beside it, has the whole pool,
    // and the rest take their turns in the tail.
    {"tail",
     BuildLimits{.plans_ahead_per_thread = 32,
                 .plan_budget = 0,
                 .waiting_plan_budget = 0,
                 .beside_budget = 4,
                 .stretch_members = size_t(1) << 16},
     {&BuildPaths::out_of_budget, &BuildPaths::whole_pool, &BuildPaths::tail, &BuildPaths::redone_across_stretches,
      &BuildPaths::assumed_too_long}},
};

/// The classes of the path cases: those of {h, t, cx} on 2 qubits up to 5 gates, after a class whose
/// identity, of 20 gates, is too long to split (its key for the empty circuit is replaced by theirs).
ECCs path_classes() {
  ECCs classes = testing::generated_classes(2, {gates::H(), gates::T(), gates::CX()}, 5);
  const std::vector<Instr32> twenty(20, testing::h(0));
  const Permut32 id1 = Permut32::identity(1);
  classes.eccs.insert(classes.eccs.begin(),
                      ECC{{PermutedCircuit{{twenty.begin(), twenty.end()}, id1}, PermutedCircuit{{}, id1}}});
  return classes;
}

}  // namespace

/// Run in child processes by every_path_of_the_pipeline_is_taken_and_gives_the_one_by_one_prover:
/// the build of path_classes under each path case, and the paths it took, a line per case after
/// the state.
TEST(prover_build, DISABLED_child_paths) {
  const ECCs classes = path_classes();
  std::string state, paths;
  for (const PathCase& c : kPathCases) {
    BuildPaths counts;
    state += std::string("case ") + c.name + "\n" + assumed_and_proved(quiet_build(classes.eccs, c.limits, &counts));
    paths += c.name;
    for (const auto& [name, counter] : kPathCounters) paths += fmt::format(" {}={}", name, counts.*counter);
    paths += "\n";
  }
  std::printf("%s%s%s%s", kStateBegin, state.c_str(), kStateBegin, paths.c_str());
}

TEST(prover_build, every_path_of_the_pipeline_is_taken_and_gives_the_one_by_one_prover) {
  ChildStates children;
  ASSERT_NO_FATAL_FAILURE(expect_same_state_on_pool_sizes("prover_build.DISABLED_child_paths", children));
  EXPECT_GT(lines(children.states[0]), 1000u);
  // The counts, by pool size and case: on one thread only the long identity's path is taken.
  for (size_t pool = 0; pool < 3; ++pool) {
    std::istringstream lines(children.after[pool]);
    for (const PathCase& c : kPathCases) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << children.after[pool];
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      ASSERT_EQ(name, c.name) << line;
      std::map<std::string, size_t> counts;
      for (std::string field; fields >> field;)
        counts[field.substr(0, field.find('='))] = std::stoul(field.substr(field.find('=') + 1));
      for (const auto& [counter_name, counter] : kPathCounters) {
        const bool surely = std::find(c.surely_taken.begin(), c.surely_taken.end(), counter) != c.surely_taken.end();
        if (pool == 0) {
          EXPECT_EQ(counts.at(counter_name) > 0, counter == &BuildPaths::assumed_too_long) << line;
        } else if (surely) {
          EXPECT_GT(counts.at(counter_name), 0u) << "pool " << pool << ": " << line;
        }
      }
    }
  }
}

}  // namespace morvane
