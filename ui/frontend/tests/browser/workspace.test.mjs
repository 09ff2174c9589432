// The main window's policy workspace, its WSL tab and banner, and the rules-file tools, in Debian's
// chromium against the scripted bridge. The file commands read and write real files in a temporary
// folder, as the program's file dialogs would.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { startScriptedBridge } from "../support/scripted-bridge.mjs";
import { fixturePolicy, SOLO_STATUS } from "./fixtures.mjs";
import { BUNDLE_DIR, checkedScreenshot, launchBrowser, openPage } from "./harness.mjs";

let bridge;
let browser;
let dir;
let inventory;
let saves;

/** Waits until a sidebar tab shows the given count. */
const countIs = (page, tab, text) =>
  page.waitForFunction(([t, want]) => document.querySelector(`[data-testid="tab-count-${t}"]`)?.textContent === want, [tab, text], { timeout: 30000 });

const UBUNTU_GUID = "{6A1D0E53-2B7C-4C1A-9E55-0F1E2D3C4B5A}";

before(async () => {
  bridge = await startScriptedBridge({ root: BUNDLE_DIR });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.close();
});

beforeEach(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), "ostrik-ws-"));
  saves = [];
  inventory = [];
  let version = 7;
  let policy = fixturePolicy();
  bridge.reply("ctl_status", { ok: { ...SOLO_STATUS, ctl_verbs: [...SOLO_STATUS.ctl_verbs, "get-local-policy", "set-local-policy"] } });
  bridge.reply("ctl_get_break_glass_status", { ok: { ok: true, admin_enabled: true, status: { enabled: false } } });
  bridge.reply("ctl_get_local_policy", () => ({ ok: { ok: true, version, policy } }));
  bridge.reply("ctl_set_local_policy", (args) => {
    saves.push(args);
    policy = args.policy;
    version++;
    return { ok: { kind: "applied" } };
  });
  bridge.reply("set_tray_icon", { ok: null });
  bridge.reply("wsl_inventory", () => ({ ok: inventory }));
  bridge.reply("get_wsl_events", { ok: [] });
  bridge.reply("wsl_get_local_policy", {
    ok: {
      ok: true,
      version: 2,
      policy: {
        version: 2,
        file_rules: [
          { id: "w-ssh", action: "deny", enabled: true, path: "/home/*/.ssh/**", operation: "any" },
          { id: "w-opt", action: "deny", enabled: true, path: "/opt/tools/x/**", operation: "any" },
        ],
      },
      rejected_patterns: ["/opt/tools/x/**"],
    },
  });
  bridge.reply("wsl_get_posture", { ok: { configured_posture: "enforcing", effective_posture: "observing", break_glass: true } });
  // The file dialogs answer with files of the temporary folder.
  bridge.reply("pick_policy_import", () => {
    const file = path.join(dir, "team-rules.json");
    return { ok: { name: "team-rules.json", text: readFileSync(file, "utf8") } };
  });
  bridge.reply("write_import_backup", (args) => {
    const target = path.join(dir, args.name);
    try {
      writeFileSync(target, args.text, { flag: "wx" });
    } catch {
      return { err: `${args.name} already exists.` };
    }
    return { ok: target };
  });
  bridge.reply("save_policy_export", (args) => {
    const target = path.join(dir, args.suggestedName);
    writeFileSync(target, args.text);
    return { ok: target };
  });
});

test("workspace: tabs with counts, the switcher from sync events, a distribution's panel, Ctrl+S only for This PC", async (t) => {
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const { page, context, problems } = await openPage(browser, bridge.url(), { viewport: { width: 1100, height: 700 } });
  await countIs(page, "file", "6");
  assert.equal(await page.getByTestId("tab-count-proc").innerText(), "1");
  assert.equal(await page.getByTestId("tab-count-network").innerText(), "4");
  assert.equal(await page.getByTestId("scope-switcher").count(), 0);

  // A host edit, then the distributions arrive.
  await page.getByRole("switch").first().click();
  bridge.emit("ostrik://wsl-sync", [
    { guid: UBUNTU_GUID, name: "Ubuntu", state: "live", lastSynced: null, error: null, skew: false },
    { guid: "{00000000-0000-0000-0000-00000000000B}", name: "Debian", state: "stopped", lastSynced: null, error: null, skew: false },
  ]);
  const switcher = page.getByTestId("scope-switcher");
  await switcher.waitFor();
  assert.deepEqual(await switcher.getByRole("button").allInnerTexts(), ["This PC", "WSL: Debian", "WSL: Ubuntu"]);
  assert.equal(await switcher.getByRole("button", { name: "WSL: Debian" }).isDisabled(), true);
  await switcher.getByRole("button", { name: "WSL: Ubuntu" }).click();
  await bridge.waitForLog((l) => l.includes(`wsl_get_local_policy {"guid":"${UBUNTU_GUID}"}`));
  await page.getByTestId("posture-badge").getByText("Observing (break-glass active)").waitFor();
  assert.equal(await page.getByText("Not enforced on this distro").count(), 1);
  problems.push(...(await checkedScreenshot(page, "workspace-distro-panel", "Observing (break-glass active)")));

  // The host draft is dirty, but Ctrl+S saves nothing from a distribution's scope.
  await page.keyboard.press("Control+s");
  await switcher.getByRole("button", { name: "This PC" }).click();
  assert.deepEqual(saves, []);
  await page.keyboard.press("Control+s");
  await bridge.waitForLog((l) => l.includes("invoke main: ctl_set_local_policy"));
  assert.equal(saves.length, 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test("WSL: rows, install leading to Restart WSL?, the banner and its Ignore", async (t) => {
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  inventory = [
    { name: "Ubuntu", version: 2, running: true, state: "unprotected", reason: "Ostrik agent not installed" },
    { name: "Legacy", version: 1, running: true, state: "unsupported", reason: "" },
    { name: "Arch", version: 2, running: true, state: "protected", reason: "" },
  ];
  bridge.reply("install_wsl_agent", { ok: { kind: "Installed", needs_restart: true } });
  bridge.reply("wsl_restart_shutdown", { ok: null });
  const { page, context, problems } = await openPage(browser, bridge.url(), { viewport: { width: 1100, height: 700 } });
  const banner = page.getByTestId("wsl-banner");
  await banner.getByText("A running WSL distro is not protected by Ostrik: Ubuntu.").waitFor();
  await bridge.waitForLog((l) => l === 'invoke main: set_tray_icon {"alert":true}');
  problems.push(...(await checkedScreenshot(page, "wsl-banner", "A running WSL distro is not protected")));

  await banner.getByRole("button", { name: "Open WSL" }).click();
  await page.getByText("WSL coverage").waitFor();
  // The banner stays away while the WSL tab is open.
  assert.equal(await banner.count(), 0);
  assert.deepEqual(await page.getByTestId("wsl-badge").allInnerTexts(), ["Unprotected", "WSL1 (unsupported)", "Protected"]);
  assert.equal(await page.getByText("1 of 3 not protected").count(), 1);
  problems.push(...(await checkedScreenshot(page, "wsl-tab", "WSL coverage")));

  await page.getByRole("button", { name: "Install Ostrik agent" }).click();
  const dialog = page.getByRole("dialog", { name: "Restart WSL?" });
  await dialog.waitFor();
  await bridge.waitForLog((l) => l === 'invoke main: install_wsl_agent {"distro":"Ubuntu"}');
  problems.push(...(await checkedScreenshot(page, "wsl-restart-dialog", "Restart now")));
  await dialog.getByRole("button", { name: "Restart now" }).click();
  await dialog.waitFor({ state: "detached" });
  await bridge.waitForLog((l) => l === "invoke main: wsl_restart_shutdown {}");

  // Back on a rule tab the banner returns; Ignore hides it and clears the tray alert.
  await page.getByRole("tab", { name: /File Rules/ }).click();
  await banner.getByRole("button", { name: "Ignore Ubuntu" }).click();
  await banner.waitFor({ state: "detached" });
  const alerts = () => bridge.log.filter((l) => l.startsWith("invoke main: set_tray_icon"));
  for (let i = 0; i < 300 && !alerts().at(-1)?.endsWith('{"alert":false}'); i++) await page.waitForTimeout(100);
  assert.equal(alerts().at(-1), 'invoke main: set_tray_icon {"alert":false}');
  assert.equal(await page.evaluate(() => localStorage.getItem("wsl-ignored-distros")), '{"Ubuntu":"unprotected"}');
  assert.deepEqual(problems, []);
  await context.close();
});

test("rules file: import of a real file with its backup beside it, an existing backup name replaces nothing, export writes the file", async (t) => {
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(
    path.join(dir, "team-rules.json"),
    "\uFEFF" + JSON.stringify({ network_rules: [{ id: "n-team", action: "deny", destinations: [{ host: "paste.example" }] }] }),
  );
  const { page, context, problems } = await openPage(browser, bridge.url(), { viewport: { width: 1100, height: 760 } });
  await countIs(page, "file", "6");

  await page.getByRole("button", { name: "Import rules…" }).click();
  const dialog = page.getByRole("dialog", { name: "Import rules from team-rules.json" });
  await dialog.waitFor();
  assert.equal(await page.getByTestId("import-counts").innerText(), "1 rule added · 12 removed");
  problems.push(...(await checkedScreenshot(page, "import-confirmation", "Replace rules")));
  const backupName = (await dialog.innerText()).match(/ostrik-policy-backup-[0-9T-]+\.json/)[0];

  // A file of that name already exists: nothing is replaced.
  writeFileSync(path.join(dir, backupName), "older backup");
  await dialog.getByRole("button", { name: "Replace rules" }).click();
  await page.getByRole("alert").getByText("Import cancelled to avoid losing your rules.").waitFor();
  assert.equal(readFileSync(path.join(dir, backupName), "utf8"), "older backup");
  assert.equal(await page.getByTestId("tab-count-file").innerText(), "6");
  rmSync(path.join(dir, backupName));

  await page.getByRole("button", { name: "Import rules…" }).click();
  await dialog.getByRole("button", { name: "Replace rules" }).click();
  await page.getByText("Choose Save & Apply to use the imported rules.").waitFor();
  const backups = readdirSync(dir).filter((f) => f.startsWith("ostrik-policy-backup-"));
  assert.equal(backups.length, 1);
  const backup = JSON.parse(readFileSync(path.join(dir, backups[0]), "utf8"));
  assert.equal(backup.file_rules.length, 7);
  assert.equal(await page.getByTestId("tab-count-file").innerText(), "0");
  assert.equal(await page.getByTestId("tab-count-network").innerText(), "1");

  // Export the draft: a "-draft-" name, written as shown.
  await page.getByRole("button", { name: "Export rules…" }).click();
  await page.getByText(/^Exported to /).waitFor();
  const exported = readdirSync(dir).filter((f) => f.startsWith("ostrik-policy-draft-"));
  assert.equal(exported.length, 1);
  const text = readFileSync(path.join(dir, exported[0]), "utf8");
  assert.ok(text.endsWith("}\n"));
  assert.deepEqual(JSON.parse(text).network_rules.map((r) => r.id), ["n-team"]);
  assert.ok(existsSync(path.join(dir, "team-rules.json")));
  assert.deepEqual(problems, []);
  await context.close();
});
