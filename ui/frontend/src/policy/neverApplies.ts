// Deny rules that can never take effect: the first matching rule decides, so a deny below an allow
// that already covers everything it covers never blocks anything.
import { destinationCovers, parseDestination, type ParsedDestination } from "./destinations";
import { candidateSets, checkWindowsPattern, cutAtNul, patternCovers } from "./patterns";
import { isObject, LIST_OF, nonEmptyText } from "./policyDoc";
import type { PlaneKind } from "./ruleForm";

export interface NeverAppliesEntry {
  /** The allow rule that covers the deny rule. */
  byId: string;
  byText: string;
  byGroup: string | null;
}

const OPERATIONS = ["read", "modify", "any"];

interface ReadRule {
  id: string;
  action: "allow" | "deny";
  text: string;
  group: string | null;
  candidates: string[];
  sure: string[];
  operation: string;
  destinations: ParsedDestination[];
  loopback: boolean;
}

type Obj = Record<string, unknown>;

function networkText(id: string, destinations: unknown[]): string {
  const first = destinations[0];
  if (!isObject(first)) return id;
  const addr = [first.host, first.cidr, first.ip].find((v) => typeof v === "string") ?? "";
  const port = first.port === undefined || first.port === 0 ? "any" : String(first.port);
  const more = destinations.length - 1;
  return `${String(addr)}:${port}${more > 0 ? ` and ${more} more` : ""}`;
}

function readRule(r: Obj, plane: PlaneKind): ReadRule | null {
  if (!nonEmptyText(r.id) || (r.action !== "allow" && r.action !== "deny")) return null;
  const rule: ReadRule = {
    id: r.id,
    action: r.action,
    text: "",
    group: nonEmptyText(r.vendor_group) && nonEmptyText(r.vendor_group_label) ? r.vendor_group_label : null,
    candidates: [],
    sure: [],
    operation: "any",
    destinations: [],
    loopback: r.match_loopback === true,
  };
  if (plane === "network") {
    const list = Array.isArray(r.destinations) ? r.destinations : [];
    rule.text = networkText(r.id, list);
    const parsed = list.map(parseDestination);
    if (parsed.every((d) => d !== null)) rule.destinations = parsed as ParsedDestination[];
    return rule;
  }
  const raw = plane === "file" ? r.path : r.app;
  rule.text = typeof raw === "string" ? raw : "";
  if (plane === "file") rule.operation = r.operation === undefined ? "any" : String(r.operation);
  if (cutAtNul(rule.text) !== "" && checkWindowsPattern(rule.text) === null) {
    const sets = candidateSets(rule.text, plane);
    rule.candidates = sets.all;
    rule.sure = sets.sure;
  }
  return rule;
}

function ruleCovers(a: ReadRule, b: ReadRule, plane: PlaneKind): boolean {
  if (plane === "network") {
    if (a.destinations.length === 0 || b.destinations.length === 0) return false;
    if (b.loopback && !a.loopback) return false;
    return b.destinations.every((db) => a.destinations.some((da) => destinationCovers(da, db)));
  }
  if (a.candidates.length === 0 || b.candidates.length === 0) return false;
  if (plane === "file") {
    if (!OPERATIONS.includes(a.operation) || !OPERATIONS.includes(b.operation)) return false;
    if (a.operation !== "any" && a.operation !== b.operation) return false;
  }
  return b.candidates.every((cb) => a.sure.some((sa) => patternCovers(sa, cb)));
}

/** Deny rules of one plane that never apply, by id, with the allow rule that covers each. */
export function findNeverApplies(policy: unknown, plane: PlaneKind): Map<string, NeverAppliesEntry> {
  const found = new Map<string, NeverAppliesEntry>();
  const list = isObject(policy) && Array.isArray(policy[LIST_OF[plane]]) ? (policy[LIST_OF[plane]] as unknown[]) : [];
  const occurrences = new Map<unknown, number>();
  for (const r of list) if (isObject(r)) occurrences.set(r.id, (occurrences.get(r.id) ?? 0) + 1);

  const earlier: ReadRule[] = [];
  for (const r of list) {
    if (!isObject(r) || r._solo_slot === true || r.enabled !== true) continue;
    const rule = readRule(r, plane);
    if (!rule) continue;
    if (rule.action === "deny") {
      const cover = earlier.find((e) => ruleCovers(e, rule, plane));
      if (cover && cover.action === "allow" && occurrences.get(rule.id) === 1) {
        found.set(rule.id, { byId: cover.id, byText: cover.text, byGroup: cover.group });
      }
    }
    earlier.push(rule);
  }
  return found;
}

const NOUNS: Record<PlaneKind, string> = { file: "file", process: "program", network: "destination" };

export function neverAppliesText(plane: PlaneKind, entry: NeverAppliesEntry): string {
  const group = entry.byGroup !== null ? ` in "${entry.byGroup}"` : "";
  return (
    `Never applies. The allow rule "${entry.byText}"${group} above it covers every ${NOUNS[plane]} this rule covers, ` +
    "and the first matching rule decides. To make this rule block, drag it above that rule, or narrow or turn off that allow."
  );
}

export function groupNeverAppliesText(count: number): string {
  return count === 1
    ? "1 rule in this group never applies: an allow rule above covers it. Expand the group to see which."
    : `${count} rules in this group never apply: an allow rule above covers them. Expand the group to see which.`;
}

/**
 * The never-applies line of a row: a single rule shows its own text, a collapsed group or pack the
 * count of its flagged members, an expanded one nothing (each member shows its own).
 */
export function rowNeverAppliesText(
  plane: PlaneKind,
  row: { shape: "rule" | "group"; runMembers: { id: string }[] | null; members: { id: string }[]; memberIds: string[] },
  found: Map<string, NeverAppliesEntry>,
  expanded: boolean,
): string | null {
  if (row.shape === "rule") {
    const entry = found.get(row.memberIds[0] ?? "");
    return entry ? neverAppliesText(plane, entry) : null;
  }
  if (expanded) return null;
  const ids = row.runMembers?.map((m) => m.id) ?? (row.members.length ? row.members.map((m) => m.id) : row.memberIds);
  const count = ids.filter((id) => found.has(id)).length;
  return count > 0 ? groupNeverAppliesText(count) : null;
}
