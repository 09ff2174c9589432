// The Codex checks: the TOML documents that override one another (machine-wide, the user's
// config.toml, named profiles and trusted projects) stacked for the machine and for every
// combination of project and profile of an account, the requirement documents that forbid values,
// the three findings with the layer each one blames, and the MCP servers and "invalid_entry"
// errors of every document. Opens no file: the documents come parsed from the loaders.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

// The machine-wide documents, each possibly absent (an absent one is a missing layer).
struct CodexMachineDocuments {
  ConfigDocument config_base64;        // managed-preference "config_toml_base64"
  ConfigDocument managed_config;       // "managed_config.toml"
  ConfigDocument machine_config;       // machine "config.toml"
  ConfigDocument requirements;         // the requirements file
  ConfigDocument requirements_base64;  // managed-preference "requirements_toml_base64"
};

CodexMachineDocuments CodexMachineDocumentsOf(const Machine& machine);

struct CodexAccountInput {
  std::string account;
  ConfigDocument user_config;                                        // ".codex/config.toml"
  std::vector<std::pair<std::string, ConfigDocument>> profiles;      // name, document
  std::vector<std::pair<std::string, ConfigDocument>> trusted_projects;  // project key, document
};

// Layer ranks: which layer a finding blames, not the order of a stack.
inline constexpr int kCodexRankManaged = 0;
inline constexpr int kCodexRankUser = 1;
inline constexpr int kCodexRankProfile = 2;
inline constexpr int kCodexRankProject = 3;

// Server tables and tools a layer's summary takes; the next one marks it truncated.
inline constexpr size_t kCodexSummaryServerLimit = 2000;
inline constexpr size_t kCodexSummaryToolBudget = 2000;

// One server of a layer's "mcp_servers" table; null where the member is absent.
struct CodexServerSummary {
  const rapidjson::Value* command = nullptr;
  const rapidjson::Value* url = nullptr;
  const rapidjson::Value* enabled = nullptr;
  const rapidjson::Value* default_tools_approval_mode = nullptr;
  std::map<std::string, bool> tool_approvals;  // tool name: its "approval_mode" is "approve"
};

struct CodexMcpSummary {
  bool truncated = false;
  std::map<std::string, CodexServerSummary> servers;
};

struct CodexLayer {
  ConfigDocument document;  // keeps the summary's values alive
  EntryScope scope;
  int rank = kCodexRankManaged;
  std::shared_ptr<const CodexMcpSummary> mcp;
};

using CodexStack = std::vector<CodexLayer>;

CodexLayer MakeCodexLayer(ConfigDocument document, EntryScope scope, int rank);

// One account's layers; absent documents are left out.
struct CodexLayerSet {
  std::vector<CodexLayer> managed;   // managed-preference config, then managed_config.toml
  std::vector<CodexLayer> profiles;  // one per profile, in input order
  std::vector<CodexLayer> projects;  // one per trusted project, in input order
  std::vector<CodexLayer> base;      // user config.toml, then machine config.toml

  bool AnyTruncated() const;
};

CodexLayerSet BuildCodexLayerSet(const CodexMachineDocuments& machine, const CodexAccountInput& input);
// Managed layers, the project (if any), the profile (if any), then the base layers.
CodexStack BuildCodexStack(const CodexLayerSet& set, const CodexLayer* project, const CodexLayer* profile);
// Managed-preference requirements, then the requirements file; absent ones left out.
std::vector<ConfigDocument> CodexRequirementLayers(const CodexMachineDocuments& machine);

struct PendingFinding {
  std::string check;
  Severity severity = Severity::medium;
  EntryScope scope;  // of the blamed layer
};

void CheckCodexSandbox(const CodexStack& stack, const std::vector<ConfigDocument>& requirements,
                       std::vector<PendingFinding>& pending);
void CheckCodexMcpAutoApprove(const CodexStack& stack, std::vector<PendingFinding>& pending);

void EmitPendingFindings(const std::vector<PendingFinding>& pending, const std::string& version, ScanResult& result);
// Only checks the base list lacks, each on the profile's scope whichever layer it blamed.
void EmitProfileFindings(const std::vector<PendingFinding>& pending, const std::vector<PendingFinding>& base,
                         const EntryScope& profile_scope, const std::string& version, ScanResult& result);

// Adds the document's "mcp_servers"; answers whether the table held invalid entries.
bool AddCodexServers(const ConfigDocument& document, const EntryScope& scope, ScanResult& result);

// The member names of the "projects" table, only those trusted when asked, in member order.
std::vector<std::string> CodexTrustedProjects(const ConfigDocument& config, bool trusted_only);

void ScanCodexMachine(const CodexMachineDocuments& machine, const std::string& version, ScanResult& result,
                      const ScanStopCheck& stop);
void ScanCodexAccount(const CodexMachineDocuments& machine, const CodexAccountInput& input,
                      const std::string& version, ScanResult& result, const ScanStopCheck& stop);

}  // namespace keelstone::aitools
