/*
 * A table test of DeriveConfiguredPosture: each case shapes an empty LocalPolicy and expects
 * posture 0 or 1. The cases give 1 for a default_action of exactly "deny", for any enabled rule in
 * the process, file or network lists (a default-built rule counts as enabled, an allow rule
 * included) and for an agent row with block set. Disabled rules, slot markers, unblocked agents,
 * an "allow" default and a "Deny" in another case all leave 0.
 */
#include "core/applist_posture.h"

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

namespace keelstone::applist {
namespace {

TEST(ConfiguredPosture, Table) {
  const struct {
    const char* name;
    std::function<void(LocalPolicy&)> shape;
    int32_t posture;
  } cases[] = {
      {"empty policy, default log", [](LocalPolicy&) {}, 0},
      {"default allow", [](LocalPolicy& p) { p.default_action = "allow"; }, 0},
      {"default Deny is not deny", [](LocalPolicy& p) { p.default_action = "Deny"; }, 0},
      {"default deny", [](LocalPolicy& p) { p.default_action = "deny"; }, 1},
      {"one disabled rule in each plane",
       [](LocalPolicy& p) {
         ProcessRule pr;
         pr.enabled = false;
         FileRule fr;
         fr.enabled = false;
         NetworkRule nr;
         nr.enabled = false;
         p.process_rules.push_back(pr);
         p.file_rules.push_back(fr);
         p.network_rules.push_back(nr);
       },
       0},
      {"slot markers only",
       [](LocalPolicy& p) {
         // Slot entries sit in the rule lists alongside rules but count as no rule at all.
         p.process_rules.emplace_back(std::in_place_type<LocalPolicy::ProcessSlot>);
         p.file_rules.emplace_back(std::in_place_type<LocalPolicy::FileSlot>);
         p.network_rules.emplace_back(std::in_place_type<LocalPolicy::NetworkSlot>);
       },
       0},
      {"enabled allow process rule", [](LocalPolicy& p) { p.process_rules.emplace_back(std::in_place_type<ProcessRule>); }, 1},
      {"enabled file rule", [](LocalPolicy& p) { p.file_rules.emplace_back(std::in_place_type<FileRule>); }, 1},
      {"enabled network rule", [](LocalPolicy& p) { p.network_rules.emplace_back(std::in_place_type<NetworkRule>); }, 1},
      {"unblocked agent row",
       [](LocalPolicy& p) {
         AppListEntry agent;
         agent.name = "codex";
         p.agents.push_back(agent);
       },
       0},
      {"blocked agent row",
       [](LocalPolicy& p) {
         // enabled is false here too, so the posture comes from block alone, not from the row
         // being enabled.
         AppListEntry agent;
         agent.name = "codex";
         agent.block = true;
         agent.enabled = false;
         p.agents.push_back(agent);
       },
       1},
  };
  for (const auto& c : cases) {
    LocalPolicy policy;
    c.shape(policy);
    EXPECT_EQ(DeriveConfiguredPosture(policy), c.posture) << c.name;
  }
}

}  // namespace
}  // namespace keelstone::applist
