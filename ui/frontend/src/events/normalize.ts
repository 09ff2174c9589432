// Event records as the page reads them: every member may be missing or of the wrong type, so each
// is read with its default, and the row the lists draw is built once per record.
import { isObject } from "../json";

export type EventKind = "file" | "network" | "proc";
export type EventAction = "deny" | "allow" | "logged";

export interface EventOrigin {
  kind: "wsl";
  guid: string;
  name: string;
}

export interface EventRow {
  uid: string;
  id: number;
  kind: EventKind;
  subkind: string;
  isDecision: boolean;
  action: EventAction;
  ts: string;
  t: string;
  agent: string;
  process: string;
  pid: number;
  ppid: number;
  resource: string;
  secondaryPath: string;
  remoteHost: string;
  rule: string;
  ruleIdx: number;
  syscall: string;
  chain: string[];
  repeatCount: number;
  lastSeen: string;
  coalesceId: string;
  matchedRuleId: string;
  source: string;
  accessMode: string;
  origin?: EventOrigin;
}

export interface KnownAgent {
  id: string;
  label: string;
  colour: string;
  glyph: string;
}

export const KNOWN_AGENTS: KnownAgent[] = [
  { id: "claude", label: "claude", colour: "#d97757", glyph: "C" },
  { id: "cursor", label: "cursor", colour: "#5b8def", glyph: "C" },
  { id: "copilot", label: "copilot", colour: "#7d6df4", glyph: "C" },
  { id: "codex", label: "codex-cli", colour: "#41a37a", glyph: "C" },
];
export const OTHER_AGENT: KnownAgent = { id: "other", label: "other", colour: "#8a8f98", glyph: "" };

/** How an agent id is shown: known agents by their entry, anything else by its id in grey, no glyph. */
export function agentInfo(id: string): KnownAgent {
  return KNOWN_AGENTS.find((a) => a.id === id) ?? (id === "other" ? OTHER_AGENT : { ...OTHER_AGENT, id, label: id });
}

const VERIFICATION_TYPES = new Set([
  "agent_verified",
  "agent_signature_invalid",
  "unsigned_agent_match",
  "agent_unknown_publisher",
  "agent_verification_indeterminate",
  "tracking_capacity_reached",
]);

const CHAIN_SEPARATOR = "\u0001";

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function lastComponent(path: string): string {
  const cut = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return path.slice(cut + 1);
}

const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

function agentAlias(name: string): string {
  if (name === "all" || name === "other") return `${name}.exe`;
  if (name === "copilot-runtime") return "copilot";
  return name;
}

function agentFromChain(chain: string, parentPath: string): string {
  const first = chain.split(CHAIN_SEPARATOR, 1)[0]!.trim();
  let name = asciiLower(lastComponent(first));
  if (name.length > 4 && name.endsWith(".exe")) name = name.slice(0, -4);
  if (name !== "") return agentAlias(name);
  let parent = asciiLower(lastComponent(parentPath));
  if (parent.endsWith(".exe")) parent = parent.slice(0, -4);
  parent = agentAlias(parent);
  return KNOWN_AGENTS.some((a) => a.id === parent) ? parent : "other";
}

function clockText(ts: string): string {
  const ms = Date.parse(ts);
  if (ts === "" || Number.isNaN(ms)) return ts;
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function ruleOf(ruleId: number): { rule: string; ruleIdx: number } {
  if (ruleId === -2) return { rule: "block list", ruleIdx: -2 };
  if (ruleId <= 0) return { rule: "— no match", ruleIdx: -1 };
  return { rule: `#${ruleId}`, ruleIdx: ruleId };
}

/** One record into the row the lists show; `uid` is the row's key, `origin` only for mirrored rows. */
export function normalizeEvent(record: unknown, uid: string, origin?: EventOrigin): EventRow {
  const r = isObject(record) ? record : {};
  const eventType = text(r.event_type);
  const kind: EventKind = eventType.startsWith("file_") ? "file" : eventType.startsWith("network_") ? "network" : "proc";
  const rawAction = text(r.action);
  const action: EventAction =
    rawAction === "deny" || rawAction === "denied" ? "deny" : rawAction === "allow" || rawAction === "allowed" ? "allow" : "logged";
  const ts = text(r.timestamp);
  const parentPath = text(r.parent_path);
  const targetPath = text(r.target_path);
  const accessMode = text(r.access_mode);
  let process = lastComponent(parentPath);
  if (process === "" && VERIFICATION_TYPES.has(eventType)) process = lastComponent(targetPath);
  const repeat = r.repeat_count;
  const row: EventRow = {
    uid,
    id: num(r.id),
    kind,
    subkind: eventType,
    isDecision: /_(allowed|denied|logged|log)$/.test(eventType),
    action,
    ts,
    t: clockText(ts),
    agent: agentFromChain(text(r.ancestor_chain), parentPath),
    process,
    pid: num(r.pid),
    ppid: num(r.ppid),
    resource: targetPath,
    secondaryPath: text(r.secondary_path),
    remoteHost: text(r.remote_host),
    ...ruleOf(num(r.rule_id)),
    syscall: kind === "proc" ? "exec" : accessMode || (kind === "network" ? "net" : "open"),
    chain: text(r.argv_chain)
      .split(CHAIN_SEPARATOR)
      .map((s) => s.trim())
      .filter((s) => s !== ""),
    repeatCount: typeof repeat === "number" && Number.isInteger(repeat) && repeat >= 1 ? repeat : 1,
    lastSeen: text(r.last_seen),
    coalesceId: text(r.coalesce_id),
    matchedRuleId: text(r.matched_rule_id),
    source: text(r.source),
    accessMode,
  };
  if (origin) row.origin = origin;
  return row;
}

/** Two rows for the same happening (a stored copy of a live row) share this key. */
export function duplicateKey(row: EventRow): string {
  return [row.t, row.pid, row.subkind, row.resource, row.action, row.syscall, row.process, row.ts.slice(0, 10)].join("|");
}

/** The resource as shown: without the kernel's "\??\" prefix. */
export const displayResource = (resource: string) => (resource.startsWith("\\??\\") ? resource.slice(4) : resource);

export interface EventsReply {
  events: unknown[];
  total: number;
  hasMore: boolean;
  error: string | null;
}

export function readEventsReply(reply: unknown): EventsReply {
  const r = isObject(reply) ? reply : {};
  return {
    events: Array.isArray(r.events) ? r.events : [],
    total: num(r.total),
    hasMore: r.has_more === true,
    error: typeof r.error === "string" && r.error !== "" ? r.error : null,
  };
}
