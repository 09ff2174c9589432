// The Unicode form of an internationalised host name, shown only when the name decodes cleanly
// and the browser's own URL parser maps the decoded form back to exactly the name given.
import { decode } from "punycode/punycode.es6.js";

const FORBIDDEN = /[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Z}\p{Default_Ignorable_Code_Point}ßẞς\u200C\u200D]/u;

/** The decoded labels of an "xn--" host name, or null when no Unicode line should show. */
export function unicodeHostLabels(host: string): string[] | null {
  const name = host.replace(/ \(\+\d+\)$/, "");
  if (name.length > 255 || !/^[A-Za-z0-9._-]+$/.test(name)) return null;
  const labels = name.split(".");
  if (!labels.some((l) => /^xn--/i.test(l))) return null;
  const decoded: string[] = [];
  for (let i = 0; i < labels.length; i++) {
    const label = labels[i]!;
    if (label.length > 63) return null;
    if (label === "" && i !== labels.length - 1) return null;
    if (label.startsWith("-") || label.endsWith("-")) return null;
    if (/^xn--/i.test(label)) {
      try {
        decoded.push(decode(label.slice(4)));
      } catch {
        return null;
      }
    } else {
      decoded.push(label);
    }
  }
  const unicode = decoded.join(".");
  if (FORBIDDEN.test(unicode)) return null;
  let normalised: string;
  try {
    normalised = new URL(`http://${unicode}/`).hostname;
  } catch {
    return null;
  }
  return normalised === name.toLowerCase() ? decoded : null;
}
