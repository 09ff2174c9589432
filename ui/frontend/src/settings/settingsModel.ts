// The settings window's rules: which field texts count, the problem shown under the break-glass
// fields, the outcome texts per change, the retention span, and the texts of the update check.
import { isObject } from "../json";
import type { ElevatedOutcome } from "../library/ruleLibrary";

export type SectionId = "general" | "history" | "about";
export const SECTIONS: [SectionId, string][] = [
  ["general", "General"],
  ["history", "Event history"],
  ["about", "About"],
];
export const isSection = (v: unknown): v is SectionId => v === "general" || v === "history" || v === "about";

/** A break-glass field's number: 1 to 3 digits inside the range, else null. */
export function durationField(textValue: string, min: number, max: number): number | null {
  if (!/^\d{1,3}$/.test(textValue)) return null;
  const n = Number(textValue);
  return n >= min && n <= max ? n : null;
}

export const DEFAULT_RANGE: [number, number] = [1, 240];
export const MAX_RANGE: [number, number] = [5, 240];

export function durationProblem(defaultText: string, maxText: string): string | null {
  const max = durationField(maxText, ...MAX_RANGE);
  if (max === null) return "Maximum must be 5–240 minutes.";
  const def = durationField(defaultText, ...DEFAULT_RANGE);
  if (def === null) return "Default must be 1–240 minutes.";
  if (def > max) return "The default can't be longer than the maximum.";
  return null;
}

/** A retention text: digits only, 1 to 365. */
export function retentionField(textValue: string): number | null {
  if (!/^\d+$/.test(textValue)) return null;
  const n = Number(textValue);
  return n >= 1 && n <= 365 ? n : null;
}

export const retentionDays = (n: number) => Math.min(365, Math.max(1, Math.round(n)));

export type Change = "durations" | "retention" | "delete" | "wsl" | "update-settings";

export const HELPER_NOT_STARTED = "Could not start the elevated helper.";

/** The failed text of a change; null for outcomes that show no error. */
export function changeFailureText(change: Change, outcome: ElevatedOutcome): string | null {
  if (outcome.kind !== "failed") return null;
  const n = outcome.exitCode === null ? "?" : String(outcome.exitCode);
  switch (change) {
    case "durations":
      return outcome.exitCode === 3 ? `Ostrik service is not running (${n})` : `The service refused these durations (${n})`;
    case "retention":
    case "delete":
      return `Ostrik refused the change (${n})`;
    default:
      return `The daemon refused the change (${n})`;
  }
}

export function changeNoticeText(change: Change, outcome: ElevatedOutcome): string | null {
  if (outcome.kind !== "applied") return null;
  if (change === "durations") return "Saved.";
  if (change === "delete") return "Event history deleted.";
  return null;
}

/** "Dd Hh", "Dd", "Hh Mm", "Hh" or "Nm"; null for no window. */
export function retentionSpan(seconds: number | null): string | null {
  if (seconds === null || !(seconds > 0)) return null;
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days >= 1) return hours === 0 ? `${days}d` : `${days}d ${hours}h`;
  if (hours >= 1) return minutes === 0 ? `${hours}h` : `${hours}h ${minutes}m`;
  return `${Math.max(1, minutes)}m`;
}

export const RETENTION_HINT = "Up to this many days (1–365). The store also holds at most 100,000 events, so a busy agent can shorten this.";

export function retentionHint(seconds: number | null): string {
  const span = retentionSpan(seconds);
  return span === null ? RETENTION_HINT : `${RETENTION_HINT} Currently about ${span} of history.`;
}

export const CHECK_REJECTED = "Ostrik isn't reachable — try again in a moment.";

export function checkReplyText(reply: unknown): string | null {
  if (isObject(reply) && reply.state === "not_applicable") return null;
  if (isObject(reply) && reply.error === "update_check_disabled") return "Update checks are turned off.";
  if (isObject(reply) && reply.already_running === true) return "A check is already in progress.";
  if (isObject(reply) && reply.recently_checked === true) return "Ostrik checked for updates a moment ago.";
  return "Ostrik will check for a new version shortly.";
}
