// Network destinations as the service stores them, read strictly for the cover analysis, and the
// looser text forms the rule dialog accepts.

export type Proto = "tcp" | "udp" | "any";

export interface ParsedDestination {
  /** A host name, compared exactly, or an IPv4 network. */
  host: string | null;
  network: number;
  prefix: number;
  proto: Proto;
  /** Inclusive port range, or null for any port. */
  ports: [number, number] | null;
}

const DOTTED = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

/** A dotted IPv4 address as a number, or null. */
export function ipv4Address(text: string): number | null {
  const m = DOTTED.exec(text);
  if (!m) return null;
  let value = 0;
  for (let i = 1; i <= 4; i++) {
    const part = Number(m[i]);
    if (part > 255) return null;
    value = value * 256 + part;
  }
  return value;
}

export const prefixMask = (prefix: number) => (prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0);

function portRange(port: unknown): [number, number] | null | undefined {
  if (port === undefined) return null;
  if (typeof port === "number") {
    if (!Number.isInteger(port) || port < 0 || port > 65535) return undefined;
    return port === 0 ? null : [port, port];
  }
  if (typeof port !== "string") return undefined;
  const m = /^(\d{1,5})(?:-(\d{1,5}))?$/.exec(port);
  if (!m) return undefined;
  const lo = Number(m[1]);
  const hi = m[2] === undefined ? lo : Number(m[2]);
  if (hi > 65535 || lo > hi) return undefined;
  if (lo === 0 || hi === 0) return lo === 0 && hi === 0 ? null : undefined;
  return [lo, hi];
}

/** A stored destination, or null when it is not one the service would accept. */
export function parseDestination(value: unknown): ParsedDestination | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const d = value as Record<string, unknown>;
  const present = (["host", "cidr", "ip"] as const).filter((k) => d[k] !== undefined);
  if (present.length !== 1 || typeof d[present[0]!] !== "string") return null;
  const proto = d.proto === undefined ? "any" : d.proto;
  if (proto !== "tcp" && proto !== "udp" && proto !== "any") return null;
  const ports = portRange(d.port);
  if (ports === undefined) return null;
  const text = d[present[0]!] as string;
  if (present[0] === "host") {
    if (text === "" || text.includes("*")) return null;
    return { host: text, network: 0, prefix: 0, proto, ports };
  }
  let addr: number | null;
  let prefix = 32;
  if (present[0] === "cidr") {
    const slash = text.indexOf("/");
    if (slash < 0) return null;
    addr = ipv4Address(text.slice(0, slash));
    const p = text.slice(slash + 1);
    if (!/^\d{1,2}$/.test(p) || Number(p) > 32) return null;
    prefix = Number(p);
  } else {
    if (text.includes("/")) return null;
    addr = ipv4Address(text);
  }
  if (addr === null) return null;
  return { host: null, network: (addr & prefixMask(prefix)) >>> 0, prefix, proto, ports };
}

/** Whether every connection `b` matches is matched by `a`. */
export function destinationCovers(a: ParsedDestination, b: ParsedDestination): boolean {
  if (a.proto !== "any" && a.proto !== b.proto) return false;
  if (a.ports !== null && (b.ports === null || b.ports[0] < a.ports[0] || b.ports[1] > a.ports[1])) return false;
  if (a.host !== null || b.host !== null) return a.host !== null && a.host === b.host;
  return a.prefix <= b.prefix && ((b.network & prefixMask(a.prefix)) >>> 0) === a.network;
}

// ---- the dialog's text forms ----

const STRICT_PART = /^(0|[1-9]\d{0,2})$/;

export function isValidIpv4(text: string): boolean {
  const parts = text.split(".");
  return parts.length === 4 && parts.every((p) => STRICT_PART.test(p) && Number(p) <= 255);
}

export function isValidCidr(text: string): boolean {
  const slash = text.indexOf("/");
  if (slash < 0) return false;
  const prefix = text.slice(slash + 1);
  return isValidIpv4(text.slice(0, slash)) && /^(0|[1-9]\d?)$/.test(prefix) && Number(prefix) <= 32;
}

/** Port text: empty or "any", one port, or "lo-hi"; null when invalid. */
export function parsePortsText(text: string): [number, number] | "any" | null {
  const t = text.trim().toLowerCase();
  if (t === "" || t === "any") return "any";
  const inRange = (n: number) => n >= 1 && n <= 65535;
  let m = /^(\d+)$/.exec(t);
  if (m) return inRange(Number(m[1])) ? [Number(m[1]), Number(m[1])] : null;
  m = /^(\d+)-(\d+)$/.exec(t);
  if (!m) return null;
  const lo = Number(m[1]);
  const hi = Number(m[2]);
  return inRange(lo) && inRange(hi) && lo <= hi ? [lo, hi] : null;
}
