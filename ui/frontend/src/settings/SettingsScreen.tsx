// The settings window: a sidebar of three sections and a status card; every change runs the
// control tool elevated and then refreshes the status model, whose values feed the fields again.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useAppState } from "../AppStateProvider";
import { emit as bridgeEmit, invoke as bridgeInvoke, listen as bridgeListen, type EventHandler, type InvokeFn, type Unlisten } from "../bridge";
import { useUpdateBanner } from "../banners/Banners";
import { readOutcome } from "../library/ruleLibrary";
import { counts24hText, defaultNoMatchAction, editionLine, runningBadge, serviceLine } from "../statusTexts";
import "./settings.css";
import {
  CHECK_REJECTED,
  DEFAULT_RANGE,
  HELPER_NOT_STARTED,
  MAX_RANGE,
  SECTIONS,
  changeFailureText,
  changeNoticeText,
  checkReplyText,
  durationField,
  durationProblem,
  isSection,
  retentionDays,
  retentionField,
  retentionHint,
  type Change,
  type SectionId,
} from "./settingsModel";

declare const __OSTRIK_UPDATE_DOMAIN__: string;
export const UPDATE_DOMAIN = typeof __OSTRIK_UPDATE_DOMAIN__ === "string" ? __OSTRIK_UPDATE_DOMAIN__ : "";

export const SETTINGS_NAVIGATE = "settings:navigate";
export const EVENTS_CLEARED = "ostrik://events-cleared";

export interface SettingsDeps {
  invoke?: InvokeFn;
  listen?: (event: string, handler: EventHandler) => Promise<Unlisten>;
  emit?: (event: string, payload?: unknown) => void;
}

interface Messages {
  error: string | null;
  notice: string | null;
}

/** One section's change runner: the busy flag, the red and green boxes, and the refresh after. */
function useChanges(invoke: InvokeFn, refreshNow: () => Promise<void>) {
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<Messages>({ error: null, notice: null });
  const run = async (change: Change, command: string, args: Record<string, unknown>, onApplied?: () => void) => {
    if (busy) return;
    setBusy(true);
    setMsg({ error: null, notice: null });
    try {
      const outcome = readOutcome(await invoke(command, args));
      if (outcome.kind === "applied") {
        onApplied?.();
        await refreshNow();
      }
      setMsg({ error: changeFailureText(change, outcome), notice: changeNoticeText(change, outcome) });
    } catch {
      setMsg({ error: HELPER_NOT_STARTED, notice: null });
    } finally {
      setBusy(false);
    }
  };
  return { busy, msg, run };
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="ov-set-group">
      <h3 className="ov-set-group-title">{title}</h3>
      <div className="ov-set-card">{children}</div>
    </section>
  );
}

function Row({ label, hint, children }: { label: string; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div className="ov-set-row">
      <div className="ov-set-row-text">
        <div className="ov-set-row-label">{label}</div>
        {hint ? <div className="ov-set-row-hint">{hint}</div> : null}
      </div>
      <div className="ov-set-row-control">{children}</div>
    </div>
  );
}

function Boxes({ msg }: { msg: Messages }) {
  return (
    <>
      {msg.error ? (
        <p className="ov-set-error" role="alert">
          {msg.error}
        </p>
      ) : null}
      {msg.notice ? (
        <p className="ov-set-notice" role="status">
          {msg.notice}
        </p>
      ) : null}
    </>
  );
}

function Switch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled: boolean; onChange: (v: boolean) => void }) {
  return (
    <input type="checkbox" role="switch" aria-label={label} className="ov-switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
  );
}

function General({ invoke }: { invoke: InvokeFn }) {
  const { state, refreshNow } = useAppState();
  const d = state.daemon;
  const { busy, msg, run } = useChanges(invoke, refreshNow);
  const reportedDef = d.breakGlassDefaultMinutes ?? 15;
  const reportedMax = d.breakGlassMaxMinutes ?? 60;
  const [defText, setDefText] = useState(String(reportedDef));
  const [maxText, setMaxText] = useState(String(reportedMax));
  useEffect(() => setDefText(String(reportedDef)), [reportedDef]);
  useEffect(() => setMaxText(String(reportedMax)), [reportedMax]);
  const changed = durationField(defText, ...DEFAULT_RANGE) !== reportedDef || durationField(maxText, ...MAX_RANGE) !== reportedMax;
  const problem = changed ? durationProblem(defText, maxText) : null;
  const canSave = changed && problem === null && !busy;
  const noMatch = defaultNoMatchAction(d.edition);
  const fleetOff = d.edition === "fleet" && !state.breakGlass.adminEnabled;
  const showDurations = d.ctlVerbs.includes("set-break-glass-settings") && d.breakGlassDefaultMinutes !== null && d.breakGlassMaxMinutes !== null;
  const save = () => {
    if (!canSave) return;
    void run("durations", "ctl_set_break_glass_settings", { defaultMinutes: Number(defText), maxMinutes: Number(maxText) });
  };

  return (
    <>
      <Group title="Behavior">
        <Row label="Default no-match action" hint={noMatch.hint}>
          <span className="ov-set-badge">{noMatch.label}</span>
        </Row>
      </Group>
      {fleetOff || showDurations ? (
        <Group title="Break-glass">
          {fleetOff ? (
            <Row label="Break-glass" hint="Your organisation decides whether break-glass is available on this device.">
              <span className="ov-set-value">Not enabled by your organisation</span>
            </Row>
          ) : (
            <>
              <Row
                label="Default duration"
                hint="Pre-selected when you pause protection from the tray. Break-glass stops the drivers: nothing is blocked or recorded until it ends. It always ends at the chosen time, when you end it, or when the Ostrik service restarts."
              >
                <input className="ov-set-number" aria-label="Default duration" inputMode="numeric" value={defText} disabled={busy} onChange={(e) => setDefText(e.target.value)} /> min
              </Row>
              <Row label="Maximum duration" hint="No pause can be longer than this (5–240 minutes).">
                <input className="ov-set-number" aria-label="Maximum duration" inputMode="numeric" value={maxText} disabled={busy} onChange={(e) => setMaxText(e.target.value)} /> min
                <button type="button" className="ov-btn ov-btn-primary" disabled={!canSave} onClick={save}>
                  Save
                </button>
              </Row>
              {problem ? <p className="ov-set-problem">{problem}</p> : null}
            </>
          )}
        </Group>
      ) : null}
      <Group title="WSL (Windows Subsystem for Linux)">
        <Row
          label="Allow AI agents to launch unprotected WSL"
          hint="When off, Ostrik blocks AI agent process trees from launching WSL (wsl.exe / wslg.exe / bash.exe). Your own terminal's WSL is unaffected. Unprotected WSL distros are otherwise invisible to enforcement."
        >
          <Switch
            label="Allow AI agents to launch unprotected WSL"
            checked={d.allowUnprotectedWsl}
            disabled={busy}
            onChange={(allow) => void run("wsl", "ctl_set_allow_unprotected_wsl", { allow })}
          />
        </Row>
      </Group>
      <Boxes msg={msg} />
    </>
  );
}

function History({ invoke, emit }: { invoke: InvokeFn; emit: (event: string, payload?: unknown) => void }) {
  const { state, refreshNow } = useAppState();
  const d = state.daemon;
  const { busy, msg, run } = useChanges(invoke, refreshNow);
  const reported = d.retentionDaysLimit ?? 7;
  const [text, setText] = useState(String(reported));
  const [confirming, setConfirming] = useState(false);
  useEffect(() => setText(String(reported)), [reported]);
  const value = retentionField(text);
  const canSave = value !== null && value !== reported && !busy;
  const editable = d.edition === "solo" && d.ctlVerbs.includes("set-event-retention");
  const canDelete = d.edition === "solo" && d.ctlVerbs.includes("delete-event-history");
  const save = () => {
    if (!canSave || value === null) return;
    void run("retention", "ctl_set_event_retention", { days: retentionDays(value) });
  };
  const remove = () => {
    setConfirming(false);
    void run("delete", "ctl_delete_event_history", {}, () => {
      try {
        emit("ostrik://events-cleared");
      } catch {
        // Other windows then keep their list until their next refresh.
      }
    });
  };

  return (
    <>
      <Group title="Retention">
        <Row label="Keep events for" hint={retentionHint(d.dbRetentionWindowSeconds)}>
          {editable ? (
            <>
              <input
                className="ov-set-number"
                aria-label="Keep events for"
                inputMode="numeric"
                value={text}
                disabled={busy}
                onChange={(e) => setText(e.target.value)}
                onBlur={() => {
                  if (retentionField(text) === null) setText(String(reported));
                }}
                onKeyDown={(e) => {
                  if (e.key === "Enter") save();
                }}
              />{" "}
              days
              <button type="button" className="ov-btn ov-btn-primary" disabled={!canSave} onClick={save}>
                Save
              </button>
            </>
          ) : (
            <span className="ov-set-value" data-testid="retention-value">
              {d.retentionDaysLimit ?? "—"} days{d.edition === "fleet" ? " · managed by your organisation" : ""}
            </span>
          )}
        </Row>
        {canDelete ? (
          <Row
            label="Delete all event history"
            hint="Deletes every event stored up to now. Activity in the same moment may still appear just after. Rules and settings are kept. Cannot be undone."
          >
            {confirming ? (
              <>
                <button type="button" className="ov-btn ov-btn-danger" disabled={busy} onClick={remove}>
                  Delete everything
                </button>
                <button type="button" className="ov-btn" onClick={() => setConfirming(false)}>
                  Cancel
                </button>
              </>
            ) : (
              <button type="button" className="ov-btn ov-btn-danger" disabled={busy} onClick={() => setConfirming(true)}>
                Delete events…
              </button>
            )}
          </Row>
        ) : null}
      </Group>
      <Boxes msg={msg} />
    </>
  );
}

function About({ invoke }: { invoke: InvokeFn }) {
  const { state, caps, refreshNow } = useAppState();
  const d = state.daemon;
  const { banner } = useUpdateBanner();
  const { busy, msg, run } = useChanges(invoke, refreshNow);
  const [checking, setChecking] = useState(false);
  const [checkText, setCheckText] = useState<string | null>(null);
  const checkOn = d.updateCheckEnabled === true;
  const pingOn = d.usagePingEnabled === true;
  const known = d.updateCheckEnabled !== null && d.usagePingEnabled !== null;
  const checkManaged = d.updateCheckManaged === true;
  const pingManaged = d.usagePingManaged === true;

  const setUpdateSettings = (updateCheck: boolean, usagePing: boolean) => {
    if (!known) return;
    void run("update-settings", "ctl_set_update_settings", { updateCheck, usagePing });
  };
  const check = async () => {
    if (checking) return;
    setChecking(true);
    try {
      setCheckText(checkReplyText(await invoke("ctl_check_updates_now")));
      await refreshNow();
    } catch {
      setCheckText(CHECK_REJECTED);
    } finally {
      setChecking(false);
    }
  };

  return (
    <>
      <div className="ov-set-about-head">
        <span className="ov-set-mark" aria-hidden="true">
          O
        </span>
        <div>
          <div className="ov-set-about-name">Ostrik</div>
          <div className="ov-set-row-hint">{editionLine(d.edition, d.version)}</div>
        </div>
      </div>
      <Group title="Service">
        <Row label="Daemon" hint="The privileged service that enforces your rules.">
          <span className="ov-set-value ov-mono">{serviceLine(d)}</span>
        </Row>
        <Row label="Events" hint="Stored locally on this device.">
          <span className="ov-set-value">{counts24hText(d.blocked24h, d.logged24h)}</span>
        </Row>
      </Group>
      {caps.showUpdateUi ? (
        <Group title="Updates">
          <Row label="Current version">
            <span className="ov-set-value">{state.update?.currentVersion || d.version || "—"}</span>
          </Row>
          <Row label="Latest known">
            <span className="ov-set-value">{state.update?.latestVersion || "—"}</span>
          </Row>
          <Row label="Status" hint={checkOn ? "Ostrik checks for updates automatically each day." : "Automatic update checks are off."}>
            <span className="ov-set-value" data-testid="update-status">
              {banner.settingsStatus}
            </span>
          </Row>
          <Row label="Check for updates and security notices" hint={checkManaged ? "Turned off by administrator" : `Daily request to ${UPDATE_DOMAIN}.`}>
            <Switch
              label="Check for updates and security notices"
              checked={checkOn}
              disabled={!caps.canEditUpdateSettings || busy || d.updateCheckEnabled === null || checkManaged}
              onChange={(v) => setUpdateSettings(v, pingOn)}
            />
          </Row>
          <Row
            label="Send install count"
            hint={
              pingManaged ? (
                "Turned off by administrator"
              ) : pingOn ? (
                <>
                  Random install ID only — no account, hostname or hardware ID.{" "}
                  <button type="button" className="ov-set-link" onClick={() => void invoke("open_external_url", { key: "privacy" }).catch(() => {})}>
                    Privacy policy
                  </button>
                </>
              ) : (
                "Sent only with the update check."
              )
            }
          >
            <Switch
              label="Send install count"
              checked={pingOn}
              disabled={!caps.canEditUpdateSettings || busy || !checkOn || pingManaged || d.usagePingEnabled === null}
              onChange={(v) => setUpdateSettings(checkOn, v)}
            />
          </Row>
          <Row label="Check for updates" hint={checkText ?? undefined}>
            <button type="button" className="ov-btn" disabled={!caps.canCheckUpdates || !checkOn || checking} onClick={() => void check()}>
              {checking ? "Checking…" : "Check for updates"}
            </button>
          </Row>
        </Group>
      ) : null}
      <Boxes msg={msg} />
    </>
  );
}

const HEADINGS: Record<SectionId, [string, string]> = {
  general: ["General", "Default behaviour, break-glass and WSL."],
  history: ["Event history", "What Ostrik keeps on this device."],
  about: ["About", ""],
};

export function SettingsScreen({ section: initial = "general", invoke = bridgeInvoke, listen = bridgeListen, emit = bridgeEmit }: { section?: string } & SettingsDeps) {
  const { state } = useAppState();
  const [section, setSection] = useState<SectionId>(isSection(initial) ? initial : "general");
  const listenRef = useRef(listen);
  useEffect(() => {
    let off: Unlisten | null = null;
    let live = true;
    void listenRef.current(SETTINGS_NAVIGATE, (payload) => {
      if (isSection(payload)) setSection(payload);
    }).then((u) => {
      if (live) off = u;
      else u();
    });
    return () => {
      live = false;
      off?.();
    };
  }, []);
  const up = state.daemon.reachability === "reachable";
  const [heading, subtitle] = HEADINGS[section];

  return (
    <div className="ov-set">
      <nav className="ov-set-side" aria-label="Settings sections">
        <ul>
          {SECTIONS.map(([id, label]) => (
            <li key={id}>
              <button type="button" className={`ov-set-nav${id === section ? " ov-set-nav-on" : ""}`} aria-current={id === section ? "page" : undefined} onClick={() => setSection(id)}>
                {label}
              </button>
            </li>
          ))}
        </ul>
        <div className="ov-set-status" data-testid="settings-status">
          <div className={up ? "ov-set-running" : "ov-set-down"}>
            <span className={`ov-dot ${up ? "ov-dot-ok ov-pulse" : "ov-dot-off"}`} /> {runningBadge(state.daemon)}
          </div>
          <div className="ov-set-row-hint ov-mono">{serviceLine(state.daemon)}</div>
        </div>
      </nav>
      <main className="ov-set-body" data-section={section}>
        <h2 className="ov-set-heading">{heading}</h2>
        {subtitle ? <p className="ov-set-sub">{subtitle}</p> : null}
        {section === "general" ? <General invoke={invoke} /> : section === "history" ? <History invoke={invoke} emit={emit} /> : <About invoke={invoke} />}
      </main>
    </div>
  );
}
