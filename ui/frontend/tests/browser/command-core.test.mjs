// The events view with its history and live tail coming through the desktop program's real command
// core: the bridge hands ctl_get_events and start_event_tail to ostrik-ui-invoke, whose control-pipe
// client talks to ostrik-pipe-serve on a machine prefix of its own. Other commands stay scripted.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { startScriptedBridge } from "../support/scripted-bridge.mjs";
import { fixturePolicy, SOLO_STATUS, storedEvent } from "./fixtures.mjs";
import { BUNDLE_DIR, launchBrowser, openPage } from "./harness.mjs";

const UI_INVOKE = process.env.OSTRIK_UI_INVOKE ?? "";
const PIPE_SERVE = process.env.OSTRIK_PIPE_SERVE ?? "";
const missing = [UI_INVOKE, PIPE_SERVE].some((p) => p === "" || !existsSync(p));

const children = new Set();
let bridge;
let browser;
const prefixes = [];

/** A machine prefix of its own with ostrik-pipe-serve answering its pipe with the given replies. */
async function servedPrefix(name, files, replies) {
  const dir = mkdtempSync(path.join(tmpdir(), `ostrik-ui-${name}-`));
  chmodSync(dir, 0o755);
  for (const [file, text] of Object.entries(files)) writeFileSync(path.join(dir, file), text);
  const log = path.join(dir, "requests.log");
  writeFileSync(log, "");
  const server = spawn(PIPE_SERVE, ["--log", log, ...replies.map((r) => r.replace("DIR", dir))], {
    env: { ...process.env, OSTRIK_WIN_ROOT: dir },
    stdio: ["ignore", "pipe", "inherit"],
  });
  children.add(server);
  await new Promise((resolve, reject) => {
    const lines = createInterface({ input: server.stdout });
    lines.on("line", (l) => l === "ready" && resolve());
    server.on("exit", (code) => reject(new Error(`ostrik-pipe-serve ended (${code})`)));
  });
  const prefix = { dir, requests: () => readFileSync(log, "utf8").split("\n").filter(Boolean) };
  prefixes.push(prefix);
  return prefix;
}

/** Runs one command through ostrik-ui-invoke, passing its events to the page as they come. */
function throughCommandCore(prefix, name) {
  return (args) =>
    new Promise((resolve) => {
      const tool = spawn(UI_INVOKE, [name, JSON.stringify(args)], {
        env: { ...process.env, OSTRIK_WIN_ROOT: prefix.dir },
        stdio: ["ignore", "pipe", "inherit"],
      });
      children.add(tool);
      let settled = false;
      createInterface({ input: tool.stdout }).on("line", (line) => {
        const [kind, rest] = [line.slice(0, line.indexOf(" ")), line.slice(line.indexOf(" ") + 1)];
        if (kind === "event") {
          const cut = rest.indexOf(" ");
          bridge.emit(rest.slice(0, cut), JSON.parse(rest.slice(cut + 1)));
        } else if (kind === "resolve" || kind === "reject") {
          settled = true;
          resolve(kind === "resolve" ? { ok: JSON.parse(rest) } : { err: JSON.parse(rest) });
        }
      });
      tool.on("exit", () => {
        children.delete(tool);
        if (!settled) resolve({ err: "ostrik-ui-invoke ended without an answer" });
      });
    });
}

before(async () => {
  if (missing) return;
  bridge = await startScriptedBridge({ root: BUNDLE_DIR });
  browser = await launchBrowser();
});

after(async () => {
  for (const c of children) c.kill("SIGKILL");
  await browser?.close();
  await bridge?.close();
  for (const p of prefixes) rmSync(p.dir, { recursive: true, force: true });
});

test("the history and a streamed, coalesced event arrive through the command core and the pipe", { skip: missing && "ostrik-ui-invoke or ostrik-pipe-serve is not built (OSTRIK_UI_INVOKE, OSTRIK_PIPE_SERVE)" }, async () => {
  const page1 = { status: 0, body: { events: [storedEvent(12, { event_type: "file_denied", action: "denied", target_path: "\\??\\C:\\stored\\twelve" })], total: 1, has_more: false } };
  const queries = await servedPrefix("queries", { "page.json": JSON.stringify(page1) }, ["file:DIR/page.json"]);
  const live = storedEvent(0, {
    timestamp: new Date().toISOString(),
    event_type: "file_denied",
    action: "denied",
    target_path: "\\??\\C:\\Users\\dev\\.aws\\credentials",
    coalesce_id: "c-7",
  });
  const stream = ['{"ok":true,"streaming":true}', JSON.stringify(live), JSON.stringify({ ...live, repeat_count: 3 }), ""].join("\n");
  const tail = await servedPrefix("tail", { "stream.txt": stream }, ["stream:DIR/stream.txt"]);

  bridge.reply("ctl_status", { ok: SOLO_STATUS });
  bridge.reply("ctl_get_break_glass_status", { ok: { ok: true, admin_enabled: true, status: { enabled: false } } });
  bridge.reply("ctl_get_update_info", { ok: { state: "not_applicable" } });
  bridge.reply("ctl_get_local_policy", { ok: { ok: true, version: 3, policy: fixturePolicy() } });
  bridge.reply("ctl_get_events", throughCommandCore(queries, "ctl_get_events"));
  bridge.reply("start_event_tail", throughCommandCore(tail, "start_event_tail"));

  bridge.reply("set_tray_icon", { ok: null });
  bridge.reply("wsl_inventory", { ok: [] });
  bridge.reply("get_wsl_events", { ok: [] });
  const { page, context, problems } = await openPage(browser, bridge.url(), { viewport: { width: 1360, height: 720 } });
  await page.getByRole("tab", { name: "Events" }).click();
  await page.getByText("C:\\stored\\twelve").first().waitFor({ timeout: 30000 });
  const first = page.locator("[data-testid=event-row]").first();
  await first.getByText("×3").waitFor({ timeout: 30000 });
  assert.match(await first.innerText(), /\.aws\\credentials/);
  assert.equal(await page.locator("[data-testid=event-row]", { hasText: ".aws\\credentials" }).count(), 1);
  // The stream closes after its lines: the view shows the reconnect, subscribes again after a
  // second, and the new stream's acknowledgement refreshes the history.
  await page.getByText("Reconnecting…").waitFor({ timeout: 30000 });
  const waitFor = async (what, check) => {
    for (let i = 0; i < 600 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(check(), what);
  };
  await waitFor("a second tail request", () => tail.requests().length >= 2);
  await waitFor("a refresh after the reconnect", () => queries.requests().length >= 4);
  assert.equal(await page.locator("[data-testid=event-row]", { hasText: ".aws\\credentials" }).count(), 1);

  const asked = queries.requests().map((l) => JSON.parse(l));
  assert.ok(asked.some((r) => r.cmd === "get-events" && r.limit === 500 && r.offset === 0), JSON.stringify(asked));
  assert.ok(asked.some((r) => r.cmd === "get-events" && r.limit === 500 && r.significant === true), JSON.stringify(asked));
  assert.ok(tail.requests().every((l) => l === '{"cmd":"tail_events"}'), tail.requests().join("\n"));
  assert.deepEqual(problems, []);
  await context.close();
});

test("the tray popover's watch list comes through the command core; hiding the popover stops the polls", { skip: missing && "ostrik-ui-invoke or ostrik-pipe-serve is not built (OSTRIK_UI_INVOKE, OSTRIK_PIPE_SERVE)" }, async () => {
  const wall = (Date.now() - 30_000) * 1e6;
  const entry = (over) => ({ ancestor_root: "claude", canonical_name: "node", pid: 0, task_cookie: 1, process_path: "C:\\node.exe", is_root: false,
    added_wall_ns: wall, root_exited: false, root_pid: 300, root_task_cookie: 9, ...over });
  const list = { schema_version: 1, entries: [entry({ pid: 300, is_root: true }), entry({ pid: 301 }), entry({ ancestor_root: "cursor", root_pid: 400, pid: 401 })] };
  const watch = await servedPrefix("watch", { "watch.json": JSON.stringify({ status: 0, body: list }) }, ["file:DIR/watch.json"]);
  bridge.reply("ctl_status", { ok: { ...SOLO_STATUS, ctl_verbs: [...SOLO_STATUS.ctl_verbs, "get-watch-applist"], blocked_24h: 3, logged_24h: 41 } });
  bridge.reply("ctl_get_break_glass_status", { ok: { ok: true, admin_enabled: true, status: { enabled: false } } });
  bridge.reply("ctl_get_update_info", { ok: { state: "not_applicable" } });
  bridge.reply("ctl_get_events", { ok: { events: [], total: 0, has_more: false } });
  bridge.reply("tray_is_visible", { ok: { visible: false, seq: 0, was_red: false } });
  bridge.reply("ctl_get_watch_applist", throughCommandCore(watch, "ctl_get_watch_applist"));

  const { page, context, problems } = await openPage(browser, bridge.url("#tray"), { viewport: { width: 480, height: 580 } });
  await page.getByText("Open main window").waitFor();
  assert.equal(watch.requests().length, 0, "nothing is polled while the popover is hidden");
  // What the program announces on a tray click.
  bridge.emit("tray-visibility", { visible: true, was_red: false, seq: 1 }, "tray");
  await page.getByTestId("monitored").waitFor({ timeout: 30000 });
  assert.deepEqual(await page.locator("[data-group]").evaluateAll((els) => els.map((e) => e.getAttribute("data-group"))), ["claude:300:9", "cursor:400:9"]);
  assert.equal(await page.getByTestId("count-monitored").innerText(), "3");
  assert.equal(await page.getByTestId("count-blocked").innerText(), "3");
  assert.equal(await page.getByTestId("count-logged").innerText(), "41");
  assert.ok(watch.requests().every((l) => JSON.parse(l).cmd === "get-watch-applist"), watch.requests().join("\n"));

  const shown = watch.requests().length;
  bridge.emit("tray-visibility", { visible: false, was_red: false, seq: 2 }, "tray");
  // A poll already on its way when the popover hid still reaches the pipe: the command core starts
  // a process for it, which a loaded sanitizer build can take seconds to do. Nothing after it.
  await new Promise((r) => setTimeout(r, 10000));
  const polls = watch.requests().length;
  assert.ok(polls - shown <= 1, `hidden: at most the poll in flight, saw ${polls - shown}`);
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(watch.requests().length, polls, "hidden: no more polls");
  assert.deepEqual(problems, []);
  await context.close();
});
