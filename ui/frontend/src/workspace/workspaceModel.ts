// The policy workspace as plain code: its tabs, the scopes a policy can be edited in, the read of a
// distribution's policy and posture, the posture badge, scope loss and the events-to-WSL filter.
import { isObject } from "../json";
import { policyReplyFrom, type PolicyReply } from "../policy/policyReply";
import type { PolicyRow } from "../policy/rows";
import type { DistroSyncStatus, MirroredDistro } from "../wsl/wslModel";

export type TabId = "proc" | "file" | "network" | "events" | "wsl";
export const TABS: { id: TabId; label: string }[] = [
  { id: "proc", label: "Process Rules" },
  { id: "file", label: "File Rules" },
  { id: "network", label: "Network Rules" },
  { id: "events", label: "Events" },
  { id: "wsl", label: "WSL" },
];
export const isTabId = (v: unknown): v is TabId => typeof v === "string" && TABS.some((t) => t.id === v);

/** Rules a list holds, a group run counting its members. */
export const ruleCount = (rows: PolicyRow[]) => rows.reduce((n, r) => n + r.count, 0);

export const STOPPED_REASON = "distro stopped — start it to view or edit its policy";
export const VANISHED_REASON = "distro unregistered — its policy is no longer available";
export const LOCK_TOOLTIP = "Save or discard your changes before switching scope.";
export const HOST_READ_ONLY = "Policy is read-only.";
export const SCOPE_NOT_EDITABLE = "This scope is not editable right now.";
export const HOST_KEY = "host";
export const NO_WSL_KEY = "wsl:__none__";

export interface PolicyScope {
  key: string;
  kind: "host" | "wsl";
  guid?: string;
  label: string;
  available: boolean;
  reason?: string;
}

export interface ScopePresentation {
  key: string;
  label: string;
  available: boolean;
  reason: string | null;
  vanished: boolean;
}

export const HOST_SCOPE: PolicyScope = { key: HOST_KEY, kind: "host", label: "This PC", available: true };

/** "This PC" and one scope per distribution the sync engine knows with an agent, in GUID order. */
export function scopesFrom(statuses: DistroSyncStatus[]): PolicyScope[] {
  const out: PolicyScope[] = [HOST_SCOPE];
  const sorted = [...statuses].sort((a, b) => (a.guid < b.guid ? -1 : a.guid > b.guid ? 1 : 0));
  for (const s of sorted) {
    if (s.state !== "live" && s.state !== "stopped" && s.state !== "error") continue;
    const scope: PolicyScope = { key: `wsl:${s.guid}`, kind: "wsl", guid: s.guid, label: `WSL: ${s.name || s.guid}`, available: s.state === "live" };
    if (!scope.available) scope.reason = STOPPED_REASON;
    out.push(scope);
  }
  return out;
}

/** How the active key is shown; a key that no longer names a scope keeps its last label. */
export function presentScope(scopes: PolicyScope[], key: string, lastLabel: string): ScopePresentation {
  const scope = scopes.find((s) => s.key === key);
  if (scope) return { key, label: scope.label, available: scope.available, reason: scope.reason ?? null, vanished: false };
  return { key, label: lastLabel, available: false, reason: VANISHED_REASON, vanished: true };
}

/** The distribution the WSL draft belongs to; kept (unavailable) while its scope is gone. */
export function wslTargetFor(scopes: PolicyScope[], key: string, lastWsl: PolicyScope | null): PolicyScope {
  const live = scopes.find((s) => s.key === key && s.kind === "wsl");
  if (live) return live;
  if (lastWsl && lastWsl.key === key) return { ...lastWsl, available: false };
  return lastWsl ?? { key: NO_WSL_KEY, kind: "wsl", guid: "", label: "", available: false };
}

export const switcherShown = (scopes: PolicyScope[], key: string) => scopes.length > 1 || key !== HOST_KEY;

export function switcherButton(scope: PolicyScope, activeKey: string, locked: boolean): { disabled: boolean; title: string | null } {
  if (!scope.available) return { disabled: true, title: scope.reason ?? null };
  if (locked && scope.key !== activeKey) return { disabled: true, title: LOCK_TOOLTIP };
  return { disabled: false, title: null };
}

/** The switcher locks only for the distribution draft: the host draft survives a visit elsewhere. */
export const switcherLocked = (wslDirty: boolean, wslStatus: string) => wslDirty || wslStatus === "saving";

// ---- posture -------------------------------------------------------------------------------

export interface Posture {
  configured: string | null;
  effective: string | null;
  breakGlass: boolean;
}

export function readPosture(reply: unknown): Posture {
  const r = isObject(reply) ? reply : {};
  return {
    configured: typeof r.configured_posture === "string" ? r.configured_posture : null,
    effective: typeof r.effective_posture === "string" ? r.effective_posture : null,
    breakGlass: r.break_glass === true,
  };
}

export type PostureKind = "unreachable" | "enforcing" | "observing-break-glass" | "observing-logging" | "observing-unknown";

export function postureLabelFor(posture: Posture | null, error: string | null): { kind: PostureKind; label: string; tone: "danger" | "warning" | "tertiary" } {
  if (error !== null) return { kind: "unreachable", label: "Posture unknown — could not reach distro", tone: "danger" };
  const p = posture ?? { configured: null, effective: null, breakGlass: false };
  if (p.effective === "enforcing") return { kind: "enforcing", label: "Enforcing", tone: "danger" };
  if (p.effective === "observing" && p.configured === "enforcing") return { kind: "observing-break-glass", label: "Observing (break-glass active)", tone: "warning" };
  if (p.effective === "observing" && p.configured === "observing" && p.breakGlass)
    return { kind: "observing-break-glass", label: "Observing (break-glass active)", tone: "warning" };
  if (p.effective === "observing" && p.configured === "observing") return { kind: "observing-logging", label: "Observing (logging only)", tone: "warning" };
  return { kind: "observing-unknown", label: "Observing (enforcement mode unknown)", tone: "tertiary" };
}

// ---- the distribution read -----------------------------------------------------------------

export interface WslReadState {
  policy: PolicyReply | null;
  policyError: string | null;
  posture: Posture | null;
  postureError: string | null;
  loading: boolean;
}

const rejection = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : String(e));

/** Calls that throw at once count as rejected, like those that reject later. */
function settle(call: () => Promise<unknown>): Promise<{ ok: true; value: unknown } | { ok: false; error: string }> {
  let p: Promise<unknown>;
  try {
    p = call();
  } catch (e) {
    return Promise.resolve({ ok: false, error: rejection(e) });
  }
  return p.then(
    (value) => ({ ok: true as const, value }),
    (e) => ({ ok: false as const, error: rejection(e) }),
  );
}

export class WslPolicyReadStore {
  private state: WslReadState = { policy: null, policyError: null, posture: null, postureError: null, loading: false };
  private seq = 0;
  private listeners = new Set<() => void>();

  constructor(private readonly invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {}

  get current(): WslReadState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(next: WslReadState) {
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  /** Reads a distribution's policy and posture together; only the newest load commits. */
  async load(guid: string, quiet = false): Promise<void> {
    const seq = ++this.seq;
    if (!quiet) this.set({ ...this.state, loading: true });
    const [policy, posture] = await Promise.all([
      settle(() => this.invoke("wsl_get_local_policy", { guid })),
      settle(() => this.invoke("wsl_get_posture", { guid })),
    ]);
    if (seq !== this.seq) return;
    let reply: PolicyReply | null = null;
    let policyError: string | null = null;
    if (policy.ok) {
      reply = policyReplyFrom(policy.value);
      if (!reply.ok) policyError = reply.error || "policy unavailable";
    } else policyError = policy.error;
    this.set({
      policy: reply,
      policyError,
      posture: posture.ok ? readPosture(posture.value) : null,
      postureError: posture.ok ? null : posture.error,
      loading: false,
    });
  }
}

// ---- scope loss and the events bridge ------------------------------------------------------

export interface ScopeWatch {
  key: string;
  available: boolean;
}

/** The notice when the scope being edited goes away with unsaved changes, or null. */
export function scopeLossNotice(before: ScopeWatch | null, now: ScopePresentation, wslDirty: boolean): string | null {
  if (!before || before.key !== now.key || !before.available || now.available || !wslDirty) return null;
  return `${now.label} is no longer available — your unsaved changes were not saved.`;
}

/** The events origin filter for "View events" of a WSL row: only an unambiguous name picks a distro. */
export function viewEventsFilter(name: string, mirrored: Pick<MirroredDistro, "guid" | "name">[]): string {
  const wanted = name.toLowerCase();
  const matches = mirrored.filter((d) => (d.name ?? "").toLowerCase() === wanted);
  return matches.length === 1 ? `wsl:${matches[0]!.guid}` : "all";
}

/** Ctrl+S or Cmd+S. */
export const isSaveShortcut = (e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey">) => (e.ctrlKey || e.metaKey) && (e.key === "s" || e.key === "S");

export function infoBox(readOnly: boolean, fleet: boolean, tab: TabId): { title: string; text: string; lock: boolean } {
  if (readOnly)
    return fleet
      ? { title: "Fleet policy · read-only", text: "Managed by your Fleet Console. Local edits are disabled in v1.", lock: true }
      : { title: "Read-only", text: "Viewing the active policy. Editing arrives in a later update.", lock: true };
  if (tab === "events" || tab === "wsl")
    return { title: "Live tail", text: "New events stream in as they happen. Click a row to inspect the process tree and pin a rule action.", lock: false };
  return { title: "First-match wins", text: "Rules evaluate top-to-bottom. The first one whose matcher hits decides.", lock: false };
}
