/*
 * Holds the compile-time list of each command the page can call. Each row gives the exact name,
 * where the body runs (UI thread, run-time task or blocking pool), its argument specs, and its
 * body or the prefix used when its blocking body fails. A name-sorted copy built at compile time
 * lets FindCommand binary-search the rows. Pool rows carry no function pointer: PoolBodyOf looks
 * up their blocking body by name, first among overrides installed with SetPoolBody, then among the
 * bodies the WSL, elevation, WSL-event and WSL-enrol modules provide. RunPoolRow runs that body on
 * the run time's blocking pool and turns a failure into a rejection.
 */
#include "ui/command_table.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "ui/elevated.h"
#include "ui/ipc/commands.h"
#include "ui/ipc/events.h"
#include "ui/ipc/outcomes.h"
#include "ui/json/json.h"
#include "ui/window_commands.h"
#include "ui/wsl_enroll_command.h"
#include "ui/wsl/command_bodies.h"
#include "ui/wsl_events/commands.h"

namespace keelstone::ui {
namespace {

using enum ArgType;

// Argument lists, in the order of each command's parameters.
constexpr ArgSpec kNone[] = {{"", kAny}};  // only its empty span is used
// The keys are the page's camelCase names; ExtractArgs checks them in this order and reports the
// first one that fails.
constexpr ArgSpec kGetEvents[] = {{"limit", kOptI32},      {"offset", kOptI32},     {"eventType", kOptString},
                                  {"action", kOptString},  {"sinceTimestamp", kOptString},
                                  {"significant", kOptBool}, {"beforeId", kOptI64}};
constexpr ArgSpec kOptRequestId[] = {{"requestId", kOptString}};
constexpr ArgSpec kGroup[] = {{"group", kString}};
constexpr ArgSpec kOptDomain[] = {{"domain", kOptString}};
constexpr ArgSpec kRequestId[] = {{"requestId", kString}};
constexpr ArgSpec kGroupRequestId[] = {{"group", kString}, {"requestId", kString}};
constexpr ArgSpec kRemove[] = {{"group", kString}, {"includeEdited", kBool}, {"requestId", kString}};
constexpr ArgSpec kSetMode[] = {{"mode", kString}, {"requestId", kString}};
// `policy` is kAny, so any JSON value, null included, passes on unchecked to the elevated body.
constexpr ArgSpec kSetLocalPolicy[] = {{"policy", kAny}, {"expectedVersion", kI64}};
constexpr ArgSpec kBreakGlass[] = {{"enable", kBool}, {"minutes", kOptU16}};
constexpr ArgSpec kBreakGlassSettings[] = {{"defaultMinutes", kU16}, {"maxMinutes", kU16}};
constexpr ArgSpec kRetention[] = {{"days", kU16}};
constexpr ArgSpec kUpdateSettings[] = {{"updateCheck", kBool}, {"usagePing", kBool}};
constexpr ArgSpec kAllow[] = {{"allow", kBool}};
constexpr ArgSpec kDistro[] = {{"distro", kString}};
constexpr ArgSpec kGuid[] = {{"guid", kString}};
constexpr ArgSpec kWslSetPolicy[] = {{"guid", kString}, {"policyJson", kString}, {"expectedVersion", kI64}};
constexpr ArgSpec kWslEvents[] = {{"limitPerDistro", kOptU32}};
constexpr ArgSpec kSection[] = {{"section", kString}};
constexpr ArgSpec kKey[] = {{"key", kString}};
constexpr ArgSpec kUrl[] = {{"url", kString}};
constexpr ArgSpec kAlert[] = {{"alert", kBool}};
constexpr ArgSpec kSuggestedText[] = {{"suggestedName", kString}, {"text", kString}};
constexpr ArgSpec kNameText[] = {{"name", kString}, {"text", kString}};
constexpr ArgSpec kFolders[] = {{"folders", kBool}};
constexpr ArgSpec kPaths[] = {{"paths", kStringArray}};

// A span over the whole array, with its length taken from the array type so a row cannot miscount
// its arguments.
template <size_t N>
constexpr std::span<const ArgSpec> A(const ArgSpec (&specs)[N]) {
  return std::span<const ArgSpec>(specs, N);
}
// A C++ array cannot be empty, so kNone supplies a valid pointer and this span takes zero of its
// elements.
constexpr std::span<const ArgSpec> kNoArgs = std::span<const ArgSpec>(kNone, 0);

// The rejection text for rows without a body, e.g. "pick_paths: not available in this build".
std::string NotAvailable(std::string_view name) { return std::string(name) + ": not available in this build"; }

// A successful control call resolves with its JSON text as it is; an error rejects with the
// error's JSON object rather than a plain string.
Reply FromCtl(ipc::CtlResult<std::string> r) {
  if (r.Ok()) return Reply::Value(std::move(*r.value));
  return Reply::Json(ipc::ToJson(r.error));
}

// Bodies of this part of the program.
template <const char* kName>
Task<Reply> FamilyQuery(CommandContext ctx, Args) {
  // Each instantiation sends the verb that family_verb gives for its row name; the Args are
  // ignored because these rows take none.
  Task<ipc::CtlResult<std::string>> querying = ipc::commands::query(ctx.app.GetRuntime(), ipc::commands::family_verb(kName));
  auto result = co_await std::move(querying);
  co_return FromCtl(std::move(result));
}

Task<Reply> GetEvents(CommandContext ctx, Args args) {
  ipc::commands::GetEventsFilters f;
  // The casts cannot narrow, because Check has already limited limit and offset to the i32 range.
  if (auto v = args.OptInt("limit")) f.limit = static_cast<int32_t>(*v);
  if (auto v = args.OptInt("offset")) f.offset = static_cast<int32_t>(*v);
  f.event_type = args.OptString("eventType");
  f.action = args.OptString("action");
  f.since_timestamp = args.OptString("sinceTimestamp");
  f.significant = args.OptBool("significant");
  f.before_id = args.OptInt("beforeId");
  Task<ipc::CtlResult<std::string>> querying = ipc::commands::ctl_get_events(ctx.app.GetRuntime(), std::move(f));
  auto result = co_await std::move(querying);
  co_return FromCtl(std::move(result));
}

Task<Reply> AnalyzeNoise(CommandContext ctx, Args args) {
  Task<ipc::CtlResult<std::string>> querying = ipc::commands::ctl_analyze_noise(ctx.app.GetRuntime(), args.OptString("domain"));
  auto result = co_await std::move(querying);
  co_return FromCtl(std::move(result));
}

Task<Reply> RuleLibraryGet(CommandContext ctx, Args args) {
  Task<ipc::CtlResult<std::string>> querying =
      ipc::commands::ctl_rule_library_get(ctx.app.GetRuntime(), args.OptString("requestId"));
  auto result = co_await std::move(querying);
  co_return FromCtl(std::move(result));
}

Task<Reply> RuleLibraryResetPreview(CommandContext ctx, Args args) {
  Task<ipc::CtlResult<std::string>> querying =
      ipc::commands::ctl_rule_library_reset_preview(ctx.app.GetRuntime(), args.String("group"));
  auto result = co_await std::move(querying);
  co_return FromCtl(std::move(result));
}

Task<Reply> StartEventTail(CommandContext ctx, Args) {
  Task<ipc::CtlResult<std::string>> tail = ipc::events::start_event_tail(ctx.app);
  auto result = co_await std::move(tail);
  co_return FromCtl(std::move(result));
}

// Placeholders of rows whose bodies other parts of the program provide.
template <const char* kName>
Reply UiPlaceholder(CommandContext&, const Args&) {
  // Rejects with the not-available text, so the page sees a failure rather than a null result.
  return Reply::Text(NotAvailable(kName));
}
template <const char* kName>
Task<Reply> TaskPlaceholder(CommandContext, Args) {
  co_return Reply::Text(NotAvailable(kName));
}

// Each use defines a char array whose text is its own identifier, e.g. ctl_status[] =
// "ctl_status"; the array has linkage, so it serves both as a row name and as a template argument
// for FamilyQuery and the placeholders.
#define OSTRIK_NAME(id) inline constexpr char id[] = #id;
OSTRIK_NAME(ctl_status)
OSTRIK_NAME(ctl_get_local_policy)
OSTRIK_NAME(ctl_get_merged_policy)
OSTRIK_NAME(ctl_get_network_state)
OSTRIK_NAME(ctl_get_watch_applist)
OSTRIK_NAME(ctl_get_break_glass_status)
OSTRIK_NAME(ctl_get_update_info)
OSTRIK_NAME(ctl_check_updates_now)
OSTRIK_NAME(ctl_get_events)
OSTRIK_NAME(start_event_tail)
OSTRIK_NAME(ctl_rule_library_get)
OSTRIK_NAME(ctl_rule_library_reset_preview)
OSTRIK_NAME(ctl_rule_library_ack_notice)
OSTRIK_NAME(ctl_analyze_noise)
OSTRIK_NAME(ctl_rule_library_fetch)
OSTRIK_NAME(ctl_rule_library_add)
OSTRIK_NAME(ctl_rule_library_remove)
OSTRIK_NAME(ctl_rule_library_set_mode)
OSTRIK_NAME(ctl_set_local_policy)
OSTRIK_NAME(ctl_set_break_glass)
OSTRIK_NAME(ctl_set_break_glass_settings)
OSTRIK_NAME(ctl_set_event_retention)
OSTRIK_NAME(ctl_set_update_settings)
OSTRIK_NAME(ctl_set_allow_unprotected_wsl)
OSTRIK_NAME(ctl_delete_event_history)
OSTRIK_NAME(ctl_install_update)
OSTRIK_NAME(wsl_inventory)
OSTRIK_NAME(install_wsl_agent)
OSTRIK_NAME(wsl_restart_shutdown)
OSTRIK_NAME(wsl_get_posture)
OSTRIK_NAME(wsl_get_local_policy)
OSTRIK_NAME(wsl_set_local_policy)
OSTRIK_NAME(wsl_sync_now)
OSTRIK_NAME(wsl_sync_status)
OSTRIK_NAME(get_wsl_events)
OSTRIK_NAME(open_main_window)
OSTRIK_NAME(open_settings_window)
OSTRIK_NAME(open_external_url)
OSTRIK_NAME(open_release_notes)
OSTRIK_NAME(quit_app)
OSTRIK_NAME(set_tray_icon)
OSTRIK_NAME(tray_is_visible)
OSTRIK_NAME(pick_policy_import)
OSTRIK_NAME(save_policy_export)
OSTRIK_NAME(write_import_backup)
OSTRIK_NAME(pick_paths)
OSTRIK_NAME(paths_exist)
OSTRIK_NAME(user_profile_dir)
OSTRIK_NAME(block_demo_file)
#undef OSTRIK_NAME

constexpr CommandRow Ui(std::string_view name, std::span<const ArgSpec> args, UiBody body) {
  // The fields are, in order: name, where it runs, arguments, UI body, task body, failure prefix,
  // and whether a failure is reported as an elevation error.
  return {name, Runs::kUi, args, body, nullptr, nullptr, false};
}
constexpr CommandRow TaskRow(std::string_view name, std::span<const ArgSpec> args, TaskBody body) {
  return {name, Runs::kTask, args, nullptr, body, nullptr, false};
}
// Without a task body, the row runs only its registered blocking body through RunPoolRow.
constexpr CommandRow Pool(std::string_view name, std::span<const ArgSpec> args, const char* panic_prefix) {
  return {name, Runs::kPool, args, nullptr, nullptr, panic_prefix, false};
}
// A pool row whose task awaits its blocking part (RunPoolRow) and then goes on with the program.
constexpr CommandRow PoolTask(std::string_view name, std::span<const ArgSpec> args, const char* panic_prefix,
                              TaskBody body) {
  return {name, Runs::kPool, args, nullptr, body, panic_prefix, false};
}
constexpr CommandRow Elevated(std::string_view name, std::span<const ArgSpec> args) {
  // Elevated rows are pool rows whose failure becomes a CtlError elevation object with the prefix
  // "elevation".
  return {name, Runs::kPool, args, nullptr, nullptr, "elevation", true};
}

// The one list of commands.
constexpr CommandRow kRows[] = {
    // Service queries over the control pipe.
    TaskRow(ctl_status, kNoArgs, FamilyQuery<ctl_status>),
    TaskRow(ctl_get_local_policy, kNoArgs, FamilyQuery<ctl_get_local_policy>),
    TaskRow(ctl_get_merged_policy, kNoArgs, FamilyQuery<ctl_get_merged_policy>),
    TaskRow(ctl_get_network_state, kNoArgs, FamilyQuery<ctl_get_network_state>),
    TaskRow(ctl_get_watch_applist, kNoArgs, FamilyQuery<ctl_get_watch_applist>),
    TaskRow(ctl_get_break_glass_status, kNoArgs, FamilyQuery<ctl_get_break_glass_status>),
    TaskRow(ctl_get_update_info, kNoArgs, FamilyQuery<ctl_get_update_info>),
    TaskRow(ctl_check_updates_now, kNoArgs, FamilyQuery<ctl_check_updates_now>),
    TaskRow(ctl_get_events, A(kGetEvents), GetEvents),
    TaskRow(start_event_tail, kNoArgs, StartEventTail),
    // Rule library and noise analysis.
    TaskRow(ctl_rule_library_get, A(kOptRequestId), RuleLibraryGet),
    TaskRow(ctl_rule_library_reset_preview, A(kGroup), RuleLibraryResetPreview),
    TaskRow(ctl_rule_library_ack_notice, kNoArgs, FamilyQuery<ctl_rule_library_ack_notice>),
    TaskRow(ctl_analyze_noise, A(kOptDomain), AnalyzeNoise),
    Elevated(ctl_rule_library_fetch, A(kRequestId)),
    Elevated(ctl_rule_library_add, A(kGroupRequestId)),
    Elevated(ctl_rule_library_remove, A(kRemove)),
    Elevated(ctl_rule_library_set_mode, A(kSetMode)),
    // State changes through the elevated control tool.
    Elevated(ctl_set_local_policy, A(kSetLocalPolicy)),
    Elevated(ctl_set_break_glass, A(kBreakGlass)),
    Elevated(ctl_set_break_glass_settings, A(kBreakGlassSettings)),
    Elevated(ctl_set_event_retention, A(kRetention)),
    Elevated(ctl_set_update_settings, A(kUpdateSettings)),
    Elevated(ctl_set_allow_unprotected_wsl, A(kAllow)),
    Elevated(ctl_delete_event_history, kNoArgs),
    Elevated(ctl_install_update, kNoArgs),
    // WSL distributions.
    Pool(wsl_inventory, kNoArgs, "wsl inventory"),
    PoolTask(install_wsl_agent, A(kDistro), "install", wsl_enroll::install_wsl_agent),
    Pool(wsl_restart_shutdown, kNoArgs, "wsl --shutdown"),
    Pool(wsl_get_posture, A(kGuid), "wsl_get_posture"),
    Pool(wsl_get_local_policy, A(kGuid), "wsl_get_local_policy"),
    Pool(wsl_set_local_policy, A(kWslSetPolicy), "wsl_set_local_policy"),
    PoolTask(wsl_sync_now, A(kGuid), "lxss enumeration", wsl_events::wsl_sync_now),
    TaskRow(wsl_sync_status, kNoArgs, wsl_events::wsl_sync_status),
    PoolTask(get_wsl_events, A(kWslEvents), "get_wsl_events", wsl_events::get_wsl_events),
    // Windows, links, tray and exit.
    Ui(open_main_window, kNoArgs, window_commands::open_main_window),
    Ui(open_settings_window, A(kSection), window_commands::open_settings_window),
    Ui(open_external_url, A(kKey), window_commands::open_external_url),
    Ui(open_release_notes, A(kUrl), window_commands::open_release_notes),
    Ui(quit_app, kNoArgs, window_commands::quit_app),
    Ui(set_tray_icon, A(kAlert), window_commands::set_tray_icon),
    Ui(tray_is_visible, kNoArgs, window_commands::tray_is_visible),
    // Files, dialogs and onboarding.
    Ui(pick_policy_import, kNoArgs, UiPlaceholder<pick_policy_import>),
    Ui(save_policy_export, A(kSuggestedText), UiPlaceholder<save_policy_export>),
    Ui(write_import_backup, A(kNameText), UiPlaceholder<write_import_backup>),
    Ui(pick_paths, A(kFolders), UiPlaceholder<pick_paths>),
    TaskRow(paths_exist, A(kPaths), TaskPlaceholder<paths_exist>),
    Ui(user_profile_dir, kNoArgs, UiPlaceholder<user_profile_dir>),
    TaskRow(block_demo_file, kNoArgs, TaskPlaceholder<block_demo_file>),
};
// Keeps kCommandCount, which sizes the sorted array and AllCommands, equal to the number of rows.
static_assert(std::size(kRows) == kCommandCount);

constexpr bool ByLengthThenName(const CommandRow* a, const CommandRow* b) {
  // Orders by length first, so rows of one length sit together; for equal names it returns false
  // both ways, which the check below uses to catch repeats.
  return a->name.size() != b->name.size() ? a->name.size() < b->name.size() : a->name < b->name;
}

// The rows ordered by name length, then name: a lookup compares lengths first and whole names
// only among the names of one length.
constexpr auto kByLength = [] {
  // std::sort is usable in a constant expression from C++20, so the sorting happens at compile
  // time and costs nothing at start-up.
  std::array<const CommandRow*, kCommandCount> sorted{};
  for (size_t i = 0; i < kCommandCount; ++i) sorted[i] = &kRows[i];
  std::sort(sorted.begin(), sorted.end(), ByLengthThenName);
  return sorted;
}();

static_assert([] {
  for (size_t i = 1; i < kCommandCount; ++i) {
    // Strict order between neighbours means no name appears twice; a repeat stops the build.
    if (!ByLengthThenName(kByLength[i - 1], kByLength[i])) return false;  // a repeated name
  }
  // Checks the bounds that FindCommand tests first, so its early return cannot skip a real row;
  // the shortest names, such as quit_app, have 8 characters.
  return kByLength.front()->name.size() >= 8 && kByLength.back()->name.size() <= 30;
}());

// Guards the override map; the wired map below needs no lock because it is built once and then
// only read.
std::mutex pool_bodies_mu;
std::map<std::string, PoolBody, std::less<>>& PoolBodies() {
  static std::map<std::string, PoolBody, std::less<>> bodies;
  return bodies;
}

}  // namespace

const CommandRow* FindCommand(std::string_view name) {
  // Names outside 8 to 30 characters are refused without a search.
  if (name.size() < 8 || name.size() > 30) return nullptr;
  // Only the probe row's name matters, since the comparison reads nothing else.
  const CommandRow key{name, Runs::kUi, {}, nullptr, nullptr, nullptr, false};
  // lower_bound gives the first row not ordered before the name, and it is the match only if the
  // names are equal. Example: "quit_app" is compared by its length of 8 first, and then only with
  // names of 8 characters.
  auto it = std::lower_bound(kByLength.begin(), kByLength.end(), &key, ByLengthThenName);
  if (it == kByLength.end() || (*it)->name != name) return nullptr;
  return *it;
}

std::span<const CommandRow> AllCommands() { return std::span<const CommandRow>(kRows, kCommandCount); }

// Returns a copy of the body, so a later SetPoolBody does not change a call already started.
PoolBody PoolBodyOf(std::string_view name) {
  {
    std::lock_guard<std::mutex> lock(pool_bodies_mu);
    auto it = PoolBodies().find(name);
    // An override wins over a wired body of the same name, which lets tests replace blocking
    // parts.
    if (it != PoolBodies().end()) return it->second;
  }
  // Built on the first call that finds no override, with the standard's thread-safe initialisation
  // of a local static. Where two modules give the same name, emplace keeps the first, in the order
  // wsl, elevated, wsl_events, wsl_enroll.
  static const auto wired = [] {
    std::map<std::string, PoolBody, std::less<>> bodies;
    for (auto& [body_name, body] : wsl::CommandBodies()) bodies.emplace(std::string(body_name), std::move(body));
    for (auto& [body_name, body] : elevated::CommandBodies()) bodies.emplace(std::string(body_name), std::move(body));
    for (auto& [body_name, body] : wsl_events::CommandBodies()) bodies.emplace(std::string(body_name), std::move(body));
    for (auto& [body_name, body] : wsl_enroll::CommandBodies()) bodies.emplace(std::string(body_name), std::move(body));
    return bodies;
  }();
  if (auto it = wired.find(name); it != wired.end()) return it->second;
  // An unknown name still yields a body, one that rejects with the not-available text.
  return [text = NotAvailable(name)](const Args&) { return Reply::Text(text); };
}

void SetPoolBody(std::string_view name, PoolBody body) {
  std::lock_guard<std::mutex> lock(pool_bodies_mu);
  // An empty function removes the override, so the wired body is used again.
  if (body) {
    PoolBodies()[std::string(name)] = std::move(body);
  } else {
    PoolBodies().erase(std::string(name));
  }
}

Task<Reply> RunPoolRow(const CommandRow& row, CommandContext ctx, Args args) {
  PoolBody body = PoolBodyOf(row.name);
  // The job owns the body and the arguments because it runs on a pool thread while this coroutine
  // is suspended.
  auto job = [body = std::move(body), args = std::move(args)]() { return body(args); };
  auto joining = ctx.app.GetRuntime().Blocking(std::move(job));
  auto joined = co_await joining;
  // Ok means the body returned; its Reply is passed on unchanged.
  if (joined.Ok()) co_return std::move(*joined.value);
  // Example: a failing wsl_inventory body rejects with "wsl inventory task panicked: " followed by
  // the failure text.
  const std::string text = std::string(row.panic_prefix) + " task panicked: " + joined.failure;
  // Elevated rows reject with a CtlError elevation object; other pool rows reject with a plain
  // string.
  if (row.panic_as_elevation) co_return Reply::Json(ipc::ToJson(ipc::CtlError::Elevation(text)));
  co_return Reply::Text(text);
}

}  // namespace keelstone::ui
