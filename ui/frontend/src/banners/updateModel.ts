// The update model: the service's update information turned into one banner state (also the
// settings window's status line), the per-user snooze store, and the install outcome texts.
import type { Edition, LocalPolicyStatus, UpdateInfo } from "../appState";
import { isObject } from "../json";

export type UpdateBannerKind =
  | "none"
  | "available"
  | "downloading"
  | "verifying"
  | "osTooOld"
  | "verifyDiag"
  | "installStagedReboot"
  | "installFailedVerify"
  | "installFailedGeneric";

export interface UpdateBannerState {
  kind: UpdateBannerKind;
  version: string;
  sha256: string;
  releaseNotesUrl: string;
  settingsStatus: string;
  dismissible: boolean;
  requiresRestart: boolean;
}

export interface SnoozeEntry {
  sha256: string;
  version: string;
  /** Milliseconds since the epoch; null for a snooze without end. */
  snoozedUntil: number | null;
}

export const SNOOZE_KEY = "ostrik.update.snooze";
export const REMIND_LATER_MS = 24 * 60 * 60 * 1000;

/** Three dot-separated decimal numbers, or null. */
export function parseVersion(v: string): [number, number, number] | null {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(v);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

export function isNewer(latest: string, current: string): boolean {
  const a = parseVersion(latest);
  const b = parseVersion(current);
  if (!a || !b) return false;
  for (let i = 0; i < 3; i++) {
    const x = a[i] as number;
    const y = b[i] as number;
    if (x !== y) return x > y;
  }
  return false;
}

const active = (e: SnoozeEntry, now: number) => e.snoozedUntil === null || e.snoozedUntil > now;

export function updateBannerState(update: UpdateInfo | null, snoozes: SnoozeEntry[], now: number): UpdateBannerState {
  const base: UpdateBannerState = {
    kind: "none",
    version: update?.latestVersion ?? "",
    sha256: update?.msiSha256 ?? "",
    releaseNotesUrl: update?.releaseNotesUrl ?? "",
    settingsStatus: "Up to date",
    dismissible: false,
    requiresRestart: false,
  };
  if (!update || !update.checkEnabled) return base;
  const newer = isNewer(update.latestVersion, update.currentVersion);
  const byHash = update.msiSha256 !== "" && snoozes.some((e) => e.sha256 === update.msiSha256 && active(e, now));
  const byVersion = snoozes.some((e) => e.version === update.latestVersion && active(e, now));
  const restart = { ...base, kind: "installStagedReboot" as const, settingsStatus: "Restart required", dismissible: update.latestVersion !== "" };
  switch (update.state) {
    case "ready":
      if (!newer || byHash) return { ...base, settingsStatus: newer ? "Update available (reminder snoozed)" : "Up to date" };
      return { ...base, kind: "available", settingsStatus: "Update available", dismissible: true, requiresRestart: update.restartExpected };
    case "downloading":
      return !newer || byVersion ? base : { ...base, kind: "downloading", settingsStatus: "Downloading…" };
    case "verifying":
      return !newer || byVersion ? base : { ...base, kind: "verifying", settingsStatus: "Verifying…" };
    case "failed":
      if (update.failedReason === "os_too_old") return { ...base, kind: "osTooOld", settingsStatus: "Needs a newer Windows" };
      if (["download_failed", "cancelled", "rename_failed"].includes(update.failedReason)) return base;
      return { ...base, kind: "verifyDiag", settingsStatus: "Couldn't verify the latest update; it was not installed." };
    case "staged_reboot_pending":
      return byVersion ? base : restart;
    case "failed_install":
      if (byVersion) return base;
      if (update.failedReason === "reboot_required_service_locked") return restart;
      if (update.failedReason.startsWith("reverify_")) return { ...base, kind: "installFailedVerify", settingsStatus: "Couldn't verify update" };
      if (update.failedReason === "not_ready") return base;
      return { ...base, kind: "installFailedGeneric", settingsStatus: "Last install failed" };
    default:
      return base;
  }
}

/** The well-formed entries of a stored value; anything else reads as empty. */
export function parseSnoozes(raw: string | null): SnoozeEntry[] {
  if (raw === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).flatMap((e) => {
    const until = e.snoozedUntil;
    const okUntil = until === null || (typeof until === "number" && Number.isFinite(until));
    return typeof e.sha256 === "string" && typeof e.version === "string" && okUntil
      ? [{ sha256: e.sha256, version: e.version, snoozedUntil: until as number | null }]
      : [];
  });
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function defaultStore(): KeyValueStore | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readSnoozes(store: KeyValueStore | null = defaultStore()): SnoozeEntry[] {
  try {
    return parseSnoozes(store ? store.getItem(SNOOZE_KEY) : null);
  } catch {
    return [];
  }
}

export function writeSnoozes(entries: SnoozeEntry[], store: KeyValueStore | null = defaultStore()): void {
  try {
    store?.setItem(SNOOZE_KEY, JSON.stringify(entries));
  } catch {
    // A failed write leaves the snooze for this window only.
  }
}

/** Replaces any entry with this hash (empty: the version-wide entry for this version). */
export function withSnooze(entries: SnoozeEntry[], entry: SnoozeEntry): SnoozeEntry[] {
  const kept = entries.filter((e) => (entry.sha256 === "" ? !(e.sha256 === "" && e.version === entry.version) : e.sha256 !== entry.sha256));
  return [...kept, entry];
}

/** Drops entries whose version is not newer than the running one; null when nothing was removed. */
export function cleanSnoozes(entries: SnoozeEntry[], currentVersion: string): SnoozeEntry[] | null {
  if (currentVersion === "") return null;
  const kept = entries.filter((e) => isNewer(e.version, currentVersion));
  return kept.length === entries.length ? null : kept;
}

/** The text after an install, by exit code of a failed run; null shows nothing. */
export function installFailureText(exitCode: number | null): string | null {
  if (exitCode === 32) return null;
  if (exitCode === 33) return "Ostrik couldn't verify the update; it was not installed.";
  if (exitCode === 30 || exitCode === 31) return "Couldn't start the update.";
  return "The update didn't finish installing.";
}

export const INSTALL_REJECTED = "Couldn't start the update (elevation error) — try again.";

export interface PolicyLoadTexts {
  headline: string;
  tail: string;
  hint: string | null;
}

export function policyLoadTexts(edition: Edition, status: LocalPolicyStatus | null): PolicyLoadTexts | null {
  if (status !== "missing" && status !== "invalid") return null;
  if (edition === "solo") {
    return status === "missing"
      ? {
          headline: "Your rules are not loaded",
          tail: "The rules file is missing, so only Ostrik's built-in network and persistence-tool rules apply. Saving rules here recreates it.",
          hint: "Repairing Ostrik from Installed apps should also restore the starter rules.",
        }
      : {
          headline: "Your rules are not loaded",
          tail: "The rules file can't be read, so only Ostrik's built-in network and persistence-tool rules apply. Saving rules here replaces it.",
          hint: "To get the starter rules back instead, an administrator can delete %ProgramData%\\Ostrik\\local_policy.json and restart the Ostrik service.",
        };
  }
  return {
    headline: "Local rules are not loaded",
    tail: status === "missing" ? "The local rules file is missing." : "The local rules file can't be read.",
    hint: null,
  };
}

export function policyLoadTooltip(t: PolicyLoadTexts): string {
  return [`${t.headline}.`, t.tail, t.hint].filter((s): s is string => s !== null).join(" ");
}
