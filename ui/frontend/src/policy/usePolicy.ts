// The policy loader and draft bound to React and the bridge.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Capabilities } from "../appState";
import { invoke as bridgeInvoke, type InvokeFn } from "../bridge";
import { formatCtlError } from "../ctlError";
import {
  canSave,
  conflictDiff,
  discard as discardStep,
  hostSaveState,
  INITIAL_DRAFT,
  isDirty,
  onEdit,
  onLoad,
  resetAndApply as resetStep,
  wslSaveState,
  type DraftState,
  type SaveState,
} from "./draft";
import type { GroupChoice, PolicyEdit } from "./edits";
import type { ListName, PolicyDoc } from "./policyDoc";
import { policyReplyFrom } from "./policyReply";
import { buildRows, type PolicyRow } from "./rows";
import type { Flavor, PlaneKind } from "./ruleForm";


export const NO_POLICY_VERB = "This daemon version does not support reading policy — upgrade required.";

export interface LoadedPolicy {
  rows: Record<PlaneKind, PolicyRow[]>;
  version: number;
  raw: PolicyDoc | null;
  loading: boolean;
  error: string | null;
  refresh: () => Promise<void>;
}

export function usePolicyLoader(caps: Capabilities, invoke: InvokeFn = bridgeInvoke): LoadedPolicy {
  const [raw, setRaw] = useState<PolicyDoc | null>(null);
  const [version, setVersion] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const supported = caps.supportsLocalPolicy;

  const refresh = useCallback(async () => {
    if (!supported) {
      setError(NO_POLICY_VERB);
      return;
    }
    const mine = ++seq.current;
    setLoading(true);
    try {
      const reply = policyReplyFrom(await invoke("ctl_get_local_policy"));
      if (mine !== seq.current) return;
      setVersion(reply.version);
      if (reply.ok) {
        setRaw(reply.raw);
        setError(null);
      } else {
        setError(`policy unavailable: ${reply.error ?? "unknown"}`);
      }
    } catch (rejection) {
      if (mine === seq.current) setError(formatCtlError(rejection));
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }, [supported, invoke]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const rows = useMemo(
    () => ({
      process: buildRows(raw, "process", "windows"),
      file: buildRows(raw, "file", "windows"),
      network: buildRows(raw, "network", "windows"),
    }),
    [raw],
  );
  return { rows, version, raw, loading, error, refresh };
}

export type PolicyTarget = { key: "host"; label: "This PC" } | { key: string; guid: string; label: string };

export function usePolicyDraft(
  loaded: { raw: PolicyDoc | null; version: number; refresh: () => Promise<void> },
  target: PolicyTarget,
  invoke: InvokeFn = bridgeInvoke,
) {
  const [state, setState] = useState<DraftState>(INITIAL_DRAFT);
  const stateRef = useRef(state);
  stateRef.current = state;
  const flavor: Flavor = "guid" in target ? "linux" : "windows";

  const update = useCallback((next: DraftState) => {
    stateRef.current = next;
    setState(next);
  }, []);

  useEffect(() => {
    update(onLoad(stateRef.current, loaded.raw, loaded.version));
  }, [loaded.raw, loaded.version, update]);

  const setSave = (saveState: SaveState, extra: Partial<DraftState> = {}) => update({ ...stateRef.current, ...extra, saveState });

  const edit = useCallback(
    (e: PolicyEdit) => {
      const { state: next, error } = onEdit(stateRef.current, e);
      update(next);
      return error === null ? { ok: true as const } : { ok: false as const, error };
    },
    [update],
  );

  const conflictReload = useCallback(async () => {
    if (!("guid" in target)) return;
    setSave({ status: "conflict", phase: "reloading" });
    try {
      const reply = policyReplyFrom(await invoke("wsl_get_local_policy", { guid: target.guid }));
      if (!reply.ok) throw new Error(reply.error ?? "");
      setSave({ status: "conflict", phase: "diff", diff: conflictDiff(stateRef.current.draft, reply.raw), freshVersion: reply.version });
    } catch {
      const name = target.label.replace(/^WSL: /, "");
      setSave({ status: "conflict", phase: "reload_failed", message: `Could not re-read the policy to compare — ${name} may be unreachable.` });
    }
  }, [invoke, target]);

  const saveWith = useCallback(
    async (expectedVersion: number) => {
      const s = stateRef.current;
      const draft = s.draft;
      setSave({ status: "saving" });
      if (!("guid" in target)) {
        let outcome: unknown;
        let rejected = false;
        try {
          outcome = await invoke("ctl_set_local_policy", { policy: draft, expectedVersion });
        } catch (error) {
          outcome = error;
          rejected = true;
        }
        const next = hostSaveState(outcome, rejected);
        const saved = next.status === "applied" || next.status === "partial";
        setSave(next, saved ? { savedDraft: draft } : {});
        if (saved) void loaded.refresh();
        return;
      }
      let result: unknown;
      try {
        result = await invoke("wsl_set_local_policy", { guid: target.guid, policyJson: JSON.stringify(draft), expectedVersion });
      } catch (error) {
        setSave({ status: "error", message: formatCtlError(error) });
        return;
      }
      const next = wslSaveState(result, draft);
      if (next.status === "applied") {
        setSave(next, { savedDraft: draft });
        void loaded.refresh();
      } else if (next.phase === "reloading") {
        await conflictReload();
      } else {
        setSave(next);
      }
    },
    [invoke, target, loaded, conflictReload],
  );

  const stageResetPreview = (list: ListName, rules: unknown[], version: number) => {
    const r = edit({ type: "replaceList", list, rules });
    if (r.ok) update({ ...stateRef.current, expectedVersion: version });
    return r;
  };

  return {
    draft: state.draft,
    isDirty: isDirty(state),
    saveState: state.saveState,
    edit,
    toggleEnabled: (kind: PlaneKind, id: string) => edit({ type: "toggle", kind, id }),
    moveRow: (kind: PlaneKind, index: number, firstId: string, target: number) => edit({ type: "moveRow", kind, index, firstId, target }),
    updateUserRule: (kind: PlaneKind, id: string, patch: unknown) => edit({ type: "updateUser", kind, id, patch }),
    addUserRule: (kind: PlaneKind, rule: unknown, beforeId?: string) => edit({ type: "addUser", kind, rule, beforeId }),
    removeUserRule: (kind: PlaneKind, id: string) => edit({ type: "removeUser", kind, id }),
    setVendorGroupEnabled: (kind: PlaneKind, group: string, enabled: boolean, headId?: string) =>
      edit({ type: "setVendorGroupEnabled", kind, group, enabled, headId }),
    cloneExpandVendorGroup: (kind: PlaneKind, group: string, headId?: string) => edit({ type: "cloneExpandVendorGroup", kind, group, headId }),
    setVendorRuleEnabled: (kind: PlaneKind, id: string, enabled: boolean) => edit({ type: "setVendorRuleEnabled", kind, id, enabled }),
    createUserGroup: (kind: PlaneKind, name: string, rule: unknown) => edit({ type: "createUserGroup", kind, name, rule }),
    groupRuleInPlace: (kind: PlaneKind, id: string, name: string) => edit({ type: "groupRuleInPlace", kind, id, name }),
    addRuleToGroup: (kind: PlaneKind, key: string, rule: unknown) => edit({ type: "addRuleToGroup", kind, key, rule }),
    moveRuleToGroup: (kind: PlaneKind, id: string, key: string) => edit({ type: "moveRuleToGroup", kind, id, key }),
    moveRuleOutOfGroup: (kind: PlaneKind, id: string) => edit({ type: "moveRuleOutOfGroup", kind, id }),
    renameUserGroup: (kind: PlaneKind, key: string, name: string) => edit({ type: "renameUserGroup", kind, key, name }),
    ungroupUserGroup: (kind: PlaneKind, key: string) => edit({ type: "ungroupUserGroup", kind, key }),
    deleteUserGroup: (kind: PlaneKind, key: string) => edit({ type: "deleteUserGroup", kind, key }),
    setUserGroupEnabled: (kind: PlaneKind, key: string, enabled: boolean) => edit({ type: "setUserGroupEnabled", kind, key, enabled }),
    editUserRuleAndGroup: (kind: PlaneKind, id: string, patch: unknown, target: GroupChoice) =>
      edit({ type: "editUserRuleAndGroup", kind, id, patch, target }),
    customizeIntoUserGroup: (kind: PlaneKind, group: string, headId?: string) => edit({ type: "customizeIntoUserGroup", kind, group, headId }),
    replaceLists: (lists: Partial<Record<ListName, unknown[]>>) => edit({ type: "replaceLists", lists }),
    stageResetPreview,
    resetAndApply: (edits: PolicyEdit[]) => {
      const { state: next, error } = resetStep(stateRef.current, edits);
      update(next);
      return error === null ? { ok: true as const } : { ok: false as const, error };
    },
    discard: () => update(discardStep(stateRef.current)),
    save: async () => {
      if (canSave(stateRef.current)) await saveWith(stateRef.current.expectedVersion);
    },
    overwrite: async () => {
      const s = stateRef.current.saveState;
      if (s.status === "conflict" && s.phase === "diff" && s.freshVersion !== undefined) await saveWith(s.freshVersion);
    },
    retryConflictReload: async () => {
      const s = stateRef.current.saveState;
      if (s.status === "conflict" && s.phase === "reload_failed") await conflictReload();
    },
    flavor,
  };
}
