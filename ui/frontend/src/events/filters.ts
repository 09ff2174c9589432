// The events list's filters. They run once per change of the rows or the filters (never per row
// drawn), so a large buffer stays responsive.
import { KNOWN_AGENTS, type EventRow } from "./normalize";

export type ActionFilter = "all" | "deny" | "allow" | "logged";
export type KindFilter = "all" | "file" | "proc" | "network";
export type RangeFilter = "1h" | "24h" | "7d" | "all";

export interface EventFilters {
  action: ActionFilter;
  kind: KindFilter;
  /** "all", an agent id, or "other". */
  agent: string;
  range: RangeFilter;
  search: string;
  /** "all", "host", or "wsl:" and a distribution's GUID. */
  origin: string;
}

export const DEFAULT_FILTERS: EventFilters = { action: "all", kind: "all", agent: "all", range: "24h", search: "", origin: "all" };

export const ACTION_OPTIONS: [ActionFilter, string][] = [
  ["all", "All"],
  ["deny", "Denied"],
  ["allow", "Allowed"],
  ["logged", "Logged"],
];
export const KIND_OPTIONS: [KindFilter, string][] = [
  ["all", "All"],
  ["file", "File"],
  ["proc", "Process"],
  ["network", "Network"],
];
export const RANGE_OPTIONS: [RangeFilter, string][] = [
  ["1h", "Last hour"],
  ["24h", "Last 24h"],
  ["7d", "Last 7 days"],
  ["all", "All"],
];

const RANGE_MS: Record<RangeFilter, number | null> = { "1h": 3600_000, "24h": 86400_000, "7d": 7 * 86400_000, all: null };

/** Rows that are bookkeeping, not something to look at. */
const HIDDEN_SUBKINDS = new Set(["process_exit", "agent_scoped"]);

/** "All", the known agents, every other agent id seen (sorted), "Other". */
export function agentOptions(rows: EventRow[]): [string, string][] {
  const known = new Set(KNOWN_AGENTS.map((a) => a.id));
  const seen = new Set<string>();
  for (const r of rows) if (!known.has(r.agent) && r.agent !== "other") seen.add(r.agent);
  return [["all", "All"], ...KNOWN_AGENTS.map((a): [string, string] => [a.id, a.label]), ...[...seen].sort().map((id): [string, string] => [id, id]), ["other", "Other"]];
}

export const rangeStart = (range: RangeFilter, now: number): number | null => {
  const span = RANGE_MS[range];
  return span === null ? null : now - span;
};

export function rowPasses(row: EventRow, f: EventFilters, now: number, linkedText?: (row: EventRow) => string): boolean {
  if (HIDDEN_SUBKINDS.has(row.subkind)) return false;
  if (f.action !== "all" && !(row.isDecision && row.action === f.action)) return false;
  if (f.kind !== "all" && row.kind !== f.kind) return false;
  if (f.agent !== "all" && row.agent !== f.agent) return false;
  const start = rangeStart(f.range, now);
  if (start !== null) {
    const ms = Date.parse(row.ts);
    if (row.ts === "" || Number.isNaN(ms) || ms < start) return false;
  }
  if (f.origin === "host" && row.origin) return false;
  if (f.origin.startsWith("wsl:") && row.origin?.guid !== f.origin.slice(4)) return false;
  const needle = f.search.trim().toLowerCase();
  if (needle !== "") {
    const hay = [row.resource, row.remoteHost, row.rule, linkedText?.(row) ?? "", row.process];
    if (!hay.some((s) => s.toLowerCase().includes(needle))) return false;
  }
  return true;
}

/** "Load older" and the capped note stop once the loaded history reaches 10 minutes before the range. */
export function olderFooterHidden(range: RangeFilter, edgeTs: string | null, now: number): boolean {
  const start = rangeStart(range, now);
  if (start === null || edgeTs === null) return false;
  const edge = Date.parse(edgeTs);
  return !Number.isNaN(edge) && edge < start - 10 * 60_000;
}

/** A chosen distribution that is no longer known switches the origin filter back to "All". */
export function validOrigin(origin: string, knownGuids: string[]): string {
  if (origin.startsWith("wsl:") && !knownGuids.includes(origin.slice(4))) return "all";
  return origin;
}
