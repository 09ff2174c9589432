// The screens through the real desktop program: ostrik_ui with its headless shell serves the
// embedded bundle and the bridge, its command core talks to ostrik-pipe-serve on the machine
// prefix's control pipe, and its elevated road runs ostrik-fake-ctl as the installed control tool.
// Debian's chromium drives the page; the shell's control endpoint plays the tray icon.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fixturePolicy, SOLO_STATUS, storedEvent } from "../browser/fixtures.mjs";
import { checkedScreenshot, launchBrowser, openPage } from "../browser/harness.mjs";

const UI = process.env.OSTRIK_UI ?? "";
const PIPE_SERVE = process.env.OSTRIK_PIPE_SERVE ?? "";
const FAKE_CTL = process.env.OSTRIK_FAKE_CTL ?? "";
const WIN_MACHINE = process.env.OSTRIK_WIN_MACHINE ?? "";
const missing = [UI, PIPE_SERVE, FAKE_CTL, WIN_MACHINE].some((p) => p === "" || !existsSync(p)) &&
  "ostrik_ui, ostrik-pipe-serve, ostrik-fake-ctl or ostrik-win-machine is not built (OSTRIK_UI, OSTRIK_PIPE_SERVE, OSTRIK_FAKE_CTL, OSTRIK_WIN_MACHINE)";

// Generous limits: the suite runs beside others on a loaded machine, and in the sanitizer build.
const LIMIT = 60_000;
const children = new Set();
const prefixes = [];
let browser;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitUntil(what, check, limit = LIMIT) {
  const until = Date.now() + limit;
  while (Date.now() < until) {
    if (await check()) return;
    await sleep(100);
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** The child's first output line that `wanted` accepts. */
function started(child, name, wanted) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on("line", (l) => wanted(l) && resolve(l));
    child.on("exit", (code) => reject(new Error(`${name} ended (${code})`)));
  });
}

/**
 * A machine prefix with the service's pipe served by ostrik-pipe-serve (`routes`: verb to reply
 * body, each kept in a file the test may rewrite) and the fake control tool installed where the
 * program looks for the real one.
 */
async function servedPrefix(name, routes) {
  const dir = mkdtempSync(path.join(tmpdir(), `ostrik-program-${name}-`));
  chmodSync(dir, 0o755);
  const prefix = {
    dir,
    file: (verb) => path.join(dir, `reply-${verb}.json`),
    answer(verb, body) {
      writeFileSync(this.file(verb), typeof body === "string" ? body : JSON.stringify({ status: 0, body }));
    },
    requests: () => readFileSync(path.join(dir, "requests.log"), "utf8").split("\n").filter(Boolean),
    toolRuns: () => (existsSync(path.join(dir, "fake-ctl.log")) ? readFileSync(path.join(dir, "fake-ctl.log"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []),
  };
  prefixes.push(prefix);
  writeFileSync(path.join(dir, "requests.log"), "");
  const args = ["--log", path.join(dir, "requests.log")];
  for (const [verb, reply] of Object.entries(routes)) {
    if (verb === "tail_events") {
      writeFileSync(path.join(dir, "stream.txt"), reply);
      args.push("--on", verb, `stream:${path.join(dir, "stream.txt")}`);
    } else {
      prefix.answer(verb, reply);
      args.push("--on", verb, `file:${prefix.file(verb)}`);
    }
  }
  args.push("close");
  const env = { ...process.env, OSTRIK_WIN_ROOT: dir };
  mkdirSync(path.join(dir, "c/Program Files/Ostrik"), { recursive: true });
  copyFileSync(FAKE_CTL, path.join(dir, "c/Program Files/Ostrik/ostrikctl.exe"));
  const reg = spawnSync(WIN_MACHINE, ["reg", "add", "HKLM\\SOFTWARE\\Brantlow\\Ostrik", "/v", "InstallLocation", "/t", "REG_SZ", "/d", "C:\\Program Files\\Ostrik", "/f"], { env, encoding: "utf8" });
  assert.equal(reg.status, 0, reg.stderr);
  mkdirSync(path.join(dir, "c/Users/tester/AppData/Local/Ostrik"), { recursive: true });
  const server = spawn(PIPE_SERVE, args, { env, stdio: ["ignore", "pipe", "inherit"] });
  await started(server, "ostrik-pipe-serve", (l) => l === "ready");
  return prefix;
}

/** ostrik_ui with the headless shell on the prefix: its address and its control endpoint. */
async function startProgram(prefix, args = []) {
  const child = spawn(UI, args, {
    env: { ...process.env, OSTRIK_WIN_ROOT: prefix.dir, OSTRIK_UI_SHELL: "headless", LOCALAPPDATA: "C:\\Users\\tester\\AppData\\Local" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await started(child, "ostrik_ui", (l) => l.startsWith("ostrik_ui: serving "));
  const m = /http:\/\/127\.0\.0\.1:(\d+)\/index\.html\?token=([0-9a-f]+)/.exec(line);
  assert.ok(m, line);
  const [, port, token] = m;
  const control = async (body) => {
    const res = await fetch(`http://127.0.0.1:${port}/control?token=${token}`, { method: "POST", body: JSON.stringify(body) });
    return res.json();
  };
  return {
    url: (hash = "") => `http://127.0.0.1:${port}/index.html?token=${token}${hash}`,
    control,
    log: async () => (await control({ op: "log" })).lines,
  };
}

before(async () => {
  if (missing) return;
  browser = await launchBrowser();
});

after(async () => {
  for (const c of children) c.kill("SIGKILL");
  await browser?.close();
  for (const p of prefixes) rmSync(p.dir, { recursive: true, force: true });
});

const COMMON = {
  "get-break-glass-status": { ok: true, admin_enabled: true, status: { enabled: false } },
  "get-update-info": { state: "not_applicable" },
};

test("events and saves through the program: a streamed event shows in the list, Save & Apply runs the control tool with the loaded version", { skip: missing }, async () => {
  const stored = storedEvent(12, { event_type: "file_denied", action: "denied", target_path: "\\??\\C:\\stored\\twelve" });
  const live = storedEvent(0, {
    timestamp: new Date().toISOString(),
    event_type: "file_denied",
    action: "denied",
    target_path: "\\??\\C:\\Users\\dev\\.aws\\credentials",
    coalesce_id: "c-9",
  });
  const prefix = await servedPrefix("events", {
    ...COMMON,
    status: SOLO_STATUS,
    "get-local-policy": { ok: true, version: 3, policy: fixturePolicy() },
    "get-events": { events: [stored], total: 1, has_more: false },
    tail_events: ['{"ok":true,"streaming":true}', JSON.stringify(live), ""].join("\n"),
  });
  const program = await startProgram(prefix);
  const { page, context, problems } = await openPage(browser, program.url(), { viewport: { width: 1360, height: 760 } });
  await waitUntil("the main window's bridge", async () => (await program.log()).includes("bridge main: open"));

  await page.getByRole("tab", { name: "Events" }).click();
  await page.getByText("C:\\stored\\twelve").first().waitFor({ timeout: LIMIT });
  const streamed = page.locator("[data-testid=event-row]", { hasText: ".aws\\credentials" });
  await streamed.first().waitFor({ timeout: LIMIT });
  assert.match(await page.locator("[data-testid=event-row]").first().innerText(), /\.aws\\credentials/);
  problems.push(...(await checkedScreenshot(page, "program-events-streamed", "credentials")));
  assert.ok(prefix.requests().includes('{"cmd":"tail_events"}'), prefix.requests().join("\n"));

  // An edit on the file rules, saved: the service now holds version 4, the tool was told 3.
  await page.getByRole("tab", { name: /File Rules/ }).click();
  await page.getByRole("switch").first().click();
  prefix.answer("get-local-policy", { ok: true, version: 4, policy: fixturePolicy() });
  await page.getByRole("button", { name: "Save & Apply" }).click();
  await page.getByText("✓ Applied (v4)").waitFor({ timeout: LIMIT });
  const runs = prefix.toolRuns();
  assert.equal(runs.length, 1, JSON.stringify(runs));
  const args = runs[0].args;
  assert.equal(args[0], "set-local-policy");
  assert.equal(args[args.indexOf("--expected-version") + 1], "3", JSON.stringify(args));
  assert.ok(args.includes("--file") && args.includes("--expected-hash"), JSON.stringify(args));
  problems.push(...(await checkedScreenshot(page, "program-policy-applied", "✓ Applied (v4)")));
  assert.deepEqual(problems, []);
  await context.close();
});

test("the tray popover through the program: a tray click shows the scripted counts and groups, break-glass reaches the tool, closing it stops the polls", { skip: missing }, async () => {
  const wall = (Date.now() - 30_000) * 1e6;
  const entry = (over) => ({ ancestor_root: "claude", canonical_name: "node", pid: 0, task_cookie: 1, process_path: "C:\\node.exe", is_root: false,
    added_wall_ns: wall, root_exited: false, root_pid: 300, root_task_cookie: 9, ...over });
  const prefix = await servedPrefix("tray", {
    ...COMMON,
    status: { ...SOLO_STATUS, ctl_verbs: [...SOLO_STATUS.ctl_verbs, "get-watch-applist", "break-glass"], blocked_24h: 3, logged_24h: 41,
      break_glass_default_minutes: 45, break_glass_max_minutes: 90 },
    "get-watch-applist": { schema_version: 1, entries: [entry({ pid: 300, is_root: true }), entry({ pid: 301 }), entry({ ancestor_root: "cursor", root_pid: 400, pid: 401 })] },
    "get-events": { events: [], total: 0, has_more: false },
  });
  const program = await startProgram(prefix, ["--tray"]);
  const watchPolls = () => prefix.requests().filter((l) => JSON.parse(l).cmd === "get-watch-applist").length;
  const { page, context, problems } = await openPage(browser, program.url("#tray"), { viewport: { width: 480, height: 580 } });
  await page.getByText("Open main window").waitFor({ timeout: LIMIT });
  await waitUntil("the popover's bridge", async () => (await program.log()).includes("bridge tray: open"));
  assert.equal(watchPolls(), 0, "nothing is polled while the popover is hidden");

  await program.control({ op: "set-monitor", width: 1920, height: 1080, scale: 1 });
  assert.deepEqual(await program.control({ op: "tray-icon", event: "left-up" }), {});
  await page.getByTestId("monitored").waitFor({ timeout: LIMIT });
  await waitUntil("two monitored groups", async () => (await page.locator("[data-group]").count()) === 2);
  assert.deepEqual(await page.locator("[data-group]").evaluateAll((els) => els.map((e) => e.getAttribute("data-group"))), ["claude:300:9", "cursor:400:9"]);
  assert.equal(await page.getByTestId("count-monitored").innerText(), "3");
  await waitUntil("the day's counts", async () => (await page.getByTestId("count-blocked").innerText()) === "3");
  assert.equal(await page.getByTestId("count-logged").innerText(), "41");
  problems.push(...(await checkedScreenshot(page, "program-tray-popover", "Open main window")));
  assert.match(JSON.stringify(await program.control({ op: "window", window: "tray" })), /"visible":true/);

  // Break-glass through the elevated road: the tool gets the chosen minutes and refuses (12).
  writeFileSync(path.join(prefix.dir, "fake-ctl.exit"), "12");
  await page.getByRole("button", { name: "Arm break-glass" }).click();
  await page.getByLabel("Break-glass duration").selectOption("30");
  await page.getByRole("button", { name: "Arm", exact: true }).click();
  await page.getByText("Break-glass was refused by the service (12)").waitFor({ timeout: LIMIT });
  const runs = prefix.toolRuns();
  assert.equal(runs.length, 1, JSON.stringify(runs));
  assert.deepEqual(runs[0].args, ["break-glass", "--minutes", "30"]);

  // The popover is closed (Alt+F4): the program hides it and announces it; the polls stop.
  assert.match(JSON.stringify(await program.control({ op: "close", window: "tray" })), /"visible":false/);
  await waitUntil("the hidden announcement", async () => (await program.log()).some((l) => /^event tray-visibility \{"visible":false/.test(l)));
  // A poll already on its way when the popover closed may still reach the pipe.
  await sleep(3000);
  const polls = watchPolls();
  assert.ok(polls >= 1, "the popover polled while shown");
  await sleep(2 * 5000 + 1000);
  assert.equal(watchPolls(), polls, "hidden: no more polls");
  assert.deepEqual(problems, []);
  await context.close();
});
