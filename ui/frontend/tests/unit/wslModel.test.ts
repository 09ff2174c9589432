import {
  IGNORE_KEY,
  WslInventoryPoller,
  WslSyncStore,
  bannerTexts,
  coverageSummary,
  installResult,
  isIgnoredIn,
  ignoreIn,
  readIgnores,
  readMirroredDistros,
  readSyncStatus,
  rowButtons,
  runningUnprotected,
  wslBadgeFor,
  wslMarkerText,
  wslSyncChipFor,
  wslWhyFor,
  type WslDistro,
} from "../../src/wsl/wslModel";

class MemoryStorage {
  data = new Map<string, string>();
  getItem(key: string) {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.data.set(key, value);
  }
}

const distro = (over: Partial<WslDistro>): WslDistro => ({ name: "Ubuntu", version: 2, running: true, state: "unprotected", reason: "", ...over });

describe("badge", () => {
  it.each([
    ["protected", 2, false, "Protected", "ok", null],
    ["stopped", 2, false, "Stopped", "neutral", null],
    ["unsupported", 1, false, "WSL1 (unsupported)", "neutral", null],
    ["unsupported", 2, false, "Unsupported", "neutral", null],
    ["observing", 2, false, "Observing (logging only)", "caution", null],
    ["unprotected", 2, true, "Unprotected (ignored)", "neutral", "Un-ignore"],
    ["unprotected", 2, false, "Unprotected", "warn", "Ignore"],
  ])("%s v%d ignored=%s", (state, version, ignored, label, tone, action) => {
    expect(wslBadgeFor({ state, version }, ignored)).toEqual({ label, tone, action });
  });
});

describe("why", () => {
  it.each([
    ["protected", "", "Protected", "Ostrik is enforcing inside this distro.", 0],
    ["observing", "Break-Glass active", "Break-glass active — logging only", "Break-glass is temporarily suspending enforcement in this distro; activity is logged but not blocked.", 1],
    ["observing", "policy has NO BLOCKING RULES", "Monitoring only — not blocking", "The Ostrik agent is running, but this distro's policy has no blocking rules, so nothing is denied (activity is logged only).", 1],
    ["observing", "observe mode", "Monitoring only — not blocking", "The Ostrik agent is installed and logging activity but is NOT blocking anything (observe mode).", 2],
    ["unprotected", "Agent Not Installed", "Not protected", "No Ostrik agent is running in this distro.", 1],
    ["unprotected", "installed; restart pending", "Restart needed", "The agent is installed but BPF enforcement isn't active yet.", 1],
    ["unprotected", "agent crashed", "Not protected", "agent crashed", 1],
    ["stopped", "", "Stopped", "This distro isn't running.", 1],
    ["unsupported", "", "Unsupported", "WSL1 distros have no BPF_LSM kernel; Ostrik enforcement requires WSL2.", 1],
  ])("%s / %s", (state, reason, title, why, fixes) => {
    const out = wslWhyFor({ state, reason });
    expect([out.title, out.why, out.fixes.length]).toEqual([title, why, fixes]);
  });
});

describe("row buttons", () => {
  it.each([
    ["running v2 not installed, idle", distro({ reason: "agent not installed" }), false, "idle", { install: true, installing: false, restart: false }],
    ["failed allows a new install", distro({ reason: "Not Installed" }), false, "failed", { install: true, installing: false, restart: false }],
    ["ignored hides install", distro({ reason: "not installed" }), true, "idle", { install: false, installing: false, restart: false }],
    ["WSL 1 never installs", distro({ version: 1, reason: "not installed" }), false, "idle", { install: false, installing: false, restart: false }],
    ["stopped never installs", distro({ running: false, reason: "not installed" }), false, "idle", { install: false, installing: false, restart: false }],
    ["installing", distro({ reason: "not installed" }), false, "installing", { install: false, installing: true, restart: false }],
    ["restart by reason", distro({ reason: "Restart WSL to activate" }), false, "idle", { install: false, installing: false, restart: true }],
    ["restart by status", distro({ state: "protected" }), false, "needs-restart", { install: false, installing: false, restart: true }],
  ] as const)("%s", (_name, d, ignored, status, expected) => {
    expect(rowButtons(d, ignored, status)).toEqual(expected);
  });

  it.each([
    [{ kind: "Installed", needs_restart: true }, "needs-restart", null],
    [{ kind: "Installed" }, "installed", null],
    [{ kind: "IntegrityFailed", message: "x" }, "failed", "Integrity check failed — the agent package did not match its expected checksum."],
    [{ kind: "KernelUnsupported", message: "kernel too old" }, "failed", "kernel too old"],
    [{ kind: "PartialInstall", message: "half" }, "failed", "half"],
    [{ kind: "Error" }, "failed", null],
  ])("install outcome %j", (outcome, status, message) => {
    expect(installResult(outcome)).toEqual({ status, message });
  });
});

describe("summary and banner texts", () => {
  it("summaries", () => {
    expect(coverageSummary([], 0)).toEqual({ text: "no distros detected", danger: false });
    expect(coverageSummary([distro({})], 0).text).toBe("1 distro · all covered");
    expect(coverageSummary([distro({}), distro({ name: "b" })], 0).text).toBe("2 distros · all covered");
    expect(coverageSummary([distro({}), distro({ name: "b" })], 1)).toEqual({ text: "1 of 2 not protected", danger: true });
  });
  it("one and many", () => {
    expect(bannerTexts(["Ubuntu"])).toEqual({
      headline: "A running WSL distro is not protected by Ostrik: Ubuntu.",
      detail: "Ostrik does not block AI agents running inside it.",
      tooltip: "A running WSL distro is not protected by Ostrik: Ubuntu. Ostrik does not block AI agents running inside it. This is why the tray icon is red.",
    });
    expect(bannerTexts(["a", "b"]).headline).toBe("2 running WSL distros are not protected by Ostrik: a, b.");
    expect(bannerTexts(["a", "b"]).detail).toBe("Ostrik does not block AI agents running inside them.");
  });
});

describe("ignore store", () => {
  it.each([["missing", null], ["junk", "{nope"], ["array", '["Ubuntu"]'], ["number", "5"]])("%s reads as no ignores", (_n, raw) => {
    const s = new MemoryStorage();
    if (raw !== null) s.setItem(IGNORE_KEY, raw);
    expect(readIgnores(s)).toEqual({});
    expect(isIgnoredIn(s, "Ubuntu", "unprotected")).toBe(false);
  });

  it("holds in its state and is dropped, and written back, when the state changes", () => {
    const s = new MemoryStorage();
    s.setItem(IGNORE_KEY, "[1]");
    ignoreIn(s, "Ubuntu", "unprotected");
    ignoreIn(s, "Debian", "unprotected");
    expect(isIgnoredIn(s, "Ubuntu", "unprotected")).toBe(true);
    expect(isIgnoredIn(s, "Ubuntu", "observing")).toBe(false);
    expect(JSON.parse(s.getItem(IGNORE_KEY)!)).toEqual({ Debian: "unprotected" });
    expect(isIgnoredIn(s, "Ubuntu", "unprotected")).toBe(false);
  });

  it("running unprotected: observing counts, ignored and stopped do not", () => {
    const s = new MemoryStorage();
    ignoreIn(s, "b", "unprotected");
    const list = [distro({ name: "a" }), distro({ name: "b" }), distro({ name: "c", state: "observing" }), distro({ name: "d", running: false }), distro({ name: "e", state: "protected" })];
    expect(runningUnprotected(list, (n, st) => isIgnoredIn(s, n, st)).map((d) => d.name)).toEqual(["a", "c"]);
  });
});

describe("readers", () => {
  it("sync statuses and mirrored distributions take defaults for missing or mistyped members", () => {
    expect(readSyncStatus({ guid: 5, state: "live", lastSynced: "x", skew: "yes" })).toEqual({ guid: "", name: "", state: "live", lastSynced: null, error: null, skew: false });
    expect(readSyncStatus(null)).toEqual({ guid: "", name: "", state: "", lastSynced: null, error: null, skew: false });
    const [d] = readMirroredDistros([{ guid: "{A}", name: 3, sync: [], events: [{ gen: "g", id: "7" }], markers: [{ kind: "purged", missingCount: "9" }] }]);
    expect(d).toEqual({
      guid: "{A}",
      name: null,
      sync: null,
      readError: null,
      events: [{ gen: "g", id: 0, ts: "", payload: "" }],
      markers: [{ gen: "", beforeId: 0, kind: "purged", missingCount: null }],
    });
    expect(readMirroredDistros({})).toEqual([]);
  });
});

describe("chips and markers", () => {
  // A fixed local time: 09:05:07.
  const at = new Date(2026, 0, 2, 9, 5, 7).getTime() / 1000;
  const st = (over: Record<string, unknown>) => readSyncStatus({ guid: "{G}", name: "Ubuntu", ...over });
  const d = { guid: "{G}", name: "Ubuntu", readError: null };
  it.each([
    ["read error", { ...d, readError: "disk gone" }, st({ state: "live" }), "WSL Ubuntu: sync error", "disk gone", null, "degraded"],
    ["no status", d, null, "WSL Ubuntu: status unknown", null, null, "degraded"],
    ["guid when unnamed", { ...d, name: null }, null, "WSL {G}: status unknown", null, null, "degraded"],
    ["live never synced", d, st({ state: "live" }), "WSL Ubuntu: syncing…", null, null, "ok"],
    ["live", d, st({ state: "live", lastSynced: at }), "WSL Ubuntu: synced 09:05", "Last synced 09:05:07", null, "ok"],
    ["stopped", d, st({ state: "stopped", lastSynced: at }), "WSL Ubuntu: stopped · last 09:05", "Distro not running — last synced 09:05; newer events may exist in the distro. Sync now starts the distro.", "Sync now", "ok"],
    ["stopped never", d, st({ state: "stopped" }), "WSL Ubuntu: stopped · never synced", "Distro not running — last synced never; newer events may exist in the distro. Sync now starts the distro.", "Sync now", "ok"],
    ["no agent", d, st({ state: "no_agent" }), "WSL Ubuntu: no agent", "No Ostrik agent detected in this distro.", "Re-check", "degraded"],
    ["outdated", d, st({ state: "unsupported_agent" }), "WSL Ubuntu: agent outdated — update it", "The agent in this distro predates event sync — update the Ostrik agent inside the distro.", "Re-check", "degraded"],
    ["error", d, st({ state: "error", error: "boom" }), "WSL Ubuntu: sync error", "boom", null, "degraded"],
    ["other", d, st({ state: "weird" }), "WSL Ubuntu: status unknown", null, null, "degraded"],
    ["skew", d, st({ state: "no_agent", skew: true }), "WSL Ubuntu: no agent ⚠ clock skew", "No Ostrik agent detected in this distro. ⚠ clock skew", "Re-check", "degraded"],
  ])("%s", (_n, distroArg, status, text, tooltip, button, severity) => {
    expect(wslSyncChipFor(distroArg, status)).toEqual({ text, tooltip, button, severity });
  });

  it.each([
    ["generation_reset", null, "WSL Ubuntu: history reset in distro (agent reinstall) — earlier events may be unrecoverable"],
    ["purged", 12, "WSL Ubuntu: ~12 events purged in-distro before sync"],
    ["purged", null, "WSL Ubuntu: some events purged in-distro before sync"],
  ])("marker %s %s", (kind, missingCount, text) => {
    expect(wslMarkerText("Ubuntu", { gen: "g1", beforeId: 5, kind, missingCount })).toBe(text);
  });
});

describe("inventory poller", () => {
  afterEach(() => vi.useRealTimers());

  it("the newest answer wins and a failure empties the list", async () => {
    const pending: ((v: unknown) => void)[] = [];
    const rejects: ((e: unknown) => void)[] = [];
    const poller = new WslInventoryPoller(() => new Promise((res, rej) => (pending.push(res), rejects.push(rej))));
    const seen: string[][] = [];
    poller.subscribe((ds) => seen.push(ds.map((x) => x.name)));
    const first = poller.refresh();
    const second = poller.refresh();
    pending[1]!([{ name: "new" }]);
    await second;
    pending[0]!([{ name: "old" }]);
    await first;
    expect(poller.current.map((x) => x.name)).toEqual(["new"]);
    const third = poller.refresh();
    rejects[2]!(new Error("wsl.exe failed"));
    await third;
    expect(seen).toEqual([["new"], []]);
  });

  it("polls at once and every 45 s until stopped", async () => {
    vi.useFakeTimers();
    let calls = 0;
    const poller = new WslInventoryPoller(async () => (calls++, []));
    poller.start();
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(44_999);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(2);
    poller.stop();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(calls).toBe(2);
  });
});

describe("sync store", () => {
  afterEach(() => vi.useRealTimers());

  function harness(reply: (cmd: string) => Promise<unknown>) {
    let handler: ((p: unknown) => void) | null = null;
    const calls: string[] = [];
    const store = new WslSyncStore({
      invoke: (cmd) => (calls.push(cmd), reply(cmd)),
      listen: async (_event, h) => ((handler = h), () => (handler = null)),
    });
    return { store, calls, fire: (p: unknown) => handler?.(p), listening: () => handler !== null };
  }

  it("two events 500 ms apart give one load 2 s after the second", async () => {
    vi.useFakeTimers();
    const h = harness(async () => []);
    h.store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls).toEqual(["get_wsl_events"]);
    h.fire([{ guid: "{A}", state: "live" }]);
    await vi.advanceTimersByTimeAsync(500);
    h.fire([{ guid: "{A}", state: "live" }]);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(h.calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls).toEqual(["get_wsl_events", "get_wsl_events"]);
    h.store.stop();
    expect(h.listening()).toBe(false);
  });

  it("already_syncing keeps the GUID syncing until an event lists it; a rejection clears it", async () => {
    const h = harness(async (cmd) => (cmd === "wsl_sync_now" ? { kind: "already_syncing" } : []));
    h.store.start();
    await Promise.resolve();
    expect(await h.store.syncNow("{A}")).toBe("already_syncing");
    expect(h.store.current.syncingGuids.has("{A}")).toBe(true);
    h.fire([{ guid: "{B}", state: "live" }]);
    expect(h.store.current.syncingGuids.has("{A}")).toBe(true);
    // GUIDs are compared exactly as the commands send them.
    h.fire([{ guid: "{a}", state: "live" }]);
    expect(h.store.current.syncingGuids.has("{A}")).toBe(true);
    h.fire([{ guid: "{A}", state: "live" }]);
    expect(h.store.current.syncingGuids.has("{A}")).toBe(false);
    h.store.stop();

    const bad = harness(async (cmd) => (cmd === "wsl_sync_now" ? Promise.reject(new Error("no")) : []));
    await expect(bad.store.syncNow("{C}")).rejects.toThrow("no");
    expect(bad.store.current.syncingGuids.size).toBe(0);
  });

  it("a failing first load marks loaded; a later failure keeps the list", async () => {
    let fail = true;
    const h = harness(async () => (fail ? Promise.reject(new Error("x")) : [{ guid: "{A}" }]));
    await h.store.load();
    expect(h.store.current).toMatchObject({ loaded: true, distros: [] });
    fail = false;
    await h.store.load();
    expect(h.store.current.distros.length).toBe(1);
    fail = true;
    await h.store.load();
    expect(h.store.current.distros.length).toBe(1);
  });

  it("a subscription confirmed after stop is dropped", async () => {
    let dropped = false;
    let confirm: (u: () => void) => void = () => {};
    const store = new WslSyncStore({ invoke: async () => [], listen: () => new Promise((res) => (confirm = res)) });
    store.start();
    store.stop();
    confirm(() => (dropped = true));
    await Promise.resolve();
    await Promise.resolve();
    expect(dropped).toBe(true);
  });
});
