// Keyboard hints are written platform-neutrally ("meta+S"); the platform is always Windows, so they
// show with Windows key names in one keycap.

const KEY_NAMES: Record<string, string> = {
  meta: "Ctrl",
  cmd: "Ctrl",
  ctrl: "Ctrl",
  shift: "Shift",
  alt: "Alt",
  enter: "Enter",
};

export function keycapText(hint: string): string {
  return hint
    .split("+")
    .map((key) => KEY_NAMES[key.toLowerCase()] ?? (key.length === 1 ? key.toUpperCase() : key))
    .join("+");
}

export function Keycap({ hint }: { hint: string }) {
  return <kbd className="ov-keycap">{keycapText(hint)}</kbd>;
}
