// One time-ordered list of the host's rows and the events mirrored from WSL distributions, with a
// marker row where a distribution's history has a hole.
import { isObject } from "../json";
import { normalizeEvent, type EventRow } from "./normalize";

export interface MirroredEvent {
  gen: string;
  id: number;
  ts: string;
  payload: string;
}

export interface MirrorMarker {
  gen: string;
  beforeId: number;
  kind: string;
  missingCount: number | null;
}

export interface DistroEvents {
  guid: string;
  name: string | null;
  events: MirroredEvent[];
  markers: MirrorMarker[];
}

export interface MarkerRow {
  marker: true;
  uid: string;
  text: string;
}

export type TimelineItem = EventRow | MarkerRow;
export const isMarker = (item: TimelineItem): item is MarkerRow => "marker" in item;

const text = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** One element of `get_wsl_events`, members defaulted; null when it has no GUID. */
export function readDistroEvents(value: unknown): DistroEvents | null {
  if (!isObject(value) || typeof value.guid !== "string" || value.guid === "") return null;
  const events = (Array.isArray(value.events) ? value.events : []).filter(isObject).map((e) => ({
    gen: text(e.gen),
    id: num(e.id),
    ts: text(e.ts),
    payload: text(e.payload),
  }));
  const markers = (Array.isArray(value.markers) ? value.markers : []).filter(isObject).map((m) => ({
    gen: text(m.gen),
    beforeId: num(m.beforeId),
    kind: text(m.kind),
    missingCount: typeof m.missingCount === "number" && Number.isFinite(m.missingCount) ? m.missingCount : null,
  }));
  return { guid: value.guid, name: typeof value.name === "string" ? value.name : null, events, markers };
}

export function wslMarkerText(name: string, marker: MirrorMarker): string {
  if (marker.kind === "generation_reset") {
    return `WSL ${name}: history reset in distro (agent reinstall) — earlier events may be unrecoverable`;
  }
  return marker.missingCount !== null
    ? `WSL ${name}: ~${marker.missingCount} events purged in-distro before sync`
    : `WSL ${name}: some events purged in-distro before sync`;
}

interface Sortable {
  row: EventRow;
  ms: number;
  originKey: string;
  gen: string;
}

/**
 * Host rows (when the origin filter allows them) and every parsable mirrored event of the allowed
 * distributions, newest first; markers after the last event of their distribution and generation
 * whose id is at least the marker's `beforeId`, else at the end.
 */
export function mergeTimeline(hostRows: EventRow[], distros: DistroEvents[], origin: string): TimelineItem[] {
  const items: Sortable[] = [];
  if (origin === "all" || origin === "host") {
    for (const row of hostRows) items.push({ row, ms: Date.parse(row.ts), originKey: "host", gen: "" });
  }
  const allowed = distros.filter((d) => origin === "all" || origin === `wsl:${d.guid}`);
  for (const d of allowed) {
    const name = d.name ?? d.guid;
    for (const e of d.events) {
      let record: unknown;
      try {
        record = JSON.parse(e.payload);
      } catch {
        continue;
      }
      const row = normalizeEvent(record, `w:${d.guid}:${e.gen}:${e.id}`, { kind: "wsl", guid: d.guid, name });
      row.ts = e.ts;
      row.id = e.id;
      items.push({ row, ms: Date.parse(e.ts), originKey: `wsl:${d.guid}`, gen: e.gen });
    }
  }
  items.sort((a, b) => {
    const am = Number.isNaN(a.ms) ? -Infinity : a.ms;
    const bm = Number.isNaN(b.ms) ? -Infinity : b.ms;
    if (am !== bm) return bm - am;
    if (a.originKey !== b.originKey) return a.originKey < b.originKey ? 1 : -1;
    if (a.gen !== b.gen) return a.gen < b.gen ? 1 : -1;
    return b.row.id - a.row.id;
  });
  const genOf = new Map(items.map((i) => [i.row.uid, i.gen]));
  const out: TimelineItem[] = items.map((i) => i.row);
  const tail: MarkerRow[] = [];
  for (const d of allowed) {
    const name = d.name ?? d.guid;
    d.markers.forEach((m, n) => {
      const marker: MarkerRow = { marker: true, uid: `m:${d.guid}:${m.gen}:${m.beforeId}:${n}`, text: wslMarkerText(name, m) };
      let at = -1;
      for (let i = 0; i < out.length; i++) {
        const item = out[i]!;
        if (isMarker(item) || item.origin?.guid !== d.guid) continue;
        if (genOf.get(item.uid) === m.gen && item.id >= m.beforeId) at = i;
      }
      if (at >= 0) out.splice(at + 1, 0, marker);
      else tail.push(marker);
    });
  }
  return [...out, ...tail];
}
