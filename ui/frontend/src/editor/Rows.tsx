// The rows of a rule list: a single rule (or a vendor pack) and a user group.
import { useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { LINUX_PATTERN_HINT } from "../policy/patterns";
import type { RuleAction } from "../policy/policyDoc";
import type { PolicyRow, RowDestination, RowMember } from "../policy/rows";
import type { PlaneKind } from "../policy/ruleForm";
import { PencilIcon, ShieldIcon, TrashIcon, WarnIcon } from "./icons";
import { Switch } from "./RuleDialogs";

export type RowAction = RuleAction | "mixed";

export const ACTION_LABEL: Record<RowAction, string> = { allow: "Allow", log: "Log", deny: "Deny", mixed: "Mixed" };

export function ActionBadge({ action }: { action: RowAction }) {
  return <span className={`ov-badge ov-badge-${action}`}>{action.toUpperCase()}</span>;
}

export function NeverAppliesMark({ text }: { text: string }) {
  return (
    <span className="ov-never" title={text} aria-description={text}>
      <WarnIcon /> Never applies
    </span>
  );
}

const destText = (d: RowDestination) => `${d.value}:${d.ports}${d.protocol !== "any" ? `/${d.protocol}` : ""}`;

export function destinationsSummary(destinations: RowDestination[]): string {
  if (destinations.length === 0) return "—";
  const first = `→ ${destText(destinations[0]!)}`;
  return destinations.length === 1 ? first : `${first}  · +${destinations.length - 1} more`;
}

function destinationsTooltip(destinations: RowDestination[]): string {
  return [`${destinations.length} destinations`, ...destinations.map((d) => `${d.kind.toUpperCase()} ${destText(d)}`)].join("\n");
}

/** A row member drawn as a rule row of its own (inside an expanded group). */
export function memberRow(m: RowMember, kind: PlaneKind): PolicyRow {
  return {
    id: m.id,
    kind: "user",
    shape: "rule",
    groupKey: null,
    title: kind === "network" ? (m.destinations?.[0]?.value ?? "") : m.glob,
    enabled: m.enabled,
    action: m.action,
    matcher: m.glob,
    children: [m.glob],
    memberIds: [m.id],
    members: [m],
    runMembers: null,
    note: "",
    destinations: kind === "network" ? (m.destinations ?? []) : null,
    count: 1,
    enabledCount: m.enabled ? 1 : 0,
    switchedOn: m.enabled,
  };
}

const IGNORED_DBLCLICK = "button, input, select, textarea, a, [data-ignore-dblclick]";

function onRowDoubleClick(open: (() => void) | undefined) {
  return (e: MouseEvent) => {
    if (!open || (e.target instanceof Element && e.target.closest(IGNORED_DBLCLICK))) return;
    window.getSelection()?.removeAllRanges();
    open();
  };
}

function rowStyle(switchedOn: boolean, dim: boolean) {
  return { opacity: dim ? 0.42 : switchedOn ? 1 : 0.55 };
}

export interface VendorMembersProps {
  row: PolicyRow;
  plane: PlaneKind;
  readOnly: boolean;
  neverApplies: (id: string) => string | null;
  onMember: (id: string, enabled: boolean) => void;
}

export function VendorMembers({ row, plane, readOnly, neverApplies, onMember }: VendorMembersProps) {
  const noun = plane === "network" ? "rules" : "patterns";
  return (
    <div className="ov-members" data-testid="vendor-members">
      {row.members.length > 0
        ? row.members.map((m) => {
            const never = neverApplies(m.id);
            return (
              <div key={m.id} className="ov-member" data-rule-id={m.id}>
                <Switch on={m.enabled} disabled={readOnly} title={m.enabled ? "Pattern on" : "Pattern off"} onChange={(on) => onMember(m.id, on)} />
                <span className="ov-mono ov-member-glob">{m.glob}</span>
                {never ? <NeverAppliesMark text={never} /> : null}
              </div>
            );
          })
        : row.children.map((p, i) => (
            <div key={i} className="ov-member">
              <span className="ov-member-bullet">·</span>
              <span className="ov-mono ov-member-glob">{p}</span>
            </div>
          ))}
      <div className="ov-members-foot">
        {readOnly
          ? "Vendor pack — read-only in this edition."
          : `Vendor pack — switch single ${noun} off here, the whole pack with the row switch, or Customize to create editable copies that override it.`}
      </div>
    </div>
  );
}

export interface RuleRowProps {
  row: PolicyRow;
  index: number;
  plane: PlaneKind;
  hit: boolean;
  dim: boolean;
  readOnly: boolean;
  inert?: boolean;
  /** The never-applies text of the row (single rule) and of each member, by id. */
  neverApplies: (id: string) => string | null;
  rowNeverApplies: string | null;
  onToggle: () => void;
  onMember: (id: string, enabled: boolean) => void;
  onEdit?: () => void;
  onDelete?: () => void;
  onCustomize?: () => void;
  dragHandle: ReactNode;
  /** A group member: no handle, no position. */
  nested?: boolean;
  revealId?: string | null;
}

export function RuleRow(p: RuleRowProps) {
  const { row } = p;
  const vendor = row.kind === "vendor";
  const [expanded, setExpanded] = useState(false);
  useEffect(() => {
    if (vendor && p.revealId && row.memberIds.includes(p.revealId)) setExpanded(true);
  }, [p.revealId, vendor, row.memberIds]);
  const members = row.members;
  const onCount = members.filter((m) => m.enabled).length;
  const switchTitle = vendor
    ? onCount === members.length
      ? "Pack enabled"
      : onCount > 0
        ? "Pack partly enabled"
        : "Pack disabled (soft-off)"
    : undefined;
  const neverText = p.rowNeverApplies;
  return (
    <div
      className={`ov-rule-row${p.hit ? " ov-row-hit" : ""}${p.nested ? " ov-row-nested" : ""}`}
      data-rule-id={row.id}
      data-testid="rule-row"
      title={neverText ?? undefined}
      onDoubleClick={onRowDoubleClick(p.onEdit)}
    >
      <div className="ov-row-grid" style={rowStyle(row.switchedOn, p.dim)}>
        <span className="ov-row-handle">{p.nested ? null : p.dragHandle}</span>
        <span className={`ov-row-pos ov-tabular${p.hit ? " ov-row-pos-hit" : ""}`}>{p.nested ? "" : p.index + 1}</span>
        <span>
          <Switch on={row.switchedOn} disabled={p.readOnly} title={switchTitle} label={switchTitle ?? "Rule enabled"} onChange={p.onToggle} />
        </span>
        <span className="ov-row-rule">
          <span className="ov-row-title-line">
            {vendor ? (
              <button type="button" className="ov-expander" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
                {expanded ? "Hide rules" : "Show rules"}
              </button>
            ) : null}
            <span className="ov-row-title ov-mono">{row.title}</span>
            {neverText ? <NeverAppliesMark text={neverText} /> : null}
            {vendor && p.onCustomize && !p.readOnly ? (
              <button type="button" className="ov-btn ov-btn-small" title="Create editable copies that override this vendor pack" onClick={p.onCustomize}>
                Customize
              </button>
            ) : null}
            {vendor && p.plane === "network" && row.destinations ? (
              <span className="ov-tag ov-dest-tag" title={destinationsTooltip(row.destinations)}>
                <ShieldIcon /> {row.destinations.length}
              </span>
            ) : null}
            {p.inert ? (
              <span className="ov-tag ov-tag-warn" title={LINUX_PATTERN_HINT}>
                Not enforced on this distro
              </span>
            ) : null}
          </span>
          <span className="ov-row-detail">
            <span className={`ov-action-text ov-action-${row.action}`}>{ACTION_LABEL[row.action]}</span>
            {row.destinations !== null ? <span className="ov-mono"> {destinationsSummary(row.destinations)}</span> : null}
            {row.note ? <span> · {row.note}</span> : null}
          </span>
        </span>
        <span className="ov-tag">{vendor ? "vendor" : "user"}</span>
        <ActionBadge action={row.action} />
        <span className="ov-row-actions">
          {p.onEdit ? (
            <button type="button" className="ov-btn ov-btn-icon" title="Edit rule…" aria-label="Edit rule…" onClick={p.onEdit}>
              <PencilIcon />
            </button>
          ) : null}
          {!vendor && !p.readOnly && p.onDelete ? (
            <button type="button" className="ov-btn ov-btn-icon" title="Delete rule" aria-label="Delete rule" onClick={p.onDelete}>
              <TrashIcon />
            </button>
          ) : null}
        </span>
      </div>
      {vendor && expanded ? <VendorMembers row={row} plane={p.plane} readOnly={p.readOnly} neverApplies={p.neverApplies} onMember={p.onMember} /> : null}
    </div>
  );
}

export interface GroupRowProps {
  row: PolicyRow;
  index: number;
  hit: boolean;
  hitMemberId: string | null;
  dim: boolean;
  readOnly: boolean;
  /** The never-applies line of the collapsed row. */
  groupNeverApplies: (expanded: boolean) => string | null;
  onToggle: () => void;
  onAddRule: () => void;
  onRename: () => void;
  onUngroup: () => void;
  onDelete: () => void;
  renderMember: (member: RowMember, hit: boolean) => ReactNode;
  dragHandle: ReactNode;
  revealId?: string | null;
}

export function GroupRow(p: GroupRowProps) {
  const { row } = p;
  const [expanded, setExpanded] = useState(false);
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (p.revealId && row.memberIds.includes(p.revealId)) setExpanded(true);
  }, [p.revealId, row.memberIds]);
  const members = row.members;
  const onCount = members.filter((m) => m.enabled).length;
  const switchTitle = onCount === members.length ? "Group enabled" : onCount > 0 ? "Group partly enabled" : "Group disabled";
  const never = p.groupNeverApplies(expanded);
  const choose = (f: () => void) => () => {
    setMenu(false);
    f();
  };
  return (
    <div className={`ov-rule-row ov-group-row${p.hit && !expanded ? " ov-row-hit" : ""}`} data-rule-id={row.id} data-testid="group-row" title={never ?? undefined}>
      <div className="ov-row-grid" style={rowStyle(row.switchedOn, p.dim)}>
        <span className="ov-row-handle">{p.dragHandle}</span>
        <span className={`ov-row-pos ov-tabular${p.hit && !expanded ? " ov-row-pos-hit" : ""}`}>{p.index + 1}</span>
        <span>
          <Switch on={row.switchedOn} disabled={p.readOnly} title={switchTitle} onChange={p.onToggle} />
        </span>
        <span className="ov-row-rule">
          <span className="ov-row-title-line">
            <button type="button" className="ov-expander" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
              {expanded ? "Hide rules" : "Show rules"}
            </button>
            <strong className="ov-row-title">{row.title}</strong>
            {never ? <NeverAppliesMark text={never} /> : null}
          </span>
          <span className="ov-row-detail">
            <span className={`ov-action-text ov-action-${row.action}`}>{ACTION_LABEL[row.action]}</span>
            {row.note ? <span> · {row.note}</span> : null}
          </span>
        </span>
        <span className="ov-tag">user</span>
        <ActionBadge action={row.action} />
        <span className="ov-row-actions" ref={menuRef} onMouseLeave={() => setMenu(false)}>
          {!p.readOnly ? (
            <>
              <button type="button" className="ov-btn ov-btn-icon" aria-haspopup="menu" aria-expanded={menu} title="Group actions" aria-label="Group actions" onClick={() => setMenu(!menu)}>
                ⋯
              </button>
              {menu ? (
                <span className="ov-menu" role="menu">
                  <button type="button" role="menuitem" onClick={choose(p.onAddRule)}>
                    Add rule to group
                  </button>
                  <button type="button" role="menuitem" onClick={choose(p.onRename)}>
                    Rename…
                  </button>
                  <button type="button" role="menuitem" onClick={choose(p.onUngroup)}>
                    Ungroup
                  </button>
                  <button type="button" role="menuitem" className="ov-menu-danger" onClick={choose(p.onDelete)}>
                    Delete group…
                  </button>
                </span>
              ) : null}
            </>
          ) : null}
        </span>
      </div>
      {expanded ? <div className="ov-group-members">{(row.runMembers ?? []).map((m) => p.renderMember(m, p.hitMemberId === m.id))}</div> : null}
    </div>
  );
}
