// The first-run flow in Debian's chromium against the scripted bridge: a solo service on policy
// version 1, a user profile that is a real temporary folder (so the location and project folder
// probes look at real files), one elevated save at Finish, and no flow after a reload.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { startScriptedBridge } from "../support/scripted-bridge.mjs";
import { SOLO_STATUS } from "./fixtures.mjs";
import { BUNDLE_DIR, checkedScreenshot, launchBrowser, openPage } from "./harness.mjs";

const PROFILE = "C:\\Users\\ana";
let bridge;
let browser;
let home;

const pack = (id, p, enabled = true) => ({
  id,
  action: "deny",
  no_event: false,
  enabled,
  path: `C:\\Users\\*\\${p}`,
  operation: "any",
  vendor_group: "sensitive-home-dirs",
  vendor_group_label: "Block sensitive home dirs",
});

before(async () => {
  home = mkdtempSync(path.join(os.tmpdir(), "ostrik-home-"));
  mkdirSync(path.join(home, ".ssh"));
  writeFileSync(path.join(home, ".ssh", "known_hosts"), "github.com ssh-ed25519 AAAA\n");
  mkdirSync(path.join(home, ".kube"));
  writeFileSync(path.join(home, ".kube", "config"), "apiVersion: v1\n");
  mkdirSync(path.join(home, "code"));
  bridge = await startScriptedBridge({ root: BUNDLE_DIR });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.close();
  rmSync(home, { recursive: true, force: true });
});

/** A path under the profile as the real file in the temporary folder; other paths do not exist. */
const onDisk = (p) => {
  if (!p.toLowerCase().startsWith(`${PROFILE.toLowerCase()}\\`)) return null;
  return path.join(home, ...p.slice(PROFILE.length + 1).split("\\"));
};

test("first run: five steps, locations found in the profile, a suggested folder ticked, one save, not again after a reload", async () => {
  const policy = {
    version: 1,
    file_rules: [pack("deny-ssh", ".ssh\\**"), pack("deny-aws", ".aws\\**"), pack("deny-kube", ".kube\\config"), pack("deny-npmrc", ".npmrc", false)],
  };
  const saves = [];
  bridge.reply("ctl_status", { ok: { ...SOLO_STATUS, ctl_verbs: [...SOLO_STATUS.ctl_verbs, "get-watch-applist"], local_policy_status: "ok" } });
  bridge.reply("ctl_get_break_glass_status", { ok: { ok: true, admin_enabled: true, status: { enabled: false } } });
  bridge.reply("ctl_get_local_policy", () => ({ ok: { ok: true, version: 1, policy } }));
  bridge.reply("ctl_set_local_policy", (args) => {
    saves.push(args);
    // The version stays 1: only the done flag keeps the flow away afterwards.
    return { ok: { kind: "applied" } };
  });
  bridge.reply("ctl_get_watch_applist", { ok: { ok: true, entries: [] } });
  bridge.reply("user_profile_dir", { ok: PROFILE });
  bridge.reply("block_demo_file", { ok: `${PROFILE}\\.ssh\\known_hosts` });
  bridge.reply("paths_exist", (args) => ({ ok: args.paths.map((p) => { const f = onDisk(p); return f !== null && existsSync(f); }) }));
  bridge.reply("open_main_window", { ok: null });
  bridge.reply("set_tray_icon", { ok: null });
  bridge.reply("wsl_inventory", { ok: [] });
  bridge.reply("get_wsl_events", { ok: [] });

  const { page, context, problems } = await openPage(browser, bridge.url(), { viewport: { width: 960, height: 700 } });
  await page.getByText("Welcome to Ostrik").waitFor();
  await bridge.waitForLog((l) => l === "invoke main: open_main_window {}");
  problems.push(...(await checkedScreenshot(page, "onboarding-1-welcome", "Welcome to Ostrik")));
  const next = () => page.getByRole("button", { name: "Next" }).click();

  await next();
  await page.getByText("Running now").waitFor();
  await page.getByTestId("agents-running").getByText("No agents are running right now.").waitFor().catch(() => {});
  problems.push(...(await checkedScreenshot(page, "onboarding-2-agents", "Ostrik covers these agents automatically")));

  await next();
  const rows = page.getByTestId("catalog-rows");
  await rows.getByText("Kubernetes credentials").waitFor();
  assert.deepEqual((await rows.locator("label").allInnerTexts()).map((t) => t.trim()), ["SSH keys", "Kubernetes credentials"]);
  assert.equal(await page.getByTestId("in-advance").innerText(), "1 more location that isn't on this PC yet is protected in advance.");
  problems.push(...(await checkedScreenshot(page, "onboarding-3-locations", "Sensitive locations")));

  await next();
  const folder = page.getByRole("checkbox", { name: `Don't log agent activity in ${PROFILE}\\code` });
  await folder.waitFor();
  await folder.check();
  problems.push(...(await checkedScreenshot(page, "onboarding-4-projects", "Project folders")));

  await next();
  await page.getByText("See a block happen").waitFor();
  await page.getByText("Finish saves your choices. Windows will ask for permission once.").waitFor();
  problems.push(...(await checkedScreenshot(page, "onboarding-5-done", "You're all set")));
  await page.getByRole("button", { name: "Finish" }).click();

  // Closed on an applied save: the workspace takes the window.
  await page.getByRole("tab", { name: /File Rules/ }).waitFor();
  assert.equal(saves.length, 1);
  const added = saves[0].policy.file_rules.filter((r) => r.id.startsWith("wizard-project-"));
  assert.deepEqual(
    added.map(({ id: _id, ...rest }) => rest),
    [{ action: "allow", no_event: true, enabled: true, path: `${PROFILE}\\code\\**`, operation: "any" }],
  );
  assert.deepEqual(saves[0].policy.file_rules.slice(0, 4), policy.file_rules);
  assert.equal(saves[0].expectedVersion, 1);

  await page.reload();
  await page.getByRole("tab", { name: /File Rules/ }).waitFor();
  assert.equal(await page.getByText("Welcome to Ostrik").count(), 0);
  assert.equal(bridge.log.filter((l) => l === "invoke main: open_main_window {}").length, 1);
  assert.deepEqual(problems, []);
  await context.close();
});
