// "Smart optimize": the folders where agents read the most files no rule covers, each one click
// away from a staged read-allow rule.
import { useEffect, useState } from "react";
import { invoke as bridgeInvoke, type InvokeFn } from "../bridge";
import { formatCtlError } from "../ctlError";
import { Dialog } from "../editor/Dialog";
import type { PolicyDoc } from "../policy/policyDoc";
import type { RuleForm } from "../policy/ruleForm";
import { displayFolder, folderAdded, formatCount, formatPct, noiseAllowForm, readNoiseReply, type NoiseFolder, type NoiseReply } from "./noise";

export interface SmartOptimizeProps {
  policy: PolicyDoc | null;
  /** Stages a rule through the workspace's add-rule. */
  addRule: (form: RuleForm) => { ok: true } | { ok: false; error: string };
  onClose: () => void;
  invoke?: InvokeFn;
}

function FolderLine({ folder, samples, parent, policy, onAdd }: { folder: NoiseFolder; samples: string[]; parent: boolean; policy: PolicyDoc | null; onAdd: () => void }) {
  const added = folderAdded(policy, folder.path);
  return (
    <div className={`ov-noise-line${parent ? " ov-noise-parent" : ""}`} title={samples.length ? ["Busiest files:", ...samples].join("\n") : undefined} data-testid="noise-line">
      <span className="ov-mono ov-noise-folder">
        {parent ? "or broader: " : ""}
        {displayFolder(folder.path)}
      </span>
      <span className="ov-noise-count ov-tabular">
        {formatCount(folder.count)} · {formatPct(folder.pct)}
      </span>
      <button type="button" className="ov-btn ov-btn-small" disabled={added} onClick={onAdd}>
        {added ? "Added" : "Add"}
      </button>
    </div>
  );
}

export function SmartOptimizeDialog({ policy, addRule, onClose, invoke = bridgeInvoke }: SmartOptimizeProps) {
  const [reply, setReply] = useState<NoiseReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [addError, setAddError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke("ctl_analyze_noise", { domain: "file" }).then(
      (r) => live && setReply(readNoiseReply(r)),
      (e) => live && setError(formatCtlError(e)),
    );
    return () => {
      live = false;
    };
  }, [invoke]);

  const add = (path: string) => {
    const r = addRule(noiseAllowForm(path));
    setAddError(r.ok ? null : r.error || "Could not add the rule.");
  };

  return (
    <Dialog
      title="Smart optimize"
      dirty={false}
      onClose={onClose}
      width={620}
      testId="smart-optimize"
      footer={
        <>
          {addError ? <span className="ov-dialog-error">{addError}</span> : null}
          <span className="ov-spacer" />
          <button type="button" className="ov-btn ov-btn-primary" onClick={onClose}>
            Done
          </button>
        </>
      }
    >
      <p className="ov-dialog-text">
        Folders where AI agents read the most files that no rule covers. Adding one stages an Allow rule for reads in that folder, so they stop
        filling the log. Writes, deletes and renames there are still recorded. Nothing is saved until you Save &amp; Apply.
      </p>
      {error !== null ? (
        <div className="ov-list-error">Could not analyze the event log: {error}</div>
      ) : reply === null ? (
        <div className="ov-list-note">Analyzing the event log…</div>
      ) : reply.suggestions.length === 0 ? (
        <div className="ov-list-note">Nothing to optimize yet — no folder accounts for enough of the recent reads.</div>
      ) : (
        <div className="ov-noise-list">
          {reply.suggestions.map((s, i) => (
            <div key={`${s.path}:${i}`}>
              <FolderLine folder={s} samples={s.samples} parent={false} policy={policy} onAdd={() => add(s.path)} />
              {s.parent ? <FolderLine folder={s.parent} samples={[]} parent policy={policy} onAdd={() => add(s.parent!.path)} /> : null}
            </div>
          ))}
        </div>
      )}
    </Dialog>
  );
}
