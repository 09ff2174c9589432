// The WSL coverage and sync models as plain code: reply readers, the ignore store, the inventory
// poller, the sync store, and the tables that turn a distribution into a badge, an explanation, a
// chip or a marker text. The components in WslScreens.tsx only render what these return.
import { isObject } from "../json";

export type WslState = "protected" | "observing" | "unprotected" | "stopped" | "unsupported";

export interface WslDistro {
  name: string;
  version: number;
  running: boolean;
  state: WslState | string;
  reason: string;
}

export interface DistroSyncStatus {
  guid: string;
  name: string;
  state: string;
  lastSynced: number | null;
  error: string | null;
  skew: boolean;
}

export interface MirroredEvent {
  gen: string;
  id: number;
  ts: string;
  payload: string;
}

export interface HistoryMarker {
  gen: string;
  beforeId: number;
  kind: string;
  missingCount: number | null;
}

export interface MirroredDistro {
  guid: string;
  name: string | null;
  sync: DistroSyncStatus | null;
  readError: string | null;
  events: MirroredEvent[];
  markers: HistoryMarker[];
}

export type WslInstallOutcome =
  | { kind: "Installed"; needs_restart?: boolean }
  | { kind: "KernelUnsupported" | "IntegrityFailed" | "PartialInstall" | "Error"; message?: string };

export const INVENTORY_POLL_MS = 45_000;
export const SYNC_RELOAD_MS = 2_000;
export const CHIPS_COLLAPSE_ABOVE = 4;
export const IGNORE_KEY = "wsl-ignored-distros";
export const IGNORE_CHANGED_EVENT = "ostrik:wsl-ignore-changed";
export const OPEN_TAB_EVENT = "ostrik:open-tab";
export const ACTIVE_TAB_EVENT = "ostrik:active-tab";
export const WSL_SYNC_EVENT = "ostrik://wsl-sync";

// ---- readers -------------------------------------------------------------------------------

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** Inventory entries are used as they come; a reply that is not a list reads as no distributions. */
export function readInventory(reply: unknown): WslDistro[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(isObject).map((entry) => ({
    name: text(entry.name),
    version: typeof entry.version === "number" ? entry.version : 0,
    running: entry.running === true,
    state: text(entry.state),
    reason: text(entry.reason),
  }));
}

export function readSyncStatus(value: unknown): DistroSyncStatus {
  const entry = isObject(value) ? value : {};
  return {
    guid: text(entry.guid),
    name: text(entry.name),
    state: text(entry.state),
    lastSynced: typeof entry.lastSynced === "number" && Number.isFinite(entry.lastSynced) ? entry.lastSynced : null,
    error: textOrNull(entry.error),
    skew: entry.skew === true,
  };
}

export function readSyncStatuses(payload: unknown): DistroSyncStatus[] {
  return Array.isArray(payload) ? payload.map(readSyncStatus) : [];
}

export function readMirroredDistros(reply: unknown): MirroredDistro[] {
  if (!Array.isArray(reply)) return [];
  return reply.map((value) => {
    const entry = isObject(value) ? value : {};
    const events = Array.isArray(entry.events) ? entry.events : [];
    const markers = Array.isArray(entry.markers) ? entry.markers : [];
    return {
      guid: text(entry.guid),
      name: textOrNull(entry.name),
      sync: isObject(entry.sync) ? readSyncStatus(entry.sync) : null,
      readError: textOrNull(entry.readError),
      events: events.map((e) => {
        const ev = isObject(e) ? e : {};
        return { gen: text(ev.gen), id: num(ev.id), ts: text(ev.ts), payload: text(ev.payload) };
      }),
      markers: markers.map((m) => {
        const mk = isObject(m) ? m : {};
        return {
          gen: text(mk.gen),
          beforeId: num(mk.beforeId),
          kind: text(mk.kind),
          missingCount: typeof mk.missingCount === "number" && Number.isFinite(mk.missingCount) ? mk.missingCount : null,
        };
      }),
    };
  });
}

// ---- ignore store --------------------------------------------------------------------------

export type IgnoreMap = Record<string, string>;

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readIgnores(storage: KeyValueStorage): IgnoreMap {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(IGNORE_KEY) ?? "");
  } catch {
    return {};
  }
  if (!isObject(parsed)) return {};
  const out: IgnoreMap = {};
  for (const [name, state] of Object.entries(parsed)) if (typeof state === "string") out[name] = state;
  return out;
}

export function writeIgnores(storage: KeyValueStorage, map: IgnoreMap): void {
  storage.setItem(IGNORE_KEY, JSON.stringify(map));
}

/** An ignore holds only in the state it was given in; a stale entry is dropped as it is read. */
export function isIgnoredIn(storage: KeyValueStorage, name: string, state: string): boolean {
  const map = readIgnores(storage);
  if (!Object.prototype.hasOwnProperty.call(map, name)) return false;
  if (map[name] === state) return true;
  delete map[name];
  writeIgnores(storage, map);
  return false;
}

export function ignoreIn(storage: KeyValueStorage, name: string, state: string): void {
  writeIgnores(storage, { ...readIgnores(storage), [name]: state });
}

export function unignoreIn(storage: KeyValueStorage, name: string): void {
  const map = readIgnores(storage);
  delete map[name];
  writeIgnores(storage, map);
}

/** Running distributions that are not covered (unprotected or only observing) and not ignored. */
export function runningUnprotected(distros: WslDistro[], isIgnored: (name: string, state: string) => boolean): WslDistro[] {
  return distros.filter((d) => d.running && (d.state === "unprotected" || d.state === "observing") && !isIgnored(d.name, d.state));
}

/** Only unprotected distributions can be ignored from the banner; observing ones are a choice made in the distro. */
export function ignorableNames(unprotected: WslDistro[]): string[] {
  return unprotected.filter((d) => d.state === "unprotected").map((d) => d.name);
}

// ---- badge, explanation, buttons ----------------------------------------------------------

export type Tone = "ok" | "warn" | "caution" | "neutral";

export interface WslBadge {
  label: string;
  tone: Tone;
  action: "Ignore" | "Un-ignore" | null;
}

export function wslBadgeFor(distro: Pick<WslDistro, "state" | "version">, ignored: boolean): WslBadge {
  switch (distro.state) {
    case "protected":
      return { label: "Protected", tone: "ok", action: null };
    case "stopped":
      return { label: "Stopped", tone: "neutral", action: null };
    case "unsupported":
      return { label: distro.version === 1 ? "WSL1 (unsupported)" : "Unsupported", tone: "neutral", action: null };
    case "observing":
      return { label: "Observing (logging only)", tone: "caution", action: null };
    case "unprotected":
      return ignored
        ? { label: "Unprotected (ignored)", tone: "neutral", action: "Un-ignore" }
        : { label: "Unprotected", tone: "warn", action: "Ignore" };
    default:
      // A state this page does not know: shown as it came, with no action.
      return { label: distro.state || "Unknown", tone: "neutral", action: null };
  }
}

export interface WslWhy {
  title: string;
  why: string;
  fixes: string[];
}

const has = (reason: string, part: string) => reason.toLowerCase().includes(part);

export function wslWhyFor(distro: Pick<WslDistro, "state" | "reason">): WslWhy {
  const reason = distro.reason ?? "";
  switch (distro.state) {
    case "protected":
      return { title: "Protected", why: "Ostrik is enforcing inside this distro.", fixes: [] };
    case "observing":
      if (has(reason, "break-glass"))
        return {
          title: "Break-glass active — logging only",
          why: "Break-glass is temporarily suspending enforcement in this distro; activity is logged but not blocked.",
          fixes: ["Wait for break-glass to expire (enforcement re-arms automatically), or end it early from inside the distro."],
        };
      if (has(reason, "no blocking rules"))
        return {
          title: "Monitoring only — not blocking",
          why: "The Ostrik agent is running, but this distro's policy has no blocking rules, so nothing is denied (activity is logged only).",
          fixes: ["Add deny rules to this distro's policy: open Rules and select this distro as the scope."],
        };
      return {
        title: "Monitoring only — not blocking",
        why: "The Ostrik agent is installed and logging activity but is NOT blocking anything (observe mode).",
        fixes: [
          "Enable enforcement mode inside the distro to activate blocking.",
          "See the WSL operator guide for instructions on switching to enforcement mode.",
        ],
      };
    case "unprotected":
      if (has(reason, "not installed"))
        return { title: "Not protected", why: "No Ostrik agent is running in this distro.", fixes: ["Click Install to deploy the Ostrik agent into this distro."] };
      if (has(reason, "restart"))
        return {
          title: "Restart needed",
          why: "The agent is installed but BPF enforcement isn't active yet.",
          fixes: ["Restart WSL to activate enforcement: run `wsl --shutdown` then relaunch your distro."],
        };
      return { title: "Not protected", why: reason, fixes: ["Refer to the WSL operator guide for troubleshooting steps."] };
    case "stopped":
      return {
        title: "Stopped",
        why: "This distro isn't running.",
        fixes: ["Start the distro (e.g. `wsl -d <DistroName>`) then re-check protection status."],
      };
    case "unsupported":
      return {
        title: "Unsupported",
        why: "WSL1 distros have no BPF_LSM kernel; Ostrik enforcement requires WSL2.",
        fixes: ["Migrate this distro to WSL2: run `wsl --set-version <DistroName> 2`."],
      };
    default:
      return { title: distro.state || "Unknown", why: reason, fixes: [] };
  }
}

export type InstallStatus = "idle" | "installing" | "installed" | "needs-restart" | "failed";

export interface RowButtons {
  install: boolean;
  installing: boolean;
  restart: boolean;
}

export function rowButtons(distro: WslDistro, ignored: boolean, status: InstallStatus): RowButtons {
  return {
    install:
      distro.running &&
      distro.version === 2 &&
      !ignored &&
      distro.state === "unprotected" &&
      has(distro.reason, "not installed") &&
      (status === "idle" || status === "failed"),
    installing: status === "installing",
    restart: (distro.state === "unprotected" && has(distro.reason, "restart")) || status === "needs-restart",
  };
}

export const INTEGRITY_FAILED_TEXT = "Integrity check failed — the agent package did not match its expected checksum.";

/** The row status and message an install answer leads to. */
export function installResult(outcome: unknown): { status: InstallStatus; message: string | null } {
  const entry = isObject(outcome) ? outcome : {};
  if (entry.kind === "Installed") return { status: entry.needs_restart === true ? "needs-restart" : "installed", message: null };
  if (entry.kind === "IntegrityFailed") return { status: "failed", message: INTEGRITY_FAILED_TEXT };
  return { status: "failed", message: typeof entry.message === "string" && entry.message !== "" ? entry.message : null };
}

export function coverageSummary(distros: WslDistro[], unprotectedCount: number): { text: string; danger: boolean } {
  if (distros.length === 0) return { text: "no distros detected", danger: false };
  if (unprotectedCount > 0) return { text: `${unprotectedCount} of ${distros.length} not protected`, danger: true };
  return { text: `${distros.length} ${distros.length === 1 ? "distro" : "distros"} · all covered`, danger: false };
}

export function bannerTexts(names: string[]): { headline: string; detail: string; tooltip: string } {
  const headline =
    names.length === 1
      ? `A running WSL distro is not protected by Ostrik: ${names[0]}.`
      : `${names.length} running WSL distros are not protected by Ostrik: ${names.join(", ")}.`;
  const detail = `Ostrik does not block AI agents running inside ${names.length === 1 ? "it" : "them"}.`;
  return { headline, detail, tooltip: `${headline} ${detail} This is why the tray icon is red.` };
}

// ---- chips and markers ---------------------------------------------------------------------

export type ChipSeverity = "ok" | "degraded";

export interface WslSyncChip {
  text: string;
  tooltip: string | null;
  button: "Sync now" | "Re-check" | null;
  severity: ChipSeverity;
}

const two = (n: number) => String(n).padStart(2, "0");

export function clockHM(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function clockHMS(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${clockHM(seconds)}:${two(d.getSeconds())}`;
}

export function wslSyncChipFor(distro: Pick<MirroredDistro, "guid" | "name" | "readError">, status: DistroSyncStatus | null): WslSyncChip {
  const name = distro.name || distro.guid;
  const chip = (): WslSyncChip => {
    if (distro.readError !== null && distro.readError !== undefined)
      return { text: `WSL ${name}: sync error`, tooltip: distro.readError, button: null, severity: "degraded" };
    if (!status) return { text: `WSL ${name}: status unknown`, tooltip: null, button: null, severity: "degraded" };
    switch (status.state) {
      case "live":
        return status.lastSynced === null
          ? { text: `WSL ${name}: syncing…`, tooltip: null, button: null, severity: "ok" }
          : { text: `WSL ${name}: synced ${clockHM(status.lastSynced)}`, tooltip: `Last synced ${clockHMS(status.lastSynced)}`, button: null, severity: "ok" };
      case "stopped": {
        const last = status.lastSynced === null ? null : clockHM(status.lastSynced);
        return {
          text: last === null ? `WSL ${name}: stopped · never synced` : `WSL ${name}: stopped · last ${last}`,
          tooltip: `Distro not running — last synced ${last ?? "never"}; newer events may exist in the distro. Sync now starts the distro.`,
          button: "Sync now",
          severity: "ok",
        };
      }
      case "no_agent":
        return { text: `WSL ${name}: no agent`, tooltip: "No Ostrik agent detected in this distro.", button: "Re-check", severity: "degraded" };
      case "unsupported_agent":
        return {
          text: `WSL ${name}: agent outdated — update it`,
          tooltip: "The agent in this distro predates event sync — update the Ostrik agent inside the distro.",
          button: "Re-check",
          severity: "degraded",
        };
      case "error":
        return { text: `WSL ${name}: sync error`, tooltip: status.error, button: null, severity: "degraded" };
      default:
        return { text: `WSL ${name}: status unknown`, tooltip: null, button: null, severity: "degraded" };
    }
  };
  const out = chip();
  if (status?.skew) {
    const skew = " ⚠ clock skew";
    return { ...out, text: out.text + skew, tooltip: out.tooltip === null ? null : out.tooltip + skew };
  }
  return out;
}

// The events view inserts the marker rows; their texts live with its timeline.
export { wslMarkerText } from "../events/timeline";

// ---- inventory poller ----------------------------------------------------------------------

export type Fetcher = () => Promise<unknown>;

/** Polls the inventory; overlapping fetches are ordered by number and the newest answer wins. */
export class WslInventoryPoller {
  private distros: WslDistro[] = [];
  private nextSeq = 0;
  private committedSeq = -1;
  private timer: ReturnType<typeof setInterval> | null = null;
  private listeners = new Set<(distros: WslDistro[]) => void>();

  constructor(
    private readonly fetch: Fetcher,
    private readonly intervalMs = INVENTORY_POLL_MS,
  ) {}

  get current(): WslDistro[] {
    return this.distros;
  }

  subscribe(listener: (distros: WslDistro[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    if (this.timer !== null) return;
    void this.refresh();
    this.timer = setInterval(() => void this.refresh(), this.intervalMs);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async refresh(): Promise<void> {
    const seq = this.nextSeq++;
    // A failing wsl.exe empties the view until it recovers.
    const distros = await this.fetch().then(readInventory, () => [] as WslDistro[]);
    if (seq < this.committedSeq) return;
    this.committedSeq = seq;
    this.distros = distros;
    for (const listener of [...this.listeners]) listener(distros);
  }
}

// ---- sync store ----------------------------------------------------------------------------

export interface WslSyncSnapshot {
  distros: MirroredDistro[];
  statuses: DistroSyncStatus[];
  syncingGuids: ReadonlySet<string>;
  loaded: boolean;
}

export interface WslSyncDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
}

export class WslSyncStore {
  private snapshot: WslSyncSnapshot = { distros: [], statuses: [], syncingGuids: new Set(), loaded: false };
  private listeners = new Set<() => void>();
  private loadSeq = 0;
  private appliedSeq = -1;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private unlisten: (() => void) | null = null;
  private started = false;
  private stopped = false;

  constructor(private readonly deps: WslSyncDeps) {}

  get current(): WslSyncSnapshot {
    return this.snapshot;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<WslSyncSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    void this.load();
    this.deps
      .listen(WSL_SYNC_EVENT, (payload) => this.onSync(payload))
      .then(
        (unlisten) => {
          // Stopped before the subscription was confirmed: drop it as it arrives.
          if (this.stopped) unlisten();
          else this.unlisten = unlisten;
        },
        (error) => console.error("listening to WSL sync failed", error),
      );
  }

  stop(): void {
    this.stopped = true;
    this.unlisten?.();
    this.unlisten = null;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  async load(): Promise<void> {
    const seq = this.loadSeq++;
    const first = seq === 0;
    let reply: unknown;
    try {
      reply = await this.deps.invoke("get_wsl_events");
    } catch {
      if (first && !this.snapshot.loaded) this.update({ loaded: true });
      return;
    }
    if (seq < this.appliedSeq) {
      if (first && !this.snapshot.loaded) this.update({ loaded: true });
      return;
    }
    this.appliedSeq = seq;
    this.update({ distros: readMirroredDistros(reply), loaded: true });
  }

  private onSync(payload: unknown): void {
    if (this.stopped) return;
    const statuses = readSyncStatuses(payload);
    const syncing = new Set(this.snapshot.syncingGuids);
    for (const s of statuses) syncing.delete(s.guid);
    this.update({ statuses, syncingGuids: syncing });
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.load();
    }, SYNC_RELOAD_MS);
  }

  /** Starts a sync; the GUID stays "syncing" until a sync event lists it. */
  async syncNow(guid: string): Promise<"already_syncing" | "started"> {
    this.update({ syncingGuids: new Set(this.snapshot.syncingGuids).add(guid) });
    try {
      const reply = await this.deps.invoke("wsl_sync_now", { guid });
      return isObject(reply) && reply.kind === "already_syncing" ? "already_syncing" : "started";
    } catch (error) {
      const syncing = new Set(this.snapshot.syncingGuids);
      syncing.delete(guid);
      this.update({ syncingGuids: syncing });
      throw error;
    }
  }
}
