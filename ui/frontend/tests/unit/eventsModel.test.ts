import {
  applyLiveRow,
  applyOlderPage,
  applyRefresh,
  dropResync,
  EMPTY_BUFFERS,
  LIVE_LIMIT,
  mergedRows,
  OLDER_LIMIT,
  reconnectDelay,
  type Buffers,
} from "../../src/events/buffers";
import { DEFAULT_FILTERS, olderFooterHidden, rowPasses, validOrigin, type EventFilters } from "../../src/events/filters";
import { unicodeHostLabels } from "../../src/events/hostLabels";
import { displayFolder, folderAdded, folderPattern, readNoiseReply } from "../../src/events/noise";
import { duplicateKey, normalizeEvent, readEventsReply, type EventRow } from "../../src/events/normalize";
import { allowRuleFor, linkEventToRule, operationFromAccess } from "../../src/events/ruleLink";
import { isMarker, mergeTimeline, type DistroEvents } from "../../src/events/timeline";

const SEP = "\u0001";
const row = (record: Record<string, unknown>, uid = "x") => normalizeEvent(record, uid);

describe("normalizeEvent", () => {
  it.each([
    ["file_denied", "deny", "file", true, "deny"],
    ["file_allowed", "allowed", "file", true, "allow"],
    ["network_logged", "log", "network", true, "logged"],
    ["process_log", "", "proc", true, "logged"],
    ["process_exit", "denied", "proc", false, "deny"],
    ["agent_verified", 7, "proc", false, "logged"],
    ["", undefined, "proc", false, "logged"],
  ])("type %s with action %s: kind %s, decision %s, action %s", (type, action, kind, decision, want) => {
    const r = row({ event_type: type, action });
    expect([r.kind, r.isDecision, r.action, r.subkind]).toEqual([kind, decision, want, type]);
  });

  it.each([
    // [ancestor_chain, parent_path, agent]
    [`C:\\Tools\\Claude.EXE${SEP}C:\\x\\cmd.exe`, "", "claude"],
    ["/usr/bin/cursor", "", "cursor"],
    ["C:\\a\\copilot-runtime.exe", "", "copilot"],
    ["C:\\a\\all.exe", "", "all.exe"],
    ["C:\\a\\Other", "", "other.exe"],
    ["C:\\a\\.exe", "", ".exe"],
    ["C:\\a\\ÄGENT.exe", "", "Ägent"],
    ["C:\\a\\mytool.exe", "", "mytool"],
    ["", "C:\\Program Files\\Codex.exe", "codex"],
    ["", "C:\\x\\copilot-runtime.exe", "copilot"],
    ["", "C:\\x\\notepad.exe", "other"],
    [`${SEP}C:\\a\\claude.exe`, "", "other"],
    [42, 42, "other"],
  ])("agent from chain %j and parent %j is %s", (chain, parent, agent) => {
    expect(row({ ancestor_chain: chain, parent_path: parent }).agent).toBe(agent);
  });

  it("takes the process from the parent path, or from the target for agent verification types", () => {
    expect(row({ parent_path: "C:\\a\\node.exe", target_path: "C:\\b\\x.exe", event_type: "agent_verified" }).process).toBe("node.exe");
    expect(row({ target_path: "C:\\b\\claude.exe", event_type: "agent_signature_invalid" }).process).toBe("claude.exe");
    expect(row({ target_path: "C:\\b\\claude.exe", event_type: "file_denied" }).process).toBe("");
  });

  it.each([
    [-2, "block list", -2],
    [0, "— no match", -1],
    [-1, "— no match", -1],
    [-7, "— no match", -1],
    [5, "#5", 5],
    [Number.NaN, "— no match", -1],
    ["5", "— no match", -1],
  ])("rule_id %s reads %s (index %s)", (ruleId, rule, idx) => {
    const r = row({ rule_id: ruleId });
    expect([r.rule, r.ruleIdx]).toEqual([rule, idx]);
  });

  it.each([
    ["process_denied", "0x1", "exec"],
    ["network_denied", "", "net"],
    ["network_denied", "connect", "connect"],
    ["file_denied", "", "open"],
    ["file_denied", "0x2", "0x2"],
  ])("%s with access %j gives syscall %s", (type, mode, syscall) => {
    expect(row({ event_type: type, access_mode: mode }).syscall).toBe(syscall);
  });

  it("defaults mistyped and non-finite members, splits chains and bounds the repeat count", () => {
    const r = row({ id: Infinity, pid: "12", repeat_count: 2.5, argv_chain: ` a ${SEP}${SEP} b ${SEP}`, timestamp: "not a time", remote_host: 5 });
    expect([r.id, r.pid, r.repeatCount, r.chain, r.t, r.remoteHost]).toEqual([0, 0, 1, ["a", "b"], "not a time", ""]);
    expect(row({ repeat_count: 3 }).repeatCount).toBe(3);
    for (const bad of [null, 7, "x", [1], undefined]) expect(row(bad as never).kind).toBe("proc");
  });

  it("copes with a 100 KB path and a chain of 1,000 entries", () => {
    const path = `C:\\${"a".repeat(100_000)}`;
    const chain = Array.from({ length: 1000 }, (_, i) => `p${i}`).join(SEP);
    const r = row({ target_path: path, argv_chain: chain, ancestor_chain: chain });
    expect([r.resource.length, r.chain.length, r.agent]).toEqual([path.length, 1000, "p0"]);
  });

  it("keys duplicates by time, pid, type, resource, action, syscall, process and day", () => {
    const base = { timestamp: "2026-12-17T10:00:00Z", pid: 4, event_type: "file_denied", target_path: "C:\\x", action: "deny", parent_path: "C:\\n.exe" };
    expect(duplicateKey(row(base))).toBe(duplicateKey(row({ ...base, id: 9, repeat_count: 5 })));
    expect(duplicateKey(row(base))).not.toBe(duplicateKey(row({ ...base, pid: 5 })));
  });

  it("reads get-events replies of any shape", () => {
    expect(readEventsReply({ events: [1], total: 3, has_more: "yes", error: "" })).toEqual({ events: [1], total: 3, hasMore: false, error: null });
    expect(readEventsReply("x")).toEqual({ events: [], total: 0, hasMore: false, error: null });
    expect(readEventsReply({ error: "query_failed" }).error).toBe("query_failed");
  });
});

const rec = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  event_type: "file_logged",
  action: "logged",
  timestamp: new Date(Date.UTC(2026, 11, 17, 10, 0, 0) + id * 1000).toISOString(),
  pid: id,
  target_path: `C:\\f${id}`,
  ...over,
});
const reply = (events: unknown[]) => ({ events, total: events.length, hasMore: false, error: null });
const live = (over: Record<string, unknown>, n: number): EventRow => normalizeEvent({ ...rec(0), ...over }, `l${n}`);
const ids = (rows: EventRow[]) => rows.map((r) => r.id);

describe("event buffers", () => {
  it("merges the significant reply's rows that the first reply lacks, and keeps live-only rows without a stored copy", () => {
    let b: Buffers = applyLiveRow(EMPTY_BUFFERS, live({ pid: 77, target_path: "C:\\live" }, 1));
    b = applyLiveRow(b, live({ pid: 5, target_path: "C:\\f5", timestamp: rec(5).timestamp }, 2));
    b = applyRefresh(b, reply([rec(5), rec(4)]), reply([rec(4), rec(2)]));
    expect(b.live.map((r) => r.uid)).toEqual(["l1", "s5", "s4", "s2"]);
    expect([b.older.cursor, b.older.hasMore]).toEqual([4, false]);
  });

  it("the 1,001st live row pushes an ordinary row out, but denials and rule hits stay (up to 500)", () => {
    let b = applyRefresh(EMPTY_BUFFERS, reply([rec(1, { event_type: "file_denied", action: "denied" }), rec(2, { rule_id: 3 }), rec(3)]), null);
    expect(ids(b.live)).toEqual([3, 2, 1]);
    for (let i = 0; i < LIVE_LIMIT; i++) b = applyLiveRow(b, live({ pid: 1000 + i }, i));
    expect(b.live.length).toBe(LIVE_LIMIT + 2);
    expect(ids(b.live.slice(-2))).toEqual([2, 1]);
    expect(b.older.rows.map((r) => r.id)).toEqual([3]);
    // Only 500 kept rows beyond the limit.
    let many = applyRefresh(EMPTY_BUFFERS, reply(Array.from({ length: 600 }, (_, i) => rec(600 - i, { action: "denied", event_type: "file_denied" }))), null);
    for (let i = 0; i < LIVE_LIMIT; i++) many = applyLiveRow(many, live({ pid: 5000 + i }, i));
    expect(many.live.length).toBe(LIVE_LIMIT + 500);
  });

  it("coalesces a repeat by coalesce id and key in place, keeping the row's uid", () => {
    let b = applyLiveRow(EMPTY_BUFFERS, live({ coalesce_id: "c", repeat_count: 1 }, 1));
    b = applyLiveRow(b, live({ pid: 9 }, 2));
    b = applyLiveRow(b, live({ coalesce_id: "c", repeat_count: 4 }, 3));
    expect(b.live.map((r) => [r.uid, r.repeatCount])).toEqual([
      ["l2", 1],
      ["l1", 4],
    ]);
    b = applyLiveRow(b, live({ coalesce_id: "c", target_path: "C:\\other" }, 4));
    expect(b.live.length).toBe(3);
  });

  it("older pages skip rows either buffer holds, cap at 5,000 and stop there", () => {
    let b = applyRefresh(EMPTY_BUFFERS, reply(Array.from({ length: 500 }, (_, i) => rec(100_000 - i))), null);
    expect([b.older.cursor, b.older.hasMore]).toEqual([99_501, true]);
    b = applyOlderPage(b, reply([rec(99_501), ...Array.from({ length: 499 }, (_, i) => rec(99_500 - i))]));
    // The page held 500 rows (one already loaded), so there may be more.
    expect([b.older.rows.length, b.older.cursor, b.older.hasMore]).toEqual([499, 99_002, true]);
    let next = 99_001;
    while (!b.older.capped) {
      b = applyOlderPage(b, reply(Array.from({ length: 500 }, () => rec(next--))));
    }
    expect([b.older.rows.length, b.older.hasMore]).toEqual([OLDER_LIMIT, false]);
    expect(mergedRows(b).length).toBe(500 + OLDER_LIMIT);
    const merged = ids(mergedRows(b));
    expect(merged).toEqual([...merged].sort((x, y) => y - x));
  });

  it("reconnects after 1, 2, 4, 8, 16, 30, 30 seconds", () => {
    expect([0, 1, 2, 3, 4, 5, 6].map(reconnectDelay)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });

  it.each([
    [3, 5, "notice"],
    [5, 3, "silent"],
    [5, 5, "none"],
    [null, 5, "none"],
    [5, null, "none"],
  ])("drop counters %s then %s: %s", (a, b, want) => {
    expect(dropResync(a, b)).toBe(want);
  });
});

describe("filters", () => {
  const now = Date.UTC(2026, 11, 17, 12, 0, 0);
  const at = (msAgo: number) => new Date(now - msAgo).toISOString();
  const f = (over: Partial<EventFilters>): EventFilters => ({ ...DEFAULT_FILTERS, range: "all", ...over });
  const r = (over: Record<string, unknown>) => row({ event_type: "file_denied", action: "denied", timestamp: at(1000), ...over });

  it.each([
    ["process_exit never shows", r({ event_type: "process_exit" }), f({}), false],
    ["agent_scoped never shows", r({ event_type: "agent_scoped" }), f({ action: "all" }), false],
    ["a denial passes Denied", r({}), f({ action: "deny" }), true],
    ["a denial fails Allowed", r({}), f({ action: "allow" }), false],
    ["a non-decision fails a chosen action", r({ event_type: "agent_verified", action: "deny" }), f({ action: "deny" }), false],
    ["kind", r({}), f({ kind: "network" }), false],
    ["agent other", r({}), f({ agent: "other" }), true],
    ["agent claude", r({ ancestor_chain: "C:\\claude.exe" }), f({ agent: "claude" }), true],
    ["range edge inside", r({ timestamp: at(3600_000) }), f({ range: "1h" }), true],
    ["range edge outside", r({ timestamp: at(3600_001) }), f({ range: "1h" }), false],
    ["unparsable time with a range", r({ timestamp: "soon" }), f({ range: "7d" }), false],
    ["unparsable time without a range", r({ timestamp: "soon" }), f({ range: "all" }), true],
    ["search in resource", r({ target_path: "C:\\Secret\\A" }), f({ search: "secret\\a" }), true],
    ["search in remote host", r({ remote_host: "Evil.example" }), f({ search: "evil" }), true],
    ["search in rule", r({ rule_id: 42 }), f({ search: "#42" }), true],
    ["search in process", r({ parent_path: "C:\\x\\Node.exe" }), f({ search: "node" }), true],
    ["search misses", r({}), f({ search: "nothing" }), false],
    ["host origin hides mirrored rows", normalizeEvent({}, "w", { kind: "wsl", guid: "g", name: "d" }), f({ origin: "host" }), false],
    ["distribution origin", normalizeEvent({}, "w", { kind: "wsl", guid: "g", name: "d" }), f({ origin: "wsl:g" }), true],
  ])("%s", (_, event, filters, pass) => {
    expect(rowPasses(event, filters, now)).toBe(pass);
  });

  it("a vanished distribution switches the origin back to All", () => {
    expect(validOrigin("wsl:gone", ["g"])).toBe("all");
    expect(validOrigin("wsl:g", ["g"])).toBe("wsl:g");
    expect(validOrigin("host", [])).toBe("host");
  });

  it("hides the older-pages footer once the history reaches 10 minutes before the range", () => {
    expect(olderFooterHidden("1h", at(3600_000 + 9 * 60_000), now)).toBe(false);
    expect(olderFooterHidden("1h", at(3600_000 + 11 * 60_000), now)).toBe(true);
    expect(olderFooterHidden("all", at(1e10), now)).toBe(false);
  });
});

describe("linkEventToRule and allowRuleFor", () => {
  const policy = {
    file_rules: [
      { id: "f1", path: "C:\\Users\\**", action: "allow" },
      { id: "dup", path: "A" },
      { id: "dup", path: "B" },
    ],
    process_rules: [{ id: "p1", app: "**\\git.exe", vendor_group: "dev-tools", vendor_group_label: "Dev tools" }],
    network_rules: [{ id: "n1", destinations: [{ host: "a.example", port: 443 }, { ip: "1.2.3.4" }, { cidr: "10.0.0.0/8" }] }],
  };
  const decision = (over: Record<string, unknown>) => row({ event_type: "file_denied", action: "denied", rule_id: 1, matched_rule_id: "f1", target_path: "\\??\\C:\\Users\\me\\x.txt", ...over });

  it.each([
    ["a mirrored row", normalizeEvent({ event_type: "file_denied", rule_id: 1, matched_rule_id: "f1" }, "w", { kind: "wsl", guid: "g", name: "d" }), policy, { kind: "none" }],
    ["a non-decision", decision({ event_type: "agent_verified" }), policy, { kind: "none" }],
    ["no policy", decision({}), null, { kind: "none" }],
    ["the block list", decision({ rule_id: -2 }), policy, { kind: "none" }],
    ["no match", decision({ rule_id: 0 }), policy, { kind: "nomatch" }],
    ["no rule id", decision({ matched_rule_id: "" }), policy, { kind: "unlinked", ruleIdx: 1 }],
    ["an organisation rule", decision({ source: "org_policy", matched_rule_id: "o7" }), policy, { kind: "org", id: "o7" }],
    ["a rule that is gone", decision({ matched_rule_id: "zz" }), policy, { kind: "gone", id: "zz" }],
    ["a shared id", decision({ matched_rule_id: "dup" }), policy, { kind: "ambiguous", id: "dup" }],
    ["a file rule", decision({}), policy, { kind: "linked", plane: "file", id: "f1", text: "C:\\Users\\**", packLabel: null }],
    [
      "a process rule in a pack",
      decision({ event_type: "process_denied", matched_rule_id: "p1" }),
      policy,
      { kind: "linked", plane: "process", id: "p1", text: "**\\git.exe", packLabel: "Dev tools" },
    ],
    [
      "a network rule",
      decision({ event_type: "network_denied", matched_rule_id: "n1" }),
      policy,
      { kind: "linked", plane: "network", id: "n1", text: "a.example:443 and 2 more", packLabel: null },
    ],
  ])("%s", (_, event, doc, want) => {
    expect(linkEventToRule(event, doc)).toEqual(want);
  });

  it.each([
    ["0x1", "read"],
    ["0X01", "read"],
    ["0x3", "any"],
    ["0x6", "modify"],
    ["0x2", "modify"],
    ["0x0", "any"],
    ["0x11", "any"],
    ["0x10", "any"],
    ["1", "any"],
    ["0xzz", "any"],
    ["", "any"],
  ])("access mode %j stages operation %s", (mode, op) => {
    expect(operationFromAccess(mode)).toBe(op);
  });

  it("stages file and process rules above the deciding rule, and none for network or two-path rows", () => {
    const file = decision({ access_mode: "0x1" });
    expect(allowRuleFor(file, linkEventToRule(file, policy))).toEqual({
      form: { kind: "file", id: "", action: "allow", enabled: true, path: "C:\\Users\\me\\x.txt", operation: "read" },
      beforeId: "f1",
    });
    const proc = decision({ event_type: "process_denied", rule_id: 0, target_path: "C:\\Tools\\curl.exe" });
    expect(allowRuleFor(proc, { kind: "nomatch" })).toEqual({ form: { kind: "process", id: "", action: "allow", enabled: true, app: "curl.exe" }, beforeId: null });
    expect(allowRuleFor(decision({ event_type: "process_denied", target_path: "C:\\dir\\" }), { kind: "nomatch" })).toBeNull();
    expect(allowRuleFor(decision({ event_type: "network_denied" }), { kind: "nomatch" })).toBeNull();
    expect(allowRuleFor(decision({ secondary_path: "C:\\b" }), { kind: "nomatch" })).toBeNull();
    expect(allowRuleFor(decision({ target_path: "" }), { kind: "nomatch" })).toBeNull();
    expect(allowRuleFor(file, { kind: "gone", id: "f1" })).toBeNull();
  });
});

describe("unicodeHostLabels", () => {
  it.each([
    ["xn--mnchen-3ya.example", ["münchen", "example"]],
    ["xn--mnchen-3ya.example (+3)", ["münchen", "example"]],
    ["xn--mnchen-3ya.example.", ["münchen", "example", ""]],
    ["plain.example", null],
    ["xn--zca.example", null], // ß
    ["xn--1ug.example", null], // a zero-width joiner
    ["xn--mnchen-3ya..example", null],
    ["-xn--mnchen-3ya.example", null],
    ["xn--mnchen-3ya-.example", null],
    [`xn--${"a".repeat(60)}.example`, null],
    ["xn--ab_c.example", null],
    ["xn--mnchen-3ya.exa mple", null],
    ["xn--99999999999999.example", null],
  ])("%s", (host, want) => {
    expect(unicodeHostLabels(host)).toEqual(want);
  });
});

describe("Smart optimize reading", () => {
  it("skips suggestions without a folder and defaults the rest", () => {
    const r = readNoiseReply({
      total: "many",
      suggestions: [
        { path: "C:\\Users\\dev\\proj\\", count: 10, pct: 50, parent_path: "C:\\Users\\dev", parent_count: "x", sample_paths: ["a", 3] },
        { path: "" },
        { count: 3 },
        null,
      ],
    });
    expect(r).toEqual({
      total: 0,
      suggestions: [{ path: "C:\\Users\\dev\\proj\\", count: 10, pct: 50, parent: { path: "C:\\Users\\dev", count: 0, pct: 0 }, samples: ["a"] }],
    });
    for (const odd of [null, [], "x", { suggestions: "x" }]) expect(readNoiseReply(odd).suggestions).toEqual([]);
  });

  it("shows profile folders as %USERPROFILE% and stages the folder pattern", () => {
    expect(displayFolder("c:\\users\\Dev\\proj")).toBe("%USERPROFILE%\\proj");
    expect(displayFolder("D:\\data")).toBe("D:\\data");
    expect(folderPattern("C:\\a\\b\\")).toBe("C:\\a\\b\\**");
    expect(folderPattern("C:\\a/")).toBe("C:\\a\\**");
  });

  it("reads Added from an enabled user rule with the folder's pattern, in any case", () => {
    const doc = (rule: Record<string, unknown>) => ({ file_rules: [{ id: "x", path: "c:\\A\\**", enabled: true, ...rule }] });
    expect(folderAdded(doc({}), "C:\\a")).toBe(true);
    expect(folderAdded(doc({ enabled: false }), "C:\\a")).toBe(false);
    expect(folderAdded(doc({ vendor_group: "pack", vendor_group_label: "Pack" }), "C:\\a")).toBe(false);
    expect(folderAdded(null, "C:\\a")).toBe(false);
  });
});

describe("WSL timeline merge", () => {
  const payload = (id: number, ts: string) => JSON.stringify({ id, event_type: "file_denied", action: "denied", target_path: `/home/u/f${id}`, timestamp: ts });
  const distro: DistroEvents = {
    guid: "g1",
    name: "Ubuntu",
    events: [
      { gen: "a", id: 7, ts: "2026-12-17T10:00:05Z", payload: payload(7, "x") },
      { gen: "a", id: 6, ts: "2026-12-17T10:00:02Z", payload: "{not json" },
      { gen: "a", id: 5, ts: "2026-12-17T10:00:01Z", payload: payload(5, "x") },
    ],
    markers: [
      { gen: "a", beforeId: 6, kind: "purged", missingCount: 12 },
      { gen: "b", beforeId: 1, kind: "generation_reset", missingCount: null },
    ],
  };
  const host = [row({ id: 9, timestamp: "2026-12-17T10:00:03Z" }, "s9"), row({ id: 8, timestamp: "bad" }, "s8")];

  it("orders host and mirrored rows by time, skips unparsable payloads and places markers", () => {
    const items = mergeTimeline(host, [distro], "all");
    expect(items.map((i) => (isMarker(i) ? i.text : i.uid))).toEqual([
      "w:g1:a:7",
      "WSL Ubuntu: ~12 events purged in-distro before sync",
      "s9",
      "w:g1:a:5",
      "s8",
      "WSL Ubuntu: history reset in distro (agent reinstall) — earlier events may be unrecoverable",
    ]);
    const mirrored = items.find((i) => !isMarker(i) && i.uid === "w:g1:a:7") as EventRow;
    expect([mirrored.ts, mirrored.origin]).toEqual(["2026-12-17T10:00:05Z", { kind: "wsl", guid: "g1", name: "Ubuntu" }]);
  });

  it("follows the origin filter", () => {
    expect(mergeTimeline(host, [distro], "host").every((i) => !isMarker(i) && !i.origin)).toBe(true);
    expect(mergeTimeline(host, [distro], "wsl:g1").some((i) => !isMarker(i) && !i.origin)).toBe(false);
  });
});
