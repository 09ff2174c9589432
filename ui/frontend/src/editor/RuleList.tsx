// A plane's rule list with its rows, reordering, dialogs and save bar; the network list adds the
// connection tester. All edits go to the draft; nothing reaches the service before Save & Apply.
import "./editor.css";
import { useMemo, useRef, useState, type ReactNode } from "react";
import type { GroupChoice } from "../policy/edits";
import { ruleFromForm } from "../policy/forms";
import { neverAppliesText, rowNeverAppliesText, type NeverAppliesEntry } from "../policy/neverApplies";
import type { PolicyRow, RowMember } from "../policy/rows";
import type { Flavor, PlaneKind, RuleForm } from "../policy/ruleForm";
import type { TestResult } from "../policy/testers";
import type { SubmitResult } from "./Dialog";
import { useReveal, useRowReorder } from "./reorder";
import { DeleteGroupDialog, FileRuleDialog, NetworkRuleDialog, RenameGroupDialog, type GroupOption } from "./RuleDialogs";
import { LockIcon, SearchIcon } from "./icons";
import { GroupRow, memberRow, RuleRow } from "./Rows";
import { SaveBar, type SaveBarProps } from "./SaveBar";
import { useRuleEditor, type OpResult } from "./useRuleEditor";

export interface GroupOps {
  groups: GroupOption[];
  groupOf: (kind: PlaneKind, id: string) => GroupChoice;
  editRuleAndGroup: (kind: PlaneKind, id: string, patch: unknown, target: GroupChoice) => OpResult;
  createGroup: (kind: PlaneKind, name: string, rule: unknown) => OpResult;
  addToGroup: (kind: PlaneKind, key: string, rule: unknown) => OpResult;
  rename: (kind: PlaneKind, key: string, name: string) => OpResult;
  ungroup: (kind: PlaneKind, key: string) => OpResult;
  remove: (kind: PlaneKind, key: string) => OpResult;
}

export interface RuleListOps {
  toggle: (kind: PlaneKind, id: string) => OpResult;
  updateRule: (kind: PlaneKind, id: string, patch: unknown) => OpResult;
  getRuleForm: (kind: PlaneKind, id: string) => RuleForm | null;
  addRule: (kind: PlaneKind, rule: unknown, beforeId?: string) => OpResult;
  removeRule: (kind: PlaneKind, id: string) => OpResult;
  toggleGroup: (kind: PlaneKind, key: string, on: boolean, rowId: string) => OpResult;
  toggleMember: (kind: PlaneKind, id: string, on: boolean) => OpResult;
  customizeGroup: (kind: PlaneKind, key: string, rowId: string) => OpResult;
  moveRow: (kind: PlaneKind, index: number, rowId: string, slot: number) => OpResult;
}

export interface RuleListProps extends RuleListOps {
  plane: PlaneKind;
  flavor: Flavor;
  rules: PolicyRow[];
  hit: TestResult | null;
  /** The never-applies map of the plane. */
  match: Map<string, NeverAppliesEntry>;
  groupOps: GroupOps | null;
  readOnly: boolean;
  loading: boolean;
  error: string | null;
  saveProps: SaveBarProps | null;
  inertIds?: ReadonlySet<string>;
  /** Whether vendor packs offer Customize (a distribution's file list does not). */
  customizable?: boolean;
  revealRequest?: { id: string; seq: number } | null;
  /** Above the headings (the network list's tester). */
  header?: ReactNode;
  footerLine: string;
}

type NewDialog = { group: GroupChoice } | null;
type GroupDialog = { type: "rename"; key: string; name: string } | { type: "delete"; key: string; name: string; count: number } | null;

const EMPTY_TEXT: Record<PlaneKind, string> = {
  file: "No file rules in the local policy.",
  process: "No process rules in the local policy.",
  network: "No network rules in the local policy.",
};

export function RuleList(p: RuleListProps) {
  const { plane, rules, readOnly, groupOps } = p;
  const editable = !readOnly;
  const editor = useRuleEditor(plane, p.getRuleForm, p.updateRule, editable, p.flavor, groupOps);
  const [newDialog, setNewDialog] = useState<NewDialog>(null);
  const [groupDialog, setGroupDialog] = useState<GroupDialog>(null);
  const reorder = useRowReorder(rules.length, (index, slot) => void p.moveRow(plane, index, rules[index]!.id, slot), editable);
  const rootRef = useRef<HTMLDivElement>(null);
  useReveal(rootRef, p.revealRequest ?? null);
  const revealId = p.revealRequest?.id ?? null;

  const memberNever = (id: string) => {
    const entry = p.match.get(id);
    return entry ? neverAppliesText(plane, entry) : null;
  };
  const hitIndex = p.hit && p.hit.index >= 0 ? p.hit.index : -1;

  const openNew = (group: GroupChoice) => {
    if (editor.editing) return;
    setNewDialog({ group });
  };

  const submitNew = (form: RuleForm, group?: GroupChoice): SubmitResult => {
    const rule = ruleFromForm(form, p.flavor);
    if (!group || group.kind === "none" || !groupOps) return p.addRule(plane, rule);
    if (group.kind === "existing") return groupOps.addToGroup(plane, group.key, rule);
    return groupOps.createGroup(plane, group.name, rule);
  };

  const renderRuleRow = (row: PolicyRow, index: number, nested: boolean, hit: boolean, dim: boolean) => (
    <RuleRow
      key={row.id}
      row={row}
      index={index}
      plane={plane}
      hit={hit}
      dim={dim}
      readOnly={readOnly}
      inert={p.inertIds?.has(row.id)}
      neverApplies={memberNever}
      rowNeverApplies={rowNeverAppliesText(plane, row, p.match, false)}
      onToggle={() => {
        if (row.shape === "group" && row.groupKey) p.toggleGroup(plane, row.groupKey, !row.switchedOn, row.id);
        else p.toggle(plane, row.id);
      }}
      onMember={(id, on) => p.toggleMember(plane, id, on)}
      onEdit={newDialog ? undefined : editor.rowEdit(row)}
      onDelete={row.kind === "user" && !readOnly ? () => void p.removeRule(plane, row.id) : undefined}
      onCustomize={row.kind === "vendor" && row.groupKey && !readOnly && p.customizable !== false ? () => void p.customizeGroup(plane, row.groupKey!, row.id) : undefined}
      dragHandle={nested ? null : <span {...reorder.handleProps(index)}>⋮⋮</span>}
      nested={nested}
      revealId={revealId}
    />
  );

  const line = <div className="ov-drop-line" data-testid="drop-line" />;
  const noun = plane === "process" ? "process" : plane;

  return (
    <div className="ov-rule-list" ref={rootRef} data-plane={plane}>
      {p.header}
      <div className="ov-list-head">
        <span />
        <span>#</span>
        <span />
        <span>{plane === "network" ? "Rule · destinations" : "Rule"}</span>
        <span>Source</span>
        <span>Action</span>
        <span />
      </div>
      <div className="ov-rows" ref={reorder.listRef}>
        {p.loading ? <div className="ov-list-note">Loading rules…</div> : null}
        {p.error ? <div className="ov-list-error">{p.error}</div> : null}
        {!p.loading && !p.error && rules.length === 0 ? <div className="ov-list-note">{EMPTY_TEXT[plane]}</div> : null}
        {rules.map((row, index) => {
          const hit = index === hitIndex;
          const dim = hitIndex >= 0 && index < hitIndex;
          const body =
            row.shape === "group" && row.kind === "user" ? (
              <GroupRow
                row={row}
                index={index}
                hit={hit}
                hitMemberId={hit ? (p.hit?.memberId ?? null) : null}
                dim={dim}
                readOnly={readOnly}
                groupNeverApplies={(expanded) => rowNeverAppliesText(plane, row, p.match, expanded)}
                onToggle={() => void p.toggleGroup(plane, row.groupKey!, !row.switchedOn, row.id)}
                onAddRule={() => openNew({ kind: "existing", key: row.groupKey! })}
                onRename={() => setGroupDialog({ type: "rename", key: row.groupKey!, name: row.title })}
                onUngroup={() => void groupOps?.ungroup(plane, row.groupKey!)}
                onDelete={() => setGroupDialog({ type: "delete", key: row.groupKey!, name: row.title, count: row.members.length })}
                renderMember={(m: RowMember, memberHit: boolean) => renderRuleRow(memberRow(m, plane), index, true, memberHit, false)}
                dragHandle={<span {...reorder.handleProps(index)}>⋮⋮</span>}
                revealId={revealId}
              />
            ) : (
              renderRuleRow(row, index, false, hit, dim)
            );
          return (
            <div key={row.id} data-reorder-row="" className={reorder.dragging === index ? "ov-row-dragging" : undefined}>
              {reorder.lineAt === index ? line : null}
              {body}
            </div>
          );
        })}
        {reorder.lineAt === rules.length ? line : null}
      </div>
      {editable ? (
        <div className="ov-list-actions">
          <button type="button" className="ov-btn" onClick={() => openNew({ kind: "none" })}>
            New {noun} rule
          </button>
          {groupOps ? (
            <button type="button" className="ov-btn" title="Create a named group, starting with its first rule" onClick={() => openNew({ kind: "new", name: "" })}>
              New group
            </button>
          ) : null}
        </div>
      ) : (
        <div className="ov-readonly-note">
          <LockIcon /> Rules are managed by your Fleet Console.
        </div>
      )}
      <div className="ov-list-foot">
        <span className="ov-list-count">{p.footerLine}</span>
        {!readOnly && p.saveProps ? <SaveBar {...p.saveProps} /> : null}
      </div>
      {newDialog ? (
        plane === "network" ? (
          <NetworkRuleDialog flavor={p.flavor} groups={groupOps?.groups} initialGroup={newDialog.group} onSubmit={submitNew} onClose={() => setNewDialog(null)} />
        ) : (
          <FileRuleDialog kind={plane} flavor={p.flavor} groups={groupOps?.groups} initialGroup={newDialog.group} onSubmit={submitNew} onClose={() => setNewDialog(null)} />
        )
      ) : null}
      {editor.editing ? (
        plane === "network" ? (
          <NetworkRuleDialog
            key={`${editor.editing.kind}:${editor.editing.id}`}
            rule={editor.editing.snapshot}
            flavor={p.flavor}
            groups={groupOps?.groups}
            initialGroup={editor.editing.group ?? undefined}
            onSubmit={editor.submit}
            onClose={editor.close}
          />
        ) : (
          <FileRuleDialog
            key={`${editor.editing.kind}:${editor.editing.id}`}
            kind={plane}
            initial={editor.editing.snapshot}
            flavor={p.flavor}
            groups={groupOps?.groups}
            initialGroup={editor.editing.group ?? undefined}
            onSubmit={editor.submit}
            onClose={editor.close}
          />
        )
      ) : null}
      {groupDialog?.type === "rename" && groupOps ? (
        <RenameGroupDialog name={groupDialog.name} onSubmit={(name) => groupOps.rename(plane, groupDialog.key, name)} onClose={() => setGroupDialog(null)} />
      ) : null}
      {groupDialog?.type === "delete" && groupOps ? (
        <DeleteGroupDialog name={groupDialog.name} count={groupDialog.count} onSubmit={() => groupOps.remove(plane, groupDialog.key)} onClose={() => setGroupDialog(null)} />
      ) : null}
    </div>
  );
}

export const HIT_LABELS: Record<string, { label: string; tip: string }> = {
  allow: { label: "ALLOW", tip: "Allow — a matching rule permits the connection silently (no event)." },
  log: { label: "LOG", tip: "Log — a matching rule permits the connection and records an event." },
  deny: { label: "DENY", tip: "Deny — a matching rule explicitly blocks the connection. The agent sees ECONNREFUSED." },
  mixed: {
    label: "MIXED",
    tip: "Mixed — the matching vendor group's rules differ in action (allow / log / deny); expand it to see the effective action.",
  },
};
const NO_MATCH_TIP = "Log — no rule matched. Connection proceeds; daemon records a kNetLog event in Events.";

/** The tester's badge: the hit row's position and action, or no match. */
export function hitBadge(hit: TestResult | null): { text: string; tip: string } | null {
  if (!hit) return null;
  if (hit.index < 0) return { text: "NO MATCH · LOG", tip: NO_MATCH_TIP };
  const info = HIT_LABELS[hit.action ?? "mixed"]!;
  return { text: `HIT · #${hit.index + 1} · ${info.label}`, tip: info.tip };
}

export interface NetworkRuleListProps extends RuleListOps {
  rules: PolicyRow[];
  hit: TestResult | null;
  match: Map<string, NeverAppliesEntry>;
  groupOps: GroupOps | null;
  testInput: string;
  setTestInput: (text: string) => void;
  readOnly: boolean;
  loading: boolean;
  error: string | null;
  saveProps: SaveBarProps | null;
  revealRequest?: { id: string; seq: number } | null;
}

export function NetworkRuleList(p: NetworkRuleListProps) {
  const badge = p.testInput.trim() === "" ? null : hitBadge(p.hit);
  const counts = useMemo(
    () => ({ rules: p.rules.reduce((n, r) => n + r.count, 0), enabled: p.rules.reduce((n, r) => n + r.enabledCount, 0) }),
    [p.rules],
  );
  const tester = (
    <div className="ov-tester">
      <SearchIcon />
      <span className="ov-tester-label">Test connection</span>
      <input
        className="ov-input ov-mono ov-tester-input"
        aria-label="Test connection"
        placeholder="api.anthropic.com:443 or 10.0.5.42:5432"
        value={p.testInput}
        onChange={(e) => p.setTestInput(e.target.value)}
      />
      {badge ? (
        <span className={`ov-hit-badge${p.hit && p.hit.index >= 0 ? ` ov-hit-${p.hit.action ?? "mixed"}` : " ov-hit-none"}`} title={badge.tip} data-testid="hit-badge">
          {badge.text}
        </span>
      ) : null}
    </div>
  );
  return (
    <RuleList
      {...p}
      plane="network"
      flavor="windows"
      hit={p.testInput.trim() === "" ? null : p.hit}
      header={tester}
      footerLine={`${counts.rules} rules · ${counts.enabled} enabled · outbound only (v1)`}
    />
  );
}
