// The WSL pieces of the main window: the shared coverage model, the WSL tab, the restart dialog,
// the banner above the workspace, and the sync chips the events view shows.
import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { invoke as bridgeInvoke, listen as bridgeListen, type InvokeFn } from "../bridge";
import { Dialog } from "../editor/Dialog";
import "./wsl.css";
import {
  ACTIVE_TAB_EVENT,
  CHIPS_COLLAPSE_ABOVE,
  IGNORE_CHANGED_EVENT,
  IGNORE_KEY,
  OPEN_TAB_EVENT,
  WslInventoryPoller,
  WslSyncStore,
  bannerTexts,
  coverageSummary,
  ignorableNames,
  ignoreIn,
  installResult,
  isIgnoredIn,
  rowButtons,
  runningUnprotected,
  unignoreIn,
  wslBadgeFor,
  wslSyncChipFor,
  wslWhyFor,
  type DistroSyncStatus,
  type InstallStatus,
  type MirroredDistro,
  type WslDistro,
  type WslSyncDeps,
  type WslSyncSnapshot,
} from "./wslModel";

declare const __OSTRIK_WSL_DOCS_URL__: string;
/** The WSL documentation page named in the WSL tab's footer; a build setting. */
export const WSL_DOCS_URL = typeof __OSTRIK_WSL_DOCS_URL__ === "string" ? __OSTRIK_WSL_DOCS_URL__ : "";

// ---- coverage model ------------------------------------------------------------------------

export interface WslCoverage {
  distros: WslDistro[];
  hasUnprotectedRunning: boolean;
  unprotectedRunning: WslDistro[];
  isIgnored: (name: string, state: string) => boolean;
  ignore: (name: string, state: string) => void;
  unignore: (name: string) => void;
  refresh: () => Promise<void>;
}

const CoverageContext = createContext<WslCoverage | null>(null);

function announceIgnoreChange() {
  window.dispatchEvent(new Event(IGNORE_CHANGED_EVENT));
}

export function useWslCoverage(invoke: InvokeFn = bridgeInvoke): WslCoverage {
  const pollerRef = useRef<WslInventoryPoller | null>(null);
  if (pollerRef.current === null) pollerRef.current = new WslInventoryPoller(() => invoke("wsl_inventory"));
  const poller = pollerRef.current;
  const [distros, setDistros] = useState<WslDistro[]>(poller.current);
  const [ignoreEpoch, bump] = useReducer((n: number) => n + 1, 0);

  useEffect(() => {
    const off = poller.subscribe(setDistros);
    poller.start();
    return () => {
      off();
      poller.stop();
    };
  }, [poller]);

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === IGNORE_KEY || event.key === null) bump();
    };
    window.addEventListener("storage", onStorage);
    window.addEventListener(IGNORE_CHANGED_EVENT, bump);
    return () => {
      window.removeEventListener("storage", onStorage);
      window.removeEventListener(IGNORE_CHANGED_EVENT, bump);
    };
  }, []);

  const isIgnored = useCallback((name: string, state: string) => isIgnoredIn(localStorage, name, state), [ignoreEpoch]); // eslint-disable-line react-hooks/exhaustive-deps
  const ignore = useCallback((name: string, state: string) => {
    ignoreIn(localStorage, name, state);
    announceIgnoreChange();
  }, []);
  const unignore = useCallback((name: string) => {
    unignoreIn(localStorage, name);
    announceIgnoreChange();
  }, []);
  const unprotectedRunning = useMemo(() => runningUnprotected(distros, isIgnored), [distros, isIgnored]);
  const refresh = useCallback(() => poller.refresh(), [poller]);
  return { distros, hasUnprotectedRunning: unprotectedRunning.length > 0, unprotectedRunning, isIgnored, ignore, unignore, refresh };
}

export function WslCoverageProvider({ children, invoke }: { children: ReactNode; invoke?: InvokeFn }) {
  const coverage = useWslCoverage(invoke);
  return <CoverageContext.Provider value={coverage}>{children}</CoverageContext.Provider>;
}

export function useSharedWslCoverage(): WslCoverage {
  const coverage = useContext(CoverageContext);
  if (!coverage) throw new Error("useSharedWslCoverage outside WslCoverageProvider");
  return coverage;
}

// ---- restart dialog ------------------------------------------------------------------------

export function WslRestartDialog({ onClose, onRestarted, invoke = bridgeInvoke }: { onClose: () => void; onRestarted: () => void; invoke?: InvokeFn }) {
  const [busy, setBusy] = useState(false);
  const close = () => {
    if (!busy) onClose();
  };
  const restart = async () => {
    setBusy(true);
    try {
      await invoke("wsl_restart_shutdown");
    } catch (error) {
      // The dialog stays open so the user can try again or choose Later.
      console.error("wsl_restart_shutdown failed", error);
      setBusy(false);
      return;
    }
    onRestarted();
    setBusy(false);
    onClose();
  };
  return (
    <Dialog
      title="Restart WSL?"
      dirty={busy}
      onClose={close}
      width={440}
      testId="wsl-restart-dialog"
      footer={
        <>
          <button type="button" className="ov-btn" disabled={busy} onClick={close}>
            Later
          </button>
          <button type="button" className="ov-btn ov-btn-primary" disabled={busy} onClick={() => void restart()}>
            {busy ? "Restarting…" : "Restart now"}
          </button>
        </>
      }
    >
      <p className="ov-wsl-dialog-text">
        Running wsl --shutdown will close ALL WSL sessions immediately. Any unsaved work in those sessions will be lost. Save your work before continuing.
      </p>
    </Dialog>
  );
}

// ---- the WSL tab ---------------------------------------------------------------------------

interface RowState {
  status: InstallStatus;
  message: string | null;
  open: boolean;
}

const IDLE_ROW: RowState = { status: "idle", message: null, open: false };

export function WslCoverageView({ onViewEvents, invoke = bridgeInvoke }: { onViewEvents?: (name: string) => void; invoke?: InvokeFn }) {
  const coverage = useSharedWslCoverage();
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const [restartFor, setRestartFor] = useState<string | null>(null);
  const rowOf = (name: string) => rows[name] ?? IDLE_ROW;
  const patchRow = (name: string, patch: Partial<RowState>) => setRows((all) => ({ ...all, [name]: { ...(all[name] ?? IDLE_ROW), ...patch } }));

  const install = async (name: string) => {
    patchRow(name, { status: "installing", message: null });
    let outcome: unknown;
    try {
      outcome = await invoke("install_wsl_agent", { distro: name });
    } catch (error) {
      patchRow(name, { status: "failed", message: error instanceof Error ? error.message : String(error) });
      return;
    }
    const result = installResult(outcome);
    patchRow(name, result);
    if (result.status === "needs-restart") setRestartFor(name);
    else if (result.status === "installed") void coverage.refresh();
  };

  const summary = coverageSummary(coverage.distros, coverage.unprotectedRunning.length);
  return (
    <section className="ov-wsl" data-testid="wsl-view">
      <header className="ov-wsl-head">
        <h2 className="ov-wsl-title">WSL coverage</h2>
        <span className={summary.danger ? "ov-wsl-summary ov-wsl-danger" : "ov-wsl-summary"} data-testid="wsl-summary">
          {summary.text}
        </span>
        <button type="button" className="ov-btn" onClick={() => void coverage.refresh()}>
          Refresh
        </button>
      </header>
      {coverage.distros.length === 0 ? <p className="ov-wsl-empty">No WSL distributions detected on this machine.</p> : null}
      <ul className="ov-wsl-rows">
        {coverage.distros.map((distro) => {
          const ignored = distro.state === "unprotected" && coverage.isIgnored(distro.name, distro.state);
          // Reading any other state drops a stale ignore, so a stopped distro forgets it as the view shows it.
          if (distro.state !== "unprotected") coverage.isIgnored(distro.name, distro.state);
          const badge = wslBadgeFor(distro, ignored);
          const row = rowOf(distro.name);
          const buttons = rowButtons(distro, ignored, row.status);
          const why = wslWhyFor(distro);
          return (
            <li key={distro.name} className="ov-wsl-row" data-testid="wsl-row" data-distro={distro.name}>
              <div className="ov-wsl-row-main">
                <div className="ov-wsl-row-name">
                  <span className="ov-wsl-name">{distro.name}</span>
                  <span className="ov-tag">WSL {distro.version}</span>
                  {distro.reason ? <span className="ov-wsl-reason">{distro.reason}</span> : null}
                </div>
                <span className={`ov-wsl-badge ov-wsl-tone-${badge.tone}`} data-testid="wsl-badge">
                  {badge.label}
                </span>
              </div>
              <div className="ov-wsl-row-actions">
                {badge.action === "Ignore" ? (
                  <button type="button" className="ov-btn" onClick={() => coverage.ignore(distro.name, distro.state)}>
                    Ignore
                  </button>
                ) : null}
                {badge.action === "Un-ignore" ? (
                  <button type="button" className="ov-btn" onClick={() => coverage.unignore(distro.name)}>
                    Un-ignore
                  </button>
                ) : null}
                {buttons.install ? (
                  <button type="button" className="ov-btn ov-btn-primary" onClick={() => void install(distro.name)}>
                    Install Ostrik agent
                  </button>
                ) : null}
                {buttons.installing ? (
                  <button type="button" className="ov-btn" disabled>
                    Installing…
                  </button>
                ) : null}
                {buttons.restart ? (
                  <button type="button" className="ov-btn" onClick={() => setRestartFor(distro.name)}>
                    Restart WSL
                  </button>
                ) : null}
                {onViewEvents ? (
                  <button type="button" className="ov-btn" onClick={() => onViewEvents(distro.name)}>
                    View events
                  </button>
                ) : null}
                <button type="button" className="ov-btn ov-wsl-why-toggle" aria-expanded={row.open} onClick={() => patchRow(distro.name, { open: !row.open })}>
                  {row.open ? "▲ Why?" : "▼ Why?"}
                </button>
              </div>
              {row.status === "installed" && distro.state !== "observing" ? <p className="ov-wsl-line">Installed — agent active</p> : null}
              {row.status === "failed" && row.message ? (
                <p className="ov-wsl-line ov-wsl-danger" role="alert">
                  {row.message}
                </p>
              ) : null}
              {distro.state === "observing" ? <p className="ov-wsl-line">Installed — monitoring only, not blocking</p> : null}
              {row.open ? (
                <div className="ov-wsl-why" data-testid="wsl-why">
                  <strong>{why.title}</strong>
                  <p>{why.why}</p>
                  {why.fixes.length ? (
                    <ul>
                      {why.fixes.map((fix) => (
                        <li key={fix}>{fix}</li>
                      ))}
                    </ul>
                  ) : null}
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      <footer className="ov-wsl-foot">
        WSL2 runs a separate Linux kernel that Ostrik's Windows enforcement can't see. To protect an AI agent running inside a WSL2 distro, install the Ostrik Linux agent in it — see{" "}
        {WSL_DOCS_URL} and the WSL operator guide.
      </footer>
      {restartFor !== null ? <WslRestartDialog invoke={invoke} onClose={() => setRestartFor(null)} onRestarted={() => void coverage.refresh()} /> : null}
    </section>
  );
}

// ---- banner --------------------------------------------------------------------------------

/** The workspace tab last announced on the window; null before the first announcement. */
export function useActiveTab(): string | null {
  const [tab, setTab] = useState<string | null>(null);
  useEffect(() => {
    const on = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      setTab(typeof detail === "string" ? detail : null);
    };
    window.addEventListener(ACTIVE_TAB_EVENT, on);
    return () => window.removeEventListener(ACTIVE_TAB_EVENT, on);
  }, []);
  return tab;
}

export function UnprotectedWslBanner() {
  const coverage = useSharedWslCoverage();
  const tab = useActiveTab();
  const list = coverage.unprotectedRunning;
  if (list.length === 0 || tab === "wsl") return null;
  const names = list.map((d) => d.name);
  const texts = bannerTexts(names);
  const ignorable = ignorableNames(list);
  const ignoreAll = () => {
    for (const d of list) if (d.state === "unprotected") coverage.ignore(d.name, d.state);
  };
  return (
    <div className="ov-banner ov-banner-red" data-testid="wsl-banner" title={texts.tooltip}>
      <span className="ov-banner-text">
        <strong>{texts.headline}</strong> {texts.detail}
      </span>
      <div className="ov-banner-actions">
        <button type="button" className="ov-btn" onClick={() => window.dispatchEvent(new CustomEvent(OPEN_TAB_EVENT, { detail: "wsl" }))}>
          Open WSL
        </button>
        {ignorable.length ? (
          <button type="button" className="ov-btn" onClick={ignoreAll}>
            {`Ignore ${ignorable.join(", ")}`}
          </button>
        ) : null}
      </div>
    </div>
  );
}

// ---- sync model and chips ------------------------------------------------------------------

export function useWslSync(deps?: Partial<WslSyncDeps>): WslSyncSnapshot & { syncNow: (guid: string) => Promise<"already_syncing" | "started"> } {
  const storeRef = useRef<WslSyncStore | null>(null);
  if (storeRef.current === null) storeRef.current = new WslSyncStore({ invoke: deps?.invoke ?? bridgeInvoke, listen: deps?.listen ?? bridgeListen });
  const store = storeRef.current;
  const snapshot = useSyncExternalStore(
    useCallback((fn: () => void) => store.subscribe(fn), [store]),
    () => store.current,
  );
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const syncNow = useCallback((guid: string) => store.syncNow(guid), [store]);
  return { ...snapshot, syncNow };
}

export function WslSyncChips({
  distros,
  statuses,
  syncingGuids,
  syncNow,
}: {
  distros: MirroredDistro[];
  statuses: DistroSyncStatus[];
  syncingGuids: ReadonlySet<string>;
  syncNow: (guid: string) => Promise<unknown>;
}) {
  const [expanded, setExpanded] = useState(false);
  if (distros.length === 0) return null;
  if (distros.length > CHIPS_COLLAPSE_ABOVE && !expanded) {
    return (
      <div className="ov-wsl-chips" data-testid="wsl-chips">
        <button type="button" className="ov-btn" onClick={() => setExpanded(true)}>
          {`${distros.length} distros ▾`}
        </button>
      </div>
    );
  }
  return (
    <div className="ov-wsl-chips" data-testid="wsl-chips">
      {distros.map((distro) => {
        // A sync event's status is newer than the one read with the events.
        const status = statuses.find((s) => s.guid === distro.guid) ?? distro.sync;
        const chip = wslSyncChipFor(distro, status);
        const syncing = syncingGuids.has(distro.guid);
        return (
          <span key={distro.guid} className={`ov-wsl-chip ov-wsl-chip-${chip.severity}`} title={chip.tooltip ?? undefined} data-testid="wsl-chip">
            {chip.text}
            {chip.button ? (
              <button type="button" className="ov-btn ov-wsl-chip-btn" disabled={syncing} onClick={() => void syncNow(distro.guid).catch(() => {})}>
                {syncing ? "Starting…" : chip.button}
              </button>
            ) : null}
          </span>
        );
      })}
    </div>
  );
}
