import { normalizeEvent } from "../../src/events/normalize";
import {
  NEVER_SEEN,
  ageText,
  breakGlassDurations,
  breakGlassFailureText,
  durationLabel,
  historyPeriod,
  initialDuration,
  monitoredCount,
  monitoredViewFromReply,
  pausedUntilText,
  trayPathText,
  type MonitoredView,
} from "../../src/tray/trayModel";

const entry = (extra: Record<string, unknown>) => ({
  ancestor_root: "claude",
  canonical_name: "node",
  pid: 100,
  task_cookie: 1,
  process_path: "C:\\bin\\node.exe",
  is_root: false,
  added_wall_ns: 0,
  root_exited: false,
  root_pid: 50,
  root_task_cookie: 7,
  ...extra,
});
const listReply = (entries: unknown[], extra: Record<string, unknown> = {}) => ({ schema_version: 1, entries, ...extra });
const LIST = monitoredViewFromReply(listReply([entry({})]), null);

describe("monitoredViewFromReply", () => {
  it.each([
    ["schema 2", { schema_version: 2, entries: [] }, { kind: "hard" }],
    ["no schema", { entries: [] }, { kind: "hard" }],
    ["error member", { schema_version: 1, error: "denied" }, { kind: "hard" }],
    ["closed by a stopped service", { schema_version: 1, availability: { state: "closed", reason: "service_down" } }, { kind: "banner", text: "Ostrik exec driver is not installed or disabled" }],
    ["closed", { schema_version: 1, availability: { state: "closed" } }, { kind: "banner", text: "Monitored is temporarily unavailable" }],
    ["unsupported", { schema_version: 1, availability: { state: "unsupported" } }, { kind: "banner", text: "Monitored needs a matching Ostrik driver and app" }],
    ["exec not running", { schema_version: 1, availability: { state: "exec_not_running" } }, { kind: "banner", text: "Process control is off — Ostrik exec driver not running" }],
    ["disarmed", { schema_version: 1, availability: { state: "disarmed" } }, { kind: "banner", text: "Enforcement is off" }],
    ["unknown availability state with entries", { schema_version: 1, availability: { state: "sideways" }, entries: [] }, { kind: "empty" }],
    ["entries not an array", { schema_version: 1, entries: "x" }, { kind: "empty" }],
    ["scan mode ignores entries", { schema_version: 1, source_mode: "scan", entries: [entry({})] }, { kind: "empty" }],
  ])("%s", (_name, reply, expected) => {
    expect(monitoredViewFromReply(reply, null)).toEqual(expected);
  });

  it.each(["reconciling", "truncated", "io_error", "busy"])("state %s keeps a list, marked stale, and otherwise the previous view", (state) => {
    const reply = { schema_version: 1, availability: { state } };
    const kept = monitoredViewFromReply(reply, LIST);
    expect(kept).toEqual({ ...LIST, stale: true });
    expect(monitoredCount(kept)).toEqual({ count: 1, stale: true });
    expect(monitoredViewFromReply(reply, { kind: "empty" })).toEqual({ kind: "empty" });
    expect(monitoredViewFromReply(reply, null)).toEqual(NEVER_SEEN);
  });

  it.each([[null], ["text"], [[1, 2]]])("a failed or odd reply %j keeps the previous view", (reply) => {
    expect(monitoredViewFromReply(reply, LIST)).toEqual({ ...LIST, stale: true });
    expect(monitoredViewFromReply(reply, null)).toEqual(NEVER_SEEN);
  });

  it.each([
    ["break_glass", "Not protected right now", "Protection paused — nothing is blocked or recorded"],
    ["gate_off", "Not protected right now", "Enforcement is off"],
    ["drivers_stopped", "Process control is off", "Process control is off — Ostrik exec driver not running"],
    ["no_exec_policy", "Not yet governed", "Policy not loaded yet"],
  ])("scan mode with reason %s", (reason, header, text) => {
    const reply = {
      schema_version: 1,
      source_mode: "scan",
      unprotected_reason: reason,
      unprotected: [{ names: ["claude", "", 4, "node"], pid: 9, process_path: "C:\\n.exe" }, { names: [] }, { names: [""] }, "junk"],
    };
    expect(monitoredViewFromReply(reply, null)).toEqual({ kind: "unprotected", header, reason: text, items: [{ label: "claude / node", pid: 9, processPath: "C:\\n.exe" }] });
  });

  it("scan mode without a known reason or without items falls through to availability", () => {
    const items = [{ names: ["claude"], pid: 9 }];
    expect(monitoredViewFromReply({ schema_version: 1, source_mode: "scan", unprotected_reason: "weather", unprotected: items }, null)).toEqual({ kind: "empty" });
    expect(
      monitoredViewFromReply({ schema_version: 1, source_mode: "scan", unprotected_reason: "gate_off", unprotected: [], availability: { state: "disarmed" } }, null),
    ).toEqual({ kind: "banner", text: "Enforcement is off" });
  });

  it("groups by name and root, orders members and groups, and reads root pids strictly", () => {
    const view = monitoredViewFromReply(
      listReply([
        entry({ pid: 53, added_wall_ns: 30 }),
        entry({ pid: 50, is_root: true, added_wall_ns: 40, process_path: "C:\\claude.exe" }),
        entry({ pid: 52, added_wall_ns: 10 }),
        entry({ ancestor_root: "claude", root_pid: 20, root_task_cookie: 3, pid: 21 }),
        entry({ ancestor_root: "", root_pid: 2 ** 32, pid: 70 }),
        entry({ ancestor_root: "", root_pid: -1, pid: 71 }),
        entry({ ancestor_root: "", root_pid: "50", pid: 72 }),
        entry({ ancestor_root: "codex", root_pid: 60, root_task_cookie: null, pid: 61, root_exited: true }),
        entry({ ancestor_root: "codex", root_pid: 60, root_task_cookie: null, pid: 62, root_exited: true }),
        entry({ ancestor_root: "aider", root_pid: 80, root_task_cookie: 1, pid: 81, root_exited: true }),
        entry({ ancestor_root: "aider", root_pid: 80, root_task_cookie: 1, pid: 82, root_exited: false }),
      ]),
      null,
    ) as Extract<MonitoredView, { kind: "list" }>;
    expect(view.kind).toBe("list");
    expect(view.stale).toBe(false);
    expect(view.groups.map((g) => [g.key, g.count, g.shown.map((m) => m.pid), g.exited, g.rootPath])).toEqual([
      ["aider:80:1", 2, [81, 82], false, ""],
      ["claude:20:3", 1, [21], false, ""],
      ["claude:50:7", 3, [52, 53], false, "C:\\claude.exe"],
      ["codex", 2, [61, 62], true, ""],
      ["other", 3, [70, 71, 72], false, ""],
    ]);
    expect(view.groups[2]!.members.map((m) => m.pid)).toEqual([50, 52, 53]);
    expect(monitoredCount(view)).toEqual({ count: 11, stale: false });
  });
});

describe("monitored count", () => {
  it.each([
    [{ kind: "empty" }, { count: 0, stale: false }],
    [{ kind: "hard" }, { count: null, stale: false }],
    [NEVER_SEEN, { count: null, stale: false }],
  ] as [MonitoredView, unknown][])("%j", (view, expected) => {
    expect(monitoredCount(view)).toEqual(expected);
  });
});

describe("break-glass durations", () => {
  it.each([
    [45, 90, [5, 15, 30, 45, 60], 45],
    [15, 60, [5, 15, 30, 60], 15],
    [300, 240, [5, 15, 30, 60, 120, 240], 240],
    [0, 20, [5, 15], 15],
    [7, 5, [5], 5],
    [null, 60, [], null],
    [15, null, [], null],
  ])("default %j, maximum %j", (def, max, durations, initial) => {
    expect(breakGlassDurations(def, max)).toEqual(durations);
    expect(initialDuration(durations, null, def)).toBe(initial);
  });

  it("starts at the user's last choice when it is still offered", () => {
    expect(initialDuration([5, 15, 30], 30, 15)).toBe(30);
    expect(initialDuration([5, 15, 30], 120, 15)).toBe(15);
  });

  it.each([
    [5, "5 min"],
    [45, "45 min"],
    [60, "1 h"],
    [120, "2 h"],
    [90, "1 h 30 min"],
    [125, "2 h 5 min"],
  ])("%i minutes reads %s", (m, label) => {
    expect(durationLabel(m)).toBe(label);
  });

  it.each([
    [3, "Ostrik service is not running (3)"],
    [10, "The daemon refused the change (10)"],
    [12, "Break-glass was refused by the service (12)"],
    [1, "Break-glass change failed (1)"],
  ])("exit %i: %s", (code, text) => {
    expect(breakGlassFailureText(code)).toBe(text);
  });

  it("reads the pause's end in local 24-hour time", () => {
    const at = new Date(2026, 11, 17, 7, 5).getTime() / 1000;
    expect(pausedUntilText(at)).toBe("Protection paused until 07:05 — nothing is blocked or recorded");
    expect(pausedUntilText(0)).toBe("Protection paused — nothing is blocked or recorded");
  });
});

describe("small texts", () => {
  it.each([
    [null, "a few minutes"],
    [-5, "a few minutes"],
    [0, "under a minute"],
    [59, "under a minute"],
    [60, "~1 min"],
    [3599, "~59 min"],
    [3600, "~1 h"],
    [86399, "~23 h"],
  ])("history period of %j seconds", (s, text) => {
    expect(historyPeriod(s)).toBe(text);
  });

  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m"],
    [3599, "59m"],
    [3600, "1h"],
    [-30, "0s"],
  ])("age of %i seconds", (seconds, text) => {
    const now = 1_800_000_000_000;
    expect(ageText(now * 1e6 - seconds * 1e9, now)).toBe(text);
  });

  it("shortens tray paths from the front and keeps network hosts visible", () => {
    const file = normalizeEvent({ event_type: "file_open", target_path: "\\??\\C:\\Users\\me\\projects\\very-long-project-name\\src\\index.ts" }, "1");
    const text = trayPathText(file);
    expect(text.length).toBe(44);
    expect(text.startsWith("…")).toBe(true);
    expect(text.endsWith("src\\index.ts")).toBe(true);
    const short = normalizeEvent({ event_type: "file_open", target_path: "\\??\\C:\\a.txt" }, "2");
    expect(trayPathText(short)).toBe("C:\\a.txt");
    const net = normalizeEvent({ event_type: "network_connect", target_path: "10.0.0.1:443", remote_host: "very.long.subdomain.api.example.com" }, "3");
    expect(trayPathText(net)).toBe("10.0.0.1:443 · …ng.subdomain.api.example.com");
    expect(trayPathText(net).length).toBe(44);
  });
});
