import { appStateFrom, breakGlassFrom, capabilitiesFrom, daemonStatusFrom, updateInfoFrom, UNREACHABLE_DAEMON } from "../../src/appState";

const ALL_VERBS = [
  "break-glass",
  "disable-break-glass",
  "get-local-policy",
  "set-local-policy",
  "get-events",
  "tail-events",
  "get-watch-applist",
  "analyze-noise",
  "rule-library-get",
  "check-updates-now",
  "set-update-settings",
];

describe("DaemonStatus", () => {
  it.each([null, undefined, "status", 42, [], [{ daemon_version: "1" }], true])("is the unreachable default for %j", (reply) => {
    expect(daemonStatusFrom(reply)).toEqual(UNREACHABLE_DAEMON);
  });

  it("reads a full reply", () => {
    const d = daemonStatusFrom({
      daemon_version: "2.4.1",
      ctl_verbs: ["status", 7, null, "get-events"],
      edition: "solo",
      tail_events_drops: 3,
      tail_events_oversized_drops: Infinity,
      allow_unprotected_wsl: false,
      pid: 4312,
      daemon_epoch_ns: 1.7e18,
      blocked_24h: 5,
      logged_24h: "12",
      db_flooded: 1,
      db_retention_window_seconds: -1,
      db_retention_days_limit: 30,
      break_glass_default_minutes: 15,
      break_glass_max_minutes: NaN,
      update_check_enabled: true,
      usage_ping_enabled: "yes",
      update_check_managed: false,
      local_policy_status: "invalid",
    });
    expect(d).toMatchObject({
      reachability: "reachable",
      version: "2.4.1",
      ctlVerbs: ["status", "get-events"],
      edition: "solo",
      tailDrops: 3,
      tailOversizedDrops: 0,
      allowUnprotectedWsl: false,
      driversPresent: true,
      pid: 4312,
      daemonEpochNs: 1.7e18,
      blocked24h: 5,
      logged24h: null,
      dbFlooded: false,
      dbRetentionWindowSeconds: null,
      retentionDaysLimit: 30,
      breakGlassDefaultMinutes: 15,
      breakGlassMaxMinutes: null,
      updateCheckEnabled: true,
      usagePingEnabled: null,
      updateCheckManaged: false,
      usagePingManaged: null,
      localPolicyStatus: "invalid",
    });
  });

  it("defaults the members of an empty object but stays reachable", () => {
    expect(daemonStatusFrom({})).toEqual({ ...UNREACHABLE_DAEMON, reachability: "reachable" });
    expect(daemonStatusFrom({ edition: "enterprise", local_policy_status: "OK" })).toMatchObject({ edition: "unknown", localPolicyStatus: null });
  });

  const missing = { service_state: "missing" };
  it.each([
    ["absent", undefined, true],
    ["not an object", "missing", true],
    ["all three missing", { exec: missing, fs: missing, netfilter: missing }, false],
    ["netfilter absent", { exec: missing, fs: missing }, true],
    ["one running", { exec: missing, fs: missing, netfilter: { service_state: "running" } }, true],
    ["member not an object", { exec: missing, fs: missing, netfilter: "missing" }, true],
  ])("drivers %s: present is %s", (_name, drivers, present) => {
    expect(daemonStatusFrom({ drivers }).driversPresent).toBe(present);
  });
});

describe("BreakGlassState", () => {
  it.each([
    ["ok reply", { ok: true, admin_enabled: true, status: { enabled: true, expires_at_unix: 1700 } }, {}, { active: true, adminEnabled: true, expiresAtUnix: 1700 }],
    ["ok reply, odd members", { ok: true, admin_enabled: "yes", status: { enabled: 1, expires_at_unix: "soon" } }, {}, { active: false, adminEnabled: false, expiresAtUnix: 0 }],
    ["ok reply without status", { ok: true }, { break_glass: true }, { active: false, adminEnabled: false, expiresAtUnix: 0 }],
    ["failed query, status says on", null, { break_glass: true }, { active: true, adminEnabled: true, expiresAtUnix: 0 }],
    ["ok not exactly true", { ok: 1, status: { enabled: true } }, { break_glass: "true" }, { active: false, adminEnabled: true, expiresAtUnix: 0 }],
    ["both missing", null, null, { active: false, adminEnabled: true, expiresAtUnix: 0 }],
  ])("%s", (_name, reply, status, expected) => {
    expect(breakGlassFrom(reply, status)).toEqual(expected);
  });
});

describe("UpdateInfo", () => {
  it.each([null, "idle", [], { state: "not_applicable", latest_version: "9" }])("is null for %j", (reply) => {
    expect(updateInfoFrom(reply)).toBeNull();
  });

  it("defaults texts and reads the flags strictly", () => {
    expect(updateInfoFrom({ state: "", check_enabled: "true", latest_version: 3, restart_expected: "no" })).toEqual({
      checkEnabled: false,
      latestVersion: "",
      currentVersion: "",
      state: "idle",
      failedReason: "",
      releaseNotesUrl: "",
      msiPath: "",
      msiSha256: "",
      driverMsiVersion: "",
      restartExpected: false,
    });
    expect(updateInfoFrom({ state: "available", check_enabled: true, restart_expected: true, msi_path: "C:\\u.msi" })).toMatchObject({
      state: "available",
      checkEnabled: true,
      restartExpected: true,
      msiPath: "C:\\u.msi",
    });
  });
});

describe("Capabilities", () => {
  const bgIdle = { ok: true, admin_enabled: true, status: { enabled: false } };
  const bgActive = { ok: true, admin_enabled: true, status: { enabled: true } };
  const caps = (status: unknown, bg: unknown = bgIdle) => capabilitiesFrom(appStateFrom(status, bg, null));
  const enabled = (c: ReturnType<typeof caps>) =>
    Object.entries(c)
      .filter(([, v]) => v === true)
      .map(([k]) => k)
      .sort();

  it("are all off when unreachable, whatever the other replies say", () => {
    const c = caps(null, bgActive);
    expect(enabled(c)).toEqual(["breakGlassActive"]);
    expect(c.edition).toBe("unknown");
  });

  it("keep only the edition-gated flag without ctl_verbs", () => {
    expect(enabled(caps({ edition: "solo" }))).toEqual(["showUpdateUi"]);
  });

  it("never let the fleet edition edit, whatever verbs it lists", () => {
    expect(enabled(caps({ edition: "fleet", ctl_verbs: ALL_VERBS }))).toEqual([
      "canStartBreakGlass",
      "supportsAnalyzeNoise",
      "supportsEventsHistory",
      "supportsEventsTail",
      "supportsLocalPolicy",
      "supportsWatchApplist",
    ]);
  });

  it("give solo every verb-gated feature", () => {
    expect(enabled(caps({ edition: "solo", ctl_verbs: ALL_VERBS }))).toEqual([
      "canCheckUpdates",
      "canEditUpdateSettings",
      "canPersistPolicyEdits",
      "canStartBreakGlass",
      "canUseRuleLibrary",
      "showUpdateUi",
      "supportsAnalyzeNoise",
      "supportsEventsHistory",
      "supportsEventsTail",
      "supportsLocalPolicy",
      "supportsWatchApplist",
    ]);
  });

  it.each([
    ["idle, admin allows", bgIdle, { canStartBreakGlass: true, canEndBreakGlass: false, breakGlassActive: false }],
    ["idle, admin forbids", { ok: true, admin_enabled: false, status: { enabled: false } }, { canStartBreakGlass: false, canEndBreakGlass: false }],
    ["active", bgActive, { canStartBreakGlass: false, canEndBreakGlass: true, breakGlassActive: true }],
    ["query failed, status flag on", null, { canStartBreakGlass: false, canEndBreakGlass: true, breakGlassActive: true }],
  ])("break-glass %s", (_name, bg, expected) => {
    expect(caps({ edition: "solo", break_glass: true, ctl_verbs: ALL_VERBS }, bg)).toMatchObject(expected);
  });
});
