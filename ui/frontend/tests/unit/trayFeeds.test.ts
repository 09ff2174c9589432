import { FEED_POLL_MS, RecentEventsFeed, WatchApplistFeed, type FeedRow, type RecentEvents } from "../../src/trayFeeds";

type Handler = (payload: unknown) => void;

/** A scripted program: answers each command with a function of its arguments, records the calls. */
function program(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers: Handler[] = [];
  return {
    calls,
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      const a = answer(cmd, args);
      if (a instanceof Error) throw { kind: "transport", message: a.message };
      return a;
    },
    listen: async (_event: string, h: Handler) => {
      handlers.push(h);
      return () => {
        handlers.splice(handlers.indexOf(h), 1);
      };
    },
    visibility: (payload: unknown) => handlers.forEach((h) => h(payload)),
    count: (cmd: string) => calls.filter(([c]) => c === cmd).length,
  };
}

const row = (record: unknown): FeedRow | null =>
  typeof record === "object" && record !== null && typeof (record as { id?: unknown }).id === "number" ? { id: (record as { id: number }).id } : null;
const events = (...ids: number[]) => ({ events: ids.map((id) => ({ id })) });
const ids = (e: RecentEvents<FeedRow> | undefined) => e?.rows.map((r) => r.id);
/** What `tray_is_visible` answers: the same record as the announcements. */
const shown = (visible: boolean, seq: number, was_red = false) => ({ visible, seq, was_red });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("watch-list feed", () => {
  it("polls while visible, passes null for a failed poll and ignores stale seq", async () => {
    let fail = false;
    const p = program((cmd) => (cmd === "tray_is_visible" ? shown(false, 0) : fail ? new Error("x") : { lists: 1 }));
    const replies: unknown[] = [];
    const feed = new WatchApplistFeed(p, (r) => replies.push(r));
    feed.start();
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS * 2);
    expect(p.count("ctl_get_watch_applist")).toBe(0);

    p.visibility({ visible: true, seq: 5, was_red: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(replies).toEqual([{ lists: 1 }]);
    fail = true;
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS);
    expect(replies).toEqual([{ lists: 1 }, null]);

    p.visibility({ visible: false, seq: 4 });
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS);
    expect(replies).toHaveLength(3);
    p.visibility({ visible: false, seq: 6 });
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS * 3);
    expect(replies).toHaveLength(3);
    feed.stop();
  });

  it("starts when tray_is_visible fails and stops with the feed", async () => {
    const p = program((cmd) => (cmd === "tray_is_visible" ? new Error("no tray") : {}));
    const feed = new WatchApplistFeed(p, () => {});
    feed.start();
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS);
    expect(p.count("ctl_get_watch_applist")).toBe(2);
    feed.stop();
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS * 3);
    expect(p.count("ctl_get_watch_applist")).toBe(2);
  });
});

describe("the visibility read", () => {
  // The popover may be shown before a feed starts (its announcement then reaches no one): the
  // read alone must tell. It is ordered with the announcements by seq.
  it.each([
    { name: "shown before the feed started", read: shown(true, 1), records: [], polls: true },
    { name: "never shown", read: shown(false, 0), records: [], polls: false },
    { name: "an older read after a newer hide", read: shown(true, 1), records: [shown(false, 2)], polls: false },
    { name: "an older read after a newer show", read: shown(false, 1), records: [shown(true, 2)], polls: true },
    { name: "the same seq as a record already seen", read: shown(false, 3), records: [shown(true, 3)], polls: true },
    { name: "an unreadable answer counts as visible", read: true, records: [], polls: true },
    { name: "an unreadable answer after a hide", read: "junk", records: [shown(false, 1)], polls: false },
  ])("$name", async ({ read, records, polls }) => {
    let answer: (v: unknown) => void = () => {};
    const p = program(() => ({}));
    const invoke = p.invoke;
    p.invoke = (cmd: string, args: Record<string, unknown> = {}) =>
      cmd === "tray_is_visible" ? new Promise((resolve) => (answer = resolve)) : invoke(cmd, args);
    const feed = new WatchApplistFeed(p, () => {});
    feed.start();
    await vi.advanceTimersByTimeAsync(0);
    records.forEach((r) => p.visibility(r));
    answer(read);
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS);
    expect(p.count("ctl_get_watch_applist") > 0).toBe(polls);
    feed.stop();
  });

  it("a read of a popover shown on a red icon freezes the recent list", async () => {
    const p = program((cmd) => (cmd === "tray_is_visible" ? shown(true, 4, true) : events(3)));
    const published: RecentEvents<FeedRow>[] = [];
    const feed = new RecentEventsFeed(p, row, (e) => published.push(e));
    feed.start();
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS * 2);
    expect(published.map((e) => e.mode)).toEqual(["frozen"]);
    feed.stop();
  });
});

describe("recent-events feed", () => {
  it("shows the first four live rows every five seconds while visible and not red", async () => {
    let next = [9, 8, 7, 6, 5];
    const p = program((cmd) => (cmd === "tray_is_visible" ? shown(true, 1) : events(...next)));
    const published: RecentEvents<FeedRow>[] = [];
    const feed = new RecentEventsFeed(p, row, (e) => published.push(e));
    feed.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.calls.filter(([c]) => c === "ctl_get_events")).toEqual([["ctl_get_events", { limit: 5, significant: true }]]);
    expect(published.at(-1)).toEqual({ mode: "live", rows: [{ id: 9 }, { id: 8 }, { id: 7 }, { id: 6 }] });
    next = [10, 9];
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS);
    expect(ids(published.at(-1))).toEqual([10, 9]);
    feed.stop();
  });

  it("freezes on a red open: denied rows first, then the others, no repeats, at most fifteen", async () => {
    const denied = [30, 12, 31, 5];
    const others = Array.from({ length: 15 }, (_, i) => 40 - i * 2).concat([31, 12]);
    const p = program((cmd, args) => (cmd === "tray_is_visible" ? shown(false, 0) : args.action === "denied" ? events(...denied) : events(...others)));
    const published: RecentEvents<FeedRow>[] = [];
    const feed = new RecentEventsFeed(p, row, (e) => published.push(e));
    feed.start();
    p.visibility({ visible: true, seq: 1, was_red: true });
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS * 2);
    expect(p.calls.filter(([c]) => c === "ctl_get_events").map(([, a]) => a)).toEqual([
      { limit: 15, action: "denied", significant: true },
      { limit: 15, significant: true },
    ]);
    expect(published).toHaveLength(1);
    expect(published[0]!.mode).toBe("frozen");
    expect(ids(published[0])).toEqual([31, 30, 12, 5, 40, 38, 36, 34, 32, 28, 26, 24, 22, 20, 18]);
    feed.stop();
  });

  it("drops results of an older epoch and publishes nothing for a failed query", async () => {
    const pending: ((v: unknown) => void)[] = [];
    let failing = false;
    const p = {
      ...program(() => null),
      invoke: (cmd: string) =>
        cmd === "tray_is_visible"
          ? Promise.reject({ kind: "transport" })
          : failing
            ? Promise.reject({ kind: "pipe_not_found" })
            : new Promise((resolve) => pending.push(resolve)),
    };
    const handlers: Handler[] = [];
    p.listen = async (_e: string, h: Handler) => {
      handlers.push(h);
      return () => {};
    };
    const published: RecentEvents<FeedRow>[] = [];
    const feed = new RecentEventsFeed(p, row, (e) => published.push(e));
    feed.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(pending).toHaveLength(1);
    handlers.forEach((h) => h({ visible: false, seq: 1 }));
    pending[0]!(events(1));
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS * 2);
    expect(published).toEqual([]);

    failing = true;
    handlers.forEach((h) => h({ visible: true, seq: 2, was_red: false }));
    await vi.advanceTimersByTimeAsync(FEED_POLL_MS * 2);
    expect(published).toEqual([]);
    feed.stop();
  });
});
