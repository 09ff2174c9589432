import { isObject } from "./json";

// The app-wide status model: what the three status replies say, read defensively (a reply of any
// shape gives the defaults, never a throw), and what the user may do with it.

export type Reachability = "reachable" | "unreachable";
export type Edition = "solo" | "fleet" | "unknown";
export type LocalPolicyStatus = "ok" | "missing" | "invalid";

export interface DaemonStatus {
  reachability: Reachability;
  version: string;
  ctlVerbs: string[];
  edition: Edition;
  tailDrops: number;
  tailOversizedDrops: number;
  allowUnprotectedWsl: boolean;
  driversPresent: boolean;
  pid: number | null;
  daemonEpochNs: number | null;
  blocked24h: number | null;
  logged24h: number | null;
  dbFlooded: boolean;
  dbRetentionWindowSeconds: number | null;
  retentionDaysLimit: number | null;
  breakGlassDefaultMinutes: number | null;
  breakGlassMaxMinutes: number | null;
  updateCheckEnabled: boolean | null;
  usagePingEnabled: boolean | null;
  updateCheckManaged: boolean | null;
  usagePingManaged: boolean | null;
  localPolicyStatus: LocalPolicyStatus | null;
}

export interface BreakGlassState {
  active: boolean;
  adminEnabled: boolean;
  expiresAtUnix: number;
}

export interface UpdateInfo {
  checkEnabled: boolean;
  latestVersion: string;
  currentVersion: string;
  state: string;
  failedReason: string;
  releaseNotesUrl: string;
  msiPath: string;
  msiSha256: string;
  driverMsiVersion: string;
  restartExpected: boolean;
}

export interface AppState {
  daemon: DaemonStatus;
  breakGlass: BreakGlassState;
  update: UpdateInfo | null;
}

export interface Capabilities {
  edition: Edition;
  breakGlassActive: boolean;
  canStartBreakGlass: boolean;
  canEndBreakGlass: boolean;
  supportsLocalPolicy: boolean;
  canPersistPolicyEdits: boolean;
  supportsEventsHistory: boolean;
  supportsEventsTail: boolean;
  supportsWatchApplist: boolean;
  supportsAnalyzeNoise: boolean;
  canUseRuleLibrary: boolean;
  showUpdateUi: boolean;
  canCheckUpdates: boolean;
  canEditUpdateSettings: boolean;
}


const finite = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const bool = (v: unknown): boolean | null => (typeof v === "boolean" ? v : null);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export const UNREACHABLE_DAEMON: Readonly<DaemonStatus> = Object.freeze({
  reachability: "unreachable",
  version: "",
  ctlVerbs: [],
  edition: "unknown",
  tailDrops: 0,
  tailOversizedDrops: 0,
  allowUnprotectedWsl: true,
  driversPresent: true,
  pid: null,
  daemonEpochNs: null,
  blocked24h: null,
  logged24h: null,
  dbFlooded: false,
  dbRetentionWindowSeconds: null,
  retentionDaysLimit: null,
  breakGlassDefaultMinutes: null,
  breakGlassMaxMinutes: null,
  updateCheckEnabled: null,
  usagePingEnabled: null,
  updateCheckManaged: null,
  usagePingManaged: null,
  localPolicyStatus: null,
}) as DaemonStatus;

function driversPresent(drivers: unknown): boolean {
  if (!isObject(drivers)) return true;
  return !["exec", "fs", "netfilter"].every((name) => {
    const d = drivers[name];
    return isObject(d) && d.service_state === "missing";
  });
}

export function daemonStatusFrom(reply: unknown): DaemonStatus {
  if (!isObject(reply)) return { ...UNREACHABLE_DAEMON, ctlVerbs: [] };
  const edition = reply.edition === "solo" || reply.edition === "fleet" ? reply.edition : "unknown";
  const lps = reply.local_policy_status;
  const retention = finite(reply.db_retention_window_seconds);
  return {
    reachability: "reachable",
    version: str(reply.daemon_version),
    ctlVerbs: Array.isArray(reply.ctl_verbs) ? reply.ctl_verbs.filter((v): v is string => typeof v === "string") : [],
    edition,
    tailDrops: finite(reply.tail_events_drops) ?? 0,
    tailOversizedDrops: finite(reply.tail_events_oversized_drops) ?? 0,
    allowUnprotectedWsl: bool(reply.allow_unprotected_wsl) ?? true,
    driversPresent: driversPresent(reply.drivers),
    pid: finite(reply.pid),
    daemonEpochNs: finite(reply.daemon_epoch_ns),
    blocked24h: finite(reply.blocked_24h),
    logged24h: finite(reply.logged_24h),
    dbFlooded: reply.db_flooded === true,
    dbRetentionWindowSeconds: retention !== null && retention >= 0 ? retention : null,
    retentionDaysLimit: finite(reply.db_retention_days_limit),
    breakGlassDefaultMinutes: finite(reply.break_glass_default_minutes),
    breakGlassMaxMinutes: finite(reply.break_glass_max_minutes),
    updateCheckEnabled: bool(reply.update_check_enabled),
    usagePingEnabled: bool(reply.usage_ping_enabled),
    updateCheckManaged: bool(reply.update_check_managed),
    usagePingManaged: bool(reply.usage_ping_managed),
    localPolicyStatus: lps === "ok" || lps === "missing" || lps === "invalid" ? lps : null,
  };
}

/** `statusReply` is the raw `ctl_status` reply, whose `break_glass` flag is the fallback. */
export function breakGlassFrom(reply: unknown, statusReply: unknown): BreakGlassState {
  if (isObject(reply) && reply.ok === true) {
    const status = isObject(reply.status) ? reply.status : {};
    return {
      active: status.enabled === true,
      adminEnabled: reply.admin_enabled === true,
      expiresAtUnix: finite(status.expires_at_unix) ?? 0,
    };
  }
  return { active: isObject(statusReply) && statusReply.break_glass === true, adminEnabled: true, expiresAtUnix: 0 };
}

export function updateInfoFrom(reply: unknown): UpdateInfo | null {
  if (!isObject(reply) || reply.state === "not_applicable") return null;
  return {
    checkEnabled: reply.check_enabled === true,
    latestVersion: str(reply.latest_version),
    currentVersion: str(reply.current_version),
    state: str(reply.state) || "idle",
    failedReason: str(reply.failed_reason),
    releaseNotesUrl: str(reply.release_notes_url),
    msiPath: str(reply.msi_path),
    msiSha256: str(reply.msi_sha256),
    driverMsiVersion: str(reply.driver_msi_version),
    restartExpected: bool(reply.restart_expected) ?? false,
  };
}

/** Each reply is null when its command failed. */
export function appStateFrom(status: unknown, breakGlass: unknown, update: unknown): AppState {
  return {
    daemon: daemonStatusFrom(status),
    breakGlass: breakGlassFrom(breakGlass, status),
    update: updateInfoFrom(update),
  };
}

export const UNREACHABLE_STATE: AppState = appStateFrom(null, null, null);

export function capabilitiesFrom(state: AppState): Capabilities {
  const { daemon, breakGlass } = state;
  const up = daemon.reachability === "reachable";
  const verb = (name: string) => up && daemon.ctlVerbs.includes(name);
  const solo = up && daemon.edition === "solo";
  return {
    edition: daemon.edition,
    breakGlassActive: breakGlass.active,
    canStartBreakGlass: breakGlass.adminEnabled && !breakGlass.active && verb("break-glass"),
    canEndBreakGlass: breakGlass.active && verb("disable-break-glass"),
    supportsLocalPolicy: verb("get-local-policy"),
    canPersistPolicyEdits: solo && verb("set-local-policy"),
    supportsEventsHistory: verb("get-events"),
    supportsEventsTail: verb("tail-events"),
    supportsWatchApplist: verb("get-watch-applist"),
    supportsAnalyzeNoise: verb("analyze-noise"),
    canUseRuleLibrary: solo && verb("rule-library-get"),
    showUpdateUi: solo,
    canCheckUpdates: solo && verb("check-updates-now"),
    canEditUpdateSettings: solo && verb("set-update-settings"),
  };
}
