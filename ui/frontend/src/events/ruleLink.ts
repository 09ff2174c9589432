// From an event to the rule that decided it, and the allow rule a user may stage for it.
import { groupOf, isRule, listOf, type PolicyDoc } from "../policy/policyDoc";
import type { PlaneKind, RuleForm } from "../policy/ruleForm";
import { displayResource, lastComponent, type EventRow } from "./normalize";

export type RuleLink =
  | { kind: "none" }
  | { kind: "nomatch" }
  | { kind: "unlinked"; ruleIdx: number }
  | { kind: "org"; id: string }
  | { kind: "gone"; id: string }
  | { kind: "ambiguous"; id: string }
  | { kind: "linked"; plane: PlaneKind; id: string; text: string; packLabel: string | null };

function ruleText(rule: Record<string, unknown>, plane: PlaneKind): string {
  if (plane === "file") return typeof rule.path === "string" ? rule.path : "";
  if (plane === "process") return typeof rule.app === "string" ? rule.app : "";
  const list = Array.isArray(rule.destinations) ? rule.destinations : [];
  const first = list[0] as Record<string, unknown> | undefined;
  if (!first || typeof first !== "object") return "";
  const addr = [first.host, first.cidr, first.ip].find((v) => typeof v === "string") ?? "";
  const port = first.port === undefined || first.port === null || first.port === 0 ? "any" : String(first.port);
  const more = list.length - 1;
  return `${String(addr)}:${port}${more > 0 ? ` and ${more} more` : ""}`;
}

export function linkEventToRule(row: EventRow, policy: PolicyDoc | null): RuleLink {
  if (row.origin || !row.isDecision || !policy || row.ruleIdx === -2) return { kind: "none" };
  if (row.ruleIdx < 0) return { kind: "nomatch" };
  if (row.matchedRuleId === "") return { kind: "unlinked", ruleIdx: row.ruleIdx };
  if (row.source.startsWith("org_")) return { kind: "org", id: row.matchedRuleId };
  const plane: PlaneKind = row.kind === "file" ? "file" : row.kind === "network" ? "network" : "process";
  const found = listOf(policy, plane).filter((r) => isRule(r) && r.id === row.matchedRuleId) as Record<string, unknown>[];
  if (found.length === 0) return { kind: "gone", id: row.matchedRuleId };
  if (found.length > 1) return { kind: "ambiguous", id: row.matchedRuleId };
  const rule = found[0]!;
  return { kind: "linked", plane, id: row.matchedRuleId, text: ruleText(rule, plane), packLabel: groupOf(rule)?.label ?? null };
}

/** The file operation an access mask asks for: "0x1" alone reads, bits 1-3 only modify, else any. */
export function operationFromAccess(mode: string): "read" | "modify" | "any" {
  if (!/^0x[0-9a-f]+$/i.test(mode)) return "any";
  const hex = mode.slice(2).replace(/^0+/, "");
  if (hex.length > 1) return "any";
  const v = hex === "" ? 0 : parseInt(hex, 16);
  if (v === 1) return "read";
  if (v !== 0 && (v & 1) === 0) return "modify";
  return "any";
}

export interface StagedAllow {
  form: RuleForm;
  /** The new rule goes above this rule (the one that decided the event); none for no match. */
  beforeId: string | null;
}

export function allowRuleFor(row: EventRow, link: RuleLink): StagedAllow | null {
  if (link.kind !== "linked" && link.kind !== "nomatch") return null;
  if (row.kind === "network" || row.resource === "" || row.secondaryPath !== "") return null;
  const beforeId = link.kind === "linked" ? link.id : null;
  if (row.kind === "file") {
    return {
      form: { kind: "file", id: "", action: "allow", enabled: true, path: displayResource(row.resource), operation: operationFromAccess(row.accessMode) },
      beforeId,
    };
  }
  const app = lastComponent(row.resource);
  if (app === "") return null;
  return { form: { kind: "process", id: "", action: "allow", enabled: true, app }, beforeId };
}
