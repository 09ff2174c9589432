// The pattern language of the Windows drivers as the page understands it: "?" one character, "*"
// any run within one path component, "**" any run across components, at most four stars and 259
// characters in kernel form, case-insensitive. Plain functions, so the editor, the testers and the
// never-applies analysis share one reading.

export const MAX_STARS = 4;
export const MAX_KERNEL_CHARS = 259;

export const LINUX_PATTERN_HINT =
  "Enforceable on Linux: an absolute path (/usr/bin/git), a bare name (git), everything in a folder (/opt/tools/**), or * alone; a block rule ending in /* is enforced on Linux as everything in the folder; matching is case-sensitive. A /** folder can be at most 64 bytes (trailing / included); an allowed exact path or name must be under 64 bytes and must not end in /.";

/** The driver compares C strings: nothing after a NUL reaches it. */
export function cutAtNul(text: string): string {
  const nul = text.indexOf("\0");
  return nul < 0 ? text : text.slice(0, nul);
}

export const isDrivePath = (t: string) => /^[A-Za-z]:\\/.test(t);
export const isNetworkPath = (t: string) => t.length >= 3 && t.startsWith("\\\\") && t[2] !== "?" && t[2] !== ".";
export const isBareName = (t: string) => t !== "" && !/[\\/:]/.test(t);

/** A network path in any spelling, also the long "\\?\UNC\" one. */
export function isUncForm(t: string): boolean {
  if (!t.startsWith("\\\\")) return false;
  return t.slice(0, 8).toUpperCase() === "\\\\?\\UNC\\" || (t.length >= 3 && t[2] !== "?" && t[2] !== ".");
}

export function kernelForm(t: string): string {
  if (t.startsWith("\\\\?\\")) {
    const rest = t.slice(4);
    if (isDrivePath(rest) || rest.slice(0, 4).toUpperCase() === "UNC\\") return `\\??\\${rest}`;
    return t;
  }
  if (isNetworkPath(t)) return `\\??\\UNC\\${t.slice(2)}`;
  if (isDrivePath(t)) return `\\??\\${t}`;
  return t;
}

export const starCount = (t: string) => {
  let n = 0;
  for (let i = 0; i < t.length; i++) if (t.charCodeAt(i) === 42) n++;
  return n;
};

export const withinLimits = (t: string) => starCount(t) <= MAX_STARS && kernelForm(t).length <= MAX_KERNEL_CHARS;

function startsWithDoubleStarWildcards(t: string): boolean {
  const lead = /^[*?]+/.exec(t);
  return lead !== null && lead[0].includes("**");
}

interface Stored {
  text: string;
  /** A bare name that got "**\" in front. */
  prefixed: boolean;
}

function stored(written: string): Stored {
  const t = cutAtNul(written);
  if (isBareName(t) && t !== "**") {
    const withPrefix = `**\\${t}`;
    if (startsWithDoubleStarWildcards(t) && !withinLimits(withPrefix)) return { text: t, prefixed: false };
    return { text: withPrefix, prefixed: true };
  }
  return { text: kernelForm(t), prefixed: false };
}

/** The form a pattern is stored and matched in: a bare name matches in any folder. */
export function storedForm(written: string): string {
  return stored(written).text;
}

/** What is wrong with a Windows path or program pattern, or null. */
export function checkWindowsPattern(written: string): string | null {
  const t = cutAtNul(written);
  if (/^[A-Za-z]:(?!\\)/.test(t)) return "Windows paths need a backslash after the drive letter, e.g. C:\\path\\to\\file.";
  if (/^\\\\\?\\(UNC\\?)?$/i.test(t)) return "Enter a path after the \\\\?\\ prefix.";
  const s = stored(t);
  if (s.text.length > MAX_KERNEL_CHARS) {
    const n = MAX_KERNEL_CHARS - (s.text.length - t.length);
    if (s.prefixed) {
      return `Keep a name without a folder to at most ${n} characters unless it starts with ** (**\\ is added in front; the limit is 259).`;
    }
    if (isDrivePath(t)) return `Keep a drive path to at most ${n} characters (\\??\\ is added in front; the limit is 259).`;
    if (isNetworkPath(t)) {
      return `Keep a network path to at most ${n} characters (\\\\server\\share is read as \\??\\UNC\\server\\share; the limit is 259).`;
    }
    return "Keep the path to at most 259 characters.";
  }
  if (starCount(s.text) > MAX_STARS) {
    if (s.prefixed) {
      return "Use at most 2 wildcards in a name without a folder unless it starts with ** (**\\ is added in front; ** counts as two).";
    }
    return "Use at most 4 wildcards in a rule (** counts as two).";
  }
  return null;
}

// ---- tokens and matching ----

const STAR = -1;
const DSTAR = -2;
const ANY = -3;
/** Literal tokens are the character's code point (upper-cased where that stays one character). */
type Token = number;

function upper(ch: string): string {
  const u = ch.toUpperCase();
  return [...u].length === 1 ? u : ch;
}

function tokens(pattern: string, fold: (ch: string) => string): Token[] {
  const out: Token[] = [];
  const chars = [...pattern];
  for (let i = 0; i < chars.length; i++) {
    const ch = chars[i]!;
    if (ch === "*") {
      let j = i;
      while (j + 1 < chars.length && chars[j + 1] === "*") j++;
      out.push(j > i ? DSTAR : STAR);
      i = j;
    } else if (ch === "?") out.push(ANY);
    else out.push(fold(ch).codePointAt(0)!);
  }
  return out;
}

const BACKSLASH = 92;

/**
 * Whether `text` matches `pattern`, as a set of positions advanced one character at a time: time
 * grows with pattern times text, never exponentially, whatever the stars.
 */
export function globMatch(pattern: string, text: string): boolean {
  const toks = tokens(pattern, upper);
  const chars = [...text].map((ch) => upper(ch).codePointAt(0)!);
  const n = toks.length;
  let active = new Uint8Array(n + 1);
  let next = new Uint8Array(n + 1);
  const close = (set: Uint8Array) => {
    for (let i = 0; i < n; i++) if (set[i] && (toks[i] === STAR || toks[i] === DSTAR)) set[i + 1] = 1;
  };
  active[0] = 1;
  close(active);
  for (const c of chars) {
    next.fill(0);
    let any = false;
    for (let i = 0; i < n; i++) {
      if (!active[i]) continue;
      const tok = toks[i]!;
      if (tok === DSTAR || (tok === STAR && c !== BACKSLASH)) {
        next[i] = 1;
        any = true;
      } else if (tok === ANY || tok === c) {
        next[i + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    close(next);
    [active, next] = [next, active];
  }
  return active[n] === 1;
}

// ---- candidates ----

export type PatternList = "file" | "process";

export interface Candidates {
  /** Every form the driver would match. */
  all: string[];
  /** The forms that are certain, without the optional-folder variants. */
  sure: string[];
}

function optionalFolderVariants(base: string): string[] {
  const parts = base.split("\\");
  const optional: number[] = [];
  for (let i = 1; i < parts.length - 1; i++) if (/^\*{2,}$/.test(parts[i]!)) optional.push(i);
  if (optional.length === 0 || optional.length > 2) return [];
  const selections = optional.length === 1 ? [[optional[0]!]] : [[optional[0]!], [optional[1]!], optional];
  return selections.map((drop) => parts.filter((_, i) => !drop.includes(i)).join("\\"));
}

export function candidateSets(written: string, list: PatternList): Candidates {
  const t = cutAtNul(written);
  const s = stored(t);
  let base = s.text;
  if ((s.prefixed && !withinLimits(s.text)) || kernelForm(t).length > MAX_KERNEL_CHARS) base = t;
  const sure = [base];
  const prefixed = s.prefixed && base !== t;
  if (
    list === "process" &&
    (prefixed || (isBareName(t) && startsWithDoubleStarWildcards(t))) &&
    !t.toLowerCase().endsWith(".exe") &&
    !t.endsWith("*")
  ) {
    const exe = `${base}.exe`;
    if (withinLimits(exe)) sure.push(exe);
  }
  const all = [...sure];
  for (const v of optionalFolderVariants(base)) {
    if (v !== base && withinLimits(v) && !all.includes(v)) all.push(v);
  }
  return { all, sure };
}

export function candidatesFor(written: string, list: PatternList): string[] {
  return candidateSets(written, list).all;
}

// ---- cover ----

const asciiFold = (ch: string) => (ch.length === 1 && ch.charCodeAt(0) < 128 ? ch.toUpperCase() : ch);
const isLiteral = (t: Token) => t >= 0;

const coverCache = new Map<string, boolean>();
const COVER_CACHE_LIMIT = 20000;

/** Whether every text that `b` matches is matched by `a`, decided on their tokens. */
export function patternCovers(a: string, b: string): boolean {
  const key = `${a}\u0000${b}`;
  const known = coverCache.get(key);
  if (known !== undefined) return known;
  const result = covers(tokens(a, asciiFold), tokens(b, asciiFold));
  if (coverCache.size >= COVER_CACHE_LIMIT) coverCache.clear();
  coverCache.set(key, result);
  return result;
}

function literalRun(t: Token[], fromEnd: boolean): number {
  let n = 0;
  while (n < t.length && isLiteral(t[fromEnd ? t.length - 1 - n : n]!)) n++;
  return n;
}

function covers(a: Token[], b: Token[]): boolean {
  const headA = literalRun(a, false);
  const tailA = literalRun(a, true);
  if (headA > literalRun(b, false) || tailA > literalRun(b, true)) return false;
  for (let i = 0; i < headA; i++) if (a[i] !== b[i]) return false;
  for (let i = 1; i <= tailA; i++) if (a[a.length - i] !== b[b.length - i]) return false;

  // cov(i, j): a[i..] covers b[j..]; rows from the end of a, so each position is decided once.
  const A = a.length;
  const B = b.length;
  let below = new Uint8Array(B + 1); // row i + 1
  let row = new Uint8Array(B + 1); // row i
  below[B] = 1; // both ended together
  for (let i = A - 1; i >= 0; i--) {
    const tok = a[i]!;
    row.fill(0);
    for (let j = B; j >= 0; j--) {
      const tb = j < B ? b[j]! : null;
      if (tok === STAR || tok === DSTAR) {
        const absorbs = tb !== null && (tok === DSTAR || tb === STAR || (isLiteral(tb) && tb !== BACKSLASH));
        row[j] = below[j] || (absorbs && row[j + 1]) ? 1 : 0;
      } else if (tok === ANY) {
        row[j] = tb !== null && (isLiteral(tb) || tb === ANY) && below[j + 1] ? 1 : 0;
      } else {
        row[j] = tb !== null && tb === tok && below[j + 1] ? 1 : 0;
      }
    }
    [below, row] = [row, below];
  }
  return below[0] === 1;
}
