/** A JSON object: not null, not an array. Outside replies are checked with it before any member is read. */
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
