#include "ui/wsl_enroll_command.h"

#include <optional>
#include <string>

#include "ui/command_table.h"
#include "ui/wsl_enroll.h"
#include "ui/wsl_events/sync_engine.h"
#include "ui/wsl_events/wsl_identity.h"

namespace keelstone::ui::wsl_enroll {
namespace {

Reply Install(const Args& args) { return Reply::Value(install_agent(args.String("distro")).ToJson()); }

// The registration of `distro`, when the walk succeeds and exactly one name matches.
std::optional<std::string> GuidOf(const std::string& distro) {
  wsl_identity::EnumerateResult walk = wsl_identity::enumerate();
  if (!walk.ok) return std::nullopt;
  return wsl_identity::guid_for_name(walk.value.identities, distro);
}

}  // namespace

std::vector<std::pair<std::string_view, PoolBody>> CommandBodies() { return {{"install_wsl_agent", Install}}; }

Task<Reply> install_wsl_agent(CommandContext ctx, Args args) {
  const CommandRow* row = FindCommand("install_wsl_agent");
  AppHandle app = ctx.app;
  const std::string distro = args.String("distro");
  Task<Reply> installing = RunPoolRow(*row, std::move(ctx), std::move(args));
  Reply installed = co_await std::move(installing);
  // Both values of needs_restart: the next sync probes the new agent either way.
  if (installed.ok && installed.json.rfind("{\"kind\":\"Installed\"", 0) == 0) {
    auto walking = app.GetRuntime().Blocking([distro] { return GuidOf(distro); });
    auto walked = co_await walking;
    if (walked.Ok() && *walked.value) sync_engine::SyncEngineHandle::forget_distro(app, **walked.value);
  }
  co_return installed;
}

}  // namespace keelstone::ui::wsl_enroll
