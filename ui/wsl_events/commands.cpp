/*
 * Backs three commands of the WSL events page, all working on the shell's SyncEngineHandle, whose
 * state is read and changed only under its own mutex. wsl_sync_now first runs FindDistro on the
 * blocking pool to turn a guid into a registered name. It then takes a sync claim, drops the
 * guid's agent_support entry and spawns sync_now_task with the claim. wsl_sync_status copies a
 * sorted status list, and get_wsl_events reads every distribution's events on the blocking pool.
 */
#include "ui/wsl_events/commands.h"

#include "ui/command_table.h"
#include "ui/json/json.h"
#include "ui/wsl/inventory.h"
#include "ui/wsl_events/read_api.h"
#include "ui/wsl_events/sync_engine.h"
#include "ui/wsl_events/wsl_identity.h"

namespace keelstone::ui::wsl_events {
namespace {

// The registered name of the distribution `guid` names exactly, unless it is a utility's.
Reply FindDistro(const Args& args) {
  // The guid must match exactly, case included. A utility distribution gets the same "unknown
  // distro" text as no match, so the caller cannot tell the two apart.
  const std::string guid = args.String("guid");
  wsl_identity::EnumerateResult walk = wsl_identity::enumerate();
  if (!walk.ok) return Reply::Text(walk.error);
  for (const auto& identity : walk.value.identities) {
    if (identity.guid != guid) continue;
    if (wsl::is_utility_distro(identity.name)) break;
    return Reply::Value(json::Quote(identity.name));
  }
  return Reply::Text("unknown distro");
}

}  // namespace

std::vector<std::pair<std::string_view, PoolBody>> CommandBodies() { return {{"wsl_sync_now", FindDistro}}; }

// The claim is taken before anything changes. When a sync of this guid is already running, the
// reply is kAlreadySyncing and agent_support is left as it was.
Task<Reply> wsl_sync_now(CommandContext ctx, Args args) {
  const std::string guid = args.String("guid");
  const CommandRow* row = FindCommand("wsl_sync_now");
  AppHandle app = ctx.app;
  Task<Reply> walking = RunPoolRow(*row, std::move(ctx), std::move(args));
  Reply walked = co_await std::move(walking);
  if (!walked.ok) co_return walked;
  rapidjson::Document name_doc;
  std::string reason;
  // FindDistro's success reply is a JSON string, so any other shape counts as an unknown
  // distribution.
  if (!json::Parse(walked.json, &name_doc, &reason) || !name_doc.IsString()) co_return Reply::Text("unknown distro");
  std::string name(name_doc.GetString(), name_doc.GetStringLength());
  std::shared_ptr<sync_engine::SyncEngineHandle> handle = app.GetShell().State<sync_engine::SyncEngineHandle>();
  if (!handle) co_return Reply::Text("the WSL sync engine is not running");
  std::optional<sync_engine::SyncClaim> claim = handle->try_claim(guid);
  if (!claim) co_return Reply::Value(sync_engine::SyncNowJson(sync_engine::SyncNowResult::kAlreadySyncing));
  {
    std::lock_guard<std::mutex> lock(handle->mutex());
    // The entry is erased while holding the same mutex that wsl_sync_status takes to read the
    // statuses.
    handle->state().agent_support.erase(guid);
  }
  app.GetRuntime().Spawn(sync_engine::sync_now_task(app, guid, std::move(name), std::move(*claim), handle));
  co_return Reply::Value(sync_engine::SyncNowJson(sync_engine::SyncNowResult::kStarted));
}

Task<Reply> wsl_sync_status(CommandContext ctx, Args) {
  std::vector<sync_engine::DistroSyncStatus> list;
  // Without a running engine, the reply is an empty list rather than an error.
  if (auto handle = ctx.app.GetShell().State<sync_engine::SyncEngineHandle>()) {
    std::lock_guard<std::mutex> lock(handle->mutex());
    list = sync_engine::sorted_status_list(handle->state().statuses);
  }
  co_return Reply::Value(sync_engine::StatusListJson(list));
}

Task<Reply> get_wsl_events(CommandContext ctx, Args args) {
  // When limitPerDistro is absent, it defaults to 500 events per distribution.
  const uint32_t limit = static_cast<uint32_t>(args.OptInt("limitPerDistro").value_or(500));
  std::shared_ptr<sync_engine::SyncEngineHandle> handle = ctx.app.GetShell().State<sync_engine::SyncEngineHandle>();
  auto reading = ctx.app.GetRuntime().Blocking([handle, limit] { return read_api::read_all_distros(handle, limit); });
  auto read = co_await reading;
  // A failed Blocking result means the closure itself did not finish; a read that finished but
  // failed is handled on the next line.
  if (!read.Ok()) co_return Reply::Text("get_wsl_events task panicked: " + read.failure);
  if (!read.value->ok()) co_return Reply::Text(read.value->error);
  co_return Reply::Value(read_api::DistroEventsJson(*read.value->value));
}

}  // namespace keelstone::ui::wsl_events
