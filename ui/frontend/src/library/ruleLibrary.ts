// The rule library as the page sees it: the service's replies read defensively, the wait for an
// elevated job, and the texts for the job's reasons. No React here; the dialog binds it.
import type { InvokeFn } from "../bridge";
import { isObject } from "../json";

export type LibraryMode = "add_on" | "add_off" | "ignore";
export type LibraryList = "process_rules" | "file_rules" | "network_rules";

export interface EditedRule {
  id: string;
  action: string;
  target: string;
}

export interface RuleLibraryGroup {
  key: string;
  list: LibraryList;
  label: string;
  updatedAt: string;
  ruleCount: number;
  added: boolean;
  differs: boolean;
  edited: EditedRule[];
}

export interface RuleLibraryJob {
  requestId: string;
  state: "running" | "done" | "unknown";
  ok?: boolean;
  reason?: string;
}

export type RuleLibraryState =
  | { error: string }
  | {
      error?: undefined;
      mode: LibraryMode;
      fetchedAt: string;
      groups: RuleLibraryGroup[];
      unseenAdded: string[];
      busy: boolean;
      groupsUnavailable: boolean;
      job?: RuleLibraryJob;
    };

export type ElevatedOutcome = { kind: "applied" } | { kind: "cancelled" } | { kind: "failed"; exitCode: number | null };

export const MODE_LABELS: [LibraryMode, string][] = [
  ["add_on", "Add and turn on"],
  ["add_off", "Add but turn off"],
  ["ignore", "Ignore"],
];
export const LIST_HEADINGS: [LibraryList, string][] = [
  ["file_rules", "Files"],
  ["process_rules", "Processes"],
  ["network_rules", "Network"],
];

export const RESULT_UNKNOWN = "Couldn't get the result of this action. Check the library and try again if needed.";
export const RULES_CHANGED = "Rules changed, try again.";

const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const LISTS = new Set<string>(["process_rules", "file_rules", "network_rules"]);
const MODES = new Set<string>(["add_on", "add_off", "ignore"]);

/** An `ElevatedOutcome` reply; anything unreadable counts as a failure without an exit code. */
export function readOutcome(reply: unknown): ElevatedOutcome {
  if (isObject(reply) && (reply.kind === "applied" || reply.kind === "cancelled")) return { kind: reply.kind };
  const code = isObject(reply) && typeof reply.exit_code === "number" && Number.isInteger(reply.exit_code) ? reply.exit_code : null;
  return { kind: "failed", exitCode: code };
}

export function readGroup(v: unknown): RuleLibraryGroup | null {
  if (!isObject(v) || typeof v.key !== "string" || typeof v.list !== "string" || !LISTS.has(v.list)) return null;
  const edited = Array.isArray(v.edited)
    ? v.edited.filter(isObject).flatMap((e) =>
        typeof e.id === "string" && typeof e.action === "string" && typeof e.target === "string"
          ? [{ id: e.id, action: e.action, target: e.target }]
          : [],
      )
    : [];
  return {
    key: v.key,
    list: v.list as LibraryList,
    label: text(v.label) ?? v.key,
    updatedAt: text(v.updated_at) ?? "",
    ruleCount: typeof v.rule_count === "number" && Number.isFinite(v.rule_count) ? v.rule_count : 0,
    added: v.added === true,
    differs: v.differs === true,
    edited,
  };
}

export function readJob(v: unknown): RuleLibraryJob | null {
  if (!isObject(v) || (v.state !== "running" && v.state !== "done" && v.state !== "unknown")) return null;
  const job: RuleLibraryJob = { requestId: text(v.request_id) ?? "", state: v.state };
  if (typeof v.ok === "boolean") job.ok = v.ok;
  if (typeof v.reason === "string") job.reason = v.reason;
  return job;
}

export function readLibraryState(reply: unknown): RuleLibraryState {
  if (!isObject(reply)) return { error: "malformed" };
  if (reply.ok === false) return { error: text(reply.error) ?? "unknown" };
  if (reply.ok !== true || typeof reply.mode !== "string" || !MODES.has(reply.mode)) return { error: "malformed" };
  const groups = Array.isArray(reply.groups) ? reply.groups.map(readGroup).filter((g): g is RuleLibraryGroup => g !== null) : [];
  const state: RuleLibraryState = {
    mode: reply.mode as LibraryMode,
    fetchedAt: text(reply.fetched_at) ?? "",
    groups,
    unseenAdded: Array.isArray(reply.unseen_added) ? reply.unseen_added.filter((s): s is string => typeof s === "string") : [],
    busy: reply.busy === true,
    groupsUnavailable: reply.groups_unavailable === true,
  };
  const job = readJob(reply.job);
  if (job) state.job = job;
  return state;
}

export function libraryReasonText(reason: string | undefined, verb: string, label?: string): string {
  const name = label || "this group";
  switch (reason ?? "") {
    case "busy":
      return "Another rule library action is still running.";
    case "duplicate_request":
    case "bad_request":
    case "":
      return RESULT_UNKNOWN;
    case "over_capacity":
      return `Couldn't add ${name}: rule limit reached`;
    case "no_catalog":
      return "No rules downloaded yet. Click Get latest rules first.";
    case "already_added":
      return `${name} is already added.`;
    case "not_added":
      return `${name} is not added.`;
    case "edited_needs_confirm":
      return `Some rules in ${name} were changed. Try again and confirm the removal.`;
    case "unknown_group":
      return `${name} is no longer in the library.`;
    case "managed_by_org":
      return "Your organization manages these rules.";
    case "shutting_down":
      return "Ostrik is shutting down. Try again later.";
  }
  const r = reason as string;
  if (verb === "fetch" && r !== RULES_CHANGED && !r.startsWith("Couldn't")) return `Could not get the latest rules: ${r}`;
  return r;
}

export const JOB_POLL_MS = 500;
export const JOB_DEADLINE_MS = 30_000;

export type JobWait = RuleLibraryJob | "unknown";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Polls the service for the job every 500 ms until it is done, unknown, or 30 seconds have gone. */
export async function waitForJob(invoke: InvokeFn, requestId: string, now: () => number = Date.now): Promise<JobWait> {
  const deadline = now() + JOB_DEADLINE_MS;
  for (;;) {
    if (now() + JOB_POLL_MS > deadline) return "unknown";
    await sleep(JOB_POLL_MS);
    let reply: unknown;
    try {
      reply = await invoke("ctl_rule_library_get", { requestId });
    } catch {
      continue;
    }
    const state = readLibraryState(reply);
    if (state.error !== undefined) continue;
    if (!state.job || state.job.state === "unknown") return "unknown";
    if (state.job.state === "done") return state.job;
  }
}

export type LibraryVerb = "fetch" | "set-mode" | "add" | "remove";

export interface LibraryNote {
  text: string;
  error: boolean;
}

export interface ActionDeps {
  invoke: InvokeFn;
  /** Reads the library again (shows it) and returns what it read. */
  reloadLibrary: () => Promise<RuleLibraryState | null>;
  reloadPolicy: () => Promise<void>;
  now?: () => number;
}

/**
 * One elevated library change and its note: null when nothing is to be shown (the user declined).
 * The caller guards against running two at once and against a dirty draft.
 */
export async function runLibraryAction(
  deps: ActionDeps,
  verb: LibraryVerb,
  label: string | undefined,
  call: (requestId: string) => Promise<unknown>,
  requestId: string = newRequestId(),
): Promise<LibraryNote | null> {
  try {
    const outcome = readOutcome(await call(requestId));
    if (outcome.kind === "cancelled") return null;
    if (outcome.kind === "failed") {
      const state = await deps.reloadLibrary();
      const busy = outcome.exitCode === 12 && state !== null && state.error === undefined && state.busy;
      return { text: busy ? libraryReasonText("busy", verb, label) : RESULT_UNKNOWN, error: true };
    }
    const job = await waitForJob(deps.invoke, requestId, deps.now);
    let note: LibraryNote;
    if (job === "unknown") note = { text: RESULT_UNKNOWN, error: true };
    else if (job.ok === false || job.reason !== undefined) note = { text: libraryReasonText(job.reason, verb, label), error: true };
    else note = { text: "Done.", error: false };
    await deps.reloadLibrary();
    await deps.reloadPolicy();
    return note;
  } catch {
    return { text: RESULT_UNKNOWN, error: true };
  }
}

export function newRequestId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export type ResetPreview = { ok: true; rules: unknown[]; version: number } | { ok: false; error: string; reload: boolean };

/** Reads a reset preview against the loaded policy version (null when none is loaded). */
export function readResetPreview(reply: unknown, loadedVersion: number | null, label?: string): ResetPreview {
  if (!isObject(reply) || reply.ok !== true || !Array.isArray(reply.rules) || typeof reply.version !== "number" || !Number.isFinite(reply.version)) {
    const error = isObject(reply) ? text(reply.error) : undefined;
    const detail = isObject(reply) ? text(reply.detail) : undefined;
    const message = error === "over_capacity" ? libraryReasonText(error, "reset", label) : detail || libraryReasonText(error, "reset", label);
    return { ok: false, error: message, reload: false };
  }
  if (loadedVersion === null || reply.version !== loadedVersion) return { ok: false, error: RULES_CHANGED, reload: true };
  return { ok: true, rules: reply.rules, version: reply.version };
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "1 Mar 2026", with ", HH:MM" when `withTime`; a text that does not parse comes back unchanged. */
export function libraryDate(value: string, withTime: boolean): string {
  const t = Date.parse(value);
  if (value === "" || Number.isNaN(t)) return value;
  const d = new Date(t);
  const day = `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
  if (!withTime) return day;
  return `${day}, ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}
