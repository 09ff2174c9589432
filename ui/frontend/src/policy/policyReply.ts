// The reply of ctl_get_local_policy and wsl_get_local_policy, read defensively.
import { isObject, isSlotMarker, LIST_OF, PLANES, type PolicyDoc } from "./policyDoc";

export interface PolicyReply {
  ok: boolean;
  error: string | null;
  version: number;
  policy: PolicyDoc | null;
  raw: PolicyDoc | null;
  rejectedPatterns: string[];
  rejectedRuleIds: { process_rules: string[]; file_rules: string[] } | null;
}

const RULE_MEMBERS = [
  "id", "action", "no_event", "enabled", "vendor_group", "vendor_group_label", "source",
  "app", "agent", "argv_pattern", "path", "operation", "destinations", "match_loopback",
];

const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const integer = (v: unknown) => (typeof v === "number" && Number.isInteger(v) ? v : null);

function reduceRule(rule: unknown): unknown {
  if (!isObject(rule)) return rule;
  const out: Record<string, unknown> = {};
  for (const m of RULE_MEMBERS) if (rule[m] !== undefined) out[m] = rule[m];
  return out;
}

export function policyReplyFrom(reply: unknown): PolicyReply {
  const r = isObject(reply) ? reply : {};
  const ids = r.rejected_rule_ids;
  const rejectedRuleIds =
    isObject(ids) && Array.isArray(ids.process_rules) && Array.isArray(ids.file_rules)
      ? { process_rules: texts(ids.process_rules), file_rules: texts(ids.file_rules) }
      : null;
  const common = { rejectedPatterns: texts(r.rejected_patterns), rejectedRuleIds };
  if (r.ok !== true) {
    const code = typeof r.code === "string" && r.code !== "" ? r.code : null;
    const detail = typeof r.detail === "string" && r.detail !== "" ? r.detail : null;
    const error = code && detail ? `${code}: ${detail}` : (code ?? detail ?? "malformed policy response");
    return { ok: false, error, version: integer(r.version) ?? 0, policy: null, raw: null, ...common };
  }
  const raw = isObject(r.policy) ? r.policy : {};
  const policy: PolicyDoc = { ...raw };
  for (const plane of PLANES) {
    const list = raw[LIST_OF[plane]];
    if (Array.isArray(list)) policy[LIST_OF[plane]] = list.filter((x) => !isSlotMarker(x)).map(reduceRule);
  }
  const version = integer(r.version) ?? integer(raw.version) ?? 0;
  return { ok: true, error: null, version, policy, raw, ...common };
}
