// The rule library dialog: the catalogue's groups, the arrival mode, and the elevated changes with
// their job waits. The reset is staged into the workspace's draft instead of run by the service.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke as bridgeInvoke, type InvokeFn } from "../bridge";
import { Dialog } from "../editor/Dialog";
import "./library.css";
import {
  LIST_HEADINGS,
  MODE_LABELS,
  RESULT_UNKNOWN,
  libraryDate,
  libraryReasonText,
  readLibraryState,
  readResetPreview,
  runLibraryAction,
  type LibraryList,
  type LibraryNote,
  type LibraryVerb,
  type RuleLibraryGroup,
  type RuleLibraryState,
} from "./ruleLibrary";

export interface RuleLibraryDialogProps {
  dirty: boolean;
  /** The loaded local policy's version, null when none is loaded. */
  policyVersion: number | null;
  refresh: () => Promise<void>;
  stageResetPreview: (list: LibraryList, rules: unknown[], version: number) => { ok: true } | { ok: false; error?: string };
  onClose: () => void;
  invoke?: InvokeFn;
}

type Ready = Exclude<RuleLibraryState, { error: string }>;

export function RuleLibraryDialog({ dirty, policyVersion, refresh, stageResetPreview, onClose, invoke = bridgeInvoke }: RuleLibraryDialogProps) {
  const [lib, setLib] = useState<Ready | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<LibraryNote | null>(null);
  const [confirm, setConfirm] = useState<RuleLibraryGroup | null>(null);
  const open = useRef(true);
  const running = useRef(false);

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const reloadLibrary = useCallback(async (): Promise<RuleLibraryState | null> => {
    let state: RuleLibraryState;
    try {
      state = readLibraryState(await invoke("ctl_rule_library_get", {}));
    } catch {
      if (open.current) setNote({ text: RESULT_UNKNOWN, error: true });
      return null;
    }
    if (!open.current) return state;
    if (state.error !== undefined) setNote({ text: libraryReasonText(state.error, "get"), error: true });
    else setLib(state);
    return state;
  }, [invoke]);

  useEffect(() => {
    void reloadLibrary();
  }, [reloadLibrary]);

  const locked = busy || dirty;

  const act = async (verb: LibraryVerb, label: string | undefined, command: string, args: Record<string, unknown>) => {
    if (running.current || dirty) return;
    running.current = true;
    setBusy(true);
    setNote(null);
    setConfirm(null);
    const result = await runLibraryAction(
      { invoke, reloadLibrary, reloadPolicy: refresh },
      verb,
      label,
      (requestId) => invoke(command, { ...args, requestId }),
    );
    running.current = false;
    if (!open.current) return;
    setBusy(false);
    if (result) setNote(result);
  };

  const remove = (g: RuleLibraryGroup) => {
    if (g.edited.length > 0) {
      setConfirm(g);
      return;
    }
    void act("remove", g.label, "ctl_rule_library_remove", { group: g.key, includeEdited: false });
  };

  const reset = async (g: RuleLibraryGroup) => {
    if (running.current || dirty) return;
    running.current = true;
    setBusy(true);
    setNote(null);
    setConfirm(null);
    let message: string | null = null;
    try {
      const preview = readResetPreview(await invoke("ctl_rule_library_reset_preview", { group: g.key }), policyVersion, g.label);
      if (!preview.ok) {
        if (preview.reload) await refresh();
        message = preview.error;
      } else {
        const staged = stageResetPreview(g.list, preview.rules, preview.version);
        if (!staged.ok) message = staged.error || RESULT_UNKNOWN;
      }
    } catch {
      message = RESULT_UNKNOWN;
    }
    running.current = false;
    if (!open.current) return;
    setBusy(false);
    if (message === null) onClose();
    else setNote({ text: message, error: true });
  };

  const fetched = lib?.fetchedAt ? `Last updated: ${libraryDate(lib.fetchedAt, true)}` : "Last updated: Never — click Get latest rules";

  return (
    <Dialog
      title="Rule library"
      dirty={false}
      onClose={onClose}
      width={560}
      testId="rule-library"
      footer={
        <button type="button" className="ov-btn" onClick={onClose}>
          Close
        </button>
      }
    >
      <div className="ov-lib">
        <div className="ov-lib-row">
          <span className="ov-lib-fetched">{fetched}</span>
          <button type="button" className="ov-btn" disabled={locked} onClick={() => void act("fetch", undefined, "ctl_rule_library_fetch", {})}>
            Get latest rules
          </button>
        </div>
        {dirty ? <p className="ov-lib-warn">Save or discard your rule changes first.</p> : null}
        <fieldset className="ov-lib-modes">
          <legend>When new groups arrive:</legend>
          {MODE_LABELS.map(([mode, label]) => (
            <label key={mode} className="ov-lib-mode">
              <input
                type="radio"
                name="library-mode"
                checked={lib?.mode === mode}
                disabled={locked || lib === null}
                onChange={() => void act("set-mode", undefined, "ctl_rule_library_set_mode", { mode })}
              />
              {label}
            </label>
          ))}
        </fieldset>
        {lib?.groupsUnavailable ? <p className="ov-lib-faded">The group list isn't available right now. Try again in a moment.</p> : null}
        {lib
          ? LIST_HEADINGS.map(([list, heading]) => {
              const groups = lib.groups.filter((g) => g.list === list);
              if (groups.length === 0) return null;
              return (
                <section key={list} className="ov-lib-list">
                  <h3 className="ov-lib-heading">{heading}</h3>
                  {groups.map((g) => (
                    <div key={g.key} className="ov-lib-group" data-group={g.key}>
                      <div className="ov-lib-group-text">
                        <span className="ov-lib-label">{g.label}</span>
                        <span className="ov-lib-faded">
                          {g.ruleCount} {g.ruleCount === 1 ? "rule" : "rules"} · updated {libraryDate(g.updatedAt, false)}
                        </span>
                      </div>
                      <span className={g.added ? "ov-lib-added" : "ov-lib-faded"}>{g.added ? "Added" : "Not added"}</span>
                      {g.added && g.differs ? (
                        <button type="button" className="ov-btn" disabled={locked} onClick={() => void reset(g)}>
                          Reset
                        </button>
                      ) : null}
                      {g.added ? (
                        <button type="button" className="ov-btn ov-lib-pm" aria-label={`Remove ${g.label}`} disabled={locked} onClick={() => remove(g)}>
                          −
                        </button>
                      ) : (
                        <button
                          type="button"
                          className="ov-btn ov-lib-pm"
                          aria-label={`Add ${g.label}`}
                          disabled={locked}
                          onClick={() => void act("add", g.label, "ctl_rule_library_add", { group: g.key })}
                        >
                          +
                        </button>
                      )}
                    </div>
                  ))}
                </section>
              );
            })
          : null}
        {note ? (
          <p className={note.error ? "ov-lib-error" : "ov-lib-note"} role={note.error ? "alert" : "status"}>
            {note.text}
          </p>
        ) : null}
        {confirm ? (
          <div className="ov-lib-confirm" data-testid="remove-confirm">
            <p>These rules have the same id as this group's rules but are different. They may be rules you changed or wrote yourself. Remove them anyway?</p>
            <ul>
              {confirm.edited.map((e) => (
                <li key={e.id} className="ov-mono">
                  {e.action} {e.target}
                </li>
              ))}
            </ul>
            <div className="ov-lib-row">
              <button type="button" className="ov-btn" onClick={() => setConfirm(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="ov-btn ov-btn-danger"
                disabled={locked}
                onClick={() => void act("remove", confirm.label, "ctl_rule_library_remove", { group: confirm.key, includeEdited: true })}
              >
                Remove
              </button>
            </div>
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}
