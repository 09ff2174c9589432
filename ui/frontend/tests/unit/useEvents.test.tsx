// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import type { EventHandler } from "../../src/bridge";
import { useEvents, type UseEventsOptions } from "../../src/events/useEvents";

/** The bridge as the hook sees it: scripted replies, and events the test sends. */
function fakeBridge() {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const tails: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  let events: (args: Record<string, unknown>) => Promise<unknown> = async () => ({ events: [] });
  return {
    calls,
    tails,
    setEvents(fn: (args: Record<string, unknown>) => Promise<unknown>) {
      events = fn;
    },
    invoke: (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (cmd === "ctl_get_events") return events(args);
      if (cmd === "start_event_tail") return new Promise((resolve, reject) => tails.push({ resolve, reject }));
      return Promise.reject(new Error(`unexpected ${cmd}`));
    },
    listen: (event: string, handler: EventHandler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => void handlers.get(event)!.delete(handler));
    },
    send(event: string, payload: unknown = null) {
      act(() => {
        for (const h of [...(handlers.get(event) ?? [])]) h(payload);
      });
    },
    listeners: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

function mount(bridge: ReturnType<typeof fakeBridge>, over: Partial<UseEventsOptions> = {}) {
  const opts: UseEventsOptions = { supportsHistory: true, supportsTail: true, live: true, dropSum: 0, invoke: bridge.invoke, listen: bridge.listen, ...over };
  return renderHook((p: UseEventsOptions) => useEvents(p), { initialProps: opts });
}

const tailStarts = (b: ReturnType<typeof fakeBridge>) => b.calls.filter((c) => c.cmd === "start_event_tail").length;

describe("useEvents live tail", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reconnects after 1, 2, 4 s, and tail-ready resets the sequence and refreshes", async () => {
    const b = fakeBridge();
    const h = mount(b);
    await flush();
    expect(tailStarts(b)).toBe(1);
    b.send("ostrik://tail-ready");
    await flush();
    expect(h.result.current.streamLive).toBe(true);

    const waits: number[] = [];
    for (let attempt = 0; attempt < 3; attempt++) {
      const before = tailStarts(b);
      // The stream ends twice per attempt (the event and the rejection): one reconnect.
      b.send("ostrik://tail-ended");
      await act(async () => b.tails.at(-1)!.reject({ kind: "pipe_not_found" }));
      await flush();
      expect(h.result.current.streamLive).toBe(false);
      let waited = 0;
      while (tailStarts(b) === before) {
        await act(async () => {
          vi.advanceTimersByTime(500);
        });
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000]);
    expect(h.result.current.error).toBe("Ostrik service is not running.");

    const refreshes = b.calls.filter((c) => c.cmd === "ctl_get_events").length;
    b.send("ostrik://tail-ready");
    await flush();
    expect(b.calls.filter((c) => c.cmd === "ctl_get_events").length).toBe(refreshes + 2);
    b.send("ostrik://tail-ended");
    await flush();
    await act(async () => {
      vi.advanceTimersByTime(999);
    });
    const beforeReset = tailStarts(b);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(tailStarts(b)).toBe(beforeReset + 1);
  });

  it("switching live off removes the listeners and cancels a pending reconnect", async () => {
    const b = fakeBridge();
    const h = mount(b);
    await flush();
    expect(b.listeners("ostrik://event")).toBe(1);
    b.send("ostrik://tail-ended");
    act(() => h.rerender({ supportsHistory: true, supportsTail: true, live: false, dropSum: 0, invoke: b.invoke, listen: b.listen }));
    await flush();
    expect(b.listeners("ostrik://event")).toBe(0);
    await act(async () => {
      vi.advanceTimersByTime(60_000);
    });
    expect(tailStarts(b)).toBe(1);
  });
});

describe("useEvents refresh and pages", () => {
  it("shows a failed first query, ignores a failed second one, and drops a result after a reset", async () => {
    const b = fakeBridge();
    b.setEvents(async (args) => (args.significant ? Promise.reject("down") : { error: "query_failed", events: [] }));
    const h = mount(b, { supportsTail: false });
    await flush();
    expect(h.result.current.error).toBe("events query failed: query_failed");

    b.setEvents(async (args) =>
      args.significant ? Promise.reject("down") : { events: Array.from({ length: 500 }, (_, i) => ({ id: 1000 - i, event_type: "file_logged" })) },
    );
    await act(() => h.result.current.refresh());
    expect([h.result.current.error, h.result.current.rows.length, h.result.current.buffers.older.cursor]).toEqual([null, 500, 501]);

    // An older page still on its way when the history is cleared is dropped.
    let release: (v: unknown) => void = () => {};
    b.setEvents((args) => (args.beforeId !== undefined ? new Promise((r) => (release = r)) : Promise.resolve({ events: [] })));
    let loading: Promise<void> = Promise.resolve();
    act(() => {
      loading = h.result.current.loadOlder();
    });
    b.send("ostrik://events-cleared");
    await flush();
    await act(async () => release({ events: [{ id: 400 }] }));
    await act(() => loading);
    expect(h.result.current.rows).toEqual([]);
    expect(b.calls.find((c) => c.args.beforeId !== undefined)?.args).toEqual({ limit: 500, beforeId: 501 });
  });

  it("a larger drop count refreshes with the notice, a smaller one silently", async () => {
    const b = fakeBridge();
    const opts = { supportsHistory: true, supportsTail: false, live: true, invoke: b.invoke, listen: b.listen };
    const h = mount(b, { ...opts, dropSum: 2 });
    await flush();
    const count = () => b.calls.filter((c) => c.cmd === "ctl_get_events").length;
    const start = count();
    h.rerender({ ...opts, dropSum: 5 });
    await flush();
    expect([count() - start, h.result.current.dropNotice]).toEqual([2, true]);
    act(() => h.result.current.dismissDropNotice());
    h.rerender({ ...opts, dropSum: 1 });
    await flush();
    expect([count() - start, h.result.current.dropNotice]).toEqual([4, false]);
    h.rerender({ ...opts, dropSum: null });
    h.rerender({ ...opts, dropSum: 9 });
    await flush();
    expect(count() - start).toBe(4);
  });
});
