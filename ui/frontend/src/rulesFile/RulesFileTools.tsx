// The workspace sidebar's Tools: import a rules file (checked, confirmed, with a backup of the saved
// rules written first), export the rules shown, and open the rule library.
import { useRef, useState } from "react";
import { invoke as bridgeInvoke, type InvokeFn } from "../bridge";
import { Dialog } from "../editor/Dialog";
import { isObject } from "../json";
import type { ListName, PolicyDoc } from "../policy/policyDoc";
import {
  backupFileName,
  checkRulesFile,
  countImportChanges,
  countsLine,
  demoteChangedBuiltins,
  demotedLine,
  exportFileName,
  exportText,
  type ImportCounts,
  type RuleLists,
} from "./rulesFile";
import "./rulesFile.css";

export interface ImportPreview {
  name: string;
  lists: RuleLists;
  demoted: number;
  counts: ImportCounts;
  replacesUnsaved: boolean;
  backupName: string;
}

export interface RulesFileToolsProps {
  displayed: PolicyDoc | null;
  saved: PolicyDoc | null;
  dirty: boolean;
  replaceLists: (lists: Partial<Record<ListName, unknown[]>>) => { ok: true } | { ok: false; error?: string };
  canUseRuleLibrary: boolean;
  onOpenLibrary?: () => void;
  invoke?: InvokeFn;
  now?: () => Date;
}

type Status = { text: string; error: boolean } | null;

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : String(e));

export function ImportConfirmDialog({ preview, busy, onCancel, onReplace }: { preview: ImportPreview; busy: boolean; onCancel: () => void; onReplace: () => void }) {
  const moved = preview.counts.reordered > 0;
  const demoted = demotedLine(preview.demoted);
  return (
    <Dialog
      title={`Import rules from ${preview.name}`}
      dirty
      onClose={() => (busy ? undefined : onCancel())}
      testId="import-confirm"
      footer={
        <>
          <button type="button" className="ov-btn" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="ov-btn ov-btn-primary" disabled={busy} onClick={onReplace}>
            Replace rules
          </button>
        </>
      }
    >
      <div className="ov-import-body">
        <p>The imported rules replace the rules in the list.</p>
        <p data-testid="import-counts">
          <strong>{countsLine(preview.counts)}</strong>
        </p>
        {moved ? <p>Rules are checked from the top, so moved rules can change what is allowed or blocked.</p> : null}
        {demoted ? <p>{demoted}</p> : null}
        {preview.replacesUnsaved ? <p className="ov-import-warn">Your unsaved changes will be replaced.</p> : null}
        <p>
          Your saved rules will be backed up to <span className="ov-mono">{preview.backupName}</span>, next to the imported file.
        </p>
        <p>Nothing changes until you choose Save &amp; Apply.</p>
      </div>
    </Dialog>
  );
}

export function RulesFileTools({ displayed, saved, dirty, replaceLists, canUseRuleLibrary, onOpenLibrary, invoke = bridgeInvoke, now = () => new Date() }: RulesFileToolsProps) {
  const running = useRef(false);
  const [status, setStatus] = useState<Status>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [busy, setBusy] = useState(false);

  // One tool action at a time; a second press while one runs is ignored.
  const exclusive = async (run: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setStatus(null);
    try {
      await run();
    } catch (e) {
      setStatus({ text: errorText(e), error: true });
    } finally {
      running.current = false;
    }
  };

  const doExport = () =>
    exclusive(async () => {
      const text = exportText(displayed ?? {});
      if (!text.ok) {
        setStatus({ text: text.error, error: true });
        return;
      }
      const path = await invoke("save_policy_export", { suggestedName: exportFileName(now(), dirty), text: text.value });
      if (typeof path === "string" && path !== "") setStatus({ text: `Exported to ${path}`, error: false });
    });

  const doImport = () =>
    exclusive(async () => {
      const picked = await invoke("pick_policy_import");
      if (!isObject(picked) || typeof picked.text !== "string") return;
      const name = typeof picked.name === "string" ? picked.name : "";
      const checked = checkRulesFile(picked.text);
      if (!checked.ok) {
        setStatus({ text: `${name}: ${checked.error}`, error: true });
        return;
      }
      const { lists, demoted } = demoteChangedBuiltins(checked.value);
      setPreview({ name, lists, demoted, counts: countImportChanges(displayed, lists), replacesUnsaved: dirty, backupName: backupFileName(now()) });
    });

  const replace = async () => {
    if (!preview || running.current) return;
    running.current = true;
    setBusy(true);
    const finish = (next: Status) => {
      setPreview(null);
      setBusy(false);
      setStatus(next);
      running.current = false;
    };
    try {
      const backup = exportText(saved ?? {});
      if (!backup.ok) return finish({ text: `${backup.error} Import cancelled.`, error: true });
      let path: unknown;
      try {
        path = await invoke("write_import_backup", { name: preview.backupName, text: backup.value });
      } catch (e) {
        return finish({ text: `${errorText(e)} Import cancelled to avoid losing your rules.`, error: true });
      }
      const result = replaceLists(preview.lists);
      if (!result.ok) return finish({ text: result.error ?? "The rules could not be replaced.", error: true });
      finish({
        text: `Imported ${preview.name}. Your saved rules were backed up to ${String(path)}. Choose Save & Apply to use the imported rules.`,
        error: false,
      });
    } catch (e) {
      finish({ text: errorText(e), error: true });
    }
  };

  return (
    <section className="ov-tools" data-testid="tools">
      <h3 className="ov-side-title">Tools</h3>
      <button type="button" className="ov-btn ov-tools-btn" onClick={() => void doImport()}>
        Import rules…
      </button>
      <button type="button" className="ov-btn ov-tools-btn" onClick={() => void doExport()}>
        Export rules…
      </button>
      {canUseRuleLibrary && onOpenLibrary ? (
        <button type="button" className="ov-btn ov-tools-btn" onClick={onOpenLibrary}>
          Rule library…
        </button>
      ) : null}
      {status ? (
        <p className={status.error ? "ov-tools-status ov-tools-error" : "ov-tools-status"} role={status.error ? "alert" : "status"} data-testid="tools-status">
          {status.text}
        </p>
      ) : null}
      {preview ? <ImportConfirmDialog preview={preview} busy={busy} onCancel={() => setPreview(null)} onReplace={() => void replace()} /> : null}
    </section>
  );
}
