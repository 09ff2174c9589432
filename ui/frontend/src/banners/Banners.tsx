// The update banner and the rules-not-loaded banner of the main window's banner column.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useAppState } from "../AppStateProvider";
import { invoke as bridgeInvoke, type InvokeFn } from "../bridge";
import { readOutcome } from "../library/ruleLibrary";
import "./banners.css";
import {
  INSTALL_REJECTED,
  REMIND_LATER_MS,
  cleanSnoozes,
  installFailureText,
  policyLoadTexts,
  policyLoadTooltip,
  readSnoozes,
  updateBannerState,
  withSnooze,
  writeSnoozes,
  type SnoozeEntry,
  type UpdateBannerState,
} from "./updateModel";

/** The banner state, recomputed on every status refresh and snooze change, with the snooze actions. */
export function useUpdateBanner(): { banner: UpdateBannerState; snooze: (entry: SnoozeEntry) => void } {
  const { state, lastUpdated } = useAppState();
  const [snoozes, setSnoozes] = useState<SnoozeEntry[]>(() => readSnoozes());
  const current = state.update?.currentVersion || state.daemon.version;
  useEffect(() => {
    const fresh = readSnoozes();
    const cleaned = cleanSnoozes(fresh, current);
    if (cleaned) writeSnoozes(cleaned);
    setSnoozes(cleaned ?? fresh);
  }, [current]);
  const banner = useMemo(() => updateBannerState(state.update, snoozes, Date.now()), [state.update, snoozes, lastUpdated]);
  const snooze = useCallback((entry: SnoozeEntry) => {
    const next = withSnooze(readSnoozes(), entry);
    writeSnoozes(next);
    setSnoozes(next);
  }, []);
  return { banner, snooze };
}

export function UpdateBanner({ invoke = bridgeInvoke }: { invoke?: InvokeFn }) {
  const { caps, refreshNow } = useAppState();
  const { banner, snooze } = useUpdateBanner();
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!caps.showUpdateUi || banner.kind === "none" || banner.kind === "verifyDiag") return null;

  const notes = banner.releaseNotesUrl ? (
    <button type="button" className="ov-btn ov-banner-link" onClick={() => void invoke("open_release_notes", { url: banner.releaseNotesUrl }).catch(() => {})}>
      Release notes ↗
    </button>
  ) : null;
  const dismiss = (
    <button type="button" className="ov-btn" onClick={() => snooze({ sha256: "", version: banner.version, snoozedUntil: null })}>
      Dismiss
    </button>
  );

  const install = async () => {
    if (installing) return;
    setError(null);
    setInstalling(true);
    try {
      const outcome = readOutcome(await invoke("ctl_install_update"));
      if (outcome.kind === "applied") void refreshNow();
      else if (outcome.kind === "failed") {
        void refreshNow();
        setError(installFailureText(outcome.exitCode));
      }
    } catch {
      setError(INSTALL_REJECTED);
    } finally {
      setInstalling(false);
    }
  };

  switch (banner.kind) {
    case "available":
      return (
        <div className="ov-banner ov-banner-accent" data-testid="update-banner">
          <div className="ov-banner-text">
            <strong>Ostrik {banner.version} is available</strong>
            {banner.requiresRestart ? <span> Requires a restart to finish.</span> : null}
          </div>
          <div className="ov-banner-actions">
            <button type="button" className="ov-btn ov-btn-primary" disabled={installing} onClick={() => void install()}>
              {installing ? "Installing…" : "Install update"}
            </button>
            {notes}
            <button type="button" className="ov-btn" onClick={() => snooze({ sha256: banner.sha256, version: banner.version, snoozedUntil: Date.now() + REMIND_LATER_MS })}>
              Remind me later
            </button>
            <button type="button" className="ov-btn" onClick={() => snooze({ sha256: banner.sha256, version: banner.version, snoozedUntil: null })}>
              Skip this version
            </button>
          </div>
          {error ? <p className="ov-banner-error" role="alert">{error}</p> : null}
        </div>
      );
    case "downloading":
    case "verifying":
      return (
        <div className="ov-banner ov-banner-grey" data-testid="update-banner">
          <span className="ov-dot ov-dot-ok" /> {banner.kind === "downloading" ? "Downloading update…" : "Verifying update…"}
        </div>
      );
    case "osTooOld":
      return (
        <div className="ov-banner ov-banner-amber" data-testid="update-banner">
          <span className="ov-banner-text">Ostrik {banner.version} needs a newer version of Windows.</span>
          <div className="ov-banner-actions">{notes}</div>
        </div>
      );
    case "installStagedReboot":
      return (
        <div className="ov-banner ov-banner-amber" data-testid="update-banner">
          <span className="ov-banner-text">Update installed — restart Windows to finish.</span>
          <div className="ov-banner-actions">
            {notes}
            {banner.dismissible ? dismiss : null}
          </div>
        </div>
      );
    default:
      return (
        <div className="ov-banner ov-banner-red" data-testid="update-banner">
          <span className="ov-banner-text">
            {banner.kind === "installFailedVerify" ? "Ostrik couldn't verify the latest update; it was not installed." : "The last update didn't finish installing."}
          </span>
          <div className="ov-banner-actions">
            {notes}
            {dismiss}
          </div>
        </div>
      );
  }
}

export function PolicyLoadBanner() {
  const { state } = useAppState();
  if (state.daemon.reachability !== "reachable") return null;
  const texts = policyLoadTexts(state.daemon.edition, state.daemon.localPolicyStatus);
  if (!texts) return null;
  return (
    <div className="ov-statusbar ov-banner-amber" title={policyLoadTooltip(texts)} data-testid="policy-load-banner">
      <span aria-hidden="true">⚠</span> <strong>{texts.headline}.</strong> <span className="ov-statusbar-tail">{texts.tail}</span>
    </div>
  );
}
