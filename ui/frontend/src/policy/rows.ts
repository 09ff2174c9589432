// What the rule lists show: single rules, user group runs and read-only vendor packs.
import {
  destinationValue,
  groupOf,
  isObject,
  isRule,
  isUserKey,
  listOf,
  portsText,
  ruleAction,
  ruleGlob,
  type PolicyDoc,
  type Rule,
  type RuleAction,
} from "./policyDoc";
import type { DestinationKind, Flavor, PlaneKind } from "./ruleForm";

export interface RowMember {
  id: string;
  glob: string;
  enabled: boolean;
  action: RuleAction;
  /** Network members: their destinations, for the connection tester. */
  destinations?: RowDestination[];
}

export interface RowDestination {
  kind: DestinationKind;
  value: string;
  ports: string;
  protocol: string;
}

export interface PolicyRow {
  id: string;
  kind: "user" | "vendor";
  shape: "rule" | "group";
  groupKey: string | null;
  title: string;
  enabled: boolean;
  action: RuleAction | "mixed";
  matcher: string | null;
  children: string[];
  memberIds: string[];
  members: RowMember[];
  /** User group rows: the members of this row's own run (a group split by other rules has several). */
  runMembers: RowMember[] | null;
  note: string;
  destinations: RowDestination[] | null;
  count: number;
  enabledCount: number;
  switchedOn: boolean;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function rowDestinations(rule: Rule): RowDestination[] {
  const list = Array.isArray(rule.destinations) ? rule.destinations.filter(isObject) : [];
  return list.map((d) => ({
    kind: d.host !== undefined ? "hostname" : d.cidr !== undefined ? "cidr" : "ip",
    value: destinationValue(d),
    ports: portsText(d.port),
    protocol: typeof d.proto === "string" ? d.proto : "any",
  }));
}

function ruleTitle(rule: Rule, kind: PlaneKind): string {
  if (kind === "network") return rowDestinations(rule)[0]?.value ?? "";
  return ruleGlob(rule, kind);
}

const member = (rule: Rule, kind: PlaneKind, flavor: Flavor): RowMember => ({
  id: rule.id as string,
  glob: ruleGlob(rule, kind),
  enabled: rule.enabled === true,
  action: ruleAction(rule, flavor),
  ...(kind === "network" ? { destinations: rowDestinations(rule) } : {}),
});

function combinedAction(members: RowMember[]): RuleAction | "mixed" {
  if (members.length === 0) return "allow";
  const first = members[0]!.action;
  return members.every((m) => m.action === first) ? first : "mixed";
}

/** The rules of a list that rows are made of: objects with a text id, slot markers left out. */
export function rowRules(list: unknown[]): Rule[] {
  return list.filter((r): r is Rule => isRule(r) && typeof r.id === "string");
}

/** Consecutive rules of one group form a run; any other rule is a run of its own. */
export function runsOf(rules: Rule[]): Rule[][] {
  const runs: Rule[][] = [];
  for (const rule of rules) {
    const key = groupOf(rule)?.key ?? null;
    const last = runs.at(-1);
    const lastKey = last ? (groupOf(last[0]!)?.key ?? null) : null;
    if (key !== null && last && lastKey === key) last.push(rule);
    else runs.push([rule]);
  }
  return runs;
}

export function buildRows(doc: PolicyDoc | null, kind: PlaneKind, flavor: Flavor): PolicyRow[] {
  if (!doc) return [];
  const rules = rowRules(listOf(doc, kind));
  const byGroup = new Map<string, Rule[]>();
  for (const r of rules) {
    const g = groupOf(r);
    if (g) byGroup.set(g.key, [...(byGroup.get(g.key) ?? []), r]);
  }
  return runsOf(rules).map((run) => {
    const first = run[0]!;
    const group = groupOf(first);
    if (!group) {
      const m = member(first, kind, flavor);
      return {
        id: m.id,
        kind: "user",
        shape: "rule",
        groupKey: null,
        title: ruleTitle(first, kind),
        enabled: m.enabled,
        action: m.action,
        matcher: m.glob,
        children: [m.glob],
        memberIds: [m.id],
        members: [m],
        runMembers: null,
        note: "",
        destinations: kind === "network" ? rowDestinations(first) : null,
        count: 1,
        enabledCount: m.enabled ? 1 : 0,
        switchedOn: m.enabled,
      };
    }
    const user = isUserKey(group.key);
    const whole = user ? byGroup.get(group.key)! : run;
    const members = whole.map((r) => member(r, kind, flavor));
    const runMembers = run.map((r) => member(r, kind, flavor));
    const enabled = members.filter((m) => m.enabled).length;
    const n = members.length;
    let note: string;
    if (enabled > 0 && enabled < n) note = `${enabled} of ${n} on`;
    else if (user) note = plural(n, "rule");
    else if (kind === "network") note = plural(whole.reduce((sum, r) => sum + rowDestinations(r).length, 0), "destination");
    else note = plural(n, "pattern");
    return {
      id: first.id as string,
      kind: user ? "user" : "vendor",
      shape: "group",
      groupKey: group.key,
      title: groupOf(whole[0]!)!.label,
      enabled: members.every((m) => m.enabled),
      action: combinedAction(members),
      matcher: null,
      children: members.map((m) => m.glob),
      memberIds: members.map((m) => m.id),
      members,
      runMembers: user ? runMembers : null,
      note,
      destinations: kind === "network" ? whole.flatMap(rowDestinations) : null,
      count: user ? runMembers.length : 1,
      enabledCount: user ? runMembers.filter((m) => m.enabled).length : enabled > 0 ? 1 : 0,
      switchedOn: enabled > 0,
    };
  });
}

/** What a distribution did not enforce after a WSL save: its patterns, or the rule ids when known. */
export type RejectedMarks =
  | { by: "patterns"; patterns: ReadonlySet<string> }
  | { by: "ids"; process: ReadonlySet<string>; file: ReadonlySet<string> };

export function rowRejected(row: PolicyRow, kind: PlaneKind, marks: RejectedMarks): boolean {
  const memberMarked = (m: RowMember) =>
    marks.by === "patterns" ? marks.patterns.has(m.glob) : kind !== "network" && marks[kind].has(m.id);
  if (row.shape === "rule") return row.members.some(memberMarked);
  if (row.kind === "user") return (row.runMembers ?? []).some(memberMarked);
  return marks.by === "patterns" && row.children.some((p) => marks.patterns.has(p));
}
