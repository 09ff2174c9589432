import { destinationCovers, parseDestination } from "../../src/policy/destinations";
import { findNeverApplies, groupNeverAppliesText, neverAppliesText, rowNeverAppliesText } from "../../src/policy/neverApplies";
import { buildRows } from "../../src/policy/rows";
import { candidatesFor, checkWindowsPattern, globMatch, kernelForm, patternCovers, storedForm } from "../../src/policy/patterns";
import type { RuleForm } from "../../src/policy/ruleForm";
import { validateRuleForm } from "../../src/policy/validateRuleForm";

const drive = (len: number) => `C:\\${"a".repeat(len - 3)}`;

describe("kernel and stored forms", () => {
  it.each([
    ["C:\\x", "\\??\\C:\\x"],
    ["\\\\srv\\share\\f", "\\??\\UNC\\srv\\share\\f"],
    ["\\\\?\\C:\\x", "\\??\\C:\\x"],
    ["\\\\?\\unc\\srv\\s", "\\??\\unc\\srv\\s"],
    ["\\\\?\\GLOBALROOT\\x", "\\\\?\\GLOBALROOT\\x"],
    ["\\\\.\\pipe\\x", "\\\\.\\pipe\\x"],
    ["git", "git"],
  ])("kernel form of %s", (text, kernel) => {
    expect(kernelForm(text)).toBe(kernel);
  });

  it.each([
    ["git", "**\\git"],
    ["**", "**"],
    ["**git", "**\\**git"],
    ["**a*b*", "**a*b*"],
    ["C:\\x\0D:\\y", "\\??\\C:\\x"],
    ["\0git", ""],
  ])("stored form of %j", (text, form) => {
    expect(storedForm(text)).toBe(form);
  });
});

describe("checkWindowsPattern", () => {
  it.each([
    ["C:\\Users\\**", null],
    ["C:", "Windows paths need a backslash after the drive letter, e.g. C:\\path\\to\\file."],
    ["c:Users", "Windows paths need a backslash after the drive letter, e.g. C:\\path\\to\\file."],
    ["\\\\?\\", "Enter a path after the \\\\?\\ prefix."],
    ["\\\\?\\unc", "Enter a path after the \\\\?\\ prefix."],
    ["\\\\?\\UNC\\", "Enter a path after the \\\\?\\ prefix."],
    [drive(255), null],
    [drive(256), "Keep a drive path to at most 255 characters (\\??\\ is added in front; the limit is 259)."],
    [`\\\\${"s".repeat(251)}`, null],
    [`\\\\${"s".repeat(252)}`, "Keep a network path to at most 253 characters (\\\\server\\share is read as \\??\\UNC\\server\\share; the limit is 259)."],
    ["n".repeat(256), null],
    ["n".repeat(257), "Keep a name without a folder to at most 256 characters unless it starts with ** (**\\ is added in front; the limit is 259)."],
    [`\\\\?\\C:\\${"a".repeat(253)}`, "Keep the path to at most 259 characters."],
    ["C:\\**\\*\\*\\x", null],
    ["C:\\**\\*\\*\\*", "Use at most 4 wildcards in a rule (** counts as two)."],
    ["a*b*", null],
    ["a*b*c*", "Use at most 2 wildcards in a name without a folder unless it starts with ** (**\\ is added in front; ** counts as two)."],
    ["**a*b*", null],
    ["**a*b*c*", "Use at most 4 wildcards in a rule (** counts as two)."],
    ["C:\\x\0*****", null],
    ["*".repeat(10_000), "Keep the path to at most 259 characters."],
  ])("%j", (text, message) => {
    expect(checkWindowsPattern(text)).toBe(message);
  });
});

describe("globMatch", () => {
  it.each([
    ["C:\\Users\\*\\x", "c:\\users\\bob\\X", true],
    ["C:\\Users\\*\\x", "C:\\Users\\a\\b\\x", false],
    ["C:\\Users\\**\\x", "C:\\Users\\a\\b\\x", true],
    ["C:\\Users\\**", "C:\\Users\\", true],
    ["a?c", "a\\c", true],
    ["a?c", "ac", false],
    ["*", "", true],
    ["ÄSTRÖM*", "äström.txt", true],
    ["ß", "SS", false],
    ["**\\git", "\\??\\C:\\bin\\git", true],
  ])("%s ~ %s is %s", (pattern, text, result) => {
    expect(globMatch(pattern, text)).toBe(result);
  });

  it("answers quickly on patterns built to backtrack", () => {
    const pattern = "*a".repeat(40) + "b";
    const text = "a".repeat(10_000);
    const start = Date.now();
    expect(globMatch(pattern, text)).toBe(false);
    expect(globMatch("**".repeat(5000), "x".repeat(10_000))).toBe(true);
    // Only a guard against a hang; the backtracking form takes minutes here.
    expect(Date.now() - start).toBeLessThan(20_000);
  });
});

describe("candidatesFor", () => {
  it.each([
    ["git", "process", ["**\\git", "**\\git.exe"]],
    ["git", "file", ["**\\git"]],
    ["git.EXE", "process", ["**\\git.EXE"]],
    ["git*", "process", ["**\\git*"]],
    ["**git", "process", ["**\\**git", "**\\**git.exe"]],
    ["C:\\a\\**\\b", "file", ["\\??\\C:\\a\\**\\b", "\\??\\C:\\a\\b"]],
    ["C:\\a\\**\\b\\***\\c", "file", ["\\??\\C:\\a\\**\\b\\***\\c", "\\??\\C:\\a\\b\\***\\c", "\\??\\C:\\a\\**\\b\\c", "\\??\\C:\\a\\b\\c"]],
    ["C:\\**\\a\\**\\b\\**\\c", "file", ["\\??\\C:\\**\\a\\**\\b\\**\\c"]],
    ["C:\\a\\**", "file", ["\\??\\C:\\a\\**"]],
    ["n".repeat(257), "process", ["n".repeat(257)]],
    ["a*b*c*", "process", ["a*b*c*"]],
  ] as const)("%s in the %s list", (pattern, list, candidates) => {
    expect(candidatesFor(pattern, list)).toEqual(candidates);
  });

  it("lets a double-star folder match no folder at all", () => {
    expect(candidatesFor("C:\\a\\**\\b", "file").some((c) => globMatch(c, kernelForm("C:\\a\\b")))).toBe(true);
  });
});

describe("patternCovers", () => {
  it.each([
    ["C:\\Users\\**", "C:\\Users\\*\\.ssh\\**", true],
    ["C:\\Users\\*\\*", "C:\\Users\\*\\.ssh\\**", false],
    ["c:\\users\\**", "C:\\USERS\\x", true],
    ["C:\\a\\*", "C:\\a\\?", false],
    ["C:\\a\\?", "C:\\a\\b", true],
    ["**", "anything\\at\\all", true],
    ["C:\\a\\*x", "C:\\a\\yx", true],
    ["C:\\a", "C:\\a\\b", false],
    ["ä\\**", "Ä\\x", false],
  ])("%s covers %s: %s", (a, b, result) => {
    expect(patternCovers(a, b)).toBe(result);
  });

  it("stays quick on long star-heavy pairs", () => {
    const a = "*x".repeat(3000);
    const b = "*y".repeat(3000) + "x";
    expect(patternCovers(a, b)).toBe(false);
  });
});

describe("destinations", () => {
  it.each([
    [{ host: "example.com" }, { host: "example.com", proto: "any", ports: null }],
    [{ cidr: "10.1.2.3/8", port: 443, proto: "tcp" }, { network: 0x0a000000, prefix: 8, ports: [443, 443], proto: "tcp" }],
    [{ ip: "10.1.2.3", port: "1000-2000" }, { network: 0x0a010203, prefix: 32, ports: [1000, 2000] }],
    [{ ip: "10.1.2.3", port: "0-0" }, { ports: null }],
    [{ cidr: "0.0.0.0/0" }, { network: 0, prefix: 0 }],
  ])("reads %j", (d, expected) => {
    expect(parseDestination(d)).toMatchObject(expected);
  });

  it.each([
    {},
    { host: "a", ip: "1.2.3.4" },
    { host: "" },
    { host: "*.example.com" },
    { host: 5 },
    { ip: "1.2.3.4/32" },
    { cidr: "1.2.3.4" },
    { cidr: "1.2.3.4/33" },
    { ip: "256.1.1.1" },
    { ip: "1.2.3" },
    { ip: "1.2.3.4", port: 70000 },
    { ip: "1.2.3.4", port: "0-5" },
    { ip: "1.2.3.4", port: "9-5" },
    { ip: "1.2.3.4", port: 1.5 },
    { ip: "1.2.3.4", proto: "icmp" },
    "1.2.3.4",
  ])("refuses %j", (d) => {
    expect(parseDestination(d)).toBeNull();
  });

  const P = (d: object) => parseDestination(d)!;
  it.each([
    [{ cidr: "10.0.0.0/8" }, { ip: "10.1.2.3", port: 443 }, true],
    [{ cidr: "10.0.0.0/8", port: 443 }, { ip: "10.1.2.3" }, false],
    [{ cidr: "10.0.0.0/8", port: "1-1000" }, { ip: "10.1.2.3", port: "400-443" }, true],
    [{ cidr: "10.0.0.0/16" }, { cidr: "10.0.0.0/8" }, false],
    [{ cidr: "0.0.0.0/0" }, { ip: "192.0.2.1" }, true],
    [{ cidr: "0.0.0.0/0" }, { host: "example.com" }, false],
    [{ host: "Example.com" }, { host: "example.com" }, false],
    [{ host: "example.com", proto: "tcp" }, { host: "example.com" }, false],
    [{ host: "example.com" }, { host: "example.com", proto: "udp" }, true],
  ])("%j covers %j: %s", (a, b, result) => {
    expect(destinationCovers(P(a), P(b))).toBe(result);
  });
});

describe("validateRuleForm", () => {
  const file = (over: Partial<RuleForm>): RuleForm => ({ kind: "file", id: "r1", action: "deny", enabled: true, path: "C:\\x", operation: "any", ...over });
  const net = (destinations: RuleForm["destinations"]): RuleForm => ({ kind: "network", id: "n", action: "allow", enabled: true, destinations });
  const d = (kind: "hostname" | "cidr" | "ip", value: string, ports = "", protocol = "any") => ({ kind, value, ports, protocol });

  it.each([
    ["a valid file rule", file({}), "windows", []],
    ["log on linux", file({ action: "log", path: "/etc/x" }), "linux", [["action", "Action must be allow or deny."]]],
    ["odd action", file({ action: "block" }), "windows", [["action", "Action must be allow, log, or deny."]]],
    ["blank path, odd operation", file({ path: "  ", operation: "write" }), "windows", [["path", "Enter a file path."], ["operation", "Operation must be read, modify, or any."]]],
    ["network path", file({ path: "\\\\srv\\share\\x" }), "windows", [["path", "Network paths aren't protected on Windows — the file driver only covers local NTFS drives."]]],
    ["long UNC form", file({ path: "\\\\?\\UNC\\srv\\s" }), "windows", [["path", "Network paths aren't protected on Windows — the file driver only covers local NTFS drives."]]],
    ["drive without backslash", file({ path: "C:x" }), "windows", [["path", "Windows paths need a backslash after the drive letter, e.g. C:\\path\\to\\file."]]],
    ["Windows path on linux", file({ path: "C:\\x" }), "linux", [["path", expect.stringMatching(/^This looks like a Windows path\. Enforceable on Linux: /)]]],
    ["blank program", { kind: "process", id: "p", action: "allow", enabled: true, app: "" }, "windows", [["app", "Enter a process path or name."]]],
    ["too many stars in a name", { kind: "process", id: "p", action: "allow", enabled: true, app: "a*b*c*" }, "windows", [["app", expect.stringContaining("at most 2 wildcards")]]],
    ["linux program name", { kind: "process", id: "p", action: "allow", enabled: true, app: "git" }, "linux", []],
    ["no destinations", net([]), "windows", [["destinations", "Add at least one destination."]]],
  ] as const)("%s", (_name, form, flavor, expected) => {
    expect(validateRuleForm(form as RuleForm, flavor).map((e) => [e.field, e.message])).toEqual(expected);
  });

  it("checks each destination in its own fields", () => {
    const errors = validateRuleForm(
      net([
        d("hostname", "example.com", "443"),
        d("hostname", " ", "any", "tcp"),
        d("hostname", "*.example.com", "1-2"),
        d("cidr", "10.0.0.0/08"),
        d("cidr", "10.0.0.0/8", "0"),
        d("ip", "01.2.3.4", "5-4", "icmp"),
        d("ip", "1.2.3.4", " ANY "),
        d("ip", "1.2.3.4", "65536"),
      ]),
      "windows",
    );
    expect(errors.map((e) => [e.field, e.message])).toEqual([
      ["destinations.1.value", "Enter a destination."],
      ["destinations.2.value", "Wildcard hostnames are not supported in v1."],
      ["destinations.3.value", "Enter a valid IPv4 CIDR, e.g. 10.0.0.0/8."],
      ["destinations.4.ports", "Enter a port 1-65535, a lo-hi range, or leave blank for any."],
      ["destinations.5.value", "Enter a valid IPv4 address."],
      ["destinations.5.ports", "Enter a port 1-65535, a lo-hi range, or leave blank for any."],
      ["destinations.5.protocol", "Protocol must be tcp, udp, or any."],
      ["destinations.7.ports", "Enter a port 1-65535, a lo-hi range, or leave blank for any."],
    ]);
  });
});

describe("findNeverApplies", () => {
  const rule = (id: string, action: string, path: string, more: object = {}) => ({ id, action, path, enabled: true, ...more });
  const flagged = (policy: object, plane: "file" | "process" | "network" = "file") => Object.fromEntries(findNeverApplies(policy, plane));

  it.each([
    ["deny below a covering allow", [rule("a", "allow", "C:\\Users\\**"), rule("d", "deny", "C:\\Users\\*\\.ssh\\**")], { d: "a" }],
    ["a star cannot absorb a double star", [rule("a", "allow", "C:\\Users\\*\\*"), rule("d", "deny", "C:\\Users\\*\\.ssh\\**")], {}],
    ["duplicate deny id", [rule("a", "allow", "C:\\**"), rule("d", "deny", "C:\\x"), rule("d", "deny", "C:\\y")], {}],
    ["a deny in between decides first", [rule("a0", "deny", "C:\\x\\**"), rule("a", "allow", "C:\\**"), rule("d", "deny", "C:\\x\\y")], {}],
    ["read allow, any deny", [rule("a", "allow", "C:\\**", { operation: "read" }), rule("d", "deny", "C:\\x")], {}],
    ["any allow, read deny", [rule("a", "allow", "C:\\**"), rule("d", "deny", "C:\\x", { operation: "read" })], { d: "a" }],
    ["odd operation", [rule("a", "allow", "C:\\**", { operation: "write" }), rule("d", "deny", "C:\\x", { operation: "write" })], {}],
    ["disabled allow", [rule("a", "allow", "C:\\**", { enabled: 1 }), rule("d", "deny", "C:\\x")], {}],
    ["allow with a bad pattern", [rule("a", "allow", "C:**"), rule("d", "deny", "C:\\x")], {}],
    ["optional folders are not sure", [rule("a", "allow", "C:\\a\\**\\b"), rule("d", "deny", "C:\\a\\b")], {}],
    ["odd records are skipped", [null, "x", { _solo_slot: true }, rule("", "allow", "C:\\**"), rule("a", "allow", "C:\\**"), { ...rule("d", "deny", "C:\\q") }], { d: "a" }],
  ])("%s", (_name, list, expected) => {
    const found = flagged({ file_rules: list });
    expect(Object.fromEntries(Object.entries(found).map(([k, v]) => [k, v.byId]))).toEqual(expected);
  });

  it("names the program rule, its group and its destinations", () => {
    const procs = flagged(
      {
        process_rules: [
          { id: "a", action: "allow", app: "git", enabled: true, vendor_group: "user:0011223344556677", vendor_group_label: "Dev tools" },
          { id: "d", action: "deny", app: "C:\\bin\\git.exe", enabled: true },
        ],
      },
      "process",
    );
    expect(procs).toEqual({ d: { byId: "a", byText: "git", byGroup: "Dev tools" } });

    const nets = flagged(
      {
        network_rules: [
          { id: "a", action: "allow", enabled: true, destinations: [{ cidr: "10.0.0.0/8" }, { host: "x.org", port: "1-9" }] },
          { id: "d", action: "deny", enabled: true, destinations: [{ ip: "10.1.2.3", port: 443 }] },
          { id: "l", action: "deny", enabled: true, match_loopback: true, destinations: [{ ip: "10.1.2.4" }] },
          { id: "a443", action: "allow", enabled: true, destinations: [{ cidr: "10.0.0.0/8", port: 443 }] },
          { id: "bad", action: "deny", enabled: true, destinations: [{ ip: "10.9.9.9" }, { ip: "bad" }] },
        ],
      },
      "network",
    );
    expect(nets).toEqual({ d: { byId: "a", byText: "10.0.0.0/8:any and 1 more", byGroup: null } });
  });

  it("writes the never-applies texts", () => {
    expect(neverAppliesText("process", { byId: "a", byText: "git", byGroup: "Dev tools" })).toBe(
      'Never applies. The allow rule "git" in "Dev tools" above it covers every program this rule covers, and the first matching rule decides. To make this rule block, drag it above that rule, or narrow or turn off that allow.',
    );
    expect(neverAppliesText("network", { byId: "a", byText: "x:any", byGroup: null })).toContain('The allow rule "x:any" above it covers every destination');
    expect(groupNeverAppliesText(1)).toBe("1 rule in this group never applies: an allow rule above covers it. Expand the group to see which.");
    expect(groupNeverAppliesText(3)).toBe("3 rules in this group never apply: an allow rule above covers them. Expand the group to see which.");
  });
});

describe("never-applies on rows", () => {
  const U = { vendor_group: "user:00000000000000aa", vendor_group_label: "G" };
  const policy = {
    file_rules: [
      { id: "a", action: "allow", path: "C:\\**", enabled: true },
      { id: "d1", action: "deny", path: "C:\\x", enabled: true },
      { id: "d2", action: "deny", path: "C:\\y", enabled: true, ...U },
      { id: "d3", action: "deny", path: "C:\\z", enabled: true, ...U },
    ],
  };
  it("flags single rules by their own text and collapsed groups by count", () => {
    const found = findNeverApplies(policy, "file");
    const rows = buildRows(policy, "file", "windows");
    expect(rows.map((r) => rowNeverAppliesText("file", r, found, false))).toEqual([
      null,
      neverAppliesText("file", { byId: "a", byText: "C:\\**", byGroup: null }),
      groupNeverAppliesText(2),
    ]);
    expect(rowNeverAppliesText("file", rows[2]!, found, true)).toBeNull();
  });
});
