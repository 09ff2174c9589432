/** A rejected control call's value: an object whose "kind" is a string; anything else is plain text. */
export interface CtlError {
  kind: string;
  message?: unknown;
  status?: unknown;
  body?: unknown;
}

export function isCtlError(value: unknown): value is CtlError {
  return (
    typeof value === "object" && value !== null && !Array.isArray(value) && typeof (value as { kind?: unknown }).kind === "string"
  );
}

function text(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined || value === null) return "";
  if (value instanceof Error) return value.message;
  if (typeof value === "object") {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/** The text a screen shows for a rejected call. */
export function formatCtlError(value: unknown): string {
  if (!isCtlError(value)) return text(value);
  switch (value.kind) {
    case "pipe_not_found":
      return "Ostrik service is not running.";
    case "pipe_busy_timeout":
      return "The service is busy — try again.";
    case "transport":
      return `Transport error: ${text(value.message)}`;
    case "malformed":
      return `Unexpected response: ${text(value.message)}`;
    case "server":
      return `Service error (status ${text(value.status)}).`;
    case "elevation":
      return `Could not start the elevated apply: ${text(value.message)}`;
    default:
      return typeof value.message === "string" && value.message !== "" ? value.message : text(value);
  }
}
