import { readSyncStatus } from "../../src/wsl/wslModel";
import {
  LOCK_TOOLTIP,
  STOPPED_REASON,
  VANISHED_REASON,
  WslPolicyReadStore,
  infoBox,
  isSaveShortcut,
  postureLabelFor,
  presentScope,
  readPosture,
  scopeLossNotice,
  scopesFrom,
  switcherButton,
  switcherLocked,
  switcherShown,
  viewEventsFilter,
  wslTargetFor,
} from "../../src/workspace/workspaceModel";

const status = (guid: string, name: string, state: string) => readSyncStatus({ guid, name, state });

describe("scopes", () => {
  it("none before the first sync event: only This PC and no switcher", () => {
    const scopes = scopesFrom([]);
    expect(scopes.map((s) => s.key)).toEqual(["host"]);
    expect(switcherShown(scopes, "host")).toBe(false);
  });

  it("a live and a stopped distribution, in GUID order; agentless states give none", () => {
    const scopes = scopesFrom([status("{B}", "Debian", "stopped"), status("{A}", "Ubuntu", "live"), status("{C}", "", "error"), status("{D}", "x", "no_agent"), status("{E}", "y", "unsupported_agent")]);
    expect(scopes.map((s) => [s.key, s.label, s.available, s.reason ?? null])).toEqual([
      ["host", "This PC", true, null],
      ["wsl:{A}", "WSL: Ubuntu", true, null],
      ["wsl:{B}", "WSL: Debian", false, STOPPED_REASON],
      ["wsl:{C}", "WSL: {C}", false, STOPPED_REASON],
    ]);
    expect(switcherShown(scopes, "host")).toBe(true);
    expect(switcherButton(scopes[2]!, "host", false)).toEqual({ disabled: true, title: STOPPED_REASON });
  });

  it("a vanished scope keeps its label and its target", () => {
    const before = scopesFrom([status("{A}", "Ubuntu", "live")]);
    const after = scopesFrom([status("{A}", "Ubuntu", "no_agent")]);
    expect(presentScope(after, "wsl:{A}", "WSL: Ubuntu")).toEqual({ key: "wsl:{A}", label: "WSL: Ubuntu", available: false, reason: VANISHED_REASON, vanished: true });
    expect(wslTargetFor(after, "wsl:{A}", before[1]!)).toMatchObject({ key: "wsl:{A}", guid: "{A}", available: false });
    expect(wslTargetFor(after, "host", null)).toEqual({ key: "wsl:__none__", kind: "wsl", guid: "", label: "", available: false });
    // Still shown while the vanished key is selected, though only This PC is left.
    expect(switcherShown(after, "wsl:{A}")).toBe(true);
  });

  it("the lock is for a dirty or saving distribution draft only, and never for the active button", () => {
    expect(switcherLocked(false, "idle")).toBe(false);
    expect(switcherLocked(true, "idle")).toBe(true);
    expect(switcherLocked(false, "saving")).toBe(true);
    expect(switcherLocked(false, "conflict")).toBe(false);
    const [host, wsl] = scopesFrom([status("{A}", "Ubuntu", "live")]);
    expect(switcherButton(host!, "wsl:{A}", true)).toEqual({ disabled: true, title: LOCK_TOOLTIP });
    expect(switcherButton(wsl!, "wsl:{A}", true)).toEqual({ disabled: false, title: null });
  });

  it("scope loss only for the same key, once available, now not, with a dirty draft", () => {
    const gone = { key: "wsl:{A}", label: "WSL: Ubuntu", available: false, reason: VANISHED_REASON, vanished: true };
    expect(scopeLossNotice({ key: "wsl:{A}", available: true }, gone, true)).toBe("WSL: Ubuntu is no longer available — your unsaved changes were not saved.");
    expect(scopeLossNotice({ key: "wsl:{A}", available: true }, gone, false)).toBeNull();
    expect(scopeLossNotice({ key: "wsl:{A}", available: false }, gone, true)).toBeNull();
    expect(scopeLossNotice({ key: "host", available: true }, gone, true)).toBeNull();
    expect(scopeLossNotice(null, gone, true)).toBeNull();
  });
});

describe("posture", () => {
  it.each([
    [null, "boom", "unreachable", "Posture unknown — could not reach distro"],
    [{ effective_posture: "enforcing", configured_posture: "observing" }, null, "enforcing", "Enforcing"],
    [{ effective_posture: "observing", configured_posture: "enforcing" }, null, "observing-break-glass", "Observing (break-glass active)"],
    [{ effective_posture: "observing", configured_posture: "observing", break_glass: true }, null, "observing-break-glass", "Observing (break-glass active)"],
    [{ effective_posture: "observing", configured_posture: "observing", break_glass: "true" }, null, "observing-logging", "Observing (logging only)"],
    [{ effective_posture: "observing" }, null, "observing-unknown", "Observing (enforcement mode unknown)"],
    [{}, null, "observing-unknown", "Observing (enforcement mode unknown)"],
  ])("%j %s", (reply, error, kind, label) => {
    const p = postureLabelFor(reply === null ? null : readPosture(reply), error);
    expect([p.kind, p.label]).toEqual([kind, label]);
  });
});

describe("distribution read", () => {
  it("only the newest load commits; errors are read per call", async () => {
    const waits: Record<string, (v: unknown) => void> = {};
    const store = new WslPolicyReadStore((cmd, args) => {
      const guid = String(args?.guid);
      if (cmd === "wsl_get_posture") {
        if (guid === "{B}") throw new Error("pipe closed");
        return Promise.resolve({ effective_posture: "enforcing" });
      }
      return new Promise((res) => (waits[guid] = res));
    });
    const first = store.load("{A}");
    expect(store.current.loading).toBe(true);
    const second = store.load("{B}");
    waits["{B}"]!({ ok: false });
    await second;
    waits["{A}"]!({ ok: true, version: 3, policy: { version: 3, file_rules: [] } });
    await first;
    expect(store.current).toMatchObject({ policyError: "malformed policy response", posture: null, postureError: "pipe closed", loading: false });
  });

  it("a rejected policy read gives the rejection's message, posture still read", async () => {
    const store = new WslPolicyReadStore(async (cmd) => {
      if (cmd === "wsl_get_local_policy") throw "agent not responding";
      return { effective_posture: "observing", configured_posture: "observing" };
    });
    await store.load("{A}");
    expect(store.current).toMatchObject({ policy: null, policyError: "agent not responding", posture: { effective: "observing", configured: "observing", breakGlass: false }, postureError: null });
  });
});

describe("events bridge, shortcut and info box", () => {
  it.each([
    ["Ubuntu", [{ guid: "{A}", name: "ubuntu" }], "wsl:{A}"],
    ["Ubuntu", [{ guid: "{A}", name: "Ubuntu" }, { guid: "{B}", name: "UBUNTU" }], "all"],
    ["Ubuntu", [{ guid: "{A}", name: null }], "all"],
    ["Ubuntu", [], "all"],
  ])("view events %s", (name, mirrored, filter) => {
    expect(viewEventsFilter(name, mirrored)).toBe(filter);
  });

  it.each([
    [{ key: "s", ctrlKey: true, metaKey: false }, true],
    [{ key: "S", ctrlKey: false, metaKey: true }, true],
    [{ key: "s", ctrlKey: false, metaKey: false }, false],
    [{ key: "d", ctrlKey: true, metaKey: false }, false],
  ])("shortcut %j", (e, yes) => {
    expect(isSaveShortcut(e)).toBe(yes);
  });

  it.each([
    [true, true, "file", "Fleet policy · read-only"],
    [true, false, "events", "Read-only"],
    [false, false, "proc", "First-match wins"],
    [false, false, "wsl", "Live tail"],
  ] as const)("info box read-only=%s fleet=%s %s", (ro, fleet, tab, title) => {
    expect(infoBox(ro, fleet, tab).title).toBe(title);
  });
});
