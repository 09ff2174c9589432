import { AppStateStore, STATUS_REFRESH_MS } from "../../src/appStateStore";

interface Deferred {
  cmd: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function deferredInvoke() {
  const calls: Deferred[] = [];
  const invoke = (cmd: string) =>
    new Promise<unknown>((resolve, reject) => {
      calls.push({ cmd, resolve, reject });
    });
  return { calls, invoke };
}

describe("AppStateStore", () => {
  it("starts unreachable and commits a refresh with every capability derived", async () => {
    const replies: Record<string, unknown> = {
      ctl_status: { edition: "solo", daemon_version: "1.2", ctl_verbs: ["get-events"] },
      ctl_get_break_glass_status: { ok: true, admin_enabled: true, status: { enabled: false } },
      ctl_get_update_info: { state: "not_applicable" },
    };
    const store = new AppStateStore(async (cmd) => replies[cmd], () => 1234);
    expect(store.snapshot().daemon.reachability).toBe("unreachable");
    expect(store.capabilities().supportsEventsHistory).toBe(false);
    const seen = vi.fn();
    const off = store.subscribe(seen);
    await store.refreshNow();
    expect(seen).toHaveBeenCalledTimes(1);
    expect(store.snapshot().daemon.version).toBe("1.2");
    expect(store.snapshot().update).toBeNull();
    expect(store.capabilities().supportsEventsHistory).toBe(true);
    expect(store.updatedAt()).toBe(1234);
    off();
    await store.refreshNow();
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("treats each rejected call as a missing reply", async () => {
    const store = new AppStateStore(async (cmd) => {
      if (cmd === "ctl_status") return { break_glass: true, ctl_verbs: ["disable-break-glass"] };
      throw { kind: "pipe_not_found" };
    });
    await store.refreshNow();
    expect(store.snapshot().breakGlass).toEqual({ active: true, adminEnabled: true, expiresAtUnix: 0 });
    expect(store.capabilities().canEndBreakGlass).toBe(true);
  });

  it("drops an older refresh that finishes after a newer one", async () => {
    const { calls, invoke } = deferredInvoke();
    const store = new AppStateStore(invoke);
    const older = store.refreshNow();
    const newer = store.refreshNow();
    const answer = (from: number, version: string) => {
      for (const c of calls.slice(from, from + 3)) c.resolve(c.cmd === "ctl_status" ? { daemon_version: version } : null);
    };
    answer(3, "new");
    await newer;
    answer(0, "old");
    await older;
    expect(store.snapshot().daemon.version).toBe("new");
  });

  it("polls every five seconds between start and stop", async () => {
    vi.useFakeTimers();
    try {
      const invoke = vi.fn(async () => null);
      const store = new AppStateStore(invoke);
      store.start();
      store.start();
      expect(invoke).toHaveBeenCalledTimes(3);
      await vi.advanceTimersByTimeAsync(STATUS_REFRESH_MS * 2);
      expect(invoke).toHaveBeenCalledTimes(9);
      store.stop();
      await vi.advanceTimersByTimeAsync(STATUS_REFRESH_MS * 3);
      expect(invoke).toHaveBeenCalledTimes(9);
    } finally {
      vi.useRealTimers();
    }
  });
});
