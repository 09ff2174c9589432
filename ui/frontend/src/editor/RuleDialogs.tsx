// The dialogs that add and edit rules, the group picker and the group dialogs.
import { useEffect, useMemo, useRef, useState } from "react";
import type { GroupChoice } from "../policy/edits";
import { formsEqual, groupChoicesEqual } from "../policy/forms";
import type { DestinationKind, Flavor, FormDestination, PlaneKind, RuleForm } from "../policy/ruleForm";
import { validateRuleForm } from "../policy/validateRuleForm";
import { Dialog, DialogButtons, useSubmitOnce, type SubmitResult } from "./Dialog";

export const EXAMPLE_API_HOST = "api.anthropic.com";

export type RuleSubmit = (form: RuleForm, group?: GroupChoice) => SubmitResult | Promise<SubmitResult>;

export interface GroupOption {
  key: string;
  label: string;
}

const NONE: GroupChoice = { kind: "none" };

export function GroupPicker({ groups, value, onChange }: { groups: GroupOption[]; value: GroupChoice; onChange: (g: GroupChoice) => void }) {
  const selected = value.kind === "existing" ? `g:${value.key}` : value.kind === "new" ? "new" : "none";
  return (
    <div className="ov-group-picker">
      <select
        className="ov-select"
        aria-label="Group"
        value={selected}
        onChange={(e) => {
          const v = e.target.value;
          if (v === "none") onChange(NONE);
          else if (v === "new") onChange({ kind: "new", name: "" });
          else onChange({ kind: "existing", key: v.slice(2) });
        }}
      >
        <option value="none">No group</option>
        {groups.map((g) => (
          <option key={g.key} value={`g:${g.key}`}>
            {g.label}
          </option>
        ))}
        <option value="new">New group…</option>
      </select>
      {value.kind === "new" ? (
        <input
          className="ov-input"
          placeholder="Group name"
          aria-label="Group name"
          maxLength={64}
          value={value.name}
          onChange={(e) => onChange({ kind: "new", name: e.target.value })}
        />
      ) : null}
    </div>
  );
}

function Field({ label, hint, children, error }: { label: string; hint?: string; children: React.ReactNode; error?: string | null }) {
  return (
    <div className="ov-field">
      <div className="ov-field-label">{label}</div>
      {children}
      {error ? <div className="ov-field-error">{error}</div> : null}
      {hint ? <div className="ov-field-hint">{hint}</div> : null}
    </div>
  );
}

function ActionSelector({ value, flavor, onChange }: { value: string; flavor: Flavor; onChange: (a: string) => void }) {
  const actions = flavor === "linux" ? ["allow", "deny"] : ["allow", "log", "deny"];
  return (
    <div className="ov-segmented" role="radiogroup" aria-label="Action">
      {actions.map((a) => (
        <button
          key={a}
          type="button"
          role="radio"
          aria-checked={value === a}
          className={`ov-seg ov-seg-${a}${value === a ? " ov-seg-on" : ""}`}
          onClick={() => onChange(a)}
        >
          {a.toUpperCase()}
        </button>
      ))}
    </div>
  );
}

export function Switch({ on, onChange, disabled, title, label }: { on: boolean; onChange: (on: boolean) => void; disabled?: boolean; title?: string; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label ?? title}
      title={title}
      disabled={disabled}
      className={`ov-switch${on ? " ov-switch-on" : ""}`}
      onClick={() => onChange(!on)}
    >
      <span className="ov-switch-knob" />
    </button>
  );
}

const NEW_NETWORK: RuleForm = {
  kind: "network",
  id: "",
  action: "allow",
  enabled: true,
  destinations: [{ kind: "hostname", value: "", ports: "443", protocol: "tcp" }],
};
const ADDED_DESTINATION: FormDestination = { kind: "hostname", value: "", ports: "", protocol: "tcp" };
const VALUE_PLACEHOLDER: Record<DestinationKind, string> = { hostname: EXAMPLE_API_HOST, cidr: "10.0.0.0/8", ip: "169.254.169.254" };

export interface NetworkRuleDialogProps {
  rule?: RuleForm;
  flavor: Flavor;
  groups?: GroupOption[];
  initialGroup?: GroupChoice;
  onSubmit: RuleSubmit;
  onClose: () => void;
}

export function NetworkRuleDialog({ rule, flavor, groups, initialGroup, onSubmit, onClose }: NetworkRuleDialogProps) {
  const start = useMemo(() => rule ?? NEW_NETWORK, [rule]);
  const startGroup = initialGroup ?? NONE;
  const [form, setForm] = useState<RuleForm>(start);
  const [group, setGroup] = useState<GroupChoice>(startGroup);
  const errors = validateRuleForm(form, flavor);
  const dirty = !formsEqual(form, start, flavor) || !groupChoicesEqual(group, startGroup);
  const { submit, error } = useSubmitOnce(
    () => (groups ? onSubmit(form, group) : onSubmit(form)),
    onClose,
    "Could not apply this change.",
  );
  const destinations = form.destinations ?? [];
  const setDest = (i: number, patch: Partial<FormDestination>) =>
    setForm({ ...form, destinations: destinations.map((d, j) => (j === i ? { ...d, ...patch } : d)) });
  const fieldError = (field: string) => errors.find((e) => e.field === field)?.message ?? null;

  return (
    <Dialog
      title={rule ? "Edit network rule" : "New network rule"}
      subtitle="Outbound only. Destinations OR together — any one matching fires the rule."
      dirty={dirty}
      onClose={onClose}
      width={600}
      testId="network-rule-dialog"
      footer={
        <DialogButtons
          error={error}
          submitLabel={rule ? "Save" : "Add rule"}
          submitDisabled={errors.length > 0}
          onCancel={onClose}
          onSubmit={() => void submit()}
        />
      }
    >
      <Field
        label="Action"
        hint={
          flavor === "linux"
            ? "Saved to the distro policy, but WSL distros do not enforce network rules yet."
            : "Allow forwards silently; Log forwards and records; Deny returns ECONNREFUSED."
        }
      >
        <ActionSelector value={form.action} flavor={flavor} onChange={(action) => setForm({ ...form, action })} />
      </Field>
      <Field label="Enabled" hint="Disable to soft-off without deleting.">
        <Switch on={form.enabled} label="Enabled" onChange={(enabled) => setForm({ ...form, enabled })} />
      </Field>
      {groups ? (
        <Field label="Group" hint="Grouped rules are evaluated where the group sits in the list.">
          <GroupPicker groups={groups} value={group} onChange={setGroup} />
        </Field>
      ) : null}
      <Field
        label="ID"
        hint={
          rule
            ? "Stable identifier — cannot be changed on an existing rule."
            : "Stable identifier. Auto-generated; edit if you reference it elsewhere."
        }
      >
        <input
          className="ov-input ov-mono"
          aria-label="ID"
          value={form.id}
          readOnly={rule !== undefined}
          onChange={(e) => setForm({ ...form, id: e.target.value })}
        />
      </Field>
      <div className="ov-field">
        <div className="ov-field-label">
          Destinations <span className="ov-field-aside">OR semantics · at least one</span>
        </div>
        {destinations.map((d, i) => (
          <div key={i} className="ov-dest-line" data-testid="destination-line">
            <select className="ov-select" aria-label="Destination kind" value={d.kind} onChange={(e) => setDest(i, { kind: e.target.value as DestinationKind })}>
              <option value="hostname">Hostname</option>
              <option value="cidr">CIDR</option>
              <option value="ip">Literal IP</option>
            </select>
            <input
              className="ov-input ov-mono ov-dest-value"
              aria-label="Destination"
              placeholder={VALUE_PLACEHOLDER[d.kind]}
              value={d.value}
              onChange={(e) => setDest(i, { value: e.target.value })}
            />
            <input
              className="ov-input ov-mono ov-dest-ports"
              aria-label="Ports"
              placeholder="443 / 8000-9000 / any"
              value={d.ports}
              onChange={(e) => setDest(i, { ports: e.target.value })}
            />
            <select className="ov-select" aria-label="Protocol" value={d.protocol} onChange={(e) => setDest(i, { protocol: e.target.value })}>
              <option value="tcp">TCP</option>
              <option value="udp">UDP</option>
              <option value="any">Any</option>
            </select>
            <button
              type="button"
              className="ov-btn ov-btn-icon"
              title="Remove destination"
              aria-label="Remove destination"
              disabled={destinations.length <= 1}
              onClick={() => setForm({ ...form, destinations: destinations.filter((_, j) => j !== i) })}
            >
              −
            </button>
            {fieldError(`destinations.${i}.value`) ?? fieldError(`destinations.${i}.ports`) ? (
              <div className="ov-field-error ov-dest-error">{fieldError(`destinations.${i}.value`) ?? fieldError(`destinations.${i}.ports`)}</div>
            ) : null}
          </div>
        ))}
        <button type="button" className="ov-btn ov-btn-ghost" onClick={() => setForm({ ...form, destinations: [...destinations, ADDED_DESTINATION] })}>
          Add destination
        </button>
        <div className="ov-notice">v1 schema does not accept wildcard hostnames (*.foo.com). DNS-based wildcards land in v1.B.</div>
      </div>
    </Dialog>
  );
}

export interface FileRuleDialogProps {
  kind: "file" | "process";
  initial?: RuleForm;
  prefill?: RuleForm;
  flavor: Flavor;
  groups?: GroupOption[];
  initialGroup?: GroupChoice;
  onSubmit: RuleSubmit;
  onClose: () => void;
}

function fileSubtitle(kind: PlaneKind, flavor: Flavor): string {
  if (kind === "process") return "Match a process by path or name. No match → logged.";
  return flavor === "linux"
    ? "Match a file path; first matching rule decides. End with /** to cover everything inside a folder. No match → logged."
    : "Match a file path; first matching rule decides. End with \\** to cover everything inside a folder; \\* covers one level. No match → logged.";
}

function patternPlaceholder(kind: PlaneKind, flavor: Flavor): string {
  if (flavor === "linux") return kind === "file" ? "/home/me/.ssh/**" : "/usr/bin/git  or  git";
  return kind === "file" ? "C:\\Users\\*\\.ssh\\**" : "node.exe  or  C:\\path\\to\\app.exe";
}

export function FileRuleDialog({ kind, initial, prefill, flavor, groups, initialGroup, onSubmit, onClose }: FileRuleDialogProps) {
  const start = useMemo<RuleForm>(
    () =>
      initial ??
      prefill ??
      (kind === "file"
        ? { kind: "file", id: "", action: "deny", enabled: true, path: "", operation: "any" }
        : { kind: "process", id: "", action: "deny", enabled: true, app: "" }),
    [initial, prefill, kind],
  );
  const startGroup = initialGroup ?? NONE;
  const [form, setForm] = useState<RuleForm>(start);
  const [group, setGroup] = useState<GroupChoice>(startGroup);
  const errors = validateRuleForm(form, flavor);
  const dirty = !formsEqual(form, start, flavor) || !groupChoicesEqual(group, startGroup);
  const { submit, error } = useSubmitOnce(
    () => (groups ? onSubmit(form, group) : onSubmit(form)),
    onClose,
    "Could not apply this change.",
  );
  const patternField = kind === "file" ? "path" : "app";
  const patternError = errors.find((e) => e.field === patternField)?.message ?? null;
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const editing = initial !== undefined;
  const title = `${editing ? "Edit" : "New"} ${kind === "file" ? "file" : "process"} rule`;

  return (
    <Dialog
      title={title}
      subtitle={fileSubtitle(kind, flavor)}
      dirty={dirty}
      onClose={onClose}
      testId="file-rule-dialog"
      footer={
        <DialogButtons
          error={error}
          submitLabel={editing ? "Save" : "Add rule"}
          submitDisabled={errors.length > 0}
          onCancel={onClose}
          onSubmit={() => void submit()}
        />
      }
    >
      <Field
        label="Action"
        hint={flavor === "linux" ? "Allow permits; Deny blocks and records." : "Allow permits silently; Log permits and records; Deny blocks and records."}
      >
        <ActionSelector value={form.action} flavor={flavor} onChange={(action) => setForm({ ...form, action })} />
      </Field>
      <Field label="Enabled">
        <Switch on={form.enabled} label="Enabled" onChange={(enabled) => setForm({ ...form, enabled })} />
      </Field>
      <Field label={kind === "file" ? "Path" : "Process"} error={patternError}>
        <input
          ref={input}
          className="ov-input ov-mono"
          aria-label={kind === "file" ? "Path" : "Process"}
          placeholder={patternPlaceholder(kind, flavor)}
          value={(kind === "file" ? form.path : form.app) ?? ""}
          onChange={(e) => setForm(kind === "file" ? { ...form, path: e.target.value } : { ...form, app: e.target.value })}
        />
      </Field>
      {groups ? (
        <Field label="Group">
          <GroupPicker groups={groups} value={group} onChange={setGroup} />
        </Field>
      ) : null}
      {kind === "file" ? (
        <Field label="Operation">
          <select className="ov-select" aria-label="Operation" value={form.operation} onChange={(e) => setForm({ ...form, operation: e.target.value })}>
            <option value="any">Any access</option>
            <option value="read">Read</option>
            <option value="modify">Modify</option>
          </select>
        </Field>
      ) : null}
    </Dialog>
  );
}

export function RenameGroupDialog({
  name,
  onSubmit,
  onClose,
}: {
  name: string;
  onSubmit: (name: string) => SubmitResult | Promise<SubmitResult>;
  onClose: () => void;
}) {
  const [value, setValue] = useState(name);
  const { submit, error } = useSubmitOnce(() => onSubmit(value), onClose, "Could not rename the group.");
  const empty = value.trim() === "";
  return (
    <Dialog
      title="Rename group"
      dirty={value !== name}
      onClose={onClose}
      width={420}
      footer={<DialogButtons error={error} submitLabel="Rename" submitDisabled={empty} onCancel={onClose} onSubmit={() => void submit()} />}
    >
      <Field label="Group name">
        <input
          className="ov-input"
          aria-label="Group name"
          maxLength={64}
          value={value}
          autoFocus
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !empty) void submit();
          }}
        />
      </Field>
    </Dialog>
  );
}

export function DeleteGroupDialog({
  name,
  count,
  onSubmit,
  onClose,
}: {
  name: string;
  count: number;
  onSubmit: () => SubmitResult | Promise<SubmitResult>;
  onClose: () => void;
}) {
  const { submit, error } = useSubmitOnce(onSubmit, onClose, "Could not delete the group.");
  return (
    <Dialog
      title="Delete group"
      dirty={false}
      onClose={onClose}
      width={420}
      footer={<DialogButtons error={error} submitLabel="Delete" danger submitDisabled={false} onCancel={onClose} onSubmit={() => void submit()} />}
    >
      <p className="ov-dialog-text">
        Delete group “{name}” and its {count} {count === 1 ? "rule" : "rules"}?
      </p>
      <p className="ov-dialog-note">To keep the rules, use Ungroup instead.</p>
    </Dialog>
  );
}
