// Which rule an edit dialog is open for, and what submitting it does to the draft.
import { useCallback, useEffect, useState } from "react";
import type { GroupChoice } from "../policy/edits";
import { formsEqual, groupChoicesEqual, ruleFromForm } from "../policy/forms";
import type { PolicyRow } from "../policy/rows";
import type { Flavor, PlaneKind, RuleForm } from "../policy/ruleForm";
import type { SubmitResult } from "./Dialog";
import type { GroupOption } from "./RuleDialogs";

export type OpResult = { ok: true } | { ok: false; error: string };

export interface GroupEditor {
  groups: GroupOption[];
  groupOf: (kind: PlaneKind, id: string) => GroupChoice;
  editRuleAndGroup: (kind: PlaneKind, id: string, patch: unknown, target: GroupChoice) => OpResult;
}

export interface Editing {
  kind: PlaneKind;
  id: string;
  snapshot: RuleForm;
  group: GroupChoice | null;
}

export function useRuleEditor(
  kind: PlaneKind,
  getRuleForm: (kind: PlaneKind, id: string) => RuleForm | null,
  updateRule: (kind: PlaneKind, id: string, patch: unknown) => OpResult,
  enabled: boolean,
  flavor: Flavor,
  groupEditor: GroupEditor | null,
) {
  const [editing, setEditing] = useState<Editing | null>(null);

  // A list that turns read-only, or another plane, closes the dialog.
  useEffect(() => {
    if (!enabled) setEditing(null);
  }, [enabled]);
  useEffect(() => setEditing(null), [kind]);

  const open = useCallback(
    (id: string) => {
      if (!enabled) return;
      const snapshot = getRuleForm(kind, id);
      if (!snapshot) return;
      setEditing({ kind, id, snapshot, group: groupEditor ? groupEditor.groupOf(kind, id) : null });
    },
    [enabled, getRuleForm, kind, groupEditor],
  );
  const close = useCallback(() => setEditing(null), []);

  const submit = useCallback(
    (form: RuleForm, group?: GroupChoice): SubmitResult => {
      const e = editing;
      if (!e) return { ok: false, error: "This rule no longer exists — the policy was reloaded underneath this dialog." };
      const current = getRuleForm(e.kind, e.id);
      if (!current) return { ok: false, error: "This rule no longer exists — the policy was reloaded underneath this dialog." };
      if (current.kind !== e.snapshot.kind) return { ok: false, error: "This dialog no longer matches the rule it was opened for. Close and reopen it." };
      if (!formsEqual(current, e.snapshot, flavor)) {
        return { ok: false, error: "This rule changed since you opened it. Close and reopen to edit the current version." };
      }
      if (groupEditor && e.group && !groupChoicesEqual(groupEditor.groupOf(e.kind, e.id), e.group)) {
        return { ok: false, error: "This rule's group changed since you opened it. Close and reopen to edit the current version." };
      }
      const changed = !formsEqual(form, e.snapshot, flavor);
      const { id: _id, ...patch } = ruleFromForm(form, flavor);
      if (groupEditor && e.group && group && !groupChoicesEqual(group, e.group)) {
        return groupEditor.editRuleAndGroup(e.kind, e.id, changed ? patch : {}, group);
      }
      if (!changed) return { ok: true };
      return updateRule(e.kind, e.id, patch);
    },
    [editing, getRuleForm, updateRule, flavor, groupEditor],
  );

  const rowEdit = useCallback(
    (row: PolicyRow): (() => void) | undefined => {
      if (!enabled || row.shape !== "rule" || getRuleForm(kind, row.id) === null) return undefined;
      return () => open(row.id);
    },
    [enabled, getRuleForm, kind, open],
  );

  return { editing, open, close, submit, rowEdit };
}
