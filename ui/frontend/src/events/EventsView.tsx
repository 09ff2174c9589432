// The Events tab: stored, live and mirrored events in one list with filters, keyboard selection and
// a detail pane that links a decision to its rule and can stage an allow rule for it.
import "./events.css";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAppState } from "../AppStateProvider";
import type { InvokeFn } from "../bridge";
import type { PolicyDoc } from "../policy/policyDoc";
import type { PlaneKind } from "../policy/ruleForm";
import { olderEdgeTime } from "./buffers";
import {
  ACTION_OPTIONS,
  agentOptions,
  DEFAULT_FILTERS,
  KIND_OPTIONS,
  olderFooterHidden,
  RANGE_OPTIONS,
  rowPasses,
  validOrigin,
  type EventFilters,
} from "./filters";
import { unicodeHostLabels } from "./hostLabels";
import { agentInfo, displayResource, type EventRow } from "./normalize";
import { allowRuleFor, linkEventToRule, type RuleLink, type StagedAllow } from "./ruleLink";
import { isMarker, mergeTimeline, type DistroEvents, type TimelineItem } from "./timeline";
import { useEvents, type ListenFn } from "./useEvents";

export const TABLE_MIN_WIDTH = 702;
const DETAIL_WIDTH = 320;

const VERIFICATION_TEXT: Record<string, string> = {
  agent_verified: "verified",
  agent_signature_invalid: "bad signature",
  unsigned_agent_match: "unsigned",
  agent_unknown_publisher: "unknown signer",
  agent_verification_indeterminate: "unverified",
  tracking_capacity_reached: "not tracked",
};
const DECISION_TEXT = { deny: "denied", allow: "allowed", logged: "logged" } as const;

const typeWithoutPrefix = (t: string) => t.replace(/^(file_|process_|network_)/, "");

/** What the action column says, and its tone. */
export function actionText(row: EventRow): { text: string; tone: string } {
  if (row.isDecision) return { text: DECISION_TEXT[row.action], tone: row.action };
  const v = VERIFICATION_TEXT[row.subkind];
  if (v) return { text: v, tone: row.subkind === "agent_verified" ? "allow" : "warn" };
  return { text: typeWithoutPrefix(row.subkind), tone: "info" };
}

export function ruleColumn(row: EventRow, link: RuleLink): string {
  if (link.kind === "linked") return link.text;
  if (row.ruleIdx > 0) return `#${row.ruleIdx}`;
  if (row.ruleIdx === -2) return "block list";
  return "—";
}

export function pathText(row: EventRow): string {
  const r = displayResource(row.resource);
  return row.kind === "network" && row.remoteHost !== "" ? `${r} · ${row.remoteHost}` : r;
}

const grouped = (n: number) => n.toLocaleString("en-US");

/** Indentation per step of the process tree: narrower as the chain grows. */
export function treeStep(entries: number): number {
  if (entries <= 6) return 14;
  if (entries <= 10) return 10;
  return Math.max(5, 92 / (entries - 1));
}

function AgentCell({ agent }: { agent: string }) {
  const info = agentInfo(agent);
  if (agent === "other") return <span title="Not part of an agent tree">—</span>;
  return (
    <span className="ov-agent">
      {info.glyph ? (
        <span className="ov-agent-glyph" style={{ background: info.colour }}>
          {info.glyph}
        </span>
      ) : null}
      <span style={{ color: info.colour }}>{info.label}</span>
    </span>
  );
}

function processTitle(row: EventRow): string {
  if (row.process !== "" && row.pid) return `${row.process} [pid ${row.pid}]`;
  if (row.pid) return `pid ${row.pid}`;
  return row.process || "—";
}

function RepeatMark({ row }: { row: EventRow }) {
  return row.repeatCount > 1 ? <span className="ov-repeat">×{grouped(row.repeatCount)}</span> : null;
}

function WslTag({ row }: { row: EventRow }) {
  return row.origin ? <span className="ov-tag ov-wsl-tag">WSL: {row.origin.name}</span> : null;
}

const PLANE_TITLE: Record<PlaneKind, string> = { file: "File rules", process: "Process rules", network: "Network rules" };
const RULE_KIND: Record<string, string> = { file: "File rule", proc: "Process rule", network: "Network rule" };

function DetailPane({
  row,
  link,
  staged,
  editable,
  onJumpToRule,
  onAddAllowRule,
}: {
  row: EventRow;
  link: RuleLink;
  staged: StagedAllow | null;
  editable: boolean;
  onJumpToRule: (plane: PlaneKind, id: string) => void;
  onAddAllowRule: (prefill: StagedAllow) => void;
}) {
  const a = actionText(row);
  const unicode = row.kind === "network" && row.remoteHost !== "" ? unicodeHostLabels(row.remoteHost) : null;
  const chain = [...row.chain].reverse();
  const step = treeStep(chain.length);
  const verb = row.kind === "file" ? "file open" : row.kind === "network" ? "outbound connect" : "process exec";
  let matched: ReactNode;
  if (!row.isDecision) {
    matched = <p className="ov-detail-note">Informational event — no enforcement decision.</p>;
  } else if (row.ruleIdx >= 0 || row.ruleIdx === -2) {
    const boxText = link.kind === "linked" ? link.text : row.ruleIdx === -2 ? "Block list" : `#${row.ruleIdx}`;
    let linkLine: ReactNode = null;
    if (link.kind === "linked") {
      linkLine = (
        <div className="ov-detail-link">
          <span>
            {PLANE_TITLE[link.plane]}
            {link.packLabel ? ` · ${link.packLabel}` : ""}
          </span>
          <button type="button" className="ov-btn ov-btn-small" onClick={() => onJumpToRule(link.plane, link.id)}>
            Jump to rule
          </button>
        </div>
      );
    } else if (link.kind === "gone") linkLine = <p className="ov-detail-note">This rule is no longer in your rules.</p>;
    else if (link.kind === "ambiguous") linkLine = <p className="ov-detail-note">Several rules share this id, so this event can't be linked to one.</p>;
    else if (link.kind === "org") linkLine = <p className="ov-detail-note">Organization rule ID</p>;
    else if (link.kind === "unlinked") linkLine = <p className="ov-detail-note">This event can't be linked to one of your rules.</p>;
    matched = (
      <>
        <div className="ov-detail-rule">
          <span className="ov-mono">{boxText}</span>
          {link.kind !== "linked" && row.ruleIdx >= 0 ? <span className="ov-detail-kind">{RULE_KIND[row.kind]}</span> : null}
          <span className={`ov-badge ov-badge-${row.action === "logged" ? "log" : row.action}`}>{DECISION_TEXT[row.action]}</span>
        </div>
        {linkLine}
      </>
    );
  } else {
    matched = (
      <p className="ov-detail-note">
        {row.action === "deny"
          ? "No rule matched · denied by the default action"
          : row.action === "allow"
            ? "No rule matched · allowed by the default action"
            : "No rule matched · logged (allow + recorded to events)"}
      </p>
    );
  }
  return (
    <aside className="ov-detail" data-testid="event-detail">
      <div className="ov-detail-head">
        <span className={`ov-badge ov-tone-${a.tone}`}>{row.isDecision ? DECISION_TEXT[row.action] : typeWithoutPrefix(row.subkind)}</span>
        <span className="ov-tabular">{row.t}</span>
      </div>
      <section>
        <h3>Resource</h3>
        <div className="ov-mono ov-detail-path">{pathText(row)}</div>
        <div className="ov-detail-sub">
          {verb} · {row.syscall}
        </div>
        {row.repeatCount > 1 ? (
          <div className="ov-detail-sub">
            Seen {grouped(row.repeatCount)} times · first {row.t} · last {row.lastSeen ? clock(row.lastSeen) : row.t}
          </div>
        ) : null}
      </section>
      {row.kind === "network" && row.remoteHost !== "" ? (
        <section>
          <h3>Looked up as</h3>
          <div className="ov-mono">{row.remoteHost}</div>
          {unicode ? <div className="ov-detail-sub">Unicode: {unicode.join(".")}</div> : null}
        </section>
      ) : null}
      <section>
        <h3>Agent</h3>
        <div>
          <AgentCell agent={row.agent} /> {row.agent !== "other" && row.process ? <span>via {row.process}</span> : null}{" "}
          {row.pid ? <span className="ov-tabular">pid {row.pid}</span> : null}
        </div>
      </section>
      {chain.length > 0 ? (
        <section>
          <h3>Process tree</h3>
          <div className="ov-tree">
            {chain.map((entry, i) => (
              <div key={i} className={`ov-tree-entry${i === chain.length - 1 ? " ov-tree-trigger" : ""}`} style={{ paddingLeft: i * step }}>
                <span className="ov-mono ov-ellipsis" title={entry}>
                  {entry}
                </span>
                {i === chain.length - 1 ? <span className="ov-tag">trigger</span> : null}
              </div>
            ))}
          </div>
        </section>
      ) : null}
      <section>
        <h3>Matched rule</h3>
        {matched}
      </section>
      {row.isDecision && staged && editable ? (
        <button
          type="button"
          className="ov-btn ov-btn-primary"
          title="Open a new allow rule for this event, placed above the rule that decided it"
          onClick={() => onAddAllowRule(staged)}
        >
          Add allow rule
        </button>
      ) : null}
    </aside>
  );
}

function clock(ts: string): string {
  const ms = Date.parse(ts);
  if (Number.isNaN(ms)) return ts;
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

/**
 * One event row, drawn again only when its row, link, selection or layout changes: a live event
 * arriving redraws one row, not the whole buffer.
 */
const EventLine = memo(function EventLine({
  row,
  link,
  selected,
  table,
  onSelect,
}: {
  row: EventRow;
  link: RuleLink;
  selected: boolean;
  table: boolean;
  onSelect: (uid: string) => void;
}) {
  const a = actionText(row);
  const common = {
    "data-uid": row.uid,
    tabIndex: -1,
    role: "row",
    "aria-selected": selected,
    onClick: () => onSelect(row.uid),
    className: `ov-event-row${selected ? " ov-event-selected" : ""}`,
  };
  if (table) {
    return (
      <div {...common} data-testid="event-row">
        <span className="ov-tabular">{row.t}</span>
        <AgentCell agent={row.agent} />
        <span className="ov-ellipsis" title={processTitle(row)}>
          {row.process || (row.pid ? `pid ${row.pid}` : "—")}
        </span>
        <span className="ov-ellipsis ov-mono" title={pathText(row)}>
          {pathText(row)} <RepeatMark row={row} /> <WslTag row={row} />
        </span>
        <span className={`ov-tone-${a.tone}`}>{a.text}</span>
        <span className="ov-ellipsis ov-mono" title={ruleColumn(row, link)}>
          {ruleColumn(row, link)}
        </span>
      </div>
    );
  }
  const match =
    link.kind === "linked" ? `matched ${link.text}` : row.ruleIdx > 0 ? `matched rule #${row.ruleIdx}` : row.ruleIdx === -2 ? "block list" : "no match";
  return (
    <div {...common} data-testid="event-card">
      <div className="ov-card-top">
        <span className="ov-tabular">{row.t}</span>
        <span className={`ov-card-icon ov-tone-${a.tone}`} aria-hidden="true">
          {row.action === "deny" ? "✕" : row.action === "allow" ? "✓" : "●"}
        </span>
        <AgentCell agent={row.agent} />
        <span className="ov-spacer" />
        <span className={`ov-tone-${a.tone}`}>{a.text}</span>
      </div>
      <div className="ov-card-path ov-mono ov-ellipsis" title={pathText(row)}>
        {pathText(row)} <RepeatMark row={row} /> <WslTag row={row} />
      </div>
      <div className="ov-card-sub ov-mono">
        {row.process || "—"}[{row.pid}] · {row.kind.toUpperCase()} · {match}
      </div>
    </div>
  );
});

export interface EventsViewProps {
  policy: PolicyDoc | null;
  onJumpToRule: (plane: PlaneKind, id: string) => void;
  onAddAllowRule: (prefill: StagedAllow) => void;
  initialOriginFilter?: string;
  /** Whether the workspace may take a new rule ("Add allow rule"). */
  editable?: boolean;
  /** Mirrored WSL events; none until the WSL sync model feeds them. */
  distros?: DistroEvents[];
  invoke?: InvokeFn;
  listen?: ListenFn;
}

export function EventsView({ policy, onJumpToRule, onAddAllowRule, initialOriginFilter, editable = true, distros = [], invoke, listen }: EventsViewProps) {
  const { state, caps } = useAppState();
  const [live, setLive] = useState(true);
  const [filters, setFilters] = useState<EventFilters>({ ...DEFAULT_FILTERS, origin: initialOriginFilter ?? "all" });
  const reachable = state.daemon.reachability === "reachable";
  const events = useEvents({
    supportsHistory: caps.supportsEventsHistory,
    supportsTail: caps.supportsEventsTail,
    live,
    dropSum: reachable ? state.daemon.tailDrops + state.daemon.tailOversizedDrops : null,
    invoke,
    listen,
  });
  const knownGuids = useMemo(() => distros.map((d) => d.guid), [distros]);
  useEffect(() => {
    const next = validOrigin(filters.origin, knownGuids);
    if (next !== filters.origin) setFilters((f) => ({ ...f, origin: next }));
  }, [filters.origin, knownGuids]);

  // Links and filtering run once per change of the rows, the policy or the filters.
  const timeline: TimelineItem[] = useMemo(
    () => (distros.length > 0 ? mergeTimeline(events.rows, distros, filters.origin) : events.rows),
    [events.rows, distros, filters.origin],
  );
  // One link per row object and policy, so an unchanged row keeps its link (and is not redrawn).
  const linkOf = useMemo(() => {
    const cache = new WeakMap<EventRow, RuleLink>();
    return (r: EventRow): RuleLink => {
      let l = cache.get(r);
      if (!l) {
        l = linkEventToRule(r, policy);
        cache.set(r, l);
      }
      return l;
    };
  }, [policy]);
  const shown = useMemo(() => {
    const now = Date.now();
    const linked = (r: EventRow) => {
      const l = linkOf(r);
      return l.kind === "linked" ? l.text : "";
    };
    return timeline.filter((item) => isMarker(item) || rowPasses(item, filters, now, linked));
  }, [timeline, filters, linkOf]);
  const shownRows = useMemo(() => shown.filter((i): i is EventRow => !isMarker(i)), [shown]);
  const agents = useMemo(() => agentOptions(events.rows), [events.rows]);

  const [selectedUid, setSelectedUid] = useState<string | null>(null);
  const selected = shownRows.find((r) => r.uid === selectedUid) ?? shownRows[0] ?? null;

  const listRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  // The layout is chosen from the width of the whole body (list and detail pane side by side), so
  // switching between table and cards never changes the width it was chosen from.
  const [width, setWidth] = useState(1400);
  useLayoutEffect(() => {
    const el = bodyRef.current;
    if (!el) return;
    setWidth(el.clientWidth || 1400);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const table = width - DETAIL_WIDTH - 8 >= TABLE_MIN_WIDTH;

  // Keyboard: Up and Down move the selection, Ctrl+F focuses the search box.
  const shownRef = useRef(shownRows);
  shownRef.current = shownRows;
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "f") {
        if (e.repeat) return;
        e.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
        return;
      }
      if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      const t = e.target;
      if (t instanceof Element && t.closest("input, textarea, select, [contenteditable=true]")) return;
      const rows = shownRef.current;
      if (rows.length === 0) return;
      e.preventDefault();
      const at = rows.findIndex((r) => r.uid === selectedRef.current?.uid);
      const next = e.key === "ArrowDown" ? Math.min(rows.length - 1, at + 1) : Math.max(0, at - 1);
      setSelectedUid(rows[next]!.uid);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEffect(() => {
    if (!selected || !listRef.current) return;
    const el = [...listRef.current.querySelectorAll<HTMLElement>("[data-uid]")].find((e) => e.dataset.uid === selected.uid);
    if (!el) return;
    el.scrollIntoView?.({ block: "nearest" });
    if (listRef.current.contains(document.activeElement)) el.focus();
  }, [selected]);

  const edgeTs = olderEdgeTime(events.buffers.older);
  const footerHidden = olderFooterHidden(filters.range, edgeTs, Date.now());
  const older = events.buffers.older;
  const set = <K extends keyof EventFilters>(k: K, v: EventFilters[K]) => setFilters((f) => ({ ...f, [k]: v }));

  const streamDown = live && caps.supportsEventsTail && !events.streamLive;
  const liveButton = !caps.supportsEventsTail ? (
    <button type="button" className="ov-btn ov-live" disabled title="This daemon version does not support live tail">
      Paused
    </button>
  ) : (
    <button
      type="button"
      className={`ov-btn ov-live${live && events.streamLive ? " ov-live-on" : streamDown ? " ov-live-down" : ""}`}
      title={streamDown ? "Live stream dropped — reconnecting" : undefined}
      onClick={() => setLive(!live)}
      data-testid="live-button"
    >
      {live ? <span className={`ov-dot ${events.streamLive ? "ov-dot-ok ov-pulse" : "ov-dot-warn"}`} /> : null}{" "}
      {!live ? "Paused" : events.streamLive ? "Live · tail" : "Reconnecting…"}
    </button>
  );

  const select = (label: string, value: string, options: [string, string][], on: (v: string) => void) => (
    <label className="ov-filter">
      <span>{label}</span>
      <select className="ov-select" aria-label={label} value={value} onChange={(e) => on(e.target.value)}>
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );

  const renderRow = (item: TimelineItem) =>
    isMarker(item) ? (
      <div key={item.uid} className="ov-event-marker" data-testid="event-marker">
        {item.text}
      </div>
    ) : (
      <EventLine key={item.uid} row={item} link={linkOf(item)} selected={selected?.uid === item.uid} table={table} onSelect={setSelectedUid} />
    );

  const staged = selected ? allowRuleFor(selected, linkOf(selected)) : null;

  return (
    <div className="ov-events" data-testid="events-view">
      <div className="ov-events-toolbar">
        <input
          ref={searchRef}
          className="ov-input ov-events-search"
          aria-label="Search events"
          placeholder="search events, paths, rules…"
          value={filters.search}
          onChange={(e) => set("search", e.target.value)}
        />
        {select("Action", filters.action, ACTION_OPTIONS, (v) => set("action", v as EventFilters["action"]))}
        {select("Kind", filters.kind, KIND_OPTIONS, (v) => set("kind", v as EventFilters["kind"]))}
        {select("Agent", filters.agent, agents, (v) => set("agent", v))}
        {select("Range", filters.range, RANGE_OPTIONS, (v) => set("range", v as EventFilters["range"]))}
        {distros.length > 0
          ? select("Origin", filters.origin, [["all", "All"], ["host", "Host"], ...distros.map((d): [string, string] => [`wsl:${d.guid}`, `WSL: ${d.name ?? d.guid}`])], (v) =>
              set("origin", v),
            )
          : null}
        <span className="ov-spacer" />
        {liveButton}
      </div>
      <div className={`ov-events-body${table ? "" : " ov-events-narrow"}`} ref={bodyRef}>
        <div className="ov-events-list ov-scroll" ref={listRef} role="grid" aria-label="Events">
          {table ? (
            <div className="ov-event-head" role="row">
              <span>TIME</span>
              <span>AGENT</span>
              <span>PROCESS</span>
              <span>PATH</span>
              <span>ACTION</span>
              <span>RULE</span>
            </div>
          ) : null}
          {events.loading && events.rows.length === 0 ? <div className="ov-list-note">Loading events…</div> : null}
          {events.error ? <div className="ov-list-error">{events.error}</div> : null}
          {events.dropNotice ? (
            <div className="ov-notice">
              Live stream fell behind — refreshed.{" "}
              <button type="button" className="ov-link" onClick={events.dismissDropNotice}>
                dismiss
              </button>
            </div>
          ) : null}
          {shown.map(renderRow)}
          {shownRows.length === 0 && !events.loading ? <div className="ov-list-note">No events match the current filter.</div> : null}
          {!footerHidden ? (
            <div className="ov-older">
              {older.hasMore && older.cursor !== null ? (
                <button type="button" className="ov-btn" disabled={events.olderLoading} onClick={() => void events.loadOlder()}>
                  {events.olderLoading ? "Loading…" : "Load older"}
                </button>
              ) : null}
              {events.olderError ? <div className="ov-list-error">Couldn't load older events: {events.olderError}</div> : null}
              {older.capped ? (
                <div className="ov-list-note">That's as far back as this list goes. Narrow the filter, or use ostrikctl get-events for older events.</div>
              ) : null}
            </div>
          ) : null}
        </div>
        {selected ? (
          <DetailPane
            row={selected}
            link={linkOf(selected)}
            staged={staged}
            editable={editable}
            onJumpToRule={onJumpToRule}
            onAddAllowRule={onAddAllowRule}
          />
        ) : null}
      </div>
      <div className="ov-events-foot">
        <span>
          {grouped(shownRows.length)} shown · {grouped(events.rows.length)} in buffer
        </span>
        <span className="ov-spacer" />
        <span className="ov-hint">↑↓ select · Ctrl+F search</span>
      </div>
    </div>
  );
}
