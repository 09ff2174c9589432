import type { UpdateInfo } from "../../src/appState";
import {
  SNOOZE_KEY,
  cleanSnoozes,
  installFailureText,
  isNewer,
  parseSnoozes,
  policyLoadTexts,
  policyLoadTooltip,
  readSnoozes,
  updateBannerState,
  withSnooze,
  writeSnoozes,
  type SnoozeEntry,
} from "../../src/banners/updateModel";

const NOW = 1_800_000_000_000;
const info = (extra: Partial<UpdateInfo> = {}): UpdateInfo => ({
  checkEnabled: true,
  latestVersion: "1.2.0",
  currentVersion: "1.1.0",
  state: "ready",
  failedReason: "",
  releaseNotesUrl: "https://notes.example/1.2.0",
  msiPath: "",
  msiSha256: "aa11",
  driverMsiVersion: "",
  restartExpected: false,
  ...extra,
});
const pick = (u: UpdateInfo | null, snoozes: SnoozeEntry[] = []) => {
  const s = updateBannerState(u, snoozes, NOW);
  return [s.kind, s.settingsStatus, s.dismissible];
};
const byHash = (until: number | null = null): SnoozeEntry => ({ sha256: "aa11", version: "1.2.0", snoozedUntil: until });
const byVersion = (until: number | null = null): SnoozeEntry => ({ sha256: "", version: "1.2.0", snoozedUntil: until });

describe("version comparison", () => {
  it.each([
    ["1.2.0", "1.1.9", true],
    ["1.10.0", "1.9.0", true],
    ["2.0.0", "10.0.0", false],
    ["1.0.47-beta", "1.0.1", false],
    ["1.0.47", "1.0.47", false],
    ["1.2", "1.1.0", false],
    ["1.2.0", "", false],
    ["v1.2.0", "1.1.0", false],
  ])("%s newer than %s: %s", (a, b, expected) => {
    expect(isNewer(a, b)).toBe(expected);
  });
});

describe("updateBannerState", () => {
  it.each([
    ["no information", null, [], ["none", "Up to date", false]],
    ["checks off", info({ checkEnabled: false }), [], ["none", "Up to date", false]],
    ["ready and newer", info(), [], ["available", "Update available", true]],
    ["ready, not newer", info({ latestVersion: "1.1.0" }), [], ["none", "Up to date", false]],
    ["ready, odd version", info({ latestVersion: "1.2.0-rc1" }), [], ["none", "Up to date", false]],
    ["ready, snoozed by hash", info(), [byHash(NOW + 1000)], ["none", "Update available (reminder snoozed)", false]],
    ["ready, snooze by hash ended", info(), [byHash(NOW - 1)], ["available", "Update available", true]],
    ["ready, new installer for the same version", info({ msiSha256: "bb22" }), [byHash()], ["available", "Update available", true]],
    ["ready, a version-wide entry does not hide it", info(), [byVersion()], ["available", "Update available", true]],
    ["downloading", info({ state: "downloading" }), [], ["downloading", "Downloading…", false]],
    ["downloading, snoozed by version", info({ state: "downloading" }), [byVersion()], ["none", "Up to date", false]],
    ["verifying", info({ state: "verifying" }), [], ["verifying", "Verifying…", false]],
    ["verifying, not newer", info({ state: "verifying", latestVersion: "1.0.0" }), [], ["none", "Up to date", false]],
    ["failed os_too_old", info({ state: "failed", failedReason: "os_too_old" }), [], ["osTooOld", "Needs a newer Windows", false]],
    ["failed download_failed", info({ state: "failed", failedReason: "download_failed" }), [], ["none", "Up to date", false]],
    ["failed cancelled", info({ state: "failed", failedReason: "cancelled" }), [], ["none", "Up to date", false]],
    ["failed rename_failed", info({ state: "failed", failedReason: "rename_failed" }), [], ["none", "Up to date", false]],
    ["failed other, not snoozable", info({ state: "failed", failedReason: "sig_bad" }), [byVersion(), byHash()], ["verifyDiag", "Couldn't verify the latest update; it was not installed.", false]],
    ["staged reboot", info({ state: "staged_reboot_pending" }), [], ["installStagedReboot", "Restart required", true]],
    ["staged reboot without version", info({ state: "staged_reboot_pending", latestVersion: "" }), [], ["installStagedReboot", "Restart required", false]],
    ["staged reboot dismissed", info({ state: "staged_reboot_pending" }), [byVersion()], ["none", "Up to date", false]],
    ["install locked", info({ state: "failed_install", failedReason: "reboot_required_service_locked" }), [], ["installStagedReboot", "Restart required", true]],
    ["install reverify", info({ state: "failed_install", failedReason: "reverify_hash" }), [], ["installFailedVerify", "Couldn't verify update", false]],
    ["install not_ready", info({ state: "failed_install", failedReason: "not_ready" }), [], ["none", "Up to date", false]],
    ["install other", info({ state: "failed_install", failedReason: "msi_1603" }), [], ["installFailedGeneric", "Last install failed", false]],
    ["install dismissed", info({ state: "failed_install", failedReason: "msi_1603" }), [byVersion()], ["none", "Up to date", false]],
    ["unknown state", info({ state: "teleporting" }), [], ["none", "Up to date", false]],
  ])("%s", (_name, u, snoozes, expected) => {
    expect(pick(u as UpdateInfo | null, snoozes as SnoozeEntry[])).toEqual(expected);
  });

  it("carries the version, hash, notes and restart flag", () => {
    expect(updateBannerState(info({ restartExpected: true }), [], NOW)).toEqual({
      kind: "available",
      version: "1.2.0",
      sha256: "aa11",
      releaseNotesUrl: "https://notes.example/1.2.0",
      settingsStatus: "Update available",
      dismissible: true,
      requiresRestart: true,
    });
  });
});

describe("snooze store", () => {
  it.each([
    [null, []],
    ["not json", []],
    ['{"sha256":"a"}', []],
    ["42", []],
    [
      JSON.stringify([
        { sha256: "a", version: "1.2.0", snoozedUntil: 5 },
        { sha256: "b", version: "1.2.0", snoozedUntil: null },
        { sha256: "c", version: "1.2.0", snoozedUntil: "soon" },
        { sha256: "d", version: 1, snoozedUntil: 5 },
        { sha256: "e", version: "1.2.0" },
        "junk",
        null,
      ]),
      [
        { sha256: "a", version: "1.2.0", snoozedUntil: 5 },
        { sha256: "b", version: "1.2.0", snoozedUntil: null },
      ],
    ],
    // JSON has no Infinity; a huge exponent parses to it and is dropped.
    ['[{"sha256":"a","version":"1.2.0","snoozedUntil":1e999}]', []],
  ])("reads %j", (raw, expected) => {
    expect(parseSnoozes(raw)).toEqual(expected);
  });

  it("unavailable or failing storage reads empty and swallows writes", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
    };
    expect(readSnoozes(broken)).toEqual([]);
    expect(readSnoozes(null)).toEqual([]);
    expect(() => writeSnoozes([byHash()], broken)).not.toThrow();
  });

  it("a change rewrites junk as the whole well-formed array", () => {
    const data = new Map<string, string>([[SNOOZE_KEY, "{junk"]]);
    const store = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    writeSnoozes(withSnooze(readSnoozes(store), byHash(NOW)), store);
    expect(JSON.parse(data.get(SNOOZE_KEY)!)).toEqual([byHash(NOW)]);
  });

  it("replaces the entry with the same hash, or the version-wide entry of the same version", () => {
    const start = [byHash(1), byVersion(2), { sha256: "", version: "1.3.0", snoozedUntil: null }];
    expect(withSnooze(start, byHash(9))).toEqual([byVersion(2), { sha256: "", version: "1.3.0", snoozedUntil: null }, byHash(9)]);
    expect(withSnooze(start, byVersion(null))).toEqual([byHash(1), { sha256: "", version: "1.3.0", snoozedUntil: null }, byVersion(null)]);
  });

  it("cleans entries that are not newer than the running version", () => {
    const entries = [byHash(), { sha256: "x", version: "1.3.0", snoozedUntil: null }, { sha256: "y", version: "junk", snoozedUntil: null }];
    expect(cleanSnoozes(entries, "1.2.0")).toEqual([{ sha256: "x", version: "1.3.0", snoozedUntil: null }]);
    expect(cleanSnoozes([{ sha256: "x", version: "1.3.0", snoozedUntil: null }], "1.2.0")).toBeNull();
    expect(cleanSnoozes(entries, "")).toBeNull();
  });
});

describe("install outcome texts", () => {
  it.each([
    [32, null],
    [33, "Ostrik couldn't verify the update; it was not installed."],
    [30, "Couldn't start the update."],
    [31, "Couldn't start the update."],
    [1, "The update didn't finish installing."],
    [null, "The update didn't finish installing."],
  ])("exit %j", (code, text) => {
    expect(installFailureText(code)).toBe(text);
  });
});

describe("PolicyLoadBanner texts", () => {
  it.each([
    ["solo", "missing", "Your rules are not loaded", "The rules file is missing, so only Ostrik's built-in network and persistence-tool rules apply. Saving rules here recreates it.", true],
    ["solo", "invalid", "Your rules are not loaded", "The rules file can't be read, so only Ostrik's built-in network and persistence-tool rules apply. Saving rules here replaces it.", true],
    ["fleet", "missing", "Local rules are not loaded", "The local rules file is missing.", false],
    ["unknown", "invalid", "Local rules are not loaded", "The local rules file can't be read.", false],
  ] as const)("%s %s", (edition, status, headline, tail, hasHint) => {
    const t = policyLoadTexts(edition, status)!;
    expect([t.headline, t.tail, t.hint !== null]).toEqual([headline, tail, hasHint]);
    expect(policyLoadTooltip(t)).toBe([`${headline}.`, tail, ...(t.hint ? [t.hint] : [])].join(" "));
  });

  it.each([["ok"], [null]] as const)("shows nothing for status %j", (status) => {
    expect(policyLoadTexts("solo", status)).toBeNull();
  });
});
