// The tray popover's model: the watch-list reducer with its grouping, the break-glass durations and
// outcome texts, and the small texts of the popover's sections.
import { displayResource, type EventRow } from "../events/normalize";
import { isObject } from "../json";
import { fitRemoteHost } from "../statusTexts";

export interface WatchEntry {
  ancestorRoot: string;
  canonicalName: string;
  pid: number | null;
  taskCookie: number | null;
  processPath: string;
  isRoot: boolean;
  addedWallNs: number;
  rootExited: boolean;
  rootPid: number | null;
  rootTaskCookie: number | null;
}

export interface MonitoredGroup {
  key: string;
  name: string;
  rootPid: number | null;
  rootTaskCookie: number | null;
  members: WatchEntry[];
  count: number;
  shown: WatchEntry[];
  exited: boolean;
  rootPath: string;
}

export interface UnprotectedItem {
  label: string;
  pid: number | null;
  processPath: string;
}

export type MonitoredView =
  | { kind: "never-seen" }
  | { kind: "hard" }
  | { kind: "banner"; text: string }
  | { kind: "empty" }
  | { kind: "unprotected"; header: string; reason: string; items: UnprotectedItem[] }
  | { kind: "list"; groups: MonitoredGroup[]; stale: boolean };

export const NEVER_SEEN: MonitoredView = { kind: "never-seen" };
export const HARD_TEXT = "Monitored is unavailable from this daemon";
export const EMPTY_TEXT = "No agents running";

const U32_MAX = 4_294_967_295;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const int = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const u32 = (v: unknown): number | null => (typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= U32_MAX ? v : null);

export function readWatchEntry(v: Record<string, unknown>): WatchEntry {
  const rootPid = u32(v.root_pid);
  const rootCookie = u32(v.root_task_cookie);
  const both = rootPid !== null && rootCookie !== null;
  return {
    ancestorRoot: str(v.ancestor_root),
    canonicalName: str(v.canonical_name),
    pid: int(v.pid),
    taskCookie: int(v.task_cookie),
    processPath: str(v.process_path),
    isRoot: v.is_root === true,
    addedWallNs: int(v.added_wall_ns) ?? 0,
    rootExited: v.root_exited === true,
    rootPid: both ? rootPid : null,
    rootTaskCookie: both ? rootCookie : null,
  };
}

export function groupEntries(entries: WatchEntry[]): MonitoredGroup[] {
  const byKey = new Map<string, MonitoredGroup>();
  for (const e of entries) {
    const name = e.ancestorRoot || "other";
    const key = e.rootPid === null ? name : `${name}:${e.rootPid}:${e.rootTaskCookie}`;
    let g = byKey.get(key);
    if (!g) {
      g = { key, name, rootPid: e.rootPid, rootTaskCookie: e.rootTaskCookie, members: [], count: 0, shown: [], exited: false, rootPath: "" };
      byKey.set(key, g);
    }
    g.members.push(e);
  }
  const groups = [...byKey.values()];
  for (const g of groups) {
    g.members.sort((a, b) => Number(b.isRoot) - Number(a.isRoot) || a.addedWallNs - b.addedWallNs);
    g.count = g.members.length;
    g.shown = g.rootPid === null ? g.members : g.members.filter((m) => !m.isRoot);
    g.exited = g.members.every((m) => m.rootExited);
    g.rootPath = g.rootPid === null ? "" : (g.members.find((m) => m.isRoot && m.pid === g.rootPid)?.processPath ?? "");
  }
  return groups.sort(
    (a, b) => a.name.localeCompare(b.name) || (a.rootPid ?? -1) - (b.rootPid ?? -1) || (a.rootTaskCookie ?? -1) - (b.rootTaskCookie ?? -1),
  );
}

const UNPROTECTED_REASONS: Record<string, string> = {
  break_glass: "Protection paused — nothing is blocked or recorded",
  gate_off: "Enforcement is off",
  drivers_stopped: "Process control is off — Ostrik exec driver not running",
  no_exec_policy: "Policy not loaded yet",
};

function keep(previous: MonitoredView | null): MonitoredView {
  if (previous?.kind === "list") return { ...previous, stale: true };
  return previous ?? NEVER_SEEN;
}

export function monitoredViewFromReply(reply: unknown, previous: MonitoredView | null): MonitoredView {
  if (!isObject(reply)) return keep(previous);
  if ("error" in reply || reply.schema_version !== 1) return { kind: "hard" };
  const availability = isObject(reply.availability) ? reply.availability : {};
  const state = typeof availability.state === "string" ? availability.state : "ok";
  const reason = str(availability.reason);
  const scan = reply.source_mode === "scan";
  if (scan && Array.isArray(reply.unprotected)) {
    const items = reply.unprotected.filter(isObject).flatMap((u) => {
      const names = Array.isArray(u.names) ? u.names.filter((n): n is string => typeof n === "string" && n !== "") : [];
      return names.length ? [{ label: names.join(" / "), pid: int(u.pid), processPath: str(u.process_path) }] : [];
    });
    const why = UNPROTECTED_REASONS[str(reply.unprotected_reason)];
    if (items.length > 0 && why !== undefined) {
      const r = str(reply.unprotected_reason);
      const header = r === "drivers_stopped" ? "Process control is off" : r === "no_exec_policy" ? "Not yet governed" : "Not protected right now";
      return { kind: "unprotected", header, reason: why, items };
    }
  }
  switch (state) {
    case "closed":
      return { kind: "banner", text: reason === "service_down" ? "Ostrik exec driver is not installed or disabled" : "Monitored is temporarily unavailable" };
    case "unsupported":
      return { kind: "banner", text: "Monitored needs a matching Ostrik driver and app" };
    case "exec_not_running":
      return { kind: "banner", text: "Process control is off — Ostrik exec driver not running" };
    case "disarmed":
      return { kind: "banner", text: "Enforcement is off" };
    case "reconciling":
    case "truncated":
    case "io_error":
    case "busy":
      return keep(previous);
  }
  const entries = !scan && Array.isArray(reply.entries) ? reply.entries.filter(isObject).map(readWatchEntry) : [];
  if (entries.length === 0) return { kind: "empty" };
  return { kind: "list", groups: groupEntries(entries), stale: false };
}

/** The MONITORED count: 0 when empty, the members of a list, else none. */
export function monitoredCount(view: MonitoredView): { count: number | null; stale: boolean } {
  if (view.kind === "empty") return { count: 0, stale: false };
  if (view.kind === "list") return { count: view.groups.reduce((n, g) => n + g.count, 0), stale: view.stale };
  return { count: null, stale: false };
}

export function ageText(addedWallNs: number, nowMs: number = Date.now()): string {
  const s = Math.max(0, Math.floor((nowMs * 1e6 - addedWallNs) / 1e9));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h`;
}

export function historyPeriod(seconds: number | null): string {
  if (seconds === null || seconds < 0) return "a few minutes";
  if (seconds < 60) return "under a minute";
  if (seconds < 3600) return `~${Math.max(1, Math.floor(seconds / 60))} min`;
  return `~${Math.floor(seconds / 3600)} h`;
}

const STANDARD_DURATIONS = [5, 15, 30, 60, 120, 240];

export function breakGlassDurations(defaultMinutes: number | null, maxMinutes: number | null): number[] {
  if (defaultMinutes === null || maxMinutes === null) return [];
  const set = new Set(STANDARD_DURATIONS.filter((m) => m <= maxMinutes));
  if (defaultMinutes >= 1 && defaultMinutes <= maxMinutes) set.add(defaultMinutes);
  return [...set].sort((a, b) => a - b);
}

export function durationLabel(minutes: number): string {
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} h` : `${h} h ${m} min`;
}

export function initialDuration(durations: number[], lastChoice: number | null, defaultMinutes: number | null): number | null {
  if (durations.length === 0) return null;
  if (lastChoice !== null && durations.includes(lastChoice)) return lastChoice;
  if (defaultMinutes !== null && durations.includes(defaultMinutes)) return defaultMinutes;
  return durations[durations.length - 1] ?? null;
}

export function breakGlassFailureText(exitCode: number | null): string {
  const n = exitCode === null ? "?" : String(exitCode);
  if (exitCode === 3) return `Ostrik service is not running (${n})`;
  if (exitCode === 10) return `The daemon refused the change (${n})`;
  if (exitCode === 12) return `Break-glass was refused by the service (${n})`;
  return `Break-glass change failed (${n})`;
}
export const BREAK_GLASS_REJECTED = "Break-glass change failed (elevation error)";

export function pausedUntilText(expiresAtUnix: number): string {
  if (!(expiresAtUnix > 0)) return "Protection paused — nothing is blocked or recorded";
  const d = new Date(expiresAtUnix * 1000);
  const hh = String(d.getHours()).padStart(2, "0");
  const mm = String(d.getMinutes()).padStart(2, "0");
  return `Protection paused until ${hh}:${mm} — nothing is blocked or recorded`;
}

export const TRAY_PATH_CHARS = 44;

/** The tray row's path: the resource without "\??\", with a network host fitted beside it. */
export function trayPathText(row: EventRow, chars: number = TRAY_PATH_CHARS): string {
  const resource = displayResource(row.resource);
  if (row.kind === "network" && row.remoteHost !== "") {
    const room = chars - 3;
    const res = resource.length > room - 8 ? `…${resource.slice(resource.length - (room - 9))}` : resource;
    return `${res} · ${fitRemoteHost(row.remoteHost, res, chars)}`;
  }
  return resource.length <= chars ? resource : `…${resource.slice(resource.length - (chars - 1))}`;
}

export function trayRowTooltip(row: EventRow): string {
  return row.kind === "network" && row.remoteHost !== "" ? `${row.resource} · ${row.remoteHost}` : row.resource;
}
