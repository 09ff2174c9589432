// Rules files: the strict check of an imported file, the demotion of built-in rules that differ from
// this version's, the change counts the confirmation shows, and the export text. Plain code: the
// Tools section (RulesFileTools.tsx) only calls these and the file commands.
import { isObject } from "../json";
import { checkWindowsPattern, isUncForm } from "../policy/patterns";
import { isSlotMarker, isUserKey, type ListName, type PolicyDoc, type Rule } from "../policy/policyDoc";
import type { PlaneKind } from "../policy/ruleForm";
import { STARTER_RULES } from "./starterRules";

export { STARTER_RULES as StarterRules };

export type RuleLists = Record<ListName, Rule[]>;
export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

const LISTS: [PlaneKind, ListName, string][] = [
  ["process", "process_rules", "process rule"],
  ["file", "file_rules", "file rule"],
  ["network", "network_rules", "network rule"],
];

export const NOT_JSON = "The file is not valid JSON.";
export const NOT_RULES_FILE = "The file is not a Ostrik rules file.";
export const IMPORT_MARKERS = "This file holds managed slot markers, which this version of Ostrik can't import.";
export const EXPORT_MARKERS = "These rules hold managed slot markers, which this version of Ostrik can't export.";

const hasNul = (t: string) => t.includes("\u0000");

// ---- addresses and ports --------------------------------------------------------------------

function isIpv4(text: string): boolean {
  const parts = text.split(".");
  return parts.length === 4 && parts.every((p) => /^[0-9]{1,3}$/.test(p) && Number(p) <= 255);
}

function isIpv6(text: string): boolean {
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(":")) return false;
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch {
    return false;
  }
}

const PORT_ERROR = "'port' must be a port number or a range like 8000-9000";

function portNumber(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const significant = text.replace(/^0+(?=.)/, "");
  if (significant.length > 5) return null;
  const n = Number(significant);
  return n <= 65535 ? n : null;
}

/** The stored port: 0 for any, one number, or "lo-hi"; null when it is not a port. */
export function readPort(port: unknown): number | string | null {
  if (port === undefined) return 0;
  if (typeof port === "number") return Number.isInteger(port) && port >= 0 && port <= 65535 ? port : null;
  if (typeof port !== "string") return null;
  const parts = port.split("-");
  if (parts.length > 2) return null;
  const nums = parts.map(portNumber);
  if (nums.some((n) => n === null)) return null;
  const [lo, hi = lo] = nums as number[];
  if (lo! > hi!) return null;
  if ((lo === 0) !== (hi === 0)) return null;
  return lo === hi ? lo! : `${lo}-${hi}`;
}

function checkDestination(value: unknown): Checked<Rule> {
  if (!isObject(value)) return { ok: false, error: "each destination must be an object" };
  const keys = (["host", "cidr", "ip"] as const).filter((k) => value[k] !== undefined);
  if (keys.length !== 1) return { ok: false, error: "each destination needs exactly one of host, cidr or ip" };
  const key = keys[0]!;
  const text = value[key];
  if (typeof text !== "string" || text === "") return { ok: false, error: `'${key}' must be non-empty text` };
  if (hasNul(text)) return { ok: false, error: "text contains a NUL character" };
  if (key === "host" && text.includes("*")) return { ok: false, error: "a host name cannot contain *" };
  if (key === "cidr" && !text.includes("/")) return { ok: false, error: "a cidr needs a /prefix" };
  if (key === "ip" && text.includes("/")) return { ok: false, error: "an ip has no /prefix" };
  if (key !== "host") {
    const slash = text.indexOf("/");
    const address = slash < 0 ? text : text.slice(0, slash);
    if (slash >= 0) {
      const prefix = text.slice(slash + 1);
      const limit = address.includes(":") ? 128 : 32;
      if (!/^[0-9]+$/.test(prefix) || Number(prefix) > limit) return { ok: false, error: `invalid prefix in ${text}` };
    }
    if (!isIpv4(address) && !isIpv6(address)) return { ok: false, error: `invalid address ${text}` };
  }
  const port = readPort(value.port);
  if (port === null) return { ok: false, error: PORT_ERROR };
  const proto = value.proto === undefined ? "any" : value.proto;
  if (proto !== "tcp" && proto !== "udp" && proto !== "any") return { ok: false, error: "'proto' must be tcp, udp or any" };
  return { ok: true, value: { [key]: text, port, proto } };
}

// ---- one rule -------------------------------------------------------------------------------

/** The validated form of one imported rule, or what is wrong with it. */
export function checkImportedRule(plane: PlaneKind, value: unknown): Checked<Rule> {
  if (!isObject(value)) return { ok: false, error: "is not an object" };
  const r = value;
  if (typeof r.id !== "string" || r.id === "") return { ok: false, error: "missing or invalid 'id'" };
  if (r.action !== "allow" && r.action !== "deny") return { ok: false, error: `'action' must be "allow" or "deny"` };
  if (r.no_event !== undefined && typeof r.no_event !== "boolean") return { ok: false, error: "'no_event' must be true or false" };
  if (r.enabled !== undefined && typeof r.enabled !== "boolean") return { ok: false, error: "'enabled' must be true or false" };
  for (const key of ["vendor_group", "vendor_group_label"] as const) {
    if (r[key] !== undefined && typeof r[key] !== "string") return { ok: false, error: `'${key}' must be text` };
  }
  const common = { id: r.id, action: r.action, no_event: r.no_event === true, enabled: r.enabled !== false };
  const group: Rule = {};
  if (typeof r.vendor_group === "string" && r.vendor_group !== "") group.vendor_group = r.vendor_group;
  if (typeof r.vendor_group_label === "string" && r.vendor_group_label !== "") group.vendor_group_label = r.vendor_group_label;

  if (plane === "process") {
    for (const key of ["agent", "app", "argv_pattern"] as const) {
      if (r[key] !== undefined && typeof r[key] !== "string") return { ok: false, error: `'${key}' must be text` };
    }
    const app = typeof r.app === "string" ? r.app : "";
    const agent = typeof r.agent === "string" ? r.agent : "*";
    const argv = typeof r.argv_pattern === "string" ? r.argv_pattern : "";
    if (app.trim() === "") return { ok: false, error: "needs a program" };
    if ([app, agent, argv].some(hasNul)) return { ok: false, error: "text contains a NUL character" };
    const pattern = checkWindowsPattern(app);
    if (pattern) return { ok: false, error: pattern };
    const out: Rule = { id: common.id, agent, app, action: common.action, no_event: common.no_event, enabled: common.enabled };
    if (argv !== "") out.argv_pattern = argv;
    return { ok: true, value: { ...out, ...group } };
  }

  if (plane === "file") {
    if (r.path !== undefined && typeof r.path !== "string") return { ok: false, error: "'path' must be text" };
    const path = typeof r.path === "string" ? r.path : "";
    if (path.trim() === "") return { ok: false, error: "needs a path" };
    if (hasNul(path)) return { ok: false, error: "text contains a NUL character" };
    if (isUncForm(path)) return { ok: false, error: "network paths aren't protected on Windows" };
    const pattern = checkWindowsPattern(path);
    if (pattern) return { ok: false, error: pattern };
    if (r.operation !== "read" && r.operation !== "modify" && r.operation !== "any") return { ok: false, error: "'operation' must be read, modify or any" };
    return { ok: true, value: { id: common.id, path, operation: r.operation, action: common.action, no_event: common.no_event, enabled: common.enabled, ...group } };
  }

  if (r.match_loopback !== undefined && typeof r.match_loopback !== "boolean") return { ok: false, error: "'match_loopback' must be true or false" };
  if (!Array.isArray(r.destinations) || r.destinations.length === 0) return { ok: false, error: "needs at least one destination" };
  const destinations: Rule[] = [];
  for (const d of r.destinations) {
    const checked = checkDestination(d);
    if (!checked.ok) return checked;
    destinations.push(checked.value);
  }
  return {
    ok: true,
    value: { id: common.id, action: common.action, no_event: common.no_event, enabled: common.enabled, match_loopback: r.match_loopback === true, destinations, ...group },
  };
}

// ---- the file -------------------------------------------------------------------------------

const refOf = (item: unknown, index: number) => (isObject(item) && typeof item.id === "string" && item.id !== "" ? `"${item.id}"` : `#${index + 1}`);

/** The three validated lists of a rules file, or the first thing wrong with it; never part of a file. */
export function checkRulesFile(text: string): Checked<RuleLists> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.startsWith("\uFEFF") ? text.slice(1) : text);
  } catch {
    return { ok: false, error: NOT_JSON };
  }
  // A saved reply of the policy read carries the document in `policy`.
  if (isObject(parsed) && parsed.ok === true && isObject(parsed.policy)) parsed = parsed.policy;
  if (!isObject(parsed) || !LISTS.some(([, list]) => parsed[list] !== undefined)) return { ok: false, error: NOT_RULES_FILE };
  const doc = parsed;
  const out: RuleLists = { process_rules: [], file_rules: [], network_rules: [] };
  for (const [plane, list, noun] of LISTS) {
    if (doc[list] === undefined) continue;
    const items = doc[list];
    if (!Array.isArray(items)) return { ok: false, error: `'${list}' must be a list.` };
    const seen = new Set<string>();
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      if (isSlotMarker(item)) return { ok: false, error: IMPORT_MARKERS };
      const checked = checkImportedRule(plane, item);
      if (!checked.ok) return { ok: false, error: `${noun} ${refOf(item, i)}: ${checked.error}` };
      const id = checked.value.id as string;
      if (seen.has(id)) return { ok: false, error: `${noun} ${refOf(item, i)}: the id is used by more than one ${noun}.` };
      seen.add(id);
      out[list].push(checked.value);
    }
  }
  return { ok: true, value: out };
}

// ---- demotion -------------------------------------------------------------------------------

const withoutEnabled = (rule: Rule) => {
  const { enabled: _enabled, ...rest } = rule;
  return JSON.stringify(rest);
};

/**
 * Pack rules stay pack rules only when this version ships them as they are (switching one off is
 * allowed); any other pack rule becomes the user's own, so it can be edited and is never taken for
 * a built-in one.
 */
export function demoteChangedBuiltins(lists: RuleLists, starter: PolicyDoc = STARTER_RULES): { lists: RuleLists; demoted: number } {
  let demoted = 0;
  const out = { ...lists } as RuleLists;
  for (const [plane, list] of LISTS) {
    const shipped = new Map<string, string>();
    for (const raw of Array.isArray(starter[list]) ? (starter[list] as unknown[]) : []) {
      const checked = checkImportedRule(plane, raw);
      if (checked.ok) shipped.set(checked.value.id as string, withoutEnabled(checked.value));
    }
    out[list] = lists[list].map((rule) => {
      const key = rule.vendor_group;
      if (typeof key !== "string" || key === "" || isUserKey(key)) return rule;
      if (shipped.get(rule.id as string) === withoutEnabled(rule)) return rule;
      demoted++;
      const { vendor_group: _g, vendor_group_label: _l, ...own } = rule;
      return own;
    });
  }
  return { lists: out, demoted };
}

// ---- change counts --------------------------------------------------------------------------

export interface ImportCounts {
  added: number;
  removed: number;
  changed: number;
  reordered: number;
}

function comparable(plane: PlaneKind, rule: Rule): string {
  const checked = checkImportedRule(plane, rule);
  if (checked.ok) return JSON.stringify(checked.value);
  const { source: _source, ...rest } = rule;
  return JSON.stringify(rest);
}

export function countImportChanges(displayed: PolicyDoc | null, lists: RuleLists): ImportCounts {
  const counts: ImportCounts = { added: 0, removed: 0, changed: 0, reordered: 0 };
  for (const [plane, list] of LISTS) {
    const raw = displayed && Array.isArray(displayed[list]) ? (displayed[list] as unknown[]) : [];
    const shown = raw.filter((r): r is Rule => isObject(r) && !isSlotMarker(r) && typeof r.id === "string");
    const shownById = new Map(shown.map((r) => [r.id as string, r]));
    const importedById = new Map(lists[list].map((r) => [r.id as string, r]));
    for (const id of importedById.keys()) if (!shownById.has(id)) counts.added++;
    for (const id of shownById.keys()) if (!importedById.has(id)) counts.removed++;
    for (const [id, rule] of importedById) {
      const before = shownById.get(id);
      if (before && comparable(plane, before) !== comparable(plane, rule)) counts.changed++;
    }
    const commonShown = shown.map((r) => r.id as string).filter((id) => importedById.has(id));
    const commonImported = lists[list].map((r) => r.id as string).filter((id) => shownById.has(id));
    commonShown.forEach((id, i) => {
      if (commonImported[i] !== id) counts.reordered++;
    });
  }
  return counts;
}

// ---- export ---------------------------------------------------------------------------------

export function exportText(doc: PolicyDoc): Checked<string> {
  const copy: PolicyDoc = { ...doc };
  for (const [, list] of LISTS) {
    const items = doc[list];
    if (!Array.isArray(items)) continue;
    if (items.some(isSlotMarker)) return { ok: false, error: EXPORT_MARKERS };
    copy[list] = items.map((item) => {
      if (!isObject(item)) return item;
      const { source: _source, ...rest } = item;
      return rest;
    });
  }
  return { ok: true, value: `${JSON.stringify(copy, null, 2)}\n` };
}

// ---- names ----------------------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, "0");

/** Local time as 2026-03-01T09-05-07: sorts by time and is a valid file name everywhere. */
export function fileStamp(at: Date): string {
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}T${two(at.getHours())}-${two(at.getMinutes())}-${two(at.getSeconds())}`;
}

export const exportFileName = (at: Date, dirty: boolean) => `ostrik-policy-${dirty ? "draft-" : ""}${fileStamp(at)}.json`;
export const backupFileName = (at: Date) => `ostrik-policy-backup-${fileStamp(at)}.json`;

// ---- confirmation texts ---------------------------------------------------------------------

export function countsLine(c: ImportCounts): string {
  const parts: string[] = [];
  if (c.added) parts.push(`${c.added} ${c.added === 1 ? "rule" : "rules"} added`);
  if (c.removed) parts.push(`${c.removed} removed`);
  if (c.changed) parts.push(`${c.changed} changed`);
  if (c.reordered) parts.push(`${c.reordered} moved`);
  return parts.length ? parts.join(" · ") : "No rule changes.";
}

export function demotedLine(n: number): string | null {
  if (n === 0) return null;
  return n === 1
    ? "1 built-in rule differs from this version of Ostrik and becomes one of your own rules."
    : `${n} built-in rules differ from this version of Ostrik and become your own rules.`;
}
