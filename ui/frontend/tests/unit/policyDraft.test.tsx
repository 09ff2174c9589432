// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import {
  conflictDiff,
  discard,
  hostSaveState,
  INITIAL_DRAFT,
  isDirty,
  onEdit,
  onLoad,
  resetAndApply,
  wslSaveState,
  type DraftState,
} from "../../src/policy/draft";
import type { PolicyDoc } from "../../src/policy/policyDoc";
import { usePolicyDraft, usePolicyLoader } from "../../src/policy/usePolicy";
import { capabilitiesFrom, UNREACHABLE_STATE } from "../../src/appState";

const doc = (version: number, ...paths: string[]): PolicyDoc => ({
  version,
  file_rules: paths.map((path, i) => ({ id: `r${i}`, action: "deny", path, enabled: true })),
});
const toggle = { type: "toggle" as const, kind: "file" as const, id: "r0" };
const paths = (s: DraftState) => ((s.draft?.file_rules as { path: string; enabled: boolean }[]) ?? []).map((r) => `${r.path}${r.enabled ? "" : "-"}`);

describe("draft life cycle", () => {
  it("adopts the first load and a load equal to the draft", () => {
    let s = onLoad(INITIAL_DRAFT, doc(1, "A"), 1);
    expect([paths(s), s.expectedVersion, isDirty(s)]).toEqual([["A"], 1, false]);
    s = onLoad(s, doc(2, "A"), 2);
    expect(s.expectedVersion).toBe(2);
  });

  it("keeps edits over a newer document, so their save meets the conflict", () => {
    let s = onLoad(INITIAL_DRAFT, doc(1, "A"), 1);
    s = onEdit(s, toggle).state;
    s = onLoad(s, doc(2, "A", "B"), 2);
    expect([paths(s), s.expectedVersion, isDirty(s)]).toEqual([["A-"], 1, true]);
  });

  it("adopts an untouched draft", () => {
    const s = onLoad(onLoad(INITIAL_DRAFT, doc(1, "A"), 1), doc(2, "B"), 2);
    expect([paths(s), s.expectedVersion]).toEqual([["B"], 2]);
  });

  it("after a save adopts the saved document, or rebases later edits onto it", () => {
    let s = onEdit(onLoad(INITIAL_DRAFT, doc(1, "A"), 1), toggle).state;
    const saved: DraftState = { ...s, savedDraft: s.draft, saveState: { status: "applied" } };
    const adopted = onLoad(saved, { ...doc(2, "A"), file_rules: [{ id: "r0", action: "deny", path: "A", enabled: false }] }, 2);
    expect([paths(adopted), adopted.expectedVersion, adopted.savedDraft]).toEqual([["A-"], 2, null]);

    s = onEdit(saved, { type: "updateUser", kind: "file", id: "r0", patch: { path: "Z" } }).state;
    expect(s.saveState.status).toBe("idle");
    s = { ...s, savedDraft: saved.draft };
    const rebased = onLoad(s, { ...doc(2, "A"), file_rules: [{ id: "r0", action: "deny", path: "A", enabled: false }] }, 2);
    expect([paths(rebased), rebased.expectedVersion, rebased.base?.version]).toEqual([["Z-"], 2, 2]);
  });

  it("clears the draft on a load without a document", () => {
    expect(onLoad(onLoad(INITIAL_DRAFT, doc(1, "A"), 1), null, 0).draft).toBeNull();
  });

  it("keeps the draft on a failed edit and reports it", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = onLoad(INITIAL_DRAFT, doc(1, "A"), 1);
    const r = onEdit(s, { type: "toggle", kind: "file", id: "zz" });
    expect(r.error).toBe("rule not found: zz");
    expect(r.state.draft).toBe(s.draft);
    expect(r.state.saveState).toEqual({ status: "error", message: "rule not found: zz" });
    expect(console.warn).toHaveBeenCalledWith("usePolicyDraft: rejected mutation toggle: rule not found: zz");
    expect(onEdit(INITIAL_DRAFT, toggle)).toEqual({ state: INITIAL_DRAFT, error: "policy not loaded" });
  });

  it("resetAndApply works on the loaded document; discard returns to it", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let s = onLoad(INITIAL_DRAFT, doc(1, "A", "B"), 1);
    s = onEdit(s, { type: "toggle", kind: "file", id: "r1" }).state;
    const reset = resetAndApply(s, [toggle]);
    expect(paths(reset.state)).toEqual(["A-", "B"]);
    const failed = resetAndApply(s, [toggle, { type: "removeUser", kind: "file", id: "zz" }]);
    expect([failed.error, paths(failed.state)]).toEqual(["rule not found: zz", ["A", "B-"]]);
    expect(paths(discard(s))).toEqual(["A", "B"]);
    expect(resetAndApply(INITIAL_DRAFT, []).error).toBe("policy not loaded");
  });
});

describe("save outcomes", () => {
  it.each([
    [{ kind: "applied" }, false, { status: "applied" }],
    [{ kind: "applied_partial" }, false, { status: "partial" }],
    [{ kind: "cancelled" }, false, { status: "cancelled" }],
    [{ kind: "rejected", exit_code: 12 }, false, { status: "conflict" }],
    [{ kind: "rejected", exit_code: 9 }, false, { status: "error", message: "daemon rejected (code 9)" }],
    [{ kind: "elevation", message: "no" }, true, { status: "error", message: "Could not start the elevated apply: no" }],
    ["Command ctl_set_local_policy not found", true, { status: "error", message: "Command ctl_set_local_policy not found" }],
  ])("host %j", (outcome, rejected, state) => {
    expect(hostSaveState(outcome, rejected)).toEqual(state);
  });

  const draft: PolicyDoc = {
    process_rules: [{ id: "p1", action: "deny", app: "curl" }],
    file_rules: [{ id: "f1", action: "allow", path: "C:\\x" }],
  };
  it.each([
    [{ kind: "applied", rejectedPatterns: [], rejectedRuleIds: { process_rules: [], file_rules: [] } }, { status: "applied" }],
    [
      { kind: "applied", rejectedPatterns: ["curl", "C:\\x", "y"], rejectedRuleIds: { process_rules: ["p1"], file_rules: ["f1", "gone"] } },
      { status: "applied", notice: "Saved — 3 rule(s) are not enforced on this distro: deny curl, allow C:\\x, rule gone" },
    ],
    [
      { kind: "applied", rejectedPatterns: ["curl", "y"], rejectedRuleIds: { process_rules: ["p1"], file_rules: ["f1", "gone"] } },
      { status: "applied", notice: "Saved — 2 pattern(s) are not enforced on this distro: curl, y" },
    ],
    [{ kind: "applied", rejectedPatterns: ["a"] }, { status: "applied", notice: "Saved — 1 pattern(s) are not enforced on this distro: a" }],
    [{ kind: "version_conflict", currentVersion: 4 }, { status: "conflict", phase: "reloading" }],
    [{ kind: "rejected", code: "E_BAD", error: "bad rule" }, { status: "error", message: "E_BAD: bad rule" }],
    [{ kind: "spawn_failed", message: "wsl.exe missing" }, { status: "error", message: "Could not reach the distro — is it running? wsl.exe missing" }],
    [null, { status: "error", message: "Unexpected response from the distro" }],
  ])("WSL %j", (result, state) => {
    expect(wslSaveState(result, draft)).toEqual(state);
  });

  it("counts the conflict diff by id across the lists", () => {
    const mine = { process_rules: [{ id: "a", x: 1 }, { id: "b" }], file_rules: [{ id: "n" }], network_rules: "odd" };
    const theirs = { process_rules: [{ id: "a", x: 2 }, { id: "b" }, { id: "gone" }], file_rules: [5, { id: "gone2" }] };
    expect(conflictDiff(mine, theirs)).toEqual({ added: 1, removed: 2, changed: 1 });
  });
});

describe("usePolicyDraft", () => {
  it("saves the host draft, then adopts the refreshed document", async () => {
    const calls: [string, unknown][] = [];
    const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return { kind: "applied" };
    });
    let loaded = { raw: doc(1, "A") as PolicyDoc | null, version: 1, refresh: vi.fn(async () => {}) };
    const target = { key: "host" as const, label: "This PC" as const };
    const { result, rerender } = renderHook(() => usePolicyDraft(loaded, target, invoke));
    act(() => {
      expect(result.current.edit(toggle)).toEqual({ ok: true });
    });
    expect(result.current.isDirty).toBe(true);
    await act(() => result.current.save());
    expect(calls).toEqual([["ctl_set_local_policy", { policy: result.current.draft, expectedVersion: 1 }]]);
    expect(result.current.saveState).toEqual({ status: "applied" });
    expect(loaded.refresh).toHaveBeenCalled();
    await act(() => result.current.save());
    expect(calls).toHaveLength(1);

    loaded = { ...loaded, raw: { ...(result.current.draft as PolicyDoc), version: 2 }, version: 2 };
    rerender();
    await waitFor(() => expect(result.current.isDirty).toBe(false));
  });

  it("reloads a WSL conflict and overwrites with the fresh version", async () => {
    const fresh = doc(5, "A", "B");
    const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "wsl_get_local_policy") return { ok: true, version: 5, policy: fresh };
      return args?.expectedVersion === 5 ? { kind: "applied", rejectedPatterns: [] } : { kind: "version_conflict", currentVersion: 5 };
    });
    const loaded = { raw: doc(1, "A"), version: 1, refresh: vi.fn(async () => {}) };
    const target = { key: "wsl:g", guid: "g", label: "WSL: Ubuntu" };
    const { result } = renderHook(() => usePolicyDraft(loaded, target, invoke));
    act(() => void result.current.edit(toggle));
    await act(() => result.current.save());
    expect(result.current.saveState).toEqual({ status: "conflict", phase: "diff", diff: { added: 0, removed: 1, changed: 1 }, freshVersion: 5 });
    await act(() => result.current.overwrite());
    expect(invoke).toHaveBeenLastCalledWith("wsl_set_local_policy", { guid: "g", policyJson: JSON.stringify(result.current.draft), expectedVersion: 5 });
    expect(result.current.saveState.status).toBe("applied");
  });

  it("tells a failed conflict reload by the distribution's name", async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "wsl_get_local_policy") throw "distro not found or unnameable";
      return { kind: "version_conflict" };
    });
    const loaded = { raw: doc(1, "A"), version: 1, refresh: async () => {} };
    const { result } = renderHook(() => usePolicyDraft(loaded, { key: "wsl:g", guid: "g", label: "WSL: Debian" }, invoke));
    act(() => void result.current.edit(toggle));
    await act(() => result.current.save());
    expect(result.current.saveState).toEqual({
      status: "conflict",
      phase: "reload_failed",
      message: "Could not re-read the policy to compare — Debian may be unreachable.",
    });
  });
});

describe("usePolicyLoader", () => {
  const caps = (supportsLocalPolicy: boolean) => ({ ...capabilitiesFrom(UNREACHABLE_STATE), supportsLocalPolicy });

  it("does not ask a service without the verb", async () => {
    const invoke = vi.fn();
    const { result } = renderHook(() => usePolicyLoader(caps(false), invoke));
    await waitFor(() => expect(result.current.error).toBe("This daemon version does not support reading policy — upgrade required."));
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([
    [{ ok: true, version: 4, policy: { file_rules: [{ id: "a", action: "deny", path: "C:\\x", enabled: true }] } }, null, 1],
    [{ ok: false, code: "E_MISSING" }, "policy unavailable: E_MISSING", 0],
    [new Error("unused"), "Ostrik service is not running.", 0],
  ])("reads %j", async (reply, error, fileRows) => {
    const invoke = vi.fn(async () => {
      if (reply instanceof Error) throw { kind: "pipe_not_found" };
      return reply;
    });
    const { result } = renderHook(() => usePolicyLoader(caps(true), invoke));
    await waitFor(() => expect(result.current.loading).toBe(false));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("ctl_get_local_policy"));
    await waitFor(() => expect(result.current.error).toBe(error));
    expect(result.current.rows.file).toHaveLength(fileRows);
  });
});

describe("usePolicyDraft named operations", () => {
  it("stages a reset preview with its version and refuses edits before a load", async () => {
    const invoke = vi.fn(async () => ({ kind: "rejected", exit_code: 12 }));
    let loaded = { raw: null as PolicyDoc | null, version: 0, refresh: async () => {} };
    const { result, rerender } = renderHook(() => usePolicyDraft(loaded, { key: "host", label: "This PC" }, invoke));
    act(() => {
      expect(result.current.toggleEnabled("file", "r0")).toEqual({ ok: false, error: "policy not loaded" });
    });
    loaded = { ...loaded, raw: doc(3, "A"), version: 3 };
    rerender();
    await waitFor(() => expect(result.current.draft).not.toBeNull());
    act(() => {
      expect(result.current.stageResetPreview("file_rules", [{ id: "z", action: "deny", path: "C:\\z", enabled: true }], 9)).toEqual({ ok: true });
    });
    await act(() => result.current.save());
    expect(invoke).toHaveBeenCalledWith("ctl_set_local_policy", expect.objectContaining({ expectedVersion: 9 }));
    expect(result.current.saveState).toEqual({ status: "conflict" });
  });
});
