// Between the dialogs' rule form and the stored rule, and the dialogs' other readings of a policy.
import { parsePortsText } from "./destinations";
import { defaultRandom, type GroupChoice, type PolicyEdit, type Random } from "./edits";
import { groupOf, isRule, isUserKey, isVendorRule, listOf, PLANES, type PolicyDoc, type Rule } from "./policyDoc";
import { rowDestinations } from "./rows";
import type { Flavor, PlaneKind, RuleForm } from "./ruleForm";

export function ruleFromForm(form: RuleForm, flavor: Flavor, random: Random = defaultRandom): Rule {
  const id = form.id.trim();
  const rule: Rule = { id: id === "" ? random.ruleId() : id };
  if (flavor === "linux") rule.action = form.action === "deny" ? "deny" : "allow";
  else if (form.action === "deny") Object.assign(rule, { action: "deny", no_event: false });
  else Object.assign(rule, { action: "allow", no_event: form.action === "allow" });
  rule.enabled = form.enabled;
  if (form.kind === "file") {
    rule.path = (form.path ?? "").trim();
    rule.operation = form.operation;
  } else if (form.kind === "process") {
    rule.app = (form.app ?? "").trim();
  } else {
    rule.destinations = (form.destinations ?? []).map((d) => {
      const out: Record<string, unknown> = { [d.kind === "hostname" ? "host" : d.kind]: d.value.trim(), proto: d.protocol };
      const ports = parsePortsText(d.ports);
      if (ports !== null && ports !== "any") out.port = ports[0] === ports[1] ? ports[0] : `${ports[0]}-${ports[1]}`;
      return out;
    });
  }
  return rule;
}

/** Same kind and the same rule apart from its id. */
export function formsEqual(a: RuleForm, b: RuleForm, flavor: Flavor): boolean {
  if (a.kind !== b.kind) return false;
  const fixed: Random = { hex16: () => "0".repeat(16), ruleId: () => "" };
  const strip = (f: RuleForm) => {
    const { id: _id, ...rest } = ruleFromForm({ ...f, id: "x" }, flavor, fixed);
    return JSON.stringify(rest);
  };
  return strip(a) === strip(b);
}

function findRule(policy: PolicyDoc | null, kind: PlaneKind, id: string): Rule | null {
  if (!policy) return null;
  return listOf(policy, kind).find((r): r is Rule => isRule(r) && r.id === id) ?? null;
}

/** The form of a user rule; null for a missing or read-only rule. */
export function ruleFormFor(policy: PolicyDoc | null, kind: PlaneKind, id: string, flavor: Flavor): RuleForm | null {
  const rule = findRule(policy, kind, id);
  if (!rule || isVendorRule(rule)) return null;
  const action = rule.action === "deny" ? "deny" : flavor === "linux" || rule.no_event === true ? "allow" : "log";
  const form: RuleForm = { kind, id, action, enabled: rule.enabled === true };
  if (kind === "file") {
    form.path = typeof rule.path === "string" ? rule.path : "";
    form.operation = rule.operation === "read" || rule.operation === "modify" ? rule.operation : "any";
  } else if (kind === "process") {
    form.app = typeof rule.app === "string" ? rule.app : "";
  } else {
    form.destinations = rowDestinations(rule);
  }
  return form;
}

export function ruleGroupFor(policy: PolicyDoc | null, kind: PlaneKind, id: string): GroupChoice {
  const rule = findRule(policy, kind, id);
  const g = rule ? groupOf(rule) : null;
  return g && isUserKey(g.key) ? { kind: "existing", key: g.key } : { kind: "none" };
}

export function groupChoicesEqual(a: GroupChoice, b: GroupChoice): boolean {
  if (a.kind === "existing" && b.kind === "existing") return a.key === b.key;
  if (a.kind === "new" && b.kind === "new") return a.name === b.name;
  return a.kind === "none" && b.kind === "none";
}

export function listUserGroups(policy: PolicyDoc | null, kind: PlaneKind): { key: string; label: string }[] {
  const seen = new Map<string, string>();
  for (const r of policy ? listOf(policy, kind) : []) {
    const g = isRule(r) ? groupOf(r) : null;
    if (g && isUserKey(g.key) && !seen.has(g.key)) seen.set(g.key, g.label);
  }
  return [...seen].map(([key, label]) => ({ key, label }));
}

export function formatImpactLine(policy: PolicyDoc | null, target: string): string {
  let deny = 0;
  let allow = 0;
  for (const kind of PLANES) {
    for (const r of policy ? listOf(policy, kind) : []) {
      if (!isRule(r) || r.enabled !== true) continue;
      if (r.action === "deny") deny++;
      else if (r.action === "allow") allow++;
    }
  }
  if (deny + allow === 0) return "This policy only observes (no enforcing rules)";
  return `This policy enforces ${deny} deny / ${allow} allow rules on ${target}`;
}

export type Submission = { ok: false; error: string } | { ok: true; edit: PolicyEdit | null };

/**
 * What submitting an edit dialog does: refuse when the rule changed underneath the dialog, else the
 * edit to run (null: nothing changed).
 */
export function dialogSubmission(
  policy: PolicyDoc | null,
  opened: { form: RuleForm; group: GroupChoice | null },
  form: RuleForm,
  group: GroupChoice | null,
  flavor: Flavor,
  random: Random = defaultRandom,
): Submission {
  const current = ruleFormFor(policy, opened.form.kind, opened.form.id, flavor);
  if (current === null) {
    const exists = PLANES.some((p) => policy !== null && listOf(policy, p).some((r) => isRule(r) && r.id === opened.form.id));
    if (!exists) return { ok: false, error: "This rule no longer exists — the policy was reloaded underneath this dialog." };
    return { ok: false, error: "This dialog no longer matches the rule it was opened for. Close and reopen it." };
  }
  if (!formsEqual(current, opened.form, flavor)) {
    return { ok: false, error: "This rule changed since you opened it. Close and reopen to edit the current version." };
  }
  const kind = opened.form.kind;
  if (opened.group !== null && !groupChoicesEqual(ruleGroupFor(policy, kind, opened.form.id), opened.group)) {
    return { ok: false, error: "This rule's group changed since you opened it. Close and reopen to edit the current version." };
  }
  const changed = !formsEqual(form, opened.form, flavor);
  const { id: _id, ...patch } = ruleFromForm(form, flavor, random);
  if (opened.group !== null && group !== null && !groupChoicesEqual(group, opened.group)) {
    return { ok: true, edit: { type: "editUserRuleAndGroup", kind, id: opened.form.id, patch: changed ? patch : {}, target: group } };
  }
  return { ok: true, edit: changed ? { type: "updateUser", kind, id: opened.form.id, patch } : null };
}
