// The policy draft's life cycle as pure steps; `usePolicyDraft` runs them against the bridge.
import { formatCtlError } from "../ctlError";
import { applyEdit, defaultRandom, type PolicyEdit, type Random } from "./edits";
import { deepCopy, isObject, isRule, LIST_OF, PLANES, withoutVersion, type PolicyDoc, type Rule } from "./policyDoc";

export type SaveStatus = "idle" | "saving" | "applied" | "partial" | "cancelled" | "conflict" | "error";

export interface ConflictDiff {
  added: number;
  removed: number;
  changed: number;
}

export interface SaveState {
  status: SaveStatus;
  message?: string;
  notice?: string;
  phase?: "reloading" | "diff" | "reload_failed";
  diff?: ConflictDiff;
  freshVersion?: number;
}

export interface DraftState {
  draft: PolicyDoc | null;
  /** The document the draft was copied from. */
  base: PolicyDoc | null;
  /** The newest document the loader published. */
  loaded: PolicyDoc | null;
  loadedVersion: number;
  expectedVersion: number;
  /** The draft of the last completed save, until the next load. */
  savedDraft: PolicyDoc | null;
  saveState: SaveState;
}

export const INITIAL_DRAFT: DraftState = {
  draft: null,
  base: null,
  loaded: null,
  loadedVersion: 0,
  expectedVersion: 0,
  savedDraft: null,
  saveState: { status: "idle" },
};

const same = (a: PolicyDoc | null, b: PolicyDoc | null) => withoutVersion(a) === withoutVersion(b);

export const isDirty = (s: DraftState) => s.draft !== null && !same(s.draft, s.loaded);

/** The loader published a document (or none): adopt it, or keep the local edits. */
export function onLoad(s: DraftState, raw: PolicyDoc | null, version: number): DraftState {
  if (raw === null) return { ...s, draft: null, base: null, loaded: null, loadedVersion: version, savedDraft: null };
  const next = { ...s, loaded: raw, loadedVersion: version, savedDraft: null };
  const adopt = { ...next, draft: deepCopy(raw), base: raw, expectedVersion: version };
  if (s.draft === null || same(s.draft, raw)) return adopt;
  if (s.savedDraft !== null) {
    return same(s.draft, s.savedDraft) ? adopt : { ...next, base: raw, expectedVersion: version };
  }
  if (s.base === null || same(s.draft, s.base)) return adopt;
  // Edits on an older document stay as they are; their save meets the version conflict.
  return next;
}

export type Outcome = { state: DraftState; error: string | null };

export function onEdit(s: DraftState, edit: PolicyEdit, random: Random = defaultRandom): Outcome {
  if (s.draft === null) return { state: s, error: "policy not loaded" };
  const r = applyEdit(s.draft, edit, random);
  if (!r.ok) {
    console.warn(`usePolicyDraft: rejected mutation ${edit.type}: ${r.error}`);
    return { state: { ...s, saveState: { status: "error", message: r.error } }, error: r.error };
  }
  const status = s.saveState.status === "applied" || s.saveState.status === "partial" ? { status: "idle" as const } : s.saveState;
  return { state: { ...s, draft: r.doc, saveState: status }, error: null };
}

/** A batch applied to the loaded document, not the draft; the first refusal stops it. */
export function resetAndApply(s: DraftState, edits: PolicyEdit[], random: Random = defaultRandom): Outcome {
  if (s.draft === null || s.loaded === null) return { state: s, error: "policy not loaded" };
  let doc = deepCopy(s.loaded);
  for (const edit of edits) {
    const r = applyEdit(doc, edit, random);
    if (!r.ok) {
      console.warn(`usePolicyDraft: rejected batch apply: ${r.error}`);
      return { state: { ...s, saveState: { status: "error", message: r.error } }, error: r.error };
    }
    doc = r.doc;
  }
  return { state: { ...s, draft: doc, base: s.loaded, expectedVersion: s.loadedVersion }, error: null };
}

export function discard(s: DraftState): DraftState {
  return {
    ...s,
    draft: s.loaded === null ? null : deepCopy(s.loaded),
    base: s.loaded,
    expectedVersion: s.loadedVersion,
    savedDraft: null,
    saveState: { status: "idle" },
  };
}

export const canSave = (s: DraftState) => isDirty(s) && !["saving", "applied", "partial"].includes(s.saveState.status);

/** The host's save: the outcome of ctl_set_local_policy, or its rejection. */
export function hostSaveState(outcome: unknown, rejected: boolean): SaveState {
  if (rejected) return { status: "error", message: formatCtlError(outcome) };
  const o = isObject(outcome) ? outcome : {};
  switch (o.kind) {
    case "applied":
      return { status: "applied" };
    case "applied_partial":
      return { status: "partial" };
    case "cancelled":
      return { status: "cancelled" };
    case "rejected":
      return o.exit_code === 12 ? { status: "conflict" } : { status: "error", message: `daemon rejected (code ${String(o.exit_code)})` };
    default:
      return { status: "error", message: formatCtlError(outcome) };
  }
}

function describeRule(draft: PolicyDoc | null, list: "process_rules" | "file_rules", id: string): string {
  const rules = draft && Array.isArray(draft[list]) ? (draft[list] as unknown[]) : [];
  const rule = rules.find((r): r is Rule => isRule(r) && r.id === id);
  if (!rule) return `rule ${id}`;
  const target = list === "process_rules" ? rule.app : rule.path;
  return `${String(rule.action)} ${typeof target === "string" ? target : ""}`;
}

/** What a WSL save answered; "reloading" starts the conflict reload. */
export function wslSaveState(result: unknown, draft: PolicyDoc | null): SaveState {
  const r = isObject(result) ? result : {};
  switch (r.kind) {
    case "applied": {
      const ids = r.rejectedRuleIds;
      const patterns = r.rejectedPatterns;
      if (isObject(ids) && Array.isArray(ids.process_rules) && Array.isArray(ids.file_rules)) {
        const named = [
          ...ids.process_rules.map((id) => describeRule(draft, "process_rules", String(id))),
          ...ids.file_rules.map((id) => describeRule(draft, "file_rules", String(id))),
        ];
        if (!Array.isArray(patterns) || patterns.length === named.length) {
          return named.length
            ? { status: "applied", notice: `Saved — ${named.length} rule(s) are not enforced on this distro: ${named.join(", ")}` }
            : { status: "applied" };
        }
      }
      if (Array.isArray(patterns) && patterns.length > 0) {
        return { status: "applied", notice: `Saved — ${patterns.length} pattern(s) are not enforced on this distro: ${patterns.map(String).join(", ")}` };
      }
      return { status: "applied" };
    }
    case "version_conflict":
      return { status: "conflict", phase: "reloading" };
    case "rejected":
      return { status: "error", message: `${String(r.code)}: ${String(r.error)}` };
    case "spawn_failed":
      return { status: "error", message: `Could not reach the distro — is it running? ${String(r.message)}` };
    default:
      return { status: "error", message: "Unexpected response from the distro" };
  }
}

/** Rules added, removed and changed in the draft against a fresh document, matched by id. */
export function conflictDiff(draft: PolicyDoc | null, fresh: PolicyDoc | null): ConflictDiff {
  const byId = (doc: PolicyDoc | null) => {
    const m = new Map<string, string>();
    for (const p of PLANES) {
      const l = doc && Array.isArray(doc[LIST_OF[p]]) ? (doc[LIST_OF[p]] as unknown[]) : [];
      for (const r of l) if (isRule(r) && typeof r.id === "string" && !m.has(r.id)) m.set(r.id, JSON.stringify(r));
    }
    return m;
  };
  const mine = byId(draft);
  const theirs = byId(fresh);
  let added = 0;
  let changed = 0;
  for (const [id, json] of mine) {
    if (!theirs.has(id)) added++;
    else if (theirs.get(id) !== json) changed++;
  }
  const removed = [...theirs.keys()].filter((id) => !mine.has(id)).length;
  return { added, removed, changed };
}
