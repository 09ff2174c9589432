// The tray popover: status at a glance, the watched agents, recent activity and break-glass.
// Everything it polls, it polls only while the popover is visible (the feeds follow visibility).
import { useCallback, useEffect, useRef, useState } from "react";
import type { AppState, Capabilities } from "../appState";
import { useAppState } from "../AppStateProvider";
import { invoke as bridgeInvoke, listen as bridgeListen, type InvokeFn } from "../bridge";
import { agentInfo, normalizeEvent, type EventRow } from "../events/normalize";
import { isObject } from "../json";
import { readLibraryState, readOutcome } from "../library/ruleLibrary";
import { trayLine } from "../statusTexts";
import { TRAY_VISIBILITY_EVENT, type ListenFn, type RecentEvents } from "../trayFeeds";
import { useRecentEventsFeed, useWatchApplistFeed } from "../useTrayFeeds";
import "./tray.css";
import {
  BREAK_GLASS_REJECTED,
  EMPTY_TEXT,
  HARD_TEXT,
  NEVER_SEEN,
  ageText,
  breakGlassDurations,
  breakGlassFailureText,
  durationLabel,
  historyPeriod,
  initialDuration,
  monitoredCount,
  monitoredViewFromReply,
  pausedUntilText,
  trayPathText,
  trayRowTooltip,
  type MonitoredGroup,
  type MonitoredView,
} from "./trayModel";

function Glyph({ d, title }: { d: string; title?: string }) {
  return (
    <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden={title ? undefined : true} role={title ? "img" : undefined} aria-label={title}>
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
const ICONS = {
  deny: "M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13ZM3.4 3.4l9.2 9.2",
  allow: "M3 8.5l3 3 7-7",
  logged: "M8 5v6M5 8h6",
  pause: "M8 1.5 2.5 3.5v4c0 3.2 2.3 6 5.5 7 3.2-1 5.5-3.8 5.5-7v-4L8 1.5ZM6.5 6v4.5M9.5 6v4.5",
  gear: "M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5ZM8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.4 1.4M11.6 11.6 13 13M3 13l1.4-1.4M11.6 4.4 13 3",
  power: "M8 1.5v6M4.5 3.8a5.5 5.5 0 1 0 7 0",
};

const grouped = (n: number | null) => (n === null ? "—" : n.toLocaleString("en-US"));

function AgentTile({ name }: { name: string }) {
  const info = agentInfo(name);
  return (
    <span className="ov-tray-agent" style={{ color: info.colour }}>
      <span className="ov-tray-agent-glyph" style={{ background: info.colour }}>
        {info.glyph || "•"}
      </span>
      <span className="ov-tray-agent-label">{info.label}</span>
    </span>
  );
}

function StatusPill({ state }: { state: AppState }) {
  const [text, tone] =
    state.daemon.reachability !== "reachable" ? ["Disconnected", "off"] : state.breakGlass.active ? ["Break-glass", "warn"] : ["Enforce", "ok"];
  return (
    <span className={`ov-tray-pill ov-tray-pill-${tone}`} data-testid="status-pill">
      <span className="ov-tray-pill-dot" /> {text}
    </span>
  );
}

function GroupRow({ g }: { g: MonitoredGroup }) {
  const [open, setOpen] = useState(false);
  const hasMembers = g.shown.length > 0;
  return (
    <li className={g.exited ? "ov-tray-group ov-tray-exited" : "ov-tray-group"} data-group={g.key}>
      <button type="button" className="ov-tray-group-row" disabled={!hasMembers} aria-expanded={hasMembers ? open : undefined} onClick={() => setOpen(!open)}>
        <span className="ov-tray-disclosure">{hasMembers ? (open ? "▾" : "▸") : ""}</span>
        <span title={g.rootPath || agentInfo(g.name).label}>
          <AgentTile name={g.name} />
        </span>
        {g.rootPid !== null ? <span className="ov-tray-faded">· {g.rootPid}</span> : null}
        {g.exited ? <span className="ov-tray-faded">exited</span> : null}
        <span className="ov-tray-spacer" />
        <span className="ov-tray-faded ov-tabular">{g.shown.length}</span>
        <span className={g.exited ? "ov-dot" : "ov-dot ov-dot-ok"} />
      </button>
      {open && hasMembers ? (
        <ul className="ov-tray-members">
          {g.shown.map((m, i) => (
            <li key={`${m.pid}-${i}`} className="ov-tray-member">
              <span className="ov-mono ov-tabular">{m.pid ?? "—"}</span>
              <span>{m.canonicalName || "—"}</span>
              <span className="ov-tray-faded">{ageText(m.addedWallNs)}</span>
              {m.rootExited ? <span className="ov-tray-faded">parent exited</span> : null}
            </li>
          ))}
        </ul>
      ) : null}
    </li>
  );
}

function MonitoredSection({ view }: { view: MonitoredView }) {
  switch (view.kind) {
    case "never-seen":
      return null;
    case "hard":
    case "banner":
    case "empty":
      return <p className="ov-tray-faded ov-tray-line">{view.kind === "hard" ? HARD_TEXT : view.kind === "empty" ? EMPTY_TEXT : view.text}</p>;
    case "unprotected":
      return (
        <div className="ov-tray-unprotected" data-testid="unprotected">
          <div className="ov-tray-warn ov-tray-strong">{view.header}</div>
          <div className="ov-tray-warn">{view.reason}</div>
          <ul className="ov-tray-scroll ov-tray-monitored-list">
            {view.items.map((item, i) => (
              <li key={i} title={item.processPath} className="ov-tray-member">
                <strong>{item.label}</strong> <span className="ov-tray-faded">pid {item.pid ?? "—"}</span>
              </li>
            ))}
          </ul>
        </div>
      );
    case "list":
      return (
        <div data-testid="monitored">
          <div className="ov-tray-head">
            <span>MONITORED</span>
            <span className={view.stale ? "ov-tray-warn" : "ov-tray-faded"} data-testid="monitored-live">
              {view.stale ? "live · stale" : "live"}
            </span>
          </div>
          <ul className="ov-tray-scroll ov-tray-monitored-list">
            {view.groups.map((g) => (
              <GroupRow key={g.key} g={g} />
            ))}
          </ul>
        </div>
      );
  }
}

function RecentSection({ recent, openMain }: { recent: RecentEvents<EventRow>; openMain: () => void }) {
  const rows = recent.rows.slice(0, 15);
  return (
    <div data-testid="recent" data-mode={recent.mode}>
      <div className="ov-tray-head">
        <span>RECENT ACTIVITY</span>
      </div>
      {rows.length === 0 ? (
        <p className="ov-tray-faded ov-tray-line">No recent blocks or rule matches</p>
      ) : (
        <ul className="ov-tray-scroll ov-tray-recent-list">
          {rows.map((row) => (
            <li key={row.uid}>
              <button type="button" className="ov-tray-recent" title={trayRowTooltip(row)} onClick={openMain}>
                <span className="ov-tray-faded ov-tabular">{row.t}</span>
                <span className={`ov-tray-icon ov-tray-icon-${row.action}`}>
                  <Glyph d={ICONS[row.action]} />
                </span>
                <span className="ov-tray-recent-agent">
                  <AgentTile name={row.agent} />
                </span>
                <span className="ov-tray-recent-path ov-mono">{trayPathText(row)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The user's last break-glass duration, kept for the page's life only. */
let lastChosenMinutes: number | null = null;

function BreakGlassRow({ state, caps, invoke, refreshNow }: { state: AppState; caps: Capabilities; invoke: InvokeFn; refreshNow: () => Promise<void> }) {
  const [arming, setArming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const d = state.daemon;
  const durations = breakGlassDurations(d.breakGlassDefaultMinutes, d.breakGlassMaxMinutes);
  const [minutes, setMinutes] = useState<number | null>(() => initialDuration(durations, lastChosenMinutes, d.breakGlassDefaultMinutes));

  const change = async (enable: boolean) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const chosen = enable && durations.length > 0 ? minutes : null;
      const outcome = readOutcome(await invoke("ctl_set_break_glass", { enable, minutes: chosen }));
      if (outcome.kind === "applied") {
        setArming(false);
        void refreshNow();
      } else if (outcome.kind === "failed") setError(breakGlassFailureText(outcome.exitCode));
    } catch {
      setError(BREAK_GLASS_REJECTED);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const startArming = () => {
    setMinutes(initialDuration(durations, lastChosenMinutes, d.breakGlassDefaultMinutes));
    setArming(true);
  };

  let control;
  if (caps.canEndBreakGlass) {
    control = (
      <div className="ov-tray-bg-control">
        <button type="button" className="ov-btn" disabled={busy} onClick={() => void change(false)}>
          End break-glass
        </button>
        {state.breakGlass.active ? <div className="ov-tray-warn ov-tray-small">{pausedUntilText(state.breakGlass.expiresAtUnix)}</div> : null}
      </div>
    );
  } else if (!arming) {
    control = (
      <button type="button" className="ov-btn" disabled={busy} onClick={startArming}>
        Arm break-glass
      </button>
    );
  } else {
    control = (
      <div className="ov-tray-bg-control ov-tray-arming">
        {durations.length > 0 ? (
          <span>
            Pause protection for{" "}
            <select
              aria-label="Break-glass duration"
              value={minutes ?? undefined}
              disabled={busy}
              onChange={(e) => {
                const m = Number(e.target.value);
                lastChosenMinutes = m;
                setMinutes(m);
              }}
            >
              {durations.map((m) => (
                <option key={m} value={m}>
                  {durationLabel(m)}
                </option>
              ))}
            </select>
            ?
          </span>
        ) : (
          <span>Pause protection?</span>
        )}
        <span className="ov-tray-bg-buttons">
          <button type="button" className="ov-btn" disabled={busy} onClick={() => setArming(false)}>
            Cancel
          </button>
          <button
            type="button"
            className="ov-btn ov-btn-warn"
            disabled={busy}
            onClick={() => {
              if (minutes !== null) lastChosenMinutes = minutes;
              void change(true);
            }}
          >
            Arm
          </button>
        </span>
      </div>
    );
  }
  return (
    <div className="ov-tray-section ov-tray-bg" data-testid="break-glass">
      <div className="ov-tray-bg-line">
        <span className="ov-tray-warn">
          <Glyph d={ICONS.pause} />
        </span>{" "}
        <span className="ov-tray-strong">Break-glass</span>
        <span className="ov-tray-spacer" />
        {control}
      </div>
      {error ? (
        <p className="ov-tray-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

function LibraryNotices({ invoke, listen }: { invoke: InvokeFn; listen: ListenFn }) {
  const [labels, setLabels] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    const read = () => {
      invoke("ctl_rule_library_get", {}).then(
        (reply) => {
          if (!live) return;
          const s = readLibraryState(reply);
          setLabels(s.error === undefined ? s.unseenAdded : []);
        },
        () => live && setLabels([]),
      );
    };
    read();
    let off: (() => void) | null = null;
    void listen(TRAY_VISIBILITY_EVENT, (p) => {
      if (isObject(p) && p.visible === true) read();
    }).then((u) => {
      if (live) off = u;
      else u();
    });
    return () => {
      live = false;
      off?.();
    };
  }, [invoke, listen]);
  if (labels.length === 0) return null;
  return (
    <div className="ov-tray-section ov-tray-notices" data-testid="library-notices">
      {labels.map((l, i) => (
        <div key={i}>Ostrik added: {l}</div>
      ))}
      <button
        type="button"
        className="ov-btn"
        onClick={() => {
          setLabels([]);
          invoke("ctl_rule_library_ack_notice").catch(() => {});
        }}
      >
        Dismiss
      </button>
    </div>
  );
}

export interface TrayPopoverViewProps {
  state: AppState;
  caps: Capabilities;
  view: MonitoredView;
  recent: RecentEvents<EventRow> | null;
  refreshNow: () => Promise<void>;
  invoke: InvokeFn;
  listen: ListenFn;
}

export function TrayPopoverView({ state, caps, view, recent, refreshNow, invoke, listen }: TrayPopoverViewProps) {
  const d = state.daemon;
  const count = monitoredCount(view);
  const openMain = () => void invoke("open_main_window").catch((e) => console.error("open_main_window failed", e));
  return (
    <div className="ov-tray" data-testid="tray-popover">
      <header className="ov-tray-section ov-tray-header">
        <span className="ov-tray-product" aria-hidden="true">
          O
        </span>
        <div className="ov-tray-title">
          <div className="ov-tray-strong">Ostrik</div>
          <div className="ov-tray-faded ov-mono ov-tray-small" data-testid="tray-line">
            {trayLine(d)}
          </div>
        </div>
        <StatusPill state={state} />
      </header>
      <div className="ov-tray-section ov-tray-counts">
        <div>
          <div className="ov-tray-count-label">24H BLOCKED</div>
          <div className="ov-tray-count ov-tray-danger" data-testid="count-blocked">
            {grouped(d.blocked24h)}
          </div>
        </div>
        <div>
          <div className="ov-tray-count-label">24H LOGGED</div>
          <div className="ov-tray-count" data-testid="count-logged">
            {grouped(d.logged24h)}
          </div>
        </div>
        <div>
          <div className="ov-tray-count-label">MONITORED</div>
          <div className={`ov-tray-count ${count.stale ? "ov-tray-warn" : "ov-tray-accent"}`} data-testid="count-monitored">
            {grouped(count.count)}
          </div>
        </div>
      </div>
      {d.dbFlooded ? (
        <div className="ov-tray-section ov-tray-history" data-testid="history-notice">
          <div className="ov-tray-strong">Event history is short</div>
          <div className="ov-tray-small">
            Routine events are kept for only {historyPeriod(d.dbRetentionWindowSeconds)} before newer ones replace them; blocked events are kept longer. Add
            Allow rules (Allow is silent) for routine paths to keep more history.
          </div>
        </div>
      ) : null}
      {caps.canUseRuleLibrary ? <LibraryNotices invoke={invoke} listen={listen} /> : null}
      {caps.supportsWatchApplist && view.kind !== "never-seen" ? (
        <div className="ov-tray-section">
          <MonitoredSection view={view} />
        </div>
      ) : null}
      {caps.supportsEventsHistory && recent !== null ? (
        <div className="ov-tray-section">
          <RecentSection recent={recent} openMain={openMain} />
        </div>
      ) : null}
      {caps.canStartBreakGlass || caps.canEndBreakGlass ? <BreakGlassRow state={state} caps={caps} invoke={invoke} refreshNow={refreshNow} /> : null}
      <footer className="ov-tray-footer">
        <button type="button" className="ov-btn ov-btn-primary ov-tray-open" onClick={openMain}>
          Open main window
        </button>
        <button type="button" className="ov-btn" title="Settings" aria-label="Settings" onClick={() => void invoke("open_settings_window", { section: "general" }).catch(() => {})}>
          <Glyph d={ICONS.gear} />
        </button>
        <button type="button" className="ov-btn" title="Quit" aria-label="Quit" onClick={() => void invoke("quit_app").catch(() => {})}>
          <Glyph d={ICONS.power} />
        </button>
      </footer>
    </div>
  );
}

let recentSeq = 0;
const normalizeRecent = (record: unknown): EventRow | null => {
  if (!isObject(record)) return null;
  return normalizeEvent(record, `tray-${++recentSeq}`);
};

export function TrayRoot({ invoke = bridgeInvoke, listen = bridgeListen }: { invoke?: InvokeFn; listen?: ListenFn }) {
  const { state, caps, refreshNow } = useAppState();
  const [view, setView] = useState<MonitoredView>(NEVER_SEEN);
  const onReply = useCallback((reply: unknown) => setView((previous) => monitoredViewFromReply(reply, previous)), []);
  useWatchApplistFeed(caps.supportsWatchApplist, onReply);
  const recent = useRecentEventsFeed<EventRow>(caps.supportsEventsHistory, normalizeRecent);
  return <TrayPopoverView state={state} caps={caps} view={view} recent={recent} refreshNow={refreshNow} invoke={invoke} listen={listen} />;
}
