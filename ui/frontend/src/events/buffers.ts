// The events list's two buffers as pure steps: the live buffer (the last refresh plus the tail) and
// the older pages ("Load older"). `useEvents` runs them; every step returns new arrays.
import { duplicateKey, normalizeEvent, type EventRow, type EventsReply } from "./normalize";

export const PAGE_SIZE = 500;
export const LIVE_LIMIT = 1000;
export const LIVE_KEPT_DECISIONS = 500;
export const OLDER_LIMIT = 5000;

export interface OlderPages {
  rows: EventRow[];
  cursor: number | null;
  hasMore: boolean;
  capped: boolean;
}

export interface Buffers {
  live: EventRow[];
  older: OlderPages;
}

export const EMPTY_OLDER: OlderPages = { rows: [], cursor: null, hasMore: false, capped: false };
export const EMPTY_BUFFERS: Buffers = { live: [], older: EMPTY_OLDER };

const isLiveOnly = (row: EventRow) => row.id === 0;
const byIdDesc = (a: EventRow, b: EventRow) => b.id - a.id;
/** Rows worth keeping past the limit: denials and rows a rule decided. */
const keptDecision = (row: EventRow) => (row.isDecision && row.action === "deny") || row.ruleIdx > 0;

/** The live buffer cut to its limit; `out` are the rows it no longer holds. */
export function cutLive(rows: EventRow[]): { kept: EventRow[]; out: EventRow[] } {
  if (rows.length <= LIVE_LIMIT) return { kept: rows, out: [] };
  const kept = rows.slice(0, LIVE_LIMIT);
  const out: EventRow[] = [];
  let extra = 0;
  for (const row of rows.slice(LIVE_LIMIT)) {
    if (extra < LIVE_KEPT_DECISIONS && keptDecision(row)) {
      kept.push(row);
      extra++;
    } else {
      out.push(row);
    }
  }
  return { kept, out };
}

function smallestPositiveId(rows: EventRow[]): number | null {
  let min: number | null = null;
  for (const r of rows) if (r.id > 0 && (min === null || r.id < min)) min = r.id;
  return min;
}

const storedRows = (events: unknown[]) => events.map((e) => normalizeEvent(e, "")).map((r) => ({ ...r, uid: `s${r.id}` }));

/**
 * A refresh: the first reply's rows and the significant reply's rows not among them become the
 * stored part of the live buffer; live-only rows stay unless the store already holds their copy.
 */
export function applyRefresh(b: Buffers, first: EventsReply, second: EventsReply | null): Buffers {
  const firstRows = storedRows(first.events);
  const seen = new Set(firstRows.map((r) => r.id));
  const fetched = [...firstRows, ...(second ? storedRows(second.events).filter((r) => !seen.has(r.id)) : [])];
  const fetchedKeys = new Set(fetched.map(duplicateKey));
  const liveOnly = b.live.filter((r) => isLiveOnly(r) && !fetchedKeys.has(duplicateKey(r)));
  const { kept } = cutLive([...liveOnly, ...[...fetched].sort(byIdDesc)]);
  return {
    live: kept,
    older: { rows: [], cursor: smallestPositiveId(firstRows), hasMore: first.events.length >= PAGE_SIZE, capped: false },
  };
}

function appendOlder(older: OlderPages, rows: EventRow[], present: Set<number>): OlderPages {
  const fresh: EventRow[] = [];
  for (const r of rows) {
    if (r.id > 0 && present.has(r.id)) continue;
    present.add(r.id);
    fresh.push(r);
  }
  let all = [...older.rows, ...fresh].sort(byIdDesc);
  let capped = older.capped;
  if (all.length >= OLDER_LIMIT) {
    all = all.slice(0, OLDER_LIMIT);
    capped = true;
  }
  return { ...older, rows: all, capped, hasMore: capped ? false : older.hasMore };
}

/** One tail event: a repeat of a live-only row replaces it in place; anything else goes first. */
export function applyLiveRow(b: Buffers, row: EventRow): Buffers {
  if (row.coalesceId !== "") {
    const key = duplicateKey(row);
    const at = b.live.findIndex((r) => isLiveOnly(r) && r.coalesceId === row.coalesceId && duplicateKey(r) === key);
    if (at >= 0) {
      const live = [...b.live];
      live[at] = { ...row, uid: b.live[at]!.uid };
      return { ...b, live };
    }
  }
  const { kept, out } = cutLive([row, ...b.live]);
  const movable = out.filter((r) => r.id > 0);
  if (movable.length === 0 || b.older.cursor === null) return { ...b, live: kept };
  const present = new Set([...kept, ...b.older.rows].map((r) => r.id));
  return { live: kept, older: appendOlder(b.older, movable, present) };
}

/** A page fetched with `beforeId`: rows either buffer holds are skipped. */
export function applyOlderPage(b: Buffers, page: EventsReply): Buffers {
  const rows = storedRows(page.events);
  const present = new Set([...b.live, ...b.older.rows].map((r) => r.id));
  const next = appendOlder(b.older, rows, present);
  const cursor = smallestPositiveId(rows) ?? b.older.cursor;
  return { ...b, older: { ...next, cursor, hasMore: rows.length >= PAGE_SIZE && !next.capped } };
}

/** Live-only rows first, then every stored row of both buffers once, newest id first. */
export function mergedRows(b: Buffers): EventRow[] {
  const liveOnly = b.live.filter(isLiveOnly);
  const seen = new Set<number>();
  const stored: EventRow[] = [];
  for (const r of [...b.live, ...b.older.rows]) {
    if (isLiveOnly(r) || seen.has(r.id)) continue;
    seen.add(r.id);
    stored.push(r);
  }
  return [...liveOnly, ...stored.sort(byIdDesc)];
}

/** The `ts` of the oldest loaded row (the one at the cursor), for the range filter's footer. */
export function olderEdgeTime(older: OlderPages): string | null {
  if (older.cursor === null) return null;
  return older.rows.find((r) => r.id === older.cursor)?.ts ?? null;
}

/** Wait before the n-th reconnect since the last "tail-ready": 1 s doubling, at most 30 s. */
export const reconnectDelay = (attempt: number) => Math.min(1000 * 2 ** attempt, 30000);

export type DropDecision = "none" | "notice" | "silent";

/** The service's tail drop counters moved: a larger sum fell behind, a smaller one restarted. */
export function dropResync(previous: number | null, current: number | null): DropDecision {
  if (previous === null || current === null || previous === current) return "none";
  return current > previous ? "notice" : "silent";
}
