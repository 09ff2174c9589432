export type Route = "main" | "settings" | "tray";

/** Read once from the fragment: only an exact "settings" or "tray" opens those windows. */
export function routeFromHash(hash: string): Route {
  const name = hash.startsWith("#") ? hash.slice(1) : hash;
  if (name === "settings") return "settings";
  if (name === "tray") return "tray";
  return "main";
}
