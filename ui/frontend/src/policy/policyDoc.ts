// The local policy document as the page reads and writes it, and the small readings every policy
// module shares.
import { isObject } from "../json";
import type { Flavor, PlaneKind } from "./ruleForm";

export { isObject };

export type Rule = Record<string, unknown>;
export type PolicyDoc = Record<string, unknown>;
export type ListName = "process_rules" | "file_rules" | "network_rules";
export type RuleAction = "allow" | "log" | "deny";

export const PLANES: PlaneKind[] = ["process", "file", "network"];
export const LIST_OF: Record<PlaneKind, ListName> = { process: "process_rules", file: "file_rules", network: "network_rules" };

export const nonEmptyText = (v: unknown): v is string => typeof v === "string" && v !== "";
export const isSlotMarker = (v: unknown) => isObject(v) && v._solo_slot === true;
export const isUserKey = (key: unknown): key is string => typeof key === "string" && /^user:[0-9a-f]{16}$/.test(key);

/** A rule of a list: an object that is not a slot marker. */
export const isRule = (v: unknown): v is Rule => isObject(v) && !isSlotMarker(v);

/** The group a rule is in: only when both the key and the label are non-empty texts. */
export function groupOf(rule: Rule): { key: string; label: string } | null {
  return nonEmptyText(rule.vendor_group) && nonEmptyText(rule.vendor_group_label)
    ? { key: rule.vendor_group, label: rule.vendor_group_label }
    : null;
}

/** Read-only: delivered by the rule library or shipped with the agent. */
export const isVendorRule = (rule: Rule) => nonEmptyText(rule.vendor_group) && !isUserKey(rule.vendor_group);

export function ruleAction(rule: Rule, flavor: Flavor): RuleAction {
  if (rule.action === "deny") return "deny";
  return flavor === "linux" || rule.no_event === true ? "allow" : "log";
}

export const listOf = (doc: PolicyDoc, kind: PlaneKind): unknown[] => {
  const list = doc[LIST_OF[kind]];
  return Array.isArray(list) ? list : [];
};

/** How a destination's port reads: "any" for 0 or none, else the number or the stored text. */
export function portsText(port: unknown): string {
  if (port === undefined || port === null || port === 0) return "any";
  return String(port);
}

export function destinationValue(d: Record<string, unknown>): string {
  const v = d.host ?? d.cidr ?? d.ip;
  return typeof v === "string" ? v : "";
}

/** The pattern text a rule is shown and matched by: its path, its program, or its destinations. */
export function ruleGlob(rule: Rule, kind: PlaneKind): string {
  if (kind === "file") return typeof rule.path === "string" ? rule.path : "";
  if (kind === "process") return typeof rule.app === "string" ? rule.app : "";
  const list = Array.isArray(rule.destinations) ? rule.destinations.filter(isObject) : [];
  return list
    .map((d) => {
      const proto = typeof d.proto === "string" && d.proto !== "any" ? `/${d.proto}` : "";
      return `${destinationValue(d)}:${portsText(d.port)}${proto}`;
    })
    .join(", ");
}

export const deepCopy = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

/** The document without its version, as JSON text: what "changed" means for a draft. */
export function withoutVersion(doc: PolicyDoc | null): string {
  if (doc === null) return "null";
  const { version: _version, ...rest } = doc;
  return JSON.stringify(rest);
}
