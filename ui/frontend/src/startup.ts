// The document's set-up that runs before React renders.

type MatchMedia = ((query: string) => MediaQueryList) | undefined;

const DARK_QUERY = "(prefers-color-scheme: dark)";

/** Light only when the system says plainly it is not dark; no answer or no support means dark. */
export function followColourScheme(root: HTMLElement, matchMedia: MatchMedia): void {
  let query: MediaQueryList | null = null;
  try {
    query = matchMedia ? matchMedia(DARK_QUERY) : null;
  } catch {
    query = null;
  }
  const apply = () => {
    root.dataset.theme = query && query.matches === false ? "light" : "dark";
  };
  apply();
  query?.addEventListener?.("change", apply);
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest("input, textarea, [contenteditable]:not([contenteditable='false'])") !== null;
}

/** The browser's own context menu would offer reload and inspect; only text fields keep it. */
export function suppressContextMenu(doc: Document): void {
  doc.addEventListener("contextmenu", (event) => {
    if (!isEditable(event.target)) event.preventDefault();
  });
}

/** The browser's find bar has no place in the app; the events view binds Ctrl+F to its search box. */
export function suppressFindShortcut(doc: Document): void {
  doc.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "f") {
      event.preventDefault();
    }
  });
}
