// The page in Debian's chromium against the scripted bridge: routes, theme, document set-up, the
// frame's window operations, capabilities as the service turns reachable, and screenshots.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startScriptedBridge } from "../support/scripted-bridge.mjs";
import { BUNDLE_DIR, checkedScreenshot, launchBrowser, openPage } from "./harness.mjs";

let bridge;
let browser;

const SOLO_STATUS = {
  daemon_version: "1.8.2",
  edition: "solo",
  pid: 4242,
  daemon_epoch_ns: (Date.now() - 3 * 3600 * 1000) * 1e6,
  ctl_verbs: ["status", "get-events", "tail-events", "get-local-policy", "set-local-policy", "break-glass"],
};

before(async () => {
  bridge = await startScriptedBridge({ root: BUNDLE_DIR });
  bridge.reply("ctl_status", { err: { kind: "pipe_not_found" } });
  bridge.reply("ctl_get_break_glass_status", { err: { kind: "pipe_not_found" } });
  bridge.reply("ctl_get_update_info", { err: { kind: "pipe_not_found" } });
  bridge.reply("set_tray_icon", { ok: null });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.close();
});

test("routes by fragment: main, settings, tray, and anything else is main", async () => {
  const cases = [
    ["", "main", "Ostrik", "Process Rules"],
    ["#settings", "settings", "Settings", "Default behaviour, break-glass and WSL."],
    ["#tray", "tray", null, "Open main window"],
    ["#tray?x", "main", "Ostrik", "Process Rules"],
  ];
  for (const [fragment, label, frameTitle, slot] of cases) {
    const { page, context, problems } = await openPage(browser, bridge.url(fragment));
    await page.getByText(slot).waitFor();
    const title = await page.locator(".ov-frame-title").allInnerTexts();
    assert.deepEqual(title, frameTitle ? [frameTitle] : [], `frame of ${fragment || "(none)"}`);
    assert.equal(await page.title(), "Ostrik");
    const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.platform]);
    assert.deepEqual(root, ["en", "windows"]);
    assert.deepEqual(problems, [], `console errors on ${fragment || "(none)"}`);
    await context.close();
    // The bridge socket is opened with the window's label.
    await bridge.waitForLog((l) => l.startsWith(`invoke ${label}: ctl_status`));
  }
  await bridge.waitForLog((l) => l === 'invoke main: set_tray_icon {"alert":false}');
});

test("data-theme follows the emulated colour scheme, also when it changes", async () => {
  const { page, context } = await openPage(browser, bridge.url(), { colorScheme: "light" });
  // The query's change event arrives after the emulation call returns.
  const themeBecomes = (t) => page.waitForFunction((want) => document.documentElement.dataset.theme === want, t, { timeout: 10000 });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  await page.emulateMedia({ colorScheme: "dark" });
  await themeBecomes("dark");
  await page.emulateMedia({ colorScheme: "light" });
  await themeBecomes("light");
  await context.close();
});

test("context menu and Ctrl+F are suppressed outside inputs", async () => {
  const { page, context } = await openPage(browser, bridge.url());
  const heading = page.getByRole("heading", { name: "Workspace", exact: true });
  await heading.waitFor();
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "probe-input";
    document.body.prepend(input);
    window.__prevented = [];
    // Window listeners run after the document's, so they see the page's decision.
    for (const type of ["contextmenu", "keydown"]) {
      window.addEventListener(type, (e) => window.__prevented.push(`${type}:${e.target.id || e.target.tagName}:${e.defaultPrevented}`));
    }
  });
  await heading.click({ button: "right" });
  await page.locator("#probe-input").click({ button: "right" });
  await page.locator("#probe-input").press("Control+f");
  await heading.click();
  await page.keyboard.press("Control+f");
  await page.keyboard.press("Control+Shift+f");
  const seen = await page.evaluate(() => window.__prevented);
  // The decisive entries, whatever modifier key-downs came in between:
  const decisive = seen.filter((s) => s.startsWith("contextmenu") || s.includes("true"));
  assert.deepEqual(decisive, ["contextmenu:H2:true", "contextmenu:probe-input:false", "keydown:probe-input:true", "keydown:BODY:true"]);
  await context.close();
});

test("the frame's buttons reach the shell, and Maximize turns to Restore", async () => {
  const { page, context } = await openPage(browser, bridge.url());
  const before = bridge.log.length;
  await page.getByRole("button", { name: "Minimize" }).click();
  await page.getByRole("button", { name: "Maximize" }).click();
  // A real window resizes when maximized; the frame reads the state again on resize.
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.getByRole("button", { name: "Restore" }).click();
  await page.setViewportSize({ width: 960, height: 640 });
  await page.getByRole("button", { name: "Maximize" }).waitFor();
  await page.getByRole("button", { name: "Close" }).click();
  await bridge.waitForLog((l) => l === "window main: close");
  const ops = bridge.log.slice(before).filter((l) => l.startsWith("window main:") && !l.endsWith("is-maximized"));
  assert.deepEqual(ops, ["window main: minimize", "window main: toggle-maximize", "window main: toggle-maximize", "window main: close"]);
  await context.close();
});

test("capabilities enable themselves as the service turns reachable", async () => {
  const { page, context, problems } = await openPage(browser, bridge.url());
  // Unreachable: nothing can be saved, so the workspace reads as read-only.
  await page.getByTestId("side-info").getByText("Read-only").waitFor();

  bridge.reply("ctl_status", { ok: SOLO_STATUS });
  bridge.reply("ctl_get_break_glass_status", { ok: { ok: true, admin_enabled: true, status: { enabled: false } } });
  // Gaining focus refreshes at once instead of waiting for the next poll.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  // Reachable solo service: edits can be saved, so the rule tabs' first-match note replaces read-only.
  await page.getByTestId("side-info").getByText("First-match wins").waitFor();

  bridge.reply("ctl_status", { err: { kind: "pipe_busy_timeout" } });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.getByTestId("side-info").getByText("Read-only").waitFor();
  assert.deepEqual(problems, []);
  await context.close();
  bridge.reply("ctl_status", { err: { kind: "pipe_not_found" } });
});

test("texts from outside are shown as text, never as markup", async () => {
  const version = '<img src=x onerror="window.__injected=1">1.0';
  bridge.reply("ctl_status", { ok: { ...SOLO_STATUS, daemon_version: version } });
  const { page, context, problems } = await openPage(browser, bridge.url("#tray"));
  await page.getByTestId("tray-line").getByText(`daemon ${version}`, { exact: false }).waitFor();
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(problems, []);
  await context.close();
  bridge.reply("ctl_status", { err: { kind: "pipe_not_found" } });
});

test("screenshots of the main frame, the settings frame and the tray column in both themes", async () => {
  bridge.reply("ctl_status", { ok: SOLO_STATUS });
  const problems = [];
  for (const theme of ["dark", "light"]) {
    for (const [name, fragment, text, viewport] of [
      ["main", "", "First-match wins", { width: 960, height: 640 }],
      ["settings", "#settings", "Default behaviour, break-glass and WSL.", { width: 720, height: 520 }],
      ["tray", "#tray", "Enforce", { width: 480, height: 580 }],
    ]) {
      const { page, context, problems: pageProblems } = await openPage(browser, bridge.url(fragment), { colorScheme: theme, viewport });
      problems.push(...(await checkedScreenshot(page, `${name}-${theme}`, text)), ...pageProblems);
      await context.close();
    }
  }
  assert.deepEqual(problems, []);
});
