// The settings window, the tray popover, the main window's banners and the rule library dialog in
// Debian's chromium against the scripted bridge, which plays the program and the elevated tool.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { startScriptedBridge } from "../support/scripted-bridge.mjs";
import { fixturePolicy, storedPages } from "./fixtures.mjs";
import { BUNDLE_DIR, checkedScreenshot, launchBrowser, openPage } from "./harness.mjs";

const VERBS = [
  "status", "get-events", "tail-events", "get-local-policy", "set-local-policy", "break-glass", "set-break-glass-settings",
  "set-event-retention", "delete-event-history", "get-watch-applist", "rule-library-get", "check-updates-now", "set-update-settings",
];

let bridge;
let browser;
let status;
let outcomes; // command -> the ElevatedOutcome it answers next

before(async () => {
  bridge = await startScriptedBridge({ root: BUNDLE_DIR });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.close();
});

const elevated = (cmd, onApplied = () => {}) =>
  bridge.reply(cmd, (args) => {
    const outcome = outcomes[cmd] ?? { kind: "applied" };
    if (outcome.kind === "applied") onApplied(args);
    return { ok: outcome };
  });

beforeEach(() => {
  outcomes = {};
  status = {
    daemon_version: "1.9.0",
    edition: "solo",
    pid: 4242,
    daemon_epoch_ns: (Date.now() - 3 * 3600 * 1000) * 1e6,
    ctl_verbs: VERBS,
    blocked_24h: 12,
    logged_24h: 3400,
    break_glass_default_minutes: 15,
    break_glass_max_minutes: 60,
    db_retention_days_limit: 7,
    db_retention_window_seconds: 2 * 86400 + 5 * 3600,
    update_check_enabled: true,
    usage_ping_enabled: true,
    local_policy_status: "ok",
  };
  bridge.reply("ctl_status", () => ({ ok: status }));
  bridge.reply("ctl_get_break_glass_status", { ok: { ok: true, admin_enabled: true, status: { enabled: false } } });
  bridge.reply("ctl_get_update_info", { ok: { state: "idle", check_enabled: true, current_version: "1.9.0", latest_version: "1.9.0" } });
  bridge.reply("set_tray_icon", { ok: null });
  bridge.reply("tray_is_visible", { ok: { visible: false, seq: 0, was_red: false } });
  bridge.reply("wsl_inventory", { ok: [] });
  bridge.reply("get_wsl_events", { ok: [] });
  bridge.reply("ctl_rule_library_get", { ok: { ok: true, mode: "add_on", groups: [], unseen_added: [] } });
  bridge.reply("ctl_get_local_policy", { ok: { ok: true, version: 7, policy: fixturePolicy() } });
  const { recent, significant } = storedPages();
  bridge.reply("ctl_get_events", (args) => ({ ok: { events: args.significant ? significant : recent, total: 0, has_more: false } }));
  bridge.reply("start_event_tail", () => new Promise(() => {}));
  bridge.reply("open_settings_window", (args) => {
    bridge.emit("settings:navigate", args.section, "settings");
    return { ok: null };
  });
  elevated("ctl_set_break_glass_settings", (a) => Object.assign(status, { break_glass_default_minutes: a.defaultMinutes, break_glass_max_minutes: a.maxMinutes }));
  elevated("ctl_set_event_retention", (a) => (status.db_retention_days_limit = a.days));
  elevated("ctl_delete_event_history", () => bridge.reply("ctl_get_events", { ok: { events: [], total: 0, has_more: false } }));
});

const settings = (viewport = { width: 760, height: 560 }) => openPage(browser, bridge.url("#settings"), { viewport });

test("settings: durations saved, the tool's exit 3, navigation by the program, and the General screenshot", async () => {
  const { page, context, problems } = await settings();
  const def = page.getByLabel("Default duration");
  await page.getByLabel("Maximum duration").and(page.locator("[value='60']")).waitFor();
  await def.fill("30");
  await page.getByLabel("Maximum duration").fill("90");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Saved.").waitFor();
  await bridge.waitForLog((l) => l === 'invoke settings: ctl_set_break_glass_settings {"defaultMinutes":30,"maxMinutes":90}');
  assert.equal(await def.inputValue(), "30");

  outcomes.ctl_set_break_glass_settings = { kind: "failed", exit_code: 3 };
  await def.fill("45");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Ostrik service is not running (3)").waitFor();
  assert.equal(await page.getByText("Saved.").count(), 0, "a new change clears the notice");
  problems.push(...(await checkedScreenshot(page, "settings-general", "Default duration")));

  // The program's open_settings_window emits the section to this window.
  bridge.emit("settings:navigate", "about", "settings");
  await page.getByText("Check for updates and security notices").waitFor();
  problems.push(...(await checkedScreenshot(page, "settings-about", "Latest known")));
  bridge.emit("settings:navigate", "nowhere", "settings");
  bridge.emit("settings:navigate", "history", "settings");
  await page.getByText("Keep events for").waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test("settings: deleting the history says so and resets the events list of another window", async () => {
  const events = await openPage(browser, bridge.url(), { viewport: { width: 1360, height: 700 } });
  await events.page.getByRole("tab", { name: "Events" }).click();
  await events.page.getByText("C:\\Users\\dev\\.ssh\\config").first().waitFor();
  const { page, context, problems } = await settings();
  await page.getByRole("button", { name: "Event history" }).click();
  await page.getByText("Currently about 2d 5h of history.", { exact: false }).waitFor();
  problems.push(...(await checkedScreenshot(page, "settings-history", "Keep events for")));
  await page.getByRole("button", { name: "Delete events…" }).click();
  await page.getByRole("button", { name: "Delete everything" }).click();
  await page.getByText("Event history deleted.").waitFor();
  await bridge.waitForLog((l) => l === "emit settings: ostrik://events-cleared");
  await events.page.getByText("C:\\Users\\dev\\.ssh\\config").first().waitFor({ state: "detached" });

  outcomes.ctl_set_event_retention = { kind: "failed", exit_code: 12 };
  await page.getByLabel("Keep events for").fill("14");
  await page.getByLabel("Keep events for").press("Enter");
  await page.getByText("Ostrik refused the change (12)").waitFor();
  assert.deepEqual([...problems, ...events.problems], []);
  await events.context.close();
  await context.close();
});

test("settings: a fleet service shows retention as managed and no delete row", async () => {
  status.edition = "fleet";
  const { page, context, problems } = await settings();
  await page.getByText("Default behaviour, break-glass and WSL.").waitFor();
  bridge.emit("settings:navigate", "history", "settings");
  await page.getByText("7 days · managed by your organisation").waitFor();
  assert.equal(await page.getByText("Delete all event history").count(), 0);
  assert.equal(await page.getByLabel("Keep events for").count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

const watchEntry = (over) => ({
  ancestor_root: "claude", canonical_name: "node", pid: 100, task_cookie: 1, process_path: "C:\\node.exe", is_root: false,
  added_wall_ns: (Date.now() - 90_000) * 1e6, root_exited: false, root_pid: 50, root_task_cookie: 7, ...over,
});
const watchList = () => ({
  schema_version: 1,
  entries: [
    watchEntry({ pid: 50, is_root: true, process_path: "C:\\Program Files\\Claude\\claude.exe", canonical_name: "claude" }),
    watchEntry({ pid: 51 }),
    watchEntry({ pid: 52, canonical_name: "git" }),
    watchEntry({ ancestor_root: "codex", root_pid: 70, root_task_cookie: 2, pid: 71, root_exited: true }),
  ],
});

async function openTray() {
  const opened = await openPage(browser, bridge.url("#tray"), { viewport: { width: 480, height: 580 } });
  await opened.page.getByText("Open main window").waitFor();
  return opened;
}

test("tray: a tray click shows the popover, the groups are listed, a busy reply marks the list stale, hiding stops the polls", async () => {
  let watch = watchList();
  bridge.reply("ctl_get_watch_applist", () => ({ ok: watch }));
  status.db_flooded = true;
  status.db_retention_window_seconds = 600;
  const { page, context, problems } = await openTray();
  assert.equal(bridge.log.filter((l) => l.includes("ctl_get_watch_applist")).length, 0, "no polls while hidden");
  bridge.emit("tray-visibility", { visible: true, was_red: false, seq: 1 }, "tray");
  await page.getByTestId("monitored").waitFor();
  assert.equal(await page.getByTestId("count-monitored").innerText(), "4");
  assert.equal(await page.getByTestId("count-blocked").innerText(), "12");
  assert.equal(await page.getByTestId("count-logged").innerText(), "3,400");
  await page.getByText("Routine events are kept for only ~10 min", { exact: false }).waitFor();
  const rows = page.locator("[data-group]");
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-group"))), ["claude:50:7", "codex:70:2"]);
  await rows.first().getByRole("button").click();
  await page.getByText("git").waitFor();
  await page.getByText("1m").first().waitFor();
  assert.match(await rows.nth(1).innerText(), /exited/);
  await page.getByTestId("recent").waitFor();
  problems.push(...(await checkedScreenshot(page, "tray-monitored", "MONITORED")));

  watch = { schema_version: 1, availability: { state: "busy" } };
  await page.getByText("live · stale").waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId("count-monitored").getAttribute("class"), /ov-tray-warn/);

  bridge.emit("tray-visibility", { visible: false, was_red: false, seq: 2 }, "tray");
  await new Promise((r) => setTimeout(r, 300));
  const polls = bridge.log.filter((l) => l.includes("ctl_get_watch_applist")).length;
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(bridge.log.filter((l) => l.includes("ctl_get_watch_applist")).length, polls, "hidden: no more polls");
  assert.deepEqual(problems, []);
  await context.close();
});

test("tray: the recent list is frozen when the icon was red; the unprotected view", async () => {
  bridge.reply("ctl_get_watch_applist", {
    ok: {
      schema_version: 1, source_mode: "scan", unprotected_reason: "drivers_stopped",
      unprotected: [{ names: ["claude", "node"], pid: 812, process_path: "C:\\node.exe" }, { names: ["codex"], pid: 900 }],
    },
  });
  const { page, context, problems } = await openTray();
  bridge.emit("tray-visibility", { visible: true, was_red: true, seq: 1 }, "tray");
  await bridge.waitForLog((l) => l.startsWith("invoke tray: ctl_get_events") && l.includes('"action":"denied"'));
  await page.locator("[data-testid=recent][data-mode=frozen]").waitFor();
  await page.getByText("Process control is off — Ostrik exec driver not running").waitFor();
  problems.push(...(await checkedScreenshot(page, "tray-unprotected", "claude / node")));
  assert.deepEqual(problems, []);
  await context.close();
});

test("tray: arming break-glass sends the chosen minutes; a refused change shows its text", async () => {
  status.break_glass_default_minutes = 45;
  status.break_glass_max_minutes = 90;
  outcomes.ctl_set_break_glass = { kind: "failed", exit_code: 12 };
  elevated("ctl_set_break_glass");
  const { page, context, problems } = await openTray();
  await page.getByRole("button", { name: "Arm break-glass" }).click();
  const select = page.getByLabel("Break-glass duration");
  assert.deepEqual(await select.locator("option").allInnerTexts(), ["5 min", "15 min", "30 min", "45 min", "1 h"]);
  assert.equal(await select.inputValue(), "45");
  await select.selectOption("30");
  problems.push(...(await checkedScreenshot(page, "tray-break-glass", "Pause protection for")));
  await page.getByRole("button", { name: "Arm", exact: true }).click();
  await bridge.waitForLog((l) => l === 'invoke tray: ctl_set_break_glass {"enable":true,"minutes":30}');
  await page.getByText("Break-glass was refused by the service (12)").waitFor();

  await page.getByRole("button", { name: "Settings" }).click();
  await bridge.waitForLog((l) => l === 'invoke tray: open_settings_window {"section":"general"}');
  assert.deepEqual(problems, []);
  await context.close();
});

test("banners: install with exit 33 shows its text, Remind me later hides the banner after a reload; rules not loaded", async () => {
  bridge.reply("ctl_get_update_info", {
    ok: { state: "ready", check_enabled: true, current_version: "1.9.0", latest_version: "1.10.0", msi_sha256: "ab12", release_notes_url: "https://example.invalid/notes", restart_expected: true },
  });
  outcomes.ctl_install_update = { kind: "failed", exit_code: 33 };
  elevated("ctl_install_update");
  status.local_policy_status = "invalid";
  const { page, context, problems } = await openPage(browser, bridge.url(), { viewport: { width: 960, height: 640 } });
  await page.getByText("Ostrik 1.10.0 is available").waitFor();
  await page.getByRole("button", { name: "Install update" }).click();
  await page.getByText("Ostrik couldn't verify the update; it was not installed.").waitFor();
  await page.getByTestId("policy-load-banner").getByText("Your rules are not loaded.").waitFor();
  problems.push(...(await checkedScreenshot(page, "update-banner", "Ostrik 1.10.0 is available")));
  problems.push(...(await checkedScreenshot(page, "rules-not-loaded-banner", "Your rules are not loaded.")));
  await page.getByRole("button", { name: "Remind me later" }).click();
  await page.getByTestId("update-banner").waitFor({ state: "detached" });
  await page.reload();
  await page.getByTestId("policy-load-banner").waitFor();
  await page.waitForTimeout(500);
  assert.equal(await page.getByTestId("update-banner").count(), 0);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("ostrik.update.snooze")));
  assert.equal(stored.length, 1);
  assert.equal(stored[0].sha256, "ab12");
  assert.deepEqual(problems, []);
  await context.close();
});

test("rule library: groups listed, an add waits for its job, an edited group asks before removal", async () => {
  let job = { state: "running" };
  const library = {
    ok: true, mode: "add_off", fetched_at: "2026-03-01T10:05:00Z",
    groups: [
      { key: "secrets", list: "file_rules", label: "Secrets", rule_count: 4, updated_at: "2026-02-20", added: true, differs: true,
        edited: [{ id: "s1", action: "deny", target: "C:\\secrets\\**" }] },
      { key: "registries", list: "network_rules", label: "Package registries", rule_count: 1, updated_at: "2026-02-21", added: false },
    ],
  };
  bridge.reply("ctl_rule_library_get", (args) => ({ ok: args.requestId ? { ...library, job: { ...job, request_id: args.requestId } } : library }));
  elevated("ctl_rule_library_add", () => setTimeout(() => (job = { state: "done", ok: true }), 1200));
  elevated("ctl_rule_library_remove");
  const { page, context, problems } = await openPage(browser, bridge.url(), { viewport: { width: 1000, height: 700 } });
  await page.getByRole("button", { name: "Rule library…" }).click();
  const dialog = page.getByRole("dialog", { name: "Rule library" });
  await dialog.getByText("4 rules · updated 20 Feb 2026").waitFor();
  problems.push(...(await checkedScreenshot(page, "rule-library", "Package registries")));
  await dialog.getByRole("button", { name: "Add Package registries" }).click();
  await dialog.getByText("Done.").waitFor({ timeout: 15000 });
  await bridge.waitForLog((l) => l.startsWith('invoke main: ctl_rule_library_add {"group":"registries","requestId":'));
  await dialog.getByRole("button", { name: "Remove Secrets" }).click();
  await dialog.getByText("deny C:\\secrets\\**").waitFor();
  job = { state: "done", ok: true };
  await dialog.getByTestId("remove-confirm").getByRole("button", { name: "Remove" }).click();
  await bridge.waitForLog((l) => l.startsWith('invoke main: ctl_rule_library_remove {"group":"secrets","includeEdited":true,'));
  assert.deepEqual(problems, []);
  await context.close();
});
