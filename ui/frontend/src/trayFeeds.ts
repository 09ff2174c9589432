// The two feeds that run only while the tray popover is visible. Plain classes with the bridge and
// the timers injected; `useWatchApplistFeed` and `useRecentEventsFeed` bind them to React.
import type { InvokeFn } from "./bridge";
import { isObject } from "./json";

export type ListenFn = (event: string, handler: (payload: unknown) => void) => Promise<() => void>;

export const FEED_POLL_MS = 5000;
export const TRAY_VISIBILITY_EVENT = "tray-visibility";

export interface Visibility {
  visible: boolean;
  wasRed: boolean;
}

export interface FeedDeps {
  invoke: InvokeFn;
  listen: ListenFn;
}

/**
 * Follows the popover's visibility: the current state from `tray_is_visible` (a TrayVisibility
 * record like the announcements; a failed or unreadable read counts as visible and not red), then
 * every "tray-visibility" record whose `seq` is newer than the last. The read and the records are
 * ordered by `seq` together: whichever is newest wins, whatever order they arrive in.
 */
abstract class VisibilityFollower {
  private lastSeq = -Infinity;
  private sawRecord = false;
  private unlisten: (() => void) | null = null;
  protected running = false;

  constructor(protected readonly deps: FeedDeps) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.deps
      .listen(TRAY_VISIBILITY_EVENT, (payload) => this.onRecord(payload))
      .then((off) => {
        if (this.running) this.unlisten = off;
        else off();
      }, () => {});
    this.deps.invoke("tray_is_visible").then(
      (reply) => (this.seqOf(reply) === null ? this.unreadable() : this.onRecord(reply)),
      () => this.unreadable(),
    );
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.unlisten?.();
    this.unlisten = null;
    this.onVisibility({ visible: false, wasRed: false });
  }

  private unreadable(): void {
    // A record that came while the read was on its way says more than a failed read.
    if (!this.running || this.sawRecord) return;
    this.onVisibility({ visible: true, wasRed: false });
  }

  private seqOf(payload: unknown): number | null {
    return isObject(payload) && typeof payload.seq === "number" && Number.isFinite(payload.seq) ? payload.seq : null;
  }

  private onRecord(payload: unknown): void {
    if (!this.running || !isObject(payload)) return;
    const seq = this.seqOf(payload);
    if (seq === null || seq <= this.lastSeq) return;
    this.lastSeq = seq;
    this.sawRecord = true;
    this.onVisibility({ visible: payload.visible === true, wasRed: payload.was_red === true });
  }

  protected abstract onVisibility(v: Visibility): void;
}

/** Polls the watch list while the popover is visible; a failed poll passes null on. */
export class WatchApplistFeed extends VisibilityFollower {
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(deps: FeedDeps, private readonly onReply: (reply: unknown) => void) {
    super(deps);
  }

  protected onVisibility(v: Visibility): void {
    if (v.visible && this.running) {
      if (this.timer !== null) return;
      this.poll();
      this.timer = setInterval(() => this.poll(), FEED_POLL_MS);
    } else if (this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  private poll(): void {
    this.deps.invoke("ctl_get_watch_applist").then(
      (reply) => this.timer !== null && this.onReply(reply),
      () => this.timer !== null && this.onReply(null),
    );
  }
}

export interface FeedRow {
  id: number;
}

export interface RecentEvents<Row extends FeedRow> {
  mode: "live" | "frozen";
  rows: Row[];
}

export const LIVE_ROWS = 4;
export const FROZEN_ROWS = 15;

function eventsOf(reply: unknown): unknown[] {
  return isObject(reply) && Array.isArray(reply.events) ? reply.events : [];
}

/**
 * Recent events while the popover is visible: a live view of the newest significant events, or,
 * when the popover opened on a red icon, a frozen view that puts the denials that turned it red first.
 */
export class RecentEventsFeed<Row extends FeedRow> extends VisibilityFollower {
  private epoch = 0;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    deps: FeedDeps,
    private readonly normalize: (record: unknown) => Row | null,
    private readonly publish: (events: RecentEvents<Row>) => void,
  ) {
    super(deps);
  }

  protected onVisibility(v: Visibility): void {
    const epoch = ++this.epoch;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    if (!v.visible || !this.running) return;
    if (v.wasRed) {
      void this.frozen(epoch);
      return;
    }
    void this.live(epoch);
    this.timer = setInterval(() => void this.live(epoch), FEED_POLL_MS);
  }

  private rows(reply: unknown): Row[] {
    const rows: Row[] = [];
    for (const record of eventsOf(reply)) {
      const row = this.normalize(record);
      if (row) rows.push(row);
    }
    return rows;
  }

  private async live(epoch: number): Promise<void> {
    let reply: unknown;
    try {
      reply = await this.deps.invoke("ctl_get_events", { limit: 5, significant: true });
    } catch {
      return;
    }
    if (epoch !== this.epoch) return;
    this.publish({ mode: "live", rows: this.rows(reply).slice(0, LIVE_ROWS) });
  }

  private async frozen(epoch: number): Promise<void> {
    let denied: unknown;
    let others: unknown;
    try {
      [denied, others] = await Promise.all([
        this.deps.invoke("ctl_get_events", { limit: FROZEN_ROWS, action: "denied", significant: true }),
        this.deps.invoke("ctl_get_events", { limit: FROZEN_ROWS, significant: true }),
      ]);
    } catch {
      return;
    }
    if (epoch !== this.epoch) return;
    const newestFirst = (a: Row, b: Row) => b.id - a.id;
    const taken = new Set<number>();
    const rows: Row[] = [];
    for (const row of [...this.rows(denied).sort(newestFirst), ...this.rows(others).sort(newestFirst)]) {
      if (rows.length >= FROZEN_ROWS) break;
      if (taken.has(row.id)) continue;
      taken.add(row.id);
      rows.push(row);
    }
    this.publish({ mode: "frozen", rows });
  }
}
