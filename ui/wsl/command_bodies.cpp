#include "ui/wsl/command_bodies.h"

#include "ui/wsl/inventory.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_policy.h"

namespace keelstone::ui::wsl {
namespace {

Reply Inventory(const Args&) {
  InventoryResult result = inventory();
  if (!result.ok) return Reply::Text(result.error);
  return Reply::Value(InventoryJson(result.distros));
}

Reply Shutdown(const Args&) {
  const std::string error = shutdown_all();
  if (!error.empty()) return Reply::Text(error);
  return Reply::Value("null");
}

Reply Posture(const Args& args) {
  auto out = wsl_policy::get_posture(args.String("guid"));
  return out.ok ? Reply::Value(std::move(out.value)) : Reply::Text(out.error);
}

Reply LocalPolicy(const Args& args) {
  auto out = wsl_policy::get_local_policy(args.String("guid"));
  return out.ok ? Reply::Value(std::move(out.value)) : Reply::Text(out.error);
}

Reply SetLocalPolicy(const Args& args) {
  auto out = wsl_policy::set_local_policy(args.String("guid"), args.String("policyJson"), args.Int("expectedVersion"));
  return out.ok ? Reply::Value(out.value.serialize()) : Reply::Text(out.error);
}

}  // namespace

std::vector<std::pair<std::string_view, PoolBody>> CommandBodies() {
  return {{"wsl_inventory", Inventory},
          {"wsl_restart_shutdown", Shutdown},
          {"wsl_get_posture", Posture},
          {"wsl_get_local_policy", LocalPolicy},
          {"wsl_set_local_policy", SetLocalPolicy}};
}

}  // namespace keelstone::ui::wsl
