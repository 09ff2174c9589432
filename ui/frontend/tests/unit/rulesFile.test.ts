import { readFileSync } from "node:fs";
import {
  StarterRules,
  backupFileName,
  checkImportedRule,
  checkRulesFile,
  countImportChanges,
  countsLine,
  demoteChangedBuiltins,
  demotedLine,
  exportFileName,
  exportText,
  fileStamp,
  readPort,
  type RuleLists,
} from "../../src/rulesFile/rulesFile";

const file = (over: Record<string, unknown> = {}) => ({ id: "f1", path: "C:\\data\\**", operation: "any", action: "deny", ...over });
const net = (over: Record<string, unknown> = {}) => ({ id: "n1", action: "deny", destinations: [{ host: "example.com" }], ...over });
const proc = (over: Record<string, unknown> = {}) => ({ id: "p1", app: "C:\\tools\\x.exe", action: "deny", ...over });

describe("checkImportedRule", () => {
  it.each([
    ["file", 5, "is not an object"],
    ["file", file({ id: "" }), "missing or invalid 'id'"],
    ["file", file({ id: 3 }), "missing or invalid 'id'"],
    ["file", file({ action: "log" }), `'action' must be "allow" or "deny"`],
    ["file", file({ no_event: "yes" }), "'no_event' must be true or false"],
    ["file", file({ enabled: 1 }), "'enabled' must be true or false"],
    ["file", file({ vendor_group: 1 }), "'vendor_group' must be text"],
    ["file", file({ vendor_group_label: [] }), "'vendor_group_label' must be text"],
    ["file", file({ path: 7 }), "'path' must be text"],
    ["file", file({ path: "  " }), "needs a path"],
    ["file", file({ path: "C:\\a\u0000b" }), "text contains a NUL character"],
    ["file", file({ path: "\\\\server\\share\\x" }), "network paths aren't protected on Windows"],
    ["file", file({ path: "\\\\?\\UNC\\server\\share" }), "network paths aren't protected on Windows"],
    ["file", file({ path: "C:data" }), "Windows paths need a backslash after the drive letter, e.g. C:\\path\\to\\file."],
    ["file", file({ path: "C:\\*\\*\\*\\*\\*" }), "Use at most 4 wildcards in a rule (** counts as two)."],
    ["file", file({ operation: "write" }), "'operation' must be read, modify or any"],
    ["process", proc({ agent: 1 }), "'agent' must be text"],
    ["process", proc({ app: 1 }), "'app' must be text"],
    ["process", proc({ argv_pattern: false }), "'argv_pattern' must be text"],
    ["process", proc({ app: " " }), "needs a program"],
    ["process", proc({ argv_pattern: "a\u0000" }), "text contains a NUL character"],
    ["network", net({ match_loopback: "no" }), "'match_loopback' must be true or false"],
    ["network", net({ destinations: [] }), "needs at least one destination"],
    ["network", net({ destinations: "x" }), "needs at least one destination"],
    ["network", net({ destinations: ["x"] }), "each destination must be an object"],
    ["network", net({ destinations: [{ host: "a", ip: "1.2.3.4" }] }), "each destination needs exactly one of host, cidr or ip"],
    ["network", net({ destinations: [{}] }), "each destination needs exactly one of host, cidr or ip"],
    ["network", net({ destinations: [{ cidr: "" }] }), "'cidr' must be non-empty text"],
    ["network", net({ destinations: [{ host: "a\u0000" }] }), "text contains a NUL character"],
    ["network", net({ destinations: [{ host: "*.example.com" }] }), "a host name cannot contain *"],
    ["network", net({ destinations: [{ cidr: "10.0.0.0" }] }), "a cidr needs a /prefix"],
    ["network", net({ destinations: [{ ip: "10.0.0.1/32" }] }), "an ip has no /prefix"],
    ["network", net({ destinations: [{ cidr: "10.0.0.0/33" }] }), "invalid prefix in 10.0.0.0/33"],
    ["network", net({ destinations: [{ cidr: "10.0.0.0/x" }] }), "invalid prefix in 10.0.0.0/x"],
    ["network", net({ destinations: [{ cidr: "fd00::/129" }] }), "invalid prefix in fd00::/129"],
    ["network", net({ destinations: [{ ip: "256.1.1.1" }] }), "invalid address 256.1.1.1"],
    ["network", net({ destinations: [{ ip: "fe80::1%eth0" }] }), "invalid address fe80::1%eth0"],
    ["network", net({ destinations: [{ ip: "1:2:3:4:5:6:7:8:9" }] }), "invalid address 1:2:3:4:5:6:7:8:9"],
    ["network", net({ destinations: [{ ip: "::gg" }] }), "invalid address ::gg"],
    ["network", net({ destinations: [{ host: "a", port: 70000 }] }), "'port' must be a port number or a range like 8000-9000"],
    ["network", net({ destinations: [{ host: "a", proto: "icmp" }] }), "'proto' must be tcp, udp or any"],
  ] as const)("%s %j", (plane, value, error) => {
    expect(checkImportedRule(plane, value)).toEqual({ ok: false, error });
  });

  it("validated forms take defaults, drop empty groups and unknown members", () => {
    expect(checkImportedRule("process", proc({ vendor_group: "", extra: 1, source: "user" }))).toEqual({
      ok: true,
      value: { id: "p1", agent: "*", app: "C:\\tools\\x.exe", action: "deny", no_event: false, enabled: true },
    });
    expect(
      checkImportedRule("network", net({ destinations: [{ ip: "::ffff:1.2.3.4", port: "0080-80" }, { cidr: "fd00::/8", port: "8000-9000", proto: "tcp" }, { host: "h" }] })),
    ).toEqual({
      ok: true,
      value: {
        id: "n1",
        action: "deny",
        no_event: false,
        enabled: true,
        match_loopback: false,
        destinations: [
          { ip: "::ffff:1.2.3.4", port: 80, proto: "any" },
          { cidr: "fd00::/8", port: "8000-9000", proto: "tcp" },
          { host: "h", port: 0, proto: "any" },
        ],
      },
    });
  });

  it.each([
    [undefined, 0],
    [443, 443],
    ["443", 443],
    ["00443", 443],
    ["000000443", 443],
    ["0", 0],
    ["0-0", 0],
    ["80-80", 80],
    ["1-65535", "1-65535"],
    [1.5, null],
    [-1, null],
    ["65536", null],
    ["0-80", null],
    ["90-80", null],
    ["100000", null],
    ["1-2-3", null],
    ["", null],
    ["8o", null],
    [null, null],
  ])("port %j", (port, out) => {
    expect(readPort(port)).toBe(out);
  });
});

describe("checkRulesFile", () => {
  const text = (v: unknown) => JSON.stringify(v);
  it.each([
    ["not JSON", "{", "The file is not valid JSON."],
    ["an array", "[]", "The file is not a Ostrik rules file."],
    ["no lists", text({ version: 1 }), "The file is not a Ostrik rules file."],
    ["a list that is not", text({ file_rules: {} }), "'file_rules' must be a list."],
    ["slot markers", text({ file_rules: [file(), { _solo_slot: true }] }), "This file holds managed slot markers, which this version of Ostrik can't import."],
    ["REF by id", text({ file_rules: [file({ operation: "x" })] }), `file rule "f1": 'operation' must be read, modify or any`],
    ["REF by position", text({ network_rules: [net(), net({ id: "", action: "deny" })] }), "network rule #2: missing or invalid 'id'"],
    ["duplicate ids", text({ file_rules: [file(), file({ path: "C:\\y" })] }), `file rule "f1": the id is used by more than one file rule.`],
    ["process before file", text({ file_rules: [5], process_rules: [7] }), "process rule #1: is not an object"],
    ["NUL", text({ process_rules: [proc({ app: "a\u0000" })] }), `process rule "p1": text contains a NUL character`],
    ["IPv6 zone", text({ network_rules: [net({ destinations: [{ ip: "fe80::1%2" }] })] }), `network rule "n1": invalid address fe80::1%2`],
  ])("%s", (_name, input, error) => {
    expect(checkRulesFile(input)).toEqual({ ok: false, error });
  });

  it("a BOM is skipped, a policy reply is unwrapped, absent lists are empty", () => {
    const out = checkRulesFile("\uFEFF" + text({ ok: true, policy: { version: 9, network_rules: [net()] } }));
    expect(out.ok && out.value.process_rules).toEqual([]);
    expect(out.ok && out.value.file_rules).toEqual([]);
    expect(out.ok && out.value.network_rules.map((r) => r.id)).toEqual(["n1"]);
  });

  it("the shipped rules pass their own check", () => {
    const out = checkRulesFile(exportText(StarterRules).ok ? (exportText(StarterRules) as { value: string }).value : "");
    expect(out.ok).toBe(true);
    expect(out.ok && out.value.file_rules.length).toBe(42);
  });
});

describe("demotion and counts", () => {
  const shipped = (StarterRules.file_rules as Record<string, unknown>[])[0]!;
  const lists = (over: Partial<RuleLists>): RuleLists => ({ process_rules: [], file_rules: [], network_rules: [], ...over });
  const validated = (v: unknown) => {
    const c = checkImportedRule("file", v);
    if (!c.ok) throw new Error(c.error);
    return c.value;
  };

  it("a changed path demotes, a switched-off rule stays a pack rule, user and ungrouped rules pass", () => {
    const input = lists({
      file_rules: [
        validated({ ...shipped, path: "C:\\Users\\*\\.ssh2\\**" }),
        validated({ ...shipped, id: "deny-aws", path: "C:\\Users\\*\\.aws\\**", enabled: false }),
        validated(file({ vendor_group: "user:0123456789abcdef", vendor_group_label: "Mine" })),
        validated(file({ id: "f2" })),
        validated(file({ id: "f3", vendor_group: "not-shipped", vendor_group_label: "X" })),
      ],
    });
    const { lists: out, demoted } = demoteChangedBuiltins(input);
    expect(demoted).toBe(2);
    expect(out.file_rules.map((r) => r.vendor_group ?? null)).toEqual([null, "sensitive-home-dirs", "user:0123456789abcdef", null, null]);
  });

  it("counts added, removed, changed and reordered against the displayed rules", () => {
    const displayed = {
      file_rules: [file({ id: "a", source: "user" }), file({ id: "b" }), file({ id: "c" }), { _solo_slot: true }, file({ id: "gone" })],
      network_rules: [net({ id: "n" })],
    };
    const imported = lists({
      file_rules: [validated(file({ id: "c" })), validated(file({ id: "a" })), validated(file({ id: "b", operation: "read" })), validated(file({ id: "new" }))],
      network_rules: [],
    });
    // Common ids in displayed order a, b, c against imported c, a, b: three positions differ.
    expect(countImportChanges(displayed, imported)).toEqual({ added: 1, removed: 2, changed: 1, reordered: 3 });
    expect(countImportChanges(displayed, lists({ file_rules: displayed.file_rules.filter((r) => !("_solo_slot" in r)).map(validated), network_rules: [checkImportedRule("network", net({ id: "n" })).ok ? (checkImportedRule("network", net({ id: "n" })) as { value: Record<string, unknown> }).value : {}] }))).toEqual({
      added: 0,
      removed: 0,
      changed: 0,
      reordered: 0,
    });
  });

  it.each([
    [{ added: 0, removed: 0, changed: 0, reordered: 0 }, "No rule changes."],
    [{ added: 1, removed: 0, changed: 0, reordered: 0 }, "1 rule added"],
    [{ added: 2, removed: 3, changed: 4, reordered: 5 }, "2 rules added · 3 removed · 4 changed · 5 moved"],
  ])("counts line %j", (c, line) => {
    expect(countsLine(c)).toBe(line);
  });

  it("demoted lines", () => {
    expect(demotedLine(0)).toBeNull();
    expect(demotedLine(1)).toBe("1 built-in rule differs from this version of Ostrik and becomes one of your own rules.");
    expect(demotedLine(3)).toBe("3 built-in rules differ from this version of Ostrik and become your own rules.");
  });
});

describe("export", () => {
  it("drops source, keeps other members, two-space indent and a final newline", () => {
    const out = exportText({ version: 4, other: { x: 1 }, file_rules: [file({ source: "vendor", note: "kept" })] });
    expect(out.ok).toBe(true);
    const textOut = (out as { value: string }).value;
    expect(textOut.endsWith("}\n")).toBe(true);
    expect(textOut).toContain('\n  "version": 4,');
    expect(JSON.parse(textOut).file_rules[0]).toEqual({ id: "f1", path: "C:\\data\\**", operation: "any", action: "deny", note: "kept" });
  });
  it("refuses slot markers", () => {
    expect(exportText({ network_rules: [{ _solo_slot: true }] })).toEqual({
      ok: false,
      error: "These rules hold managed slot markers, which this version of Ostrik can't export.",
    });
  });
  it("file names carry a local stamp", () => {
    const at = new Date(2026, 2, 1, 9, 5, 7);
    expect(fileStamp(at)).toBe("2026-03-01T09-05-07");
    expect(exportFileName(at, false)).toBe("ostrik-policy-2026-03-01T09-05-07.json");
    expect(exportFileName(at, true)).toBe("ostrik-policy-draft-2026-03-01T09-05-07.json");
    expect(backupFileName(at)).toBe("ostrik-policy-backup-2026-03-01T09-05-07.json");
  });
});

describe("built-in rules equal what the service ships", () => {
  // The service's starter groups, read from its source: every rule there must be here, identical.
  const source = readFileSync(new URL("../../../../service/pipeline/builtin_starter_groups.cpp", import.meta.url), "utf8");
  const unescape = (s: string) => s.replace(/\\\\/g, "\\");
  const byId = (list: unknown) => new Map((list as Record<string, unknown>[]).map((r) => [r.id as string, r]));
  const network = byId(StarterRules.network_rules);
  const files = byId(StarterRules.file_rules);

  it("network rules: ids, actions, hosts, ports and the exfil pack", () => {
    const rules = [...source.matchAll(/Make(VendorAllow|ExfilDeny)HostRule\(\s*"([^"]+)",\s*\{([^}]*)\}/g)];
    expect(rules.length).toBe(12);
    for (const [, kind, id, hosts] of rules) {
      const rule = network.get(id!) as Record<string, unknown>;
      expect(rule, id).toBeDefined();
      expect(rule.action).toBe(kind === "VendorAllow" ? "allow" : "deny");
      const dests = rule.destinations as Record<string, unknown>[];
      expect(dests.map((d) => d.host)).toEqual([...hosts!.matchAll(/"([^"]+)"/g)].map((m) => m[1]));
      expect(new Set(dests.map((d) => d.port))).toEqual(new Set([kind === "VendorAllow" ? 443 : 0]));
      if (kind === "ExfilDeny") expect([rule.vendor_group, rule.vendor_group_label]).toEqual(["egress-exfil-endpoints", "Block data-exfil endpoints"]);
    }
    expect(network.size).toBe(12);
  });

  it("persistence-tool rules: ids, paths, operations and pack", () => {
    const rows = [...source.matchAll(/\{"(deny-[^"]+)",\s*"([^"]+)",\s*FileOperation::(\w+)\}/g)];
    expect(rows.length).toBe(8);
    for (const [, id, path, operation] of rows) {
      expect(files.get(id!)).toEqual({
        id,
        path: unescape(path!),
        operation,
        action: "deny",
        no_event: false,
        enabled: true,
        vendor_group: "persistence-tools",
        vendor_group_label: "Block persistence tools",
      });
    }
  });
});
