import { applyEdit, type PolicyEdit, type Random } from "../../src/policy/edits";
import {
  dialogSubmission,
  formatImpactLine,
  formsEqual,
  listUserGroups,
  ruleFormFor,
  ruleFromForm,
  ruleGroupFor,
} from "../../src/policy/forms";
import type { PolicyDoc, Rule } from "../../src/policy/policyDoc";
import { policyReplyFrom } from "../../src/policy/policyReply";
import { buildRows, rowRejected } from "../../src/policy/rows";
import type { RuleForm } from "../../src/policy/ruleForm";
import { testConnection, testPath } from "../../src/policy/testers";
import { findNeverApplies } from "../../src/policy/neverApplies";

const U1 = "user:0123456789abcdef";
const U2 = "user:00000000000000aa";
const build = { vendor_group: U1, vendor_group_label: "Build" };
const packA = { vendor_group: "pack-a", vendor_group_label: "Pack A" };

function fixture(): PolicyDoc {
  return {
    version: 7,
    other: { keep: true },
    file_rules: [
      { id: "f1", action: "deny", path: "C:\\secret\\**", enabled: true },
      { id: "g1", action: "allow", no_event: true, path: "C:\\a", enabled: true, ...build },
      { _solo_slot: true },
      { id: "g2", action: "allow", path: "C:\\b", enabled: false, ...build },
      { id: "f2", action: "allow", path: "C:\\c", enabled: true },
      { id: "g3", action: "deny", path: "C:\\d", enabled: true, ...build },
      { id: "v1", action: "deny", path: "C:\\v1\\**", enabled: true, source: "library", ...packA },
      { id: "v2", action: "deny", path: "C:\\v2", enabled: false, ...packA },
      { id: "o1", action: "allow", path: "C:\\o", enabled: true, vendor_group: U2, vendor_group_label: "Other" },
    ],
    process_rules: [{ id: "p1", action: "deny", app: "curl", enabled: true }],
    network_rules: [
      { id: "n1", action: "deny", enabled: true, destinations: [{ cidr: "10.0.0.0/8", port: "400-500", proto: "tcp" }, { host: "Example.com" }] },
    ],
  };
}

function sequence(): Random {
  let k = 0;
  let r = 0;
  return { hex16: () => (++k).toString(16).padStart(16, "0"), ruleId: () => `u100${++r}` };
}

const ids = (doc: PolicyDoc, list = "file_rules") => (doc[list] as Rule[]).map((r) => (r._solo_slot ? "|" : r.id));

describe("policy reply", () => {
  it.each([
    [{ ok: false, code: "E_IO", detail: "disk" }, "E_IO: disk"],
    [{ ok: false, code: "E_IO" }, "E_IO"],
    [{ ok: "true" }, "malformed policy response"],
    ["nonsense", "malformed policy response"],
  ])("%j fails with %s", (reply, error) => {
    expect(policyReplyFrom(reply)).toMatchObject({ ok: false, error, policy: null });
  });

  it("keeps raw as received and reduces the rules of the policy", () => {
    const raw = { version: 3, extra: 1, file_rules: [{ _solo_slot: true }, { id: "a", path: "x", junk: 1 }, 5] };
    const r = policyReplyFrom({ ok: true, policy: raw, rejected_patterns: ["x", 2], rejected_rule_ids: { process_rules: ["p"], file_rules: [] } });
    expect(r).toMatchObject({ ok: true, version: 3, raw, rejectedPatterns: ["x"], rejectedRuleIds: { process_rules: ["p"], file_rules: [] } });
    expect(r.policy).toEqual({ version: 3, extra: 1, file_rules: [{ id: "a", path: "x" }, 5] });
    expect(policyReplyFrom({ ok: true, version: 9, policy: raw, rejected_rule_ids: { process_rules: [] } }).rejectedRuleIds).toBeNull();
    expect(policyReplyFrom({ ok: true, version: 9, policy: raw }).version).toBe(9);
  });
});

describe("rows", () => {
  it("splits a user group into runs that share title and note but count their own members", () => {
    const rows = buildRows(fixture(), "file", "windows");
    expect(rows.map((r) => [r.kind, r.shape, r.title, r.note, r.count, r.enabledCount, r.switchedOn])).toEqual([
      ["user", "rule", "C:\\secret\\**", "", 1, 1, true],
      ["user", "group", "Build", "2 of 3 on", 2, 1, true],
      ["user", "rule", "C:\\c", "", 1, 1, true],
      ["user", "group", "Build", "2 of 3 on", 1, 1, true],
      ["vendor", "group", "Pack A", "1 of 2 on", 1, 1, true],
      ["user", "group", "Other", "1 rule", 1, 1, true],
    ]);
    expect(rows[1]!.runMembers!.map((m) => m.id)).toEqual(["g1", "g2"]);
    expect(rows[3]!.runMembers!.map((m) => m.id)).toEqual(["g3"]);
    expect(rows[1]!.memberIds).toEqual(["g1", "g2", "g3"]);
    expect(rows[1]!.action).toBe("mixed");
    expect(rows[2]!.action).toBe("log");
  });

  it("shows network destinations and their globs, and Linux allows as allow", () => {
    const [row] = buildRows(fixture(), "network", "windows");
    expect(row!.title).toBe("10.0.0.0/8");
    expect(row!.matcher).toBe("10.0.0.0/8:400-500/tcp, Example.com:any");
    expect(row!.destinations).toEqual([
      { kind: "cidr", value: "10.0.0.0/8", ports: "400-500", protocol: "tcp" },
      { kind: "hostname", value: "Example.com", ports: "any", protocol: "any" },
    ]);
    expect(buildRows(fixture(), "file", "linux")[2]!.action).toBe("allow");
  });

  it("marks rows a distribution rejected", () => {
    const rows = buildRows(fixture(), "file", "windows");
    const byIds = { by: "ids" as const, process: new Set<string>(), file: new Set(["g3"]) };
    const byPatterns = { by: "patterns" as const, patterns: new Set(["C:\\v2"]) };
    expect(rows.map((r) => rowRejected(r, "file", byIds))).toEqual([false, false, false, true, false, false]);
    expect(rows.map((r) => rowRejected(r, "file", byPatterns))).toEqual([false, false, false, false, true, false]);
  });
});

describe("edit operations", () => {
  const rule = (id: string, more: object = {}) => ({ id, action: "deny", path: `C:\\${id}`, enabled: true, ...more });
  type Case = [string, PolicyEdit, string | null, ((doc: PolicyDoc) => void)?];
  const cases: Case[] = [
    ["toggle", { type: "toggle", kind: "file", id: "g2" }, null, (d) => expect((d.file_rules as Rule[])[3]!.enabled).toBe(true)],
    ["toggle missing", { type: "toggle", kind: "file", id: "zz" }, "rule not found: zz"],
    ["toggle vendor", { type: "toggle", kind: "file", id: "v1" }, "vendor rule is read-only: v1"],
    ["update not an object", { type: "updateUser", kind: "file", id: "zz", patch: [] }, "patch must be an object"],
    ["update to a vendor group", { type: "updateUser", kind: "file", id: "f1", patch: { vendor_group: "pack" } }, "a patch cannot make a rule vendor-owned"],
    ["update the group label", { type: "updateUser", kind: "file", id: "zz", patch: { vendor_group_label: "x" } }, "use a group action to change a rule's group"],
    ["update missing", { type: "updateUser", kind: "file", id: "zz", patch: {} }, "rule not found: zz"],
    ["update vendor", { type: "updateUser", kind: "file", id: "v2", patch: {} }, "vendor rule is read-only: v2"],
    ["update keeps the id", { type: "updateUser", kind: "file", id: "f1", patch: { id: "new", path: "C:\\q" } }, null, (d) => expect((d.file_rules as Rule[])[0]).toMatchObject({ id: "f1", path: "C:\\q" })],
    ["add not an object", { type: "addUser", kind: "file", rule: null }, "rule must be an object"],
    ["add vendor", { type: "addUser", kind: "file", rule: rule("n", packA) }, "cannot add a vendor-grouped rule"],
    ["add without id", { type: "addUser", kind: "file", rule: { id: "" } }, "new rule needs a non-empty string id"],
    ["add used id (other list)", { type: "addUser", kind: "file", rule: rule("p1") }, "rule id already exists: p1"],
    ["add before a pack member", { type: "addUser", kind: "file", rule: rule("n"), beforeId: "v2" }, null, (d) => expect(ids(d)).toEqual(["f1", "g1", "|", "g2", "f2", "g3", "n", "v1", "v2", "o1"])],
    ["add before a group member past a marker", { type: "addUser", kind: "file", rule: rule("n"), beforeId: "g2" }, null, (d) => expect(ids(d).slice(0, 3)).toEqual(["f1", "n", "g1"])],
    ["add before an unknown id", { type: "addUser", kind: "file", rule: rule("n"), beforeId: "zz" }, null, (d) => expect(ids(d).at(-1)).toBe("n")],
    ["remove vendor", { type: "removeUser", kind: "file", id: "v1" }, "vendor rule is read-only: v1"],
    ["vendor rule switch on a user rule", { type: "setVendorRuleEnabled", kind: "file", id: "f1", enabled: false }, "not a vendor rule: f1"],
    ["vendor rule switch", { type: "setVendorRuleEnabled", kind: "file", id: "v2", enabled: true }, null, (d) => expect((d.file_rules as Rule[])[7]!.enabled).toBe(true)],
    ["pack missing", { type: "setVendorGroupEnabled", kind: "file", group: "pack-z", enabled: true }, "vendor group not found: file/pack-z"],
    ["pack head not a head", { type: "setVendorGroupEnabled", kind: "file", group: "pack-a", enabled: true, headId: "v2" }, "the rule list changed; reload and try again"],
    ["pack run", { type: "setVendorGroupEnabled", kind: "file", group: "pack-a", enabled: false, headId: "v1" }, null, (d) => expect((d.file_rules as Rule[]).filter((r) => r.vendor_group === "pack-a").map((r) => r.enabled)).toEqual([false, false])],
    ["create group: name required", { type: "createUserGroup", kind: "file", name: "  ", rule: rule("n") }, "Group name is required."],
    ["create group: name too long", { type: "createUserGroup", kind: "file", name: "x".repeat(65), rule: rule("n") }, "Group name is too long (max 64 characters)."],
    ["create group: name taken", { type: "createUserGroup", kind: "file", name: " build ", rule: rule("n") }, "A group named “Build” already exists on this tab."],
    ["create group: a new rule has no group", { type: "createUserGroup", kind: "file", name: "x", rule: rule("n", { vendor_group_label: "y" }) }, "a new rule cannot carry group fields"],
    ["create group", { type: "createUserGroup", kind: "file", name: " Pack A ", rule: rule("n") }, null, (d) => expect((d.file_rules as Rule[]).at(-1)).toMatchObject({ id: "n", vendor_group: "user:0000000000000001", vendor_group_label: "Pack A" })],
    ["add to a missing group", { type: "addRuleToGroup", kind: "file", key: "pack-a", rule: rule("n") }, "group not found: pack-a"],
    ["add to a group", { type: "addRuleToGroup", kind: "file", key: U1, rule: rule("n") }, null, (d) => expect(ids(d).slice(5, 7)).toEqual(["g3", "n"])],
    ["move to a group", { type: "moveRuleToGroup", kind: "file", id: "f1", key: U2 }, null, (d) => expect(ids(d).at(-1)).toBe("f1")],
    ["move out of no group", { type: "moveRuleOutOfGroup", kind: "file", id: "f1" }, "rule is not in a group: f1"],
    ["move out past its run", { type: "moveRuleOutOfGroup", kind: "file", id: "g1" }, null, (d) => expect(ids(d).slice(0, 4)).toEqual(["f1", "|", "g2", "g1"])],
    ["rename to itself", { type: "renameUserGroup", kind: "file", key: U1, name: "BUILD" }, null, (d) => expect((d.file_rules as Rule[]).filter((r) => r.vendor_group === U1).every((r) => r.vendor_group_label === "BUILD")).toBe(true)],
    ["rename to another's", { type: "renameUserGroup", kind: "file", key: U1, name: "other" }, "A group named “Other” already exists on this tab."],
    ["ungroup", { type: "ungroupUserGroup", kind: "file", key: U1 }, null, (d) => expect((d.file_rules as Rule[]).some((r) => r.vendor_group === U1)).toBe(false)],
    ["delete", { type: "deleteUserGroup", kind: "file", key: U1 }, null, (d) => expect(ids(d)).toEqual(["f1", "|", "f2", "v1", "v2", "o1"])],
    ["group switch", { type: "setUserGroupEnabled", kind: "file", key: "user:ffffffffffffffff", enabled: true }, "group not found: user:ffffffffffffffff"],
    ["group in place", { type: "groupRuleInPlace", kind: "file", id: "g1", name: "Solo" }, null, (d) => {
      expect(ids(d).slice(0, 4)).toEqual(["f1", "|", "g2", "g1"]);
      expect((d.file_rules as Rule[])[3]).toMatchObject({ vendor_group: "user:0000000000000001", vendor_group_label: "Solo" });
    }],
    ["edit and group: to none", { type: "editUserRuleAndGroup", kind: "file", id: "g3", patch: { enabled: false }, target: { kind: "none" } }, null, (d) => expect((d.file_rules as Rule[])[5]).toEqual({ id: "g3", action: "deny", path: "C:\\d", enabled: false })],
    ["edit and group: patch first", { type: "editUserRuleAndGroup", kind: "file", id: "g3", patch: 1, target: { kind: "none" } }, "patch must be an object"],
    ["clone a pack above itself", { type: "cloneExpandVendorGroup", kind: "file", group: "pack-a", headId: "v1" }, null, (d) => {
      expect(ids(d).slice(6, 10)).toEqual(["u1001", "u1002", "v1", "v2"]);
      expect((d.file_rules as Rule[])[6]).toEqual({ id: "u1001", action: "deny", path: "C:\\v1\\**", enabled: true });
    }],
    ["replace a list", { type: "replaceList", list: "process_rules", rules: [] }, null, (d) => expect(d.process_rules).toEqual([])],
  ];
  it.each(cases)("%s", (_name, edit, error, check) => {
    const before = fixture();
    const r = applyEdit(before, edit, sequence());
    expect(before).toEqual(fixture());
    if (error !== null) {
      expect(r).toEqual({ ok: false, error });
      return;
    }
    expect(r.ok).toBe(true);
    if (r.ok) {
      expect(r.doc.other).toEqual({ keep: true });
      check?.(r.doc);
    }
  });

  it("labels the second customised copy of a pack (custom 2)", () => {
    const once = applyEdit(fixture(), { type: "customizeIntoUserGroup", kind: "file", group: "pack-a" }, sequence());
    expect(once.ok).toBe(true);
    const twice = applyEdit(once.ok ? once.doc : {}, { type: "customizeIntoUserGroup", kind: "file", group: "pack-a" }, {
      hex16: () => "00000000000000ff",
      ruleId: (() => {
        let n = 0;
        return () => `x${++n}`;
      })(),
    });
    expect(twice.ok && (twice.doc.file_rules as Rule[]).filter((r) => r.vendor_group_label === "Pack A (custom 2)").map((r) => r.id)).toEqual(["x1", "x2"]);
  });

  it("gives up on keys and ids after eight tries", () => {
    const stuck: Random = { hex16: () => "0123456789abcdef", ruleId: () => "f1" };
    expect(applyEdit(fixture(), { type: "createUserGroup", kind: "file", name: "New", rule: rule("n") }, stuck)).toEqual({ ok: false, error: "could not allocate a group key" });
    expect(applyEdit(fixture(), { type: "cloneExpandVendorGroup", kind: "file", group: "pack-a" }, stuck)).toEqual({ ok: false, error: "could not allocate a fresh rule id" });
  });

  // Rows of the file list: 0 f1, 1 Build(g1,g2), 2 f2, 3 Build(g3), 4 Pack A, 5 Other.
  it.each([
    [1, "g1", 0, null, ["g1", "|", "g2", "f1", "f2", "g3", "v1", "v2", "o1"]],
    [0, "f1", 3, null, ["g1", "|", "g2", "f2", "f1", "g3", "v1", "v2", "o1"]],
    [4, "v1", 6, null, ["f1", "g1", "|", "g2", "f2", "g3", "o1", "v1", "v2"]],
    [2, "f2", 2, "the row is already there", null],
    [2, "f2", 3, "the row is already there", null],
    [2, "f2", 7, "cannot move the row there", null],
    [2, "f2", 1.5, "cannot move the row there", null],
    [2, "f1", 0, "the rule list changed; reload and try again", null],
    [9, "f1", 0, "the rule list changed; reload and try again", null],
  ])("moveRow %s (%s) to %s", (index, firstId, target, error, order) => {
    const r = applyEdit(fixture(), { type: "moveRow", kind: "file", index, firstId, target });
    if (error) expect(r).toEqual({ ok: false, error });
    else expect(r.ok && ids(r.doc)).toEqual(order);
  });

  it("refuses to move a row whose id is not unique, or a list that is not one", () => {
    const doc = fixture();
    (doc.file_rules as Rule[]).push({ id: "f1", path: "C:\\dup" });
    expect(applyEdit(doc, { type: "moveRow", kind: "file", index: 0, firstId: "f1", target: 2 })).toEqual({ ok: false, error: "cannot move: more than one rule has the id f1" });
    expect(applyEdit({ file_rules: "x" }, { type: "moveRow", kind: "file", index: 0, firstId: "f1", target: 1 })).toEqual({ ok: false, error: "the rule list changed; reload and try again" });
  });
});

describe("forms", () => {
  const form = (over: Partial<RuleForm>): RuleForm => ({ kind: "file", id: "", action: "log", enabled: true, path: " C:\\x ", operation: "read", ...over });

  it.each([
    [form({}), "windows", { id: "u1001", action: "allow", no_event: false, enabled: true, path: "C:\\x", operation: "read" }],
    [form({ id: " r ", action: "allow" }), "windows", { id: "r", action: "allow", no_event: true, enabled: true, path: "C:\\x", operation: "read" }],
    [form({ id: "r", action: "deny" }), "windows", { id: "r", action: "deny", no_event: false, enabled: true, path: "C:\\x", operation: "read" }],
    [form({ id: "r", action: "log" }), "linux", { id: "r", action: "allow", enabled: true, path: "C:\\x", operation: "read" }],
    [
      { kind: "network", id: "n", action: "deny", enabled: false, destinations: [
        { kind: "hostname", value: " a.org ", ports: "443", protocol: "tcp" },
        { kind: "cidr", value: "10.0.0.0/8", ports: "1-9", protocol: "any" },
        { kind: "ip", value: "1.2.3.4", ports: "any", protocol: "udp" },
        { kind: "ip", value: "1.2.3.5", ports: "bad", protocol: "any" },
      ] } as RuleForm,
      "windows",
      { id: "n", action: "deny", no_event: false, enabled: false, destinations: [
        { host: "a.org", proto: "tcp", port: 443 },
        { cidr: "10.0.0.0/8", proto: "any", port: "1-9" },
        { ip: "1.2.3.4", proto: "udp" },
        { ip: "1.2.3.5", proto: "any" },
      ] },
    ],
  ] as const)("form to rule %#", (f, flavor, rule) => {
    expect(ruleFromForm(f as RuleForm, flavor, sequence())).toEqual(rule);
  });

  it("reads a rule back into its form, groups and impact", () => {
    const doc = fixture();
    expect(ruleFormFor(doc, "file", "g2", "windows")).toEqual({ kind: "file", id: "g2", action: "log", enabled: false, path: "C:\\b", operation: "any" });
    expect(ruleFormFor(doc, "file", "v1", "windows")).toBeNull();
    expect(ruleFormFor(doc, "file", "zz", "windows")).toBeNull();
    expect(ruleFormFor(doc, "network", "n1", "windows")!.destinations![0]).toEqual({ kind: "cidr", value: "10.0.0.0/8", ports: "400-500", protocol: "tcp" });
    expect(ruleGroupFor(doc, "file", "g3")).toEqual({ kind: "existing", key: U1 });
    expect(ruleGroupFor(doc, "file", "v1")).toEqual({ kind: "none" });
    expect(listUserGroups(doc, "file")).toEqual([{ key: U1, label: "Build" }, { key: U2, label: "Other" }]);
    expect(formatImpactLine(doc, "This PC")).toBe("This policy enforces 5 deny / 3 allow rules on This PC");
    expect(formatImpactLine({ file_rules: [{ id: "a", action: "allow", enabled: false }, { id: "b", action: "log", enabled: true }] }, "x")).toBe(
      "This policy only observes (no enforcing rules)",
    );
    expect(formsEqual(form({ id: "a" }), form({ id: "b", path: "C:\\x" }), "windows")).toBe(true);
    expect(formsEqual(form({}), form({ operation: "any" }), "windows")).toBe(false);
  });

  it.each([
    ["rule gone", (d: PolicyDoc) => ((d.file_rules as Rule[]).splice(3, 1), d), null, "This rule no longer exists — the policy was reloaded underneath this dialog."],
    ["rule became a pack rule", (d: PolicyDoc) => (Object.assign((d.file_rules as Rule[])[3]!, packA), d), null, "This dialog no longer matches the rule it was opened for. Close and reopen it."],
    ["rule changed", (d: PolicyDoc) => (((d.file_rules as Rule[])[3]!.path = "C:\\z"), d), null, "This rule changed since you opened it. Close and reopen to edit the current version."],
    ["group changed", (d: PolicyDoc) => (Object.assign((d.file_rules as Rule[])[3]!, { vendor_group: U2 }), d), null, "This rule's group changed since you opened it. Close and reopen to edit the current version."],
  ])("dialog staleness: %s", (_name, change, _x, error) => {
    const opened = { form: ruleFormFor(fixture(), "file", "g2", "windows")!, group: ruleGroupFor(fixture(), "file", "g2") };
    expect(dialogSubmission(change(fixture()), opened, opened.form, opened.group, "windows")).toEqual({ ok: false, error });
  });

  it("submits nothing, an update, or an edit with the group", () => {
    const doc = fixture();
    const opened = { form: ruleFormFor(doc, "file", "g2", "windows")!, group: ruleGroupFor(doc, "file", "g2") };
    expect(dialogSubmission(doc, opened, opened.form, opened.group, "windows")).toEqual({ ok: true, edit: null });
    const changed = { ...opened.form, path: "C:\\new" };
    expect(dialogSubmission(doc, opened, changed, opened.group, "windows")).toEqual({
      ok: true,
      edit: { type: "updateUser", kind: "file", id: "g2", patch: { action: "allow", no_event: false, enabled: false, path: "C:\\new", operation: "any" } },
    });
    expect(dialogSubmission(doc, opened, opened.form, { kind: "none" }, "windows")).toEqual({
      ok: true,
      edit: { type: "editUserRuleAndGroup", kind: "file", id: "g2", patch: {}, target: { kind: "none" } },
    });
  });
});

describe("testers", () => {
  const rows = (doc: PolicyDoc, kind: "file" | "process" | "network") => buildRows(doc, kind, "windows");

  it.each([
    ["", -1, null, null],
    ["C:\\secret\\k.pem", 0, "f1", "deny"],
    ["C:\\b", -1, null, null],
    ["c:\\A", 1, "g1", "allow"],
    ["C:\\d", 3, "g3", "deny"],
    ["C:\\v1\\x", 4, "v1", "deny"],
    ["C:\\v2", -1, null, null],
    ["o", -1, null, null],
  ])("path %j", (text, index, memberId, action) => {
    expect(testPath(text, rows(fixture(), "file"), "file")).toEqual({ index, memberId, action });
  });

  it("matches a bare program name with and without .exe, and a bare test text in any folder", () => {
    const r = rows(fixture(), "process");
    expect(testPath("C:\\tools\\curl.exe", r, "process")).toMatchObject({ index: 0, memberId: "p1" });
    expect(testPath("curl", r, "process")).toMatchObject({ index: 0 });
    expect(testPath("curl.exe", r, "file").index).toBe(-1);
  });

  it.each([
    ["10.1.2.3:443", 0],
    ["10.1.2.3:80", -1],
    ["10.1.2.3", -1],
    ["example.COM", 0],
    ["example.com:1", 0],
    ["11.0.0.1:443", -1],
    ["example.com:x", -1],
    ["a b", -1],
  ])("connection %j", (text, index) => {
    expect(testConnection(text, rows(fixture(), "network")).index).toBe(index);
  });
});

describe("replies of any shape", () => {
  const odd: unknown[] = [
    null,
    7,
    "x",
    [],
    { ok: true },
    { ok: true, policy: [] },
    { ok: true, policy: { file_rules: "x", process_rules: null, network_rules: {} } },
    { ok: true, policy: { file_rules: [null, 1, "s", [], { id: 5 }, { id: "a", path: 9, vendor_group: 1 }, { _solo_slot: true, id: "m" }] } },
    { ok: true, policy: { network_rules: [{ id: "n", action: "deny", enabled: true, destinations: [null, { ip: 5 }, "x"] }, { id: "n", action: "allow", enabled: true, destinations: "all" }] } },
    { ok: true, policy: { process_rules: [{ id: "p", action: "deny", enabled: true, app: "\0" }, { id: "q", action: "allow", enabled: true, app: "*".repeat(10_000) }] } },
  ];
  it.each(odd)("%j gives rows and an analysis without a throw", (reply) => {
    const r = policyReplyFrom(reply);
    for (const kind of ["file", "process", "network"] as const) {
      expect(() => buildRows(r.raw, kind, "windows")).not.toThrow();
      expect(() => findNeverApplies(r.raw, kind)).not.toThrow();
      expect(() => testPath("C:\\x", buildRows(r.raw, kind, "windows"), "file")).not.toThrow();
      expect(() => testConnection("1.2.3.4:5", buildRows(r.raw, kind, "windows"))).not.toThrow();
    }
  });
});
