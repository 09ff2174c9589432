// "Which rule decides?": a path or a connection tried against the rows as the drivers would, the
// first matching rule winning.
import { ipv4Address, parseDestination, parsePortsText, prefixMask } from "./destinations";
import { candidatesFor, globMatch, kernelForm, type PatternList } from "./patterns";
import type { RuleAction } from "./policyDoc";
import type { PolicyRow, RowDestination, RowMember } from "./rows";

export interface TestResult {
  index: number;
  memberId: string | null;
  action: RuleAction | null;
}

const NO_MATCH: TestResult = { index: -1, memberId: null, action: null };

interface Matcher {
  id: string | null;
  action: RuleAction | null;
  pattern: string;
  destinations: RowDestination[];
}

const fromMember = (m: RowMember): Matcher => ({ id: m.id, action: m.action, pattern: m.glob, destinations: m.destinations ?? [] });
const rowAction = (row: PolicyRow) => (row.action === "mixed" ? null : row.action);

/** The matchers a row offers, in order: only enabled rules take part. */
function matchersOf(row: PolicyRow): Matcher[] {
  if (row.shape === "rule") return row.enabled ? row.members.map(fromMember) : [];
  if (row.kind === "user") return (row.runMembers ?? []).filter((m) => m.enabled).map(fromMember);
  if (row.members.length === row.children.length) return row.members.filter((m) => m.enabled).map(fromMember);
  if (!row.enabled) return [];
  return row.children.map((pattern) => ({ id: row.id, action: rowAction(row), pattern, destinations: row.destinations ?? [] }));
}

function firstMatch(rows: PolicyRow[], matches: (m: Matcher) => boolean): TestResult {
  for (let index = 0; index < rows.length; index++) {
    for (const m of matchersOf(rows[index]!)) {
      if (matches(m)) return { index, memberId: m.id, action: m.action };
    }
  }
  return NO_MATCH;
}

export function testPath(text: string, rows: PolicyRow[], list: PatternList): TestResult {
  if (text === "") return NO_MATCH;
  const target = kernelForm(text.includes("\\") ? text : `\\${text}`);
  return firstMatch(rows, (m) => candidatesFor(m.pattern, list).some((c) => globMatch(c, target)));
}

function cidrContains(cidr: string, addr: number): boolean {
  const net = parseDestination({ cidr });
  return net !== null && ((addr & prefixMask(net.prefix)) >>> 0) === net.network;
}

export function testConnection(text: string, rows: PolicyRow[]): TestResult {
  const m = /^([^:\s/]+)(?::(\d+))?$/.exec(text.trim());
  if (!m) return NO_MATCH;
  const host = m[1]!.toLowerCase();
  const port = m[2] === undefined ? null : Number(m[2]);
  const addr = ipv4Address(host);
  const destinationMatches = (d: RowDestination) => {
    const hostOk =
      (d.kind === "hostname" && d.value.toLowerCase() === host) ||
      (d.kind === "ip" && d.value === host) ||
      (d.kind === "cidr" && addr !== null && cidrContains(d.value, addr));
    if (!hostOk) return false;
    const ports = parsePortsText(d.ports);
    if (ports === "any") return true;
    return ports !== null && port !== null && port >= ports[0] && port <= ports[1];
  };
  return firstMatch(rows, (matcher) => matcher.destinations.some(destinationMatches));
}
