import { keycapText } from "../../src/Keycap";
import { UNREACHABLE_DAEMON, type DaemonStatus } from "../../src/appState";
import {
  compactCount,
  countBadge,
  counts24hText,
  defaultNoMatchAction,
  editionLine,
  fitRemoteHost,
  runningBadge,
  serviceLine,
  trayLine,
  uptimeSeconds,
  uptimeText,
} from "../../src/statusTexts";

const NOW_NS = 2_000_000 * 1e9;
const daemon = (over: Partial<DaemonStatus>): DaemonStatus => ({ ...UNREACHABLE_DAEMON, reachability: "reachable", ...over });
const startedAgo = (s: number) => NOW_NS - s * 1e9;

describe("uptime", () => {
  it.each([
    [null, "—"],
    [0, "—"],
    [-5, "—"],
    [59, "0h 0m"],
    [7 * 60 + 30, "0h 7m"],
    [23 * 3600 + 59 * 60, "23h 59m"],
    [86400, "1d 0h"],
    [2 * 86400 + 5 * 3600 + 3599, "2d 5h"],
  ])("%s seconds read %s", (s, text) => {
    expect(uptimeText(s)).toBe(text);
  });

  it("truncates partial seconds and is null without a start time", () => {
    expect(uptimeSeconds(NOW_NS - 1.9e9, NOW_NS)).toBe(1);
    expect(uptimeSeconds(null, NOW_NS)).toBeNull();
  });
});

describe("service and tray lines", () => {
  it.each([
    [{ reachability: "unreachable" as const, pid: 5 }, "not reachable", "daemon not reachable"],
    [{ pid: 42, daemonEpochNs: startedAgo(3 * 86400 + 3600) }, "pid 42 · up 3d 1h", "daemon running"],
    [{ pid: 42, daemonEpochNs: null }, "pid 42", "daemon running"],
    [{ daemonEpochNs: startedAgo(120) }, "up 0h 2m", "daemon running"],
    [{}, "—", "daemon running"],
  ])("%j", (over, line, badge) => {
    expect(serviceLine(daemon(over), NOW_NS)).toBe(line);
    expect(runningBadge(daemon(over))).toBe(badge);
  });

  it.each([
    [{ version: "", pid: 9 }, "daemon"],
    [{ version: "1.4.0", pid: null }, "daemon 1.4.0"],
    [{ version: "1.4.0", pid: 9, daemonEpochNs: startedAgo(3600) }, "daemon 1.4.0 · pid 9 · up 1h 0m"],
    [{ version: "1.4.0", pid: 9, daemonEpochNs: null }, "daemon 1.4.0 · pid 9 · up —"],
  ])("tray line %j", (over, text) => {
    expect(trayLine(daemon(over), NOW_NS)).toBe(text);
  });

  it.each([
    ["solo", "1.2", "Solo · 1.2"],
    ["fleet", "1.2", "Fleet · 1.2"],
    ["unknown", "1.2", "1.2"],
    ["unknown", "", "—"],
  ] as const)("edition line %s %s", (edition, version, text) => {
    expect(editionLine(edition, version)).toBe(text);
  });

  it("names the no-match action by edition", () => {
    expect(defaultNoMatchAction("solo").label).toBe("log (allow + record)");
    expect(defaultNoMatchAction("fleet").label).toBe("log (network: org policy)");
    expect(defaultNoMatchAction("unknown")).toMatchObject({ label: "—" });
    expect(defaultNoMatchAction("fleet").hint).toContain("except network connections");
  });
});

describe("counts", () => {
  it.each([
    [-1, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [0, "0"],
    [9999, "9,999"],
    [10_000, "10k"],
    [999_499, "999k"],
    [999_500, "1.0M"],
    [1_250_000, "1.3M"],
    [999_499_999, "999.5M"],
    [999_500_000, "1.0B"],
    [12_345_678_901, "12.3B"],
  ])("compact %s is %s", (n, text) => {
    expect(compactCount(n)).toBe(text);
  });

  it.each([
    [3, 12_000, { text: "3/12k", danger: true, tooltip: "3 blocked · 12,000 logged · host, last 24 h" }],
    [0, 4, { text: "0/4", danger: false, tooltip: "0 blocked · 4 logged · host, last 24 h" }],
    [null, 4, { text: "—", danger: false, tooltip: "Event counts unavailable" }],
    [2, -1, { text: "—", danger: false, tooltip: "Event counts unavailable" }],
  ])("badge %s/%s", (blocked, logged, badge) => {
    expect(countBadge(blocked, logged)).toEqual(badge);
  });

  it("writes the 24-hour line with grouped numbers", () => {
    expect(counts24hText(null, null)).toBe("—");
    expect(counts24hText(1234, 56789)).toBe("1,234 blocked · 56,789 logged in 24 h");
  });
});

describe("tray host fitting", () => {
  it.each([
    ["short.io", "C:\\x", 60, "short.io"],
    ["api.very-long-subdomain.example.com", "C:\\tools\\a.exe", 30, "….example.com"],
    ["api.very-long-subdomain.example.com", "C:\\a-very-long-resource-path\\tool.exe", 20, "…ple.com"],
  ])("%s beside %s in %s", (host, resource, width, text) => {
    const fitted = fitRemoteHost(host, resource, width);
    expect(fitted).toBe(text);
    if (fitted !== host) expect(fitted.length).toBe(Math.max(8, width - resource.length - 3));
  });
});

describe("keycaps", () => {
  it.each([
    ["meta+S", "Ctrl+S"],
    ["cmd+shift+p", "Ctrl+Shift+P"],
    ["ctrl+alt+Delete", "Ctrl+Alt+Delete"],
    ["enter", "Enter"],
  ])("%s shows as %s", (hint, text) => {
    expect(keycapText(hint)).toBe(text);
  });
});
