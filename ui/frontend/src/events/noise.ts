// The noise analysis reply, read defensively: a suggestion without a folder is skipped, members of
// the wrong type read as their defaults.
import { isObject } from "../json";
import { isRule, isVendorRule, listOf, type PolicyDoc } from "../policy/policyDoc";
import type { RuleForm } from "../policy/ruleForm";

export interface NoiseFolder {
  path: string;
  count: number;
  pct: number;
}

export interface NoiseSuggestion extends NoiseFolder {
  parent: NoiseFolder | null;
  samples: string[];
}

export interface NoiseReply {
  total: number;
  suggestions: NoiseSuggestion[];
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function readNoiseReply(reply: unknown): NoiseReply {
  const r = isObject(reply) ? reply : {};
  const list = Array.isArray(r.suggestions) ? r.suggestions : [];
  const suggestions: NoiseSuggestion[] = [];
  for (const s of list) {
    if (!isObject(s) || typeof s.path !== "string" || s.path === "") continue;
    const parent =
      typeof s.parent_path === "string" && s.parent_path !== ""
        ? { path: s.parent_path, count: num(s.parent_count), pct: num(s.parent_pct) }
        : null;
    const samples = Array.isArray(s.sample_paths) ? s.sample_paths.filter((p): p is string => typeof p === "string") : [];
    suggestions.push({ path: s.path, count: num(s.count), pct: num(s.pct), parent, samples });
  }
  return { total: num(r.total), suggestions };
}

/** A folder under a user's profile reads as %USERPROFILE%. */
export const displayFolder = (path: string) => path.replace(/^[A-Za-z]:\\Users\\[^\\]+/i, "%USERPROFILE%");

/** The rule pattern for everything inside a folder. */
export const folderPattern = (path: string) => `${path.replace(/[\\/]+$/, "")}\\**`;

/** The staged rule: allow reads inside the folder. */
export const noiseAllowForm = (path: string): RuleForm => ({
  kind: "file",
  id: "",
  action: "allow",
  enabled: true,
  path: folderPattern(path),
  operation: "read",
});

/** Whether an enabled user rule already has this folder's pattern (any case). */
export function folderAdded(policy: PolicyDoc | null, path: string): boolean {
  if (!policy) return false;
  const want = folderPattern(path).toLowerCase();
  return listOf(policy, "file").some(
    (r) => isRule(r) && !isVendorRule(r) && r.enabled === true && typeof r.path === "string" && r.path.toLowerCase() === want,
  );
}

export const formatCount = (n: number) => n.toLocaleString("en-US");
export const formatPct = (n: number) => `${Math.round(n * 10) / 10}%`;
