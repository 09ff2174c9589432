// The rule lists and the events view in Debian's chromium, in the main window's policy workspace,
// against the scripted bridge: edits through the dialogs, a drag, Save & Apply with its expected version, the
// merged history, the live tail with its coalescing and reconnect, the rule links, and screenshots.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { startScriptedBridge } from "../support/scripted-bridge.mjs";
import { fixturePolicy, NOISE_REPLY, SOLO_STATUS, storedEvent, storedPages } from "./fixtures.mjs";
import { BUNDLE_DIR, checkedScreenshot, launchBrowser, openPage } from "./harness.mjs";

let bridge;
let browser;
let policy;
let version;
let saves;
let tails;

before(async () => {
  bridge = await startScriptedBridge({ root: BUNDLE_DIR });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.close();
});

beforeEach(() => {
  policy = fixturePolicy();
  version = 7;
  saves = [];
  tails = [];
  bridge.reply("ctl_status", { ok: SOLO_STATUS });
  bridge.reply("ctl_get_break_glass_status", { ok: { ok: true, admin_enabled: true, status: { enabled: false } } });
  bridge.reply("ctl_get_update_info", { ok: { state: "not_applicable" } });
  bridge.reply("ctl_get_local_policy", () => ({ ok: { ok: true, version, policy } }));
  bridge.reply("ctl_set_local_policy", (args) => {
    saves.push(args);
    policy = args.policy;
    version += 1;
    return { ok: { kind: "applied" } };
  });
  const { recent, significant } = storedPages();
  bridge.reply("ctl_get_events", (args) => ({ ok: { events: args.significant ? significant : recent, total: 0, has_more: false } }));
  // The tail: acknowledged at once; the test streams events and ends the stream through `tails`.
  bridge.reply(
    "start_event_tail",
    () =>
      new Promise((resolve) => {
        tails.push({
          end() {
            bridge.emit("ostrik://tail-ended");
            resolve({ ok: null });
          },
        });
        setTimeout(() => bridge.emit("ostrik://tail-ready"), 50);
      }),
  );
  bridge.reply("ctl_analyze_noise", { ok: NOISE_REPLY });
  bridge.reply("set_tray_icon", { ok: null });
  bridge.reply("wsl_inventory", { ok: [] });
  bridge.reply("get_wsl_events", { ok: [] });
});

const TAB_LABEL = { file: "File Rules", process: "Process Rules", network: "Network Rules", events: "Events" };

/** The main window on one of the workspace's tabs; wide enough for the events table beside the sidebar. */
async function open(tab, viewport = { width: 1360, height: 720 }) {
  const opened = await openPage(browser, bridge.url(), { viewport });
  await opened.page.getByRole("tab", { name: TAB_LABEL[tab] }).click();
  return opened;
}

async function rowTitles(page) {
  return page.locator(".ov-rows > div > [data-testid] .ov-row-title").allInnerTexts();
}

test("file rules: add, edit and delete through the dialogs, drag a row, then Save & Apply with the expected version", async () => {
  const { page, context, problems } = await open("file");
  await page.getByText("C:\\Users\\*\\.ssh\\**", { exact: false }).first().waitFor();
  assert.equal(await page.getByText("Never applies").count(), 1, "the deny below the home allow never applies");

  // Add.
  await page.getByRole("button", { name: "New file rule" }).click();
  const dialog = page.getByRole("dialog", { name: "New file rule" });
  await dialog.getByLabel("Path").fill("C:\\work");
  await dialog.getByLabel("Path").fill("C:\\work\\**");
  await dialog.getByRole("button", { name: "Add rule" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal((await rowTitles(page)).at(-1), "C:\\work\\**");
  await page.getByText("● Unsaved — UAC required on save").waitFor();

  // Edit by double click.
  await page.locator(".ov-row-title", { hasText: "C:\\work\\**" }).dblclick();
  const edit = page.getByRole("dialog", { name: "Edit file rule" });
  assert.equal(await edit.getByLabel("ID").count(), 0, "file dialogs show no id field");
  await edit.getByLabel("Path").fill("C:\\work\\build\\**");
  await edit.getByLabel("Operation").selectOption("modify");
  await edit.getByRole("button", { name: "Save" }).click();
  await edit.waitFor({ state: "detached" });
  assert.equal((await rowTitles(page)).at(-1), "C:\\work\\build\\**");

  // Delete.
  await page.locator('[data-rule-id^="u"]').getByRole("button", { name: "Delete rule" }).click();
  assert.ok(!(await rowTitles(page)).includes("C:\\work\\build\\**"));

  // A drop on the row itself or just below it draws no line and moves nothing.
  const before = await rowTitles(page);
  const handle = page.locator(".ov-rows > div").nth(0).locator(".ov-handle");
  const own = await page.locator(".ov-rows > div").nth(0).boundingBox();
  const h = await handle.boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(h.x + 4, own.y + own.height - 2, { steps: 4 });
  assert.equal(await page.locator(".ov-row-dragging").count(), 1);
  assert.equal(await page.getByTestId("drop-line").count(), 0);
  await page.mouse.up();
  assert.deepEqual(await rowTitles(page), before);

  // Drag the first row below the third.
  const third = await page.locator(".ov-rows > div").nth(2).boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(h.x + 4, third.y + third.height - 2, { steps: 8 });
  await page.getByTestId("drop-line").waitFor();
  await page.mouse.up();
  const afterDrag = await rowTitles(page);
  assert.deepEqual(afterDrag, [before[1], before[2], before[0], ...before.slice(3)]);

  await page.getByRole("button", { name: "Save & Apply" }).click();
  await page.getByText("✓ Applied (v8)").waitFor();
  assert.equal(saves.length, 1);
  assert.equal(saves[0].expectedVersion, 7);
  assert.deepEqual(saves[0].policy.file_rules.map((r) => r.id).slice(0, 4), ["f-ssh", "v-cache-1", "v-cache-2", "f-home"]);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a save refused with exit code 12 leaves only Reload", async () => {
  bridge.reply("ctl_set_local_policy", () => ({ ok: { kind: "rejected", exit_code: 12 } }));
  const { page, context } = await open("process");
  await page.getByText("**\\curl.exe").waitFor();
  await page.locator('[data-rule-id="p-curl"]').getByRole("switch").click();
  await page.getByRole("button", { name: "Save & Apply" }).click();
  await page.getByText("The policy changed since you loaded it, or a rule was rejected. Reload to review.").waitFor();
  const buttons = await page.getByTestId("save-bar").getByRole("button").allInnerTexts();
  assert.deepEqual(buttons, ["Reload"]);
  await context.close();
});

test("network rules: a rule added through the dialog, the tester's hit dims the rows above it", async () => {
  const { page, context, problems } = await open("network");
  await page.getByText("api.anthropic.com", { exact: true }).first().waitFor();
  await page.getByRole("button", { name: "New network rule" }).click();
  const dialog = page.getByRole("dialog", { name: "New network rule" });
  await dialog.getByRole("textbox", { name: "Destination", exact: true }).fill("github.com");
  await dialog.getByRole("button", { name: "Add destination" }).click();
  assert.equal(await dialog.getByTestId("destination-line").count(), 2);
  await dialog.getByLabel("Destination kind").nth(1).selectOption("cidr");
  await dialog.getByRole("textbox", { name: "Destination", exact: true }).nth(1).fill("192.168.0.0/16");
  await dialog.getByRole("radio", { name: "DENY" }).click();
  problems.push(...(await checkedScreenshot(page, "network-rule-dialog", "Outbound only.")));
  await dialog.getByRole("button", { name: "Add rule" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText("→ github.com:443/tcp  · +1 more").waitFor();

  await page.getByLabel("Test connection").fill("169.254.169.254:80");
  await page.getByTestId("hit-badge").getByText("HIT · #3 · DENY").waitFor();
  const opacities = await page.locator(".ov-rows > div .ov-row-grid").evaluateAll((els) => els.map((e) => e.style.opacity));
  assert.deepEqual(opacities.slice(0, 3), ["0.42", "0.42", "1"]);
  await page.locator('[data-rule-id="v-net-1"]').getByRole("button", { name: "Show rules" }).click();
  problems.push(...(await checkedScreenshot(page, "network-list-tester", "HIT · #3 · DENY")));
  await page.getByLabel("Test connection").fill("example.org");
  await page.getByTestId("hit-badge").getByText("NO MATCH · LOG").waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test("screenshot: rule and group rows with a never-applies mark and an expanded vendor pack", async () => {
  const { page, context, problems } = await open("file");
  await page.locator('[data-rule-id="v-cache-1"]').getByRole("button", { name: "Show rules" }).first().click();
  await page.locator('[data-rule-id="g-1"]').getByRole("button", { name: "Show rules" }).click();
  await page.getByTestId("vendor-members").waitFor();
  problems.push(...(await checkedScreenshot(page, "rule-rows", "Vendor pack — switch single patterns off here")));
  await page.getByRole("button", { name: "New file rule" }).click();
  await page.getByRole("dialog").getByLabel("Path").fill("C:\\Users\\*\\.aws\\**");
  problems.push(...(await checkedScreenshot(page, "file-rule-dialog", "New file rule")));
  assert.deepEqual(problems, []);
  await context.close();
});

test("events: both queries merge, a streamed event comes first, a repeat updates one row, the stream reconnects", async () => {
  const { page, context, problems } = await open("events");
  await bridge.waitForLog((l) => l.includes('ctl_get_events {"limit":500,"offset":0}'));
  await bridge.waitForLog((l) => l.includes('ctl_get_events {"limit":500,"significant":true}'));
  await page.getByText("Live · tail").waitFor();
  // Ids 3 and 2 come only with the significant query.
  await page.getByText("C:\\Windows\\System32\\curl.exe").first().waitFor();
  await page.getByText("C:\\Users\\dev\\.ssh\\config").first().waitFor();

  const live = storedEvent(0, {
    event_type: "file_denied",
    action: "denied",
    timestamp: new Date().toISOString(),
    target_path: "\\??\\C:\\Users\\dev\\.aws\\credentials",
    coalesce_id: "c-1",
    rule_id: 2,
    matched_rule_id: "f-ssh",
  });
  bridge.emit("ostrik://event", live);
  await page.getByText("C:\\Users\\dev\\.aws\\credentials").first().waitFor();
  const first = page.locator("[data-testid=event-row]").first();
  assert.match(await first.innerText(), /\.aws\\credentials/);
  bridge.emit("ostrik://event", { ...live, repeat_count: 4 });
  await first.getByText("×4").waitFor();
  assert.equal(await page.locator("[data-testid=event-row]", { hasText: ".aws\\credentials" }).count(), 1);

  tails.at(-1).end();
  await page.getByText("Reconnecting…").waitFor();
  await page.getByText("Live · tail").waitFor({ timeout: 10000 });
  assert.equal(tails.length, 2);
  assert.deepEqual(problems, []);
  await context.close();
});

test("events: Jump to rule and Add allow rule hand the rule and the prefill to the workspace", async () => {
  const { page, context, problems } = await open("events");
  await page.getByText("Live · tail").waitFor();
  await page.locator("[data-testid=event-row]", { hasText: "C:\\Users\\dev\\.ssh\\config" }).click();
  await page.getByTestId("event-detail").getByText("File rules").waitFor();
  problems.push(...(await checkedScreenshot(page, "events-detail", "trigger")));
  await page.getByRole("button", { name: "Add allow rule" }).click();
  // The workspace opens the file tab with the add dialog filled from the event.
  const dialog = page.getByRole("dialog", { name: "New file rule" });
  assert.equal(await dialog.getByLabel("Path").inputValue(), "C:\\Users\\dev\\.ssh\\config");
  assert.equal(await dialog.getByLabel("Operation").inputValue(), "read");
  assert.equal(await page.getByRole("tab", { name: "File Rules" }).getAttribute("aria-selected"), "true");
  await dialog.getByRole("button", { name: "Add rule" }).click();
  await dialog.waitFor({ state: "detached" });
  const titles = await rowTitles(page);
  assert.equal(titles.indexOf("C:\\Users\\dev\\.ssh\\config") + 1, titles.indexOf("\\??\\C:\\Users\\*\\.ssh\\**"), "inserted above the deciding rule");

  await page.getByRole("tab", { name: "Events" }).click();
  await page.locator("[data-testid=event-row]", { hasText: "169.254.169.254" }).first().click();
  await page.getByTestId("event-detail").getByText("Unicode: münchen.example").waitFor();
  await page.getByRole("button", { name: "Jump to rule" }).click();
  assert.equal(await page.getByRole("tab", { name: "Network Rules" }).getAttribute("aria-selected"), "true");
  await page.locator('[data-rule-id="n-meta"].ov-reveal').waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test("screenshots: the events table, the narrow card layout and Smart optimize", async () => {
  const problems = [];
  {
    const { page, context, problems: p } = await open("events");
    problems.push(...(await checkedScreenshot(page, "events-table", "RULE")), ...p);
    await context.close();
  }
  {
    const { page, context, problems: p } = await open("events", { width: 560, height: 720 });
    await page.locator("[data-testid=event-card]").first().waitFor();
    assert.equal(await page.locator("[data-testid=event-row]").count(), 0);
    problems.push(...(await checkedScreenshot(page, "events-cards", "matched")), ...p);
    await context.close();
  }
  {
    const { page, context, problems: p } = await open("file");
    await page.getByRole("button", { name: "Smart optimize" }).click();
    await page.getByText("%USERPROFILE%\\project\\node_modules").waitFor();
    await page.getByTestId("noise-line").first().getByRole("button", { name: "Add" }).click();
    await page.getByTestId("noise-line").first().getByRole("button", { name: "Added" }).waitFor();
    problems.push(...(await checkedScreenshot(page, "smart-optimize", "or broader:")), ...p);
    await context.close();
  }
  assert.deepEqual(problems, []);
});
