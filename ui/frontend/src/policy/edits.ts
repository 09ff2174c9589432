// Every edit of the policy draft: each works on a deep copy and gives the new document or the
// reason it was refused, checked in a fixed order so the dialogs show one predictable message.
import {
  deepCopy,
  groupOf,
  isObject,
  isRule,
  isSlotMarker,
  isUserKey,
  isVendorRule,
  LIST_OF,
  listOf,
  nonEmptyText,
  PLANES,
  type ListName,
  type PolicyDoc,
  type Rule,
} from "./policyDoc";
import { rowRules, runsOf } from "./rows";
import type { PlaneKind } from "./ruleForm";

export type EditResult = { ok: true; doc: PolicyDoc } | { ok: false; error: string };

export interface Random {
  /** 16 lowercase hex digits. */
  hex16(): string;
  /** A fresh rule id: "u", the time in milliseconds and 8 characters of a random UUID. */
  ruleId(): string;
}

export const defaultRandom: Random = {
  hex16: () => Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join(""),
  ruleId: () => `u${Date.now()}${crypto.randomUUID().slice(0, 8)}`,
};

export type GroupChoice = { kind: "none" } | { kind: "existing"; key: string } | { kind: "new"; name: string };

export type PolicyEdit =
  | { type: "toggle"; kind: PlaneKind; id: string }
  | { type: "updateUser"; kind: PlaneKind; id: string; patch: unknown }
  | { type: "addUser"; kind: PlaneKind; rule: unknown; beforeId?: string }
  | { type: "removeUser"; kind: PlaneKind; id: string }
  | { type: "moveRow"; kind: PlaneKind; index: number; firstId: string; target: number }
  | { type: "setVendorGroupEnabled"; kind: PlaneKind; group: string; enabled: boolean; headId?: string }
  | { type: "setVendorRuleEnabled"; kind: PlaneKind; id: string; enabled: boolean }
  | { type: "cloneExpandVendorGroup"; kind: PlaneKind; group: string; headId?: string }
  | { type: "customizeIntoUserGroup"; kind: PlaneKind; group: string; headId?: string }
  | { type: "replaceLists"; lists: Partial<Record<ListName, unknown[]>> }
  | { type: "replaceList"; list: ListName; rules: unknown[] }
  | { type: "createUserGroup"; kind: PlaneKind; name: string; rule: unknown }
  | { type: "groupRuleInPlace"; kind: PlaneKind; id: string; name: string }
  | { type: "addRuleToGroup"; kind: PlaneKind; key: string; rule: unknown }
  | { type: "moveRuleToGroup"; kind: PlaneKind; id: string; key: string }
  | { type: "moveRuleOutOfGroup"; kind: PlaneKind; id: string }
  | { type: "renameUserGroup"; kind: PlaneKind; key: string; name: string }
  | { type: "ungroupUserGroup"; kind: PlaneKind; key: string }
  | { type: "deleteUserGroup"; kind: PlaneKind; key: string }
  | { type: "setUserGroupEnabled"; kind: PlaneKind; key: string; enabled: boolean }
  | { type: "editUserRuleAndGroup"; kind: PlaneKind; id: string; patch: unknown; target: GroupChoice };

class Refused extends Error {}
const refuse = (message: string): never => {
  throw new Refused(message);
};

const STALE = "the rule list changed; reload and try again";

/** The plane's list of the copy, made an array if it was missing. */
function list(doc: PolicyDoc, kind: PlaneKind): unknown[] {
  if (!Array.isArray(doc[LIST_OF[kind]])) doc[LIST_OF[kind]] = [];
  return doc[LIST_OF[kind]] as unknown[];
}

function find(doc: PolicyDoc, kind: PlaneKind, id: string): Rule {
  const rule = list(doc, kind).find((r): r is Rule => isRule(r) && r.id === id);
  return rule ?? refuse(`rule not found: ${id}`);
}

function findUser(doc: PolicyDoc, kind: PlaneKind, id: string): Rule {
  const rule = find(doc, kind, id);
  if (isVendorRule(rule)) refuse(`vendor rule is read-only: ${id}`);
  return rule;
}

function idInUse(doc: PolicyDoc, id: string): boolean {
  return PLANES.some((p) => listOf(doc, p).some((r) => isRule(r) && r.id === id));
}

function userGroupMembers(doc: PolicyDoc, kind: PlaneKind, key: string): Rule[] {
  if (!isUserKey(key)) return [];
  return list(doc, kind).filter((r): r is Rule => isRule(r) && groupOf(r)?.key === key);
}

function requireUserGroup(doc: PolicyDoc, kind: PlaneKind, key: string): Rule[] {
  const members = userGroupMembers(doc, kind, key);
  return members.length > 0 ? members : refuse(`group not found: ${key}`);
}

function checkNewRule(doc: PolicyDoc, rule: unknown): Rule {
  if (!isObject(rule)) refuse("rule must be an object");
  const r = rule as Rule;
  if (r.vendor_group !== undefined || r.vendor_group_label !== undefined) refuse("a new rule cannot carry group fields");
  if (!nonEmptyText(r.id)) refuse("new rule needs a non-empty string id");
  if (idInUse(doc, r.id as string)) refuse(`rule id already exists: ${r.id as string}`);
  return deepCopy(r);
}

function checkGroupName(doc: PolicyDoc, kind: PlaneKind, name: string, except: string | null = null): string {
  const trimmed = name.trim();
  if (trimmed === "") refuse("Group name is required.");
  if (trimmed.length > 64) refuse("Group name is too long (max 64 characters).");
  for (const r of list(doc, kind)) {
    if (!isRule(r)) continue;
    const g = groupOf(r);
    if (g && isUserKey(g.key) && g.key !== except && g.label.trim().toLowerCase() === trimmed.toLowerCase()) {
      refuse(`A group named “${g.label}” already exists on this tab.`);
    }
  }
  return trimmed;
}

function allocateGroupKey(doc: PolicyDoc, random: Random): string {
  for (let i = 0; i < 8; i++) {
    const key = `user:${random.hex16()}`;
    if (!PLANES.some((p) => listOf(doc, p).some((r) => isRule(r) && r.vendor_group === key))) return key;
  }
  return refuse("could not allocate a group key");
}

function allocateRuleId(doc: PolicyDoc, random: Random, taken: Set<string>): string {
  for (let i = 0; i < 8; i++) {
    const id = random.ruleId();
    if (!idInUse(doc, id) && !taken.has(id)) return id;
  }
  return refuse("could not allocate a fresh rule id");
}

function clearGroup(rule: Rule): void {
  delete rule.vendor_group;
  delete rule.vendor_group_label;
}

function removeFrom(items: unknown[], item: unknown): void {
  const i = items.indexOf(item);
  if (i >= 0) items.splice(i, 1);
}

/** The index after the last rule of the group in the list. */
function afterLastOf(items: unknown[], members: Rule[]): number {
  return items.lastIndexOf(members.at(-1)) + 1;
}

/** The rule and the consecutive rules of its group that follow it, markers skipped. */
function runFrom(items: unknown[], rule: Rule): Rule[] {
  const key = groupOf(rule)?.key;
  const run = [rule];
  for (let i = items.indexOf(rule) + 1; i < items.length; i++) {
    const r = items[i];
    if (isSlotMarker(r)) continue;
    if (!isRule(r) || groupOf(r)?.key !== key) break;
    run.push(r);
  }
  return run;
}

/** The rules of a vendor pack an operation acts on (see the pack run lookup). */
function packRun(doc: PolicyDoc, kind: PlaneKind, group: string, headId?: string): Rule[] {
  const items = list(doc, kind);
  const inPack = (r: unknown): r is Rule => isRule(r) && r.vendor_group === group;
  let head: Rule | undefined;
  if (headId === undefined) {
    head = items.find(inPack);
  } else {
    const heads = items.filter((r): r is Rule => inPack(r) && r.id === headId);
    if (heads.length > 1) refuse(STALE);
    head = heads[0];
  }
  if (!head) return refuse(`vendor group not found: ${kind}/${group}`);
  if (headId !== undefined) {
    for (let i = items.indexOf(head) - 1; i >= 0; i--) {
      const r = items[i];
      if (isSlotMarker(r)) continue;
      if (inPack(r)) refuse(STALE);
      break;
    }
  }
  const run = [head];
  for (let i = items.indexOf(head) + 1; i < items.length; i++) {
    const r = items[i];
    if (isSlotMarker(r)) continue;
    if (!inPack(r)) break;
    run.push(r);
  }
  return run;
}

function copiesOfRun(doc: PolicyDoc, run: Rule[], random: Random): Rule[] {
  const taken = new Set<string>();
  return run.map((r) => {
    const copy = deepCopy(r);
    clearGroup(copy);
    delete copy.source;
    copy.id = allocateRuleId(doc, random, taken);
    taken.add(copy.id as string);
    return copy;
  });
}

function checkPatch(patch: unknown): Rule {
  if (!isObject(patch)) refuse("patch must be an object");
  const p = patch as Rule;
  if (nonEmptyText(p.vendor_group) && !isUserKey(p.vendor_group)) refuse("a patch cannot make a rule vendor-owned");
  if (p.vendor_group !== undefined || p.vendor_group_label !== undefined) refuse("use a group action to change a rule's group");
  return p;
}

function applyPatch(rule: Rule, patch: Rule): void {
  for (const [k, v] of Object.entries(patch)) if (k !== "id") rule[k] = deepCopy(v);
}

function moveOut(items: unknown[], rule: Rule): void {
  if (!groupOf(rule) || !isUserKey(rule.vendor_group)) refuse(`rule is not in a group: ${rule.id as string}`);
  const run = runFrom(items, rule);
  const last = run.at(-1)!;
  clearGroup(rule);
  if (last !== rule) {
    removeFrom(items, rule);
    items.splice(items.indexOf(last) + 1, 0, rule);
  }
}

function moveToGroup(items: unknown[], rule: Rule, members: Rule[]): void {
  const g = groupOf(members[0]!)!;
  if (groupOf(rule)?.key === g.key) return;
  removeFrom(items, rule);
  rule.vendor_group = g.key;
  rule.vendor_group_label = g.label;
  items.splice(afterLastOf(items, members), 0, rule);
}

function groupInPlace(doc: PolicyDoc, kind: PlaneKind, rule: Rule, name: string, random: Random): void {
  const trimmed = checkGroupName(doc, kind, name);
  const key = allocateGroupKey(doc, random);
  if (groupOf(rule) && isUserKey(rule.vendor_group)) moveOut(list(doc, kind), rule);
  rule.vendor_group = key;
  rule.vendor_group_label = trimmed;
}

function moveRow(doc: PolicyDoc, kind: PlaneKind, index: number, firstId: string, target: number): void {
  const raw = doc[LIST_OF[kind]];
  if (!Array.isArray(raw)) refuse(STALE);
  const items = raw as unknown[];
  const rows = runsOf(rowRules(items));
  const row = rows[index];
  if (!Number.isInteger(index) || !row || row[0]!.id !== firstId) refuse(STALE);
  if (items.filter((r) => isRule(r) && r.id === firstId).length > 1) refuse(`cannot move: more than one rule has the id ${firstId}`);
  if (!Number.isInteger(target) || target < 0 || target > rows.length) refuse("cannot move the row there");
  if (target === index || target === index + 1) refuse("the row is already there");
  const anchor = target < index ? rows[target]![0]! : rows[target - 1]!.at(-1)!;
  // The block is cut from the full list, so slot markers between its rules move with it.
  const start = items.indexOf(row![0]);
  const block = items.splice(start, items.indexOf(row!.at(-1)) - start + 1);
  const at = items.indexOf(anchor) + (target < index ? 0 : 1);
  items.splice(at, 0, ...block);
}

function customLabel(doc: PolicyDoc, kind: PlaneKind, pack: string): string {
  const used = new Set(
    list(doc, kind)
      .filter(isRule)
      .map((r) => groupOf(r)?.label.toLowerCase())
      .filter((l): l is string => l !== undefined),
  );
  for (let n = 1; ; n++) {
    const label = n === 1 ? `${pack} (custom)` : `${pack} (custom ${n})`;
    if (!used.has(label.toLowerCase())) return label;
  }
}

function run(doc: PolicyDoc, edit: PolicyEdit, random: Random): void {
  switch (edit.type) {
    case "toggle": {
      const rule = findUser(doc, edit.kind, edit.id);
      rule.enabled = rule.enabled !== true;
      return;
    }
    case "updateUser": {
      const patch = checkPatch(edit.patch);
      applyPatch(findUser(doc, edit.kind, edit.id), patch);
      return;
    }
    case "addUser": {
      if (!isObject(edit.rule)) refuse("rule must be an object");
      const rule = deepCopy(edit.rule as Rule);
      if (nonEmptyText(rule.vendor_group) && !isUserKey(rule.vendor_group)) refuse("cannot add a vendor-grouped rule");
      if (!nonEmptyText(rule.id)) refuse("new rule needs a non-empty string id");
      if (idInUse(doc, rule.id as string)) refuse(`rule id already exists: ${rule.id as string}`);
      const items = list(doc, edit.kind);
      const before = edit.beforeId === undefined ? undefined : items.find((r): r is Rule => isRule(r) && r.id === edit.beforeId);
      if (!before) {
        items.push(rule);
        return;
      }
      let at = items.indexOf(before);
      const key = groupOf(before)?.key;
      // A rule never lands inside a group's block: above the block instead.
      if (key !== undefined) {
        for (let i = at - 1; i >= 0; i--) {
          const r = items[i];
          if (isSlotMarker(r)) continue;
          if (!isRule(r) || groupOf(r)?.key !== key) break;
          at = i;
        }
      }
      items.splice(at, 0, rule);
      return;
    }
    case "removeUser": {
      const rule = findUser(doc, edit.kind, edit.id);
      removeFrom(list(doc, edit.kind), rule);
      return;
    }
    case "moveRow":
      return moveRow(doc, edit.kind, edit.index, edit.firstId, edit.target);
    case "setVendorGroupEnabled":
      for (const r of packRun(doc, edit.kind, edit.group, edit.headId)) r.enabled = edit.enabled;
      return;
    case "setVendorRuleEnabled": {
      const rule = find(doc, edit.kind, edit.id);
      if (!isVendorRule(rule)) refuse(`not a vendor rule: ${edit.id}`);
      rule.enabled = edit.enabled;
      return;
    }
    case "cloneExpandVendorGroup":
    case "customizeIntoUserGroup": {
      const packRules = packRun(doc, edit.kind, edit.group, edit.headId);
      const copies = copiesOfRun(doc, packRules, random);
      if (edit.type === "customizeIntoUserGroup") {
        const key = allocateGroupKey(doc, random);
        const label = customLabel(doc, edit.kind, groupOf(packRules[0]!)?.label ?? edit.group);
        for (const c of copies) {
          c.vendor_group = key;
          c.vendor_group_label = label;
        }
      }
      const items = list(doc, edit.kind);
      items.splice(items.indexOf(packRules[0]), 0, ...copies);
      return;
    }
    case "replaceLists":
      for (const name of Object.values(LIST_OF)) {
        const l = edit.lists[name];
        if (l !== undefined) doc[name] = deepCopy(l);
      }
      return;
    case "replaceList":
      doc[edit.list] = deepCopy(edit.rules);
      return;
    case "createUserGroup": {
      const rule = checkNewRule(doc, edit.rule);
      const name = checkGroupName(doc, edit.kind, edit.name);
      rule.vendor_group = allocateGroupKey(doc, random);
      rule.vendor_group_label = name;
      list(doc, edit.kind).push(rule);
      return;
    }
    case "addRuleToGroup": {
      const rule = checkNewRule(doc, edit.rule);
      const members = requireUserGroup(doc, edit.kind, edit.key);
      const g = groupOf(members[0]!)!;
      rule.vendor_group = g.key;
      rule.vendor_group_label = g.label;
      const items = list(doc, edit.kind);
      items.splice(afterLastOf(items, members), 0, rule);
      return;
    }
    case "moveRuleToGroup": {
      const rule = findUser(doc, edit.kind, edit.id);
      moveToGroup(list(doc, edit.kind), rule, requireUserGroup(doc, edit.kind, edit.key));
      return;
    }
    case "moveRuleOutOfGroup":
      return moveOut(list(doc, edit.kind), findUser(doc, edit.kind, edit.id));
    case "groupRuleInPlace":
      return groupInPlace(doc, edit.kind, findUser(doc, edit.kind, edit.id), edit.name, random);
    case "renameUserGroup": {
      const members = requireUserGroup(doc, edit.kind, edit.key);
      const name = checkGroupName(doc, edit.kind, edit.name, edit.key);
      for (const r of members) r.vendor_group_label = name;
      return;
    }
    case "ungroupUserGroup":
      for (const r of requireUserGroup(doc, edit.kind, edit.key)) clearGroup(r);
      return;
    case "deleteUserGroup": {
      const items = list(doc, edit.kind);
      for (const r of requireUserGroup(doc, edit.kind, edit.key)) removeFrom(items, r);
      return;
    }
    case "setUserGroupEnabled":
      for (const r of requireUserGroup(doc, edit.kind, edit.key)) r.enabled = edit.enabled;
      return;
    case "editUserRuleAndGroup": {
      const patch = checkPatch(edit.patch);
      const rule = findUser(doc, edit.kind, edit.id);
      applyPatch(rule, patch);
      const items = list(doc, edit.kind);
      if (edit.target.kind === "none") {
        if (groupOf(rule) && isUserKey(rule.vendor_group)) moveOut(items, rule);
      } else if (edit.target.kind === "existing") {
        moveToGroup(items, rule, requireUserGroup(doc, edit.kind, edit.target.key));
      } else {
        groupInPlace(doc, edit.kind, rule, edit.target.name, random);
      }
      return;
    }
  }
}

export function applyEdit(doc: PolicyDoc, edit: PolicyEdit, random: Random = defaultRandom): EditResult {
  const copy = deepCopy(doc);
  try {
    run(copy, edit, random);
    return { ok: true, doc: copy };
  } catch (error) {
    if (error instanceof Refused) return { ok: false, error: error.message };
    throw error;
  }
}
