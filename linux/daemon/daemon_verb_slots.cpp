/*
 * Binds each control-server slot to the daemon method that answers that verb, so the control
 * server reaches the daemon only through these lambdas. Each lambda holds a raw this, so the slots
 * must not be called after the daemon is gone. Verbs without a request call their method directly,
 * and verbs with one pass the raw request text, plus the caller's context where the method takes
 * it.
 */
#include "linux/daemon/sentrion_daemon.h"

void SentrionDaemon::InstallVerbSlots() {
  CtlServer::Slots& slots = ctl_server_.slots();
  slots.status = [this] { return GetStatus(); };
  slots.policy_dump = [this] { return GetPolicyDump(); };
  slots.perf_stats = [this] { return OnGetPerfStats(); };
  slots.diag = [this] { return GetDiagBundle(); };
  // The caller context fits the slot's signature but is dropped, so OnGetEvents sees only the
  // request text.
  slots.get_events = [this](const std::string& raw, const CtlContext&) { return OnGetEvents(raw); };
  slots.analyze_noise = [this](const std::string& raw) { return OnAnalyzeNoise(raw); };
  slots.set_event_retention = [this](const std::string& raw, const CtlContext& caller) {
    return OnSetEventRetention(raw, caller);
  };
  slots.delete_all_events = [this](const std::string& raw, const CtlContext& caller) {
    return OnDeleteAllEvents(raw, caller);
  };
  slots.break_glass = [this] { return ActivateBreakGlass(); };
  slots.disable_break_glass = [this] { return DisableBreakGlass(); };
  slots.get_break_glass_status = [this] { return OnGetBreakGlassStatus(); };
  slots.get_local_policy = [this] { return OnGetLocalPolicy(); };
  slots.get_merged_policy = [this] { return OnGetMergedPolicy(); };
  slots.get_org_policy = [this] { return OnGetOrgPolicy(); };
  slots.get_network_state = [this] { return OnGetNetworkState(); };
  slots.set_break_glass = [this](const std::string& raw, const CtlContext& caller) {
    return OnSetBreakGlass(raw, caller);
  };
  slots.set_local_policy = [this](const std::string& raw, const CtlContext& caller) {
    return OnSetLocalPolicy(raw, caller);
  };
  slots.reload = [this](const std::string& raw, const CtlContext& caller) { return ForceReload(raw, caller); };
  // This slot returns nothing; it only triggers the recompute and broadcast of the network state.
  slots.network_state_attach = [this] { RecomputeAndBroadcastNetworkState(); };
}
