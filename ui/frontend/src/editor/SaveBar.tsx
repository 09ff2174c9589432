// The save bar under each rule list: what the draft's save is doing and what the user may do next.
import type { ReactNode } from "react";
import type { SaveState } from "../policy/draft";
import { Keycap } from "../Keycap";

export interface SaveBarProps {
  saveState: SaveState;
  dirty: boolean;
  version: number;
  onSave: () => void;
  onDiscard: () => void;
  onReload: () => void;
  onOverwrite: () => void;
  onRetryReload: () => void;
  showHint: boolean;
  impactLine?: string | null;
  requiresElevation?: boolean;
  driversPresent?: boolean;
}

function Status({ s, dirty, version, requiresElevation, driversPresent, impactLine }: { s: SaveState; dirty: boolean; version: number; requiresElevation: boolean; driversPresent: boolean; impactLine: string | null }): ReactNode {
  switch (s.status) {
    case "saving":
      return (
        <span className="ov-save-status">
          <span className="ov-dot ov-dot-busy" /> {requiresElevation ? "Elevating…" : "Saving…"}
        </span>
      );
    case "applied":
      if (dirty) break;
      return (
        <span className="ov-save-status">
          <span className="ov-save-ok">✓ Applied (v{version})</span>
          {s.notice ? <span className="ov-save-notice">{s.notice}</span> : null}
        </span>
      );
    case "partial":
      if (dirty) break;
      return (
        <span className="ov-save-status ov-save-warn">
          <span className="ov-dot ov-dot-warn" />{" "}
          {driversPresent
            ? "Saved, but driver sync is incomplete — a restart may be needed."
            : "Policy saved. Drivers are not installed on this machine — rules are stored but not enforced."}
        </span>
      );
    case "conflict":
      if (s.phase === "reloading") return <span className="ov-save-status">Checking the current policy…</span>;
      if (s.phase === "diff") {
        const d = s.diff ?? { added: 0, removed: 0, changed: 0 };
        return (
          <span className="ov-save-status ov-save-warn">
            The policy changed since you loaded it — {d.added} added, {d.removed} removed, {d.changed} changed. Review before overwriting.
          </span>
        );
      }
      if (s.phase === "reload_failed") return <span className="ov-save-status ov-save-danger">{s.message}</span>;
      return <span className="ov-save-status ov-save-warn">The policy changed since you loaded it, or a rule was rejected. Reload to review.</span>;
    case "cancelled":
      return <span className="ov-save-status">Save cancelled</span>;
    case "error":
      return <span className="ov-save-status ov-save-danger">{s.message}</span>;
    default:
      break;
  }
  if (!dirty) return null;
  return (
    <span className="ov-save-status">
      <span className="ov-save-dirty">● Unsaved{requiresElevation ? " — UAC required on save" : ""}</span>
      {impactLine ? <span className="ov-save-impact">{impactLine}</span> : null}
    </span>
  );
}

export function SaveBar({
  saveState,
  dirty,
  version,
  onSave,
  onDiscard,
  onReload,
  onOverwrite,
  onRetryReload,
  showHint,
  impactLine = null,
  requiresElevation = true,
  driversPresent = true,
}: SaveBarProps) {
  const s = saveState;
  const conflict = s.status === "conflict";
  const phase = conflict ? s.phase : undefined;
  const saving = s.status === "saving";
  const buttons: ReactNode[] = [];
  if (conflict && phase === undefined) {
    buttons.push(
      <button key="reload" type="button" className="ov-btn" onClick={onReload}>
        Reload
      </button>,
    );
  } else if (phase === "diff") {
    buttons.push(
      <button key="discard" type="button" className="ov-btn" onClick={onDiscard}>
        Discard my changes
      </button>,
      <button key="overwrite" type="button" className="ov-btn ov-btn-danger" onClick={onOverwrite}>
        Overwrite
      </button>,
    );
  } else if (phase === "reload_failed") {
    buttons.push(
      <button key="discard" type="button" className="ov-btn" onClick={onDiscard}>
        Discard my changes
      </button>,
      <button key="retry" type="button" className="ov-btn" onClick={onRetryReload}>
        Retry
      </button>,
    );
  } else if (dirty) {
    buttons.push(
      <button key="discard" type="button" className="ov-btn" disabled={saving} onClick={onDiscard}>
        Discard
      </button>,
      saving ? (
        <button key="save" type="button" className="ov-btn ov-btn-primary" disabled>
          {requiresElevation ? "Elevating…" : "Saving…"}
        </button>
      ) : (
        <button key="save" type="button" className="ov-btn ov-btn-primary" onClick={onSave}>
          Save &amp; Apply
        </button>
      ),
    );
  } else if (!conflict && showHint) {
    buttons.push(
      <span key="hint" className="ov-save-hint">
        <Keycap hint="meta+S" /> Save &amp; Apply
      </span>,
    );
  }
  return (
    <div className="ov-savebar" data-testid="save-bar">
      <span className="ov-spacer" />
      <Status s={s} dirty={dirty} version={version} requiresElevation={requiresElevation} driversPresent={driversPresent} impactLine={impactLine} />
      {buttons}
    </div>
  );
}
