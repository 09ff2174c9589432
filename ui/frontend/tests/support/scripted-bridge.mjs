// A stand-in for the desktop program's headless shell: serves the built bundle on loopback and
// speaks the shell contract over the WebSocket /bridge?token=T&window=LABEL with scripted replies,
// so the page runs in a real browser before (and besides) the real program.
//
//   node tests/support/scripted-bridge.mjs <bundle folder>   serves until stopped, for a look by hand
import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

// The page's content security policy as the shell sets it, so a violation shows in the tests.
export const CSP =
  "default-src 'self'; base-uri 'self'; connect-src 'self'; img-src 'self' data:; script-src 'self'; " +
  "style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; style-src-elem 'self'";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };
const WINDOW_OPS = new Set(["minimize", "toggle-maximize", "is-maximized", "start-drag", "close"]);

/**
 * Replies are scripted per command: `script.reply(cmd, fn)` where fn(args, label) returns
 * { ok: value } or { err: value } (or a promise of one). Unscripted commands answer as the program
 * does for a name it does not know.
 */
/**
 * `mounts` serves further bundles beside the root, each under "/NAME/" (for example the test page
 * next to the shipped bundle, so windows of both share one program).
 */
export async function startScriptedBridge({ root, port = 0, mounts = {} }) {
  const token = randomBytes(16).toString("hex");
  const log = [];
  const handlers = new Map();
  const sockets = new Map(); // label -> Set of sockets
  const maximized = new Map();
  const waiters = [];

  const record = (line) => {
    log.push(line);
    for (const w of [...waiters]) {
      if (w.match(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    // The browser asks for an icon by itself; the page names none.
    if (url.pathname === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const mount = Object.keys(mounts).find((m) => url.pathname.startsWith(`/${m}/`));
    const base = mount ? mounts[mount] : root;
    const rest = mount ? url.pathname.slice(mount.length + 1) : url.pathname;
    const name = rest === "/" ? "index.html" : decodeURIComponent(rest.slice(1));
    const file = path.resolve(base, name);
    if (req.method !== "GET" || path.dirname(file) !== path.resolve(base) || !TYPES[path.extname(file)]) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[path.extname(file)], "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });

  const wss = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const origin = `http://127.0.0.1:${server.address().port}`;
    if (url.pathname !== "/bridge" || url.searchParams.get("token") !== token || req.headers.origin !== origin) {
      socket.end("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
      return;
    }
    const label = url.searchParams.get("window") || "main";
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (!sockets.has(label)) sockets.set(label, new Set());
      sockets.get(label).add(ws);
      ws.on("close", () => sockets.get(label)?.delete(ws));
      ws.on("message", (data, isBinary) => {
        if (!isBinary) void onMessage(ws, label, data.toString("utf8"));
      });
    });
  });

  async function onMessage(ws, label, text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    const send = (msg) => ws.readyState === ws.OPEN && ws.send(JSON.stringify(msg));
    if (m?.t === "invoke" && typeof m.cmd === "string") {
      record(`invoke ${label}: ${m.cmd} ${JSON.stringify(m.args ?? {})}`);
      const handler = handlers.get(m.cmd);
      const answer = handler ? await handler(m.args ?? {}, label) : { err: `Command ${m.cmd} not found` };
      send("err" in answer ? { t: "reply", id: m.id, err: answer.err } : { t: "reply", id: m.id, ok: answer.ok ?? null });
    } else if (m?.t === "window" && WINDOW_OPS.has(m.op)) {
      record(`window ${label}: ${m.op}`);
      if (m.op === "toggle-maximize") maximized.set(label, !maximized.get(label));
      send({ t: "reply", id: m.id, ok: m.op === "is-maximized" ? maximized.get(label) === true : null });
    } else if (m?.t === "emit" && typeof m.event === "string") {
      record(`emit ${label}: ${m.event}`);
      for (const set of sockets.values()) for (const s of set) s.send(JSON.stringify({ t: "event", event: m.event, payload: m.payload ?? null }));
    }
  }

  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  const actualPort = server.address().port;

  return {
    port: actualPort,
    token,
    log,
    url: (fragment = "", mount = null) => `http://127.0.0.1:${actualPort}/${mount ? `${mount}/` : ""}index.html?token=${token}${fragment}`,
    reply(cmd, handler) {
      handlers.set(cmd, typeof handler === "function" ? handler : () => handler);
    },
    /** Sends an event to every window, or to the windows of one label. */
    emit(event, payload = null, label = null) {
      for (const [l, set] of sockets) {
        if (label === null || l === label) for (const s of set) s.send(JSON.stringify({ t: "event", event, payload }));
      }
    },
    /** Resolves with the first log line (already logged or to come) that `match` accepts. */
    waitForLog(match, timeoutMs = 15000) {
      const found = log.find(match);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`no log line matched within ${timeoutMs} ms; log:\n${log.join("\n")}`));
          }
        }, timeoutMs).unref();
      });
    },
    async close() {
      for (const set of sockets.values()) for (const s of set) s.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = process.argv[2];
  if (!root) {
    console.error("usage: scripted-bridge.mjs <bundle folder>");
    process.exit(2);
  }
  const bridge = await startScriptedBridge({ root, port: Number(process.env.OSTRIK_UI_PORT ?? 0) });
  console.log(`scripted-bridge: serving ${bridge.url()}`);
}
