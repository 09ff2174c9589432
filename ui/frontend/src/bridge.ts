// The page's only road to the desktop program: JSON text messages over whichever channel the
// shell form provides.
//   page to program: {"t":"invoke","id":N,"cmd":NAME,"args":OBJ}, {"t":"emit","event":NAME,"payload":V},
//                    {"t":"window","id":N,"op":OP}
//   program to page: {"t":"reply","id":N,"ok":V} or {"t":"reply","id":N,"err":V},
//                    {"t":"event","event":NAME,"payload":V}
// Channels: WebView2's chrome.webview; an object `__ostrikIpc` that a native shell injects before the
// page runs (`post(text)` to send; the shell delivers by calling `__ostrikIpc.receive(text)`); else
// the headless shell's WebSocket /bridge?token=T&window=LABEL on the page's own origin.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type EventHandler = (payload: unknown) => void;
export type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Unlisten = () => void;
export type WindowOp = "minimize" | "toggle-maximize" | "is-maximized" | "start-drag" | "close";

export interface Transport {
  send(text: string): void;
  onMessage(handler: (text: string) => void): void;
  /** Called when the channel is lost; calls still waiting are rejected. */
  onClose?(handler: () => void): void;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export const BRIDGE_CLOSED = "The connection to Ostrik was lost.";

export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();

  constructor(private readonly transport: Transport) {
    transport.onMessage((text) => this.receive(text));
    transport.onClose?.(() => this.failPending());
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.request({ t: "invoke", cmd, args }) as Promise<T>;
  }

  windowOp(op: WindowOp): Promise<unknown> {
    return this.request({ t: "window", op });
  }

  emit(event: string, payload: unknown = null): void {
    this.transport.send(JSON.stringify({ t: "emit", event, payload }));
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // A wrapper per registration, so registering one function twice gives two independent removals.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    return Promise.resolve(() => {
      this.handlers.get(event)?.delete(entry);
    });
  }

  private request(message: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.transport.send(JSON.stringify({ ...message, id }));
      } catch (error) {
        this.pending.delete(id);
        reject(error instanceof Error ? error.message : String(error));
      }
    });
  }

  private receive(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      console.warn("bridge: ignored a message that is not JSON");
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const m = message as Record<string, unknown>;
    if (m.t === "reply" && typeof m.id === "number") {
      const waiter = this.pending.get(m.id);
      if (!waiter) return;
      this.pending.delete(m.id);
      if ("err" in m) waiter.reject(m.err);
      else waiter.resolve(m.ok ?? null);
    } else if (m.t === "event" && typeof m.event === "string") {
      for (const handler of [...(this.handlers.get(m.event) ?? [])]) {
        try {
          handler(m.payload ?? null);
        } catch (error) {
          console.error(`bridge: handler of ${m.event} failed`, error);
        }
      }
    }
  }

  private failPending(): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const w of waiting) w.reject(BRIDGE_CLOSED);
  }
}

interface WebView2Host {
  postMessage(message: string): void;
  addEventListener(type: "message", listener: (event: { data: unknown }) => void): void;
}

interface InjectedIpc {
  post(text: string): void;
  receive?: (text: string) => void;
}

declare global {
  interface Window {
    chrome?: { webview?: WebView2Host };
    __ostrikIpc?: InjectedIpc;
  }
}

/** The window label the headless shell's bridge socket is opened with. */
export function windowLabelFromLocation(loc: Location): string {
  const fromQuery = new URLSearchParams(loc.search).get("window");
  if (fromQuery) return fromQuery;
  const hash = loc.hash.replace(/^#/, "");
  return hash === "settings" || hash === "tray" ? hash : "main";
}

class WebSocketTransport implements Transport {
  private socket: WebSocket | null = null;
  private readonly queue: string[] = [];
  private messageHandler: (text: string) => void = () => {};
  private closeHandler: () => void = () => {};

  constructor(private readonly url: string) {}

  send(text: string): void {
    const socket = this.open();
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else this.queue.push(text);
  }

  onMessage(handler: (text: string) => void): void {
    this.messageHandler = handler;
    this.open();
  }

  onClose(handler: () => void): void {
    this.closeHandler = handler;
  }

  private open(): WebSocket {
    if (this.socket && this.socket.readyState <= WebSocket.OPEN) return this.socket;
    const socket = new WebSocket(this.url);
    socket.onopen = () => {
      for (const text of this.queue.splice(0)) socket.send(text);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") this.messageHandler(event.data);
    };
    socket.onclose = () => {
      if (this.socket === socket) this.socket = null;
      this.queue.length = 0;
      this.closeHandler();
    };
    this.socket = socket;
    return socket;
  }
}

function defaultTransport(): Transport {
  const webview = window.chrome?.webview;
  if (webview) {
    return {
      send: (text) => webview.postMessage(text),
      onMessage: (handler) =>
        webview.addEventListener("message", (event) =>
          handler(typeof event.data === "string" ? event.data : JSON.stringify(event.data)),
        ),
    };
  }
  const injected = window.__ostrikIpc;
  if (injected) {
    return {
      send: (text) => injected.post(text),
      onMessage: (handler) => {
        injected.receive = handler;
      },
    };
  }
  const loc = window.location;
  const token = new URLSearchParams(loc.search).get("token") ?? "";
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  const query = new URLSearchParams({ token, window: windowLabelFromLocation(loc) });
  return new WebSocketTransport(`${scheme}//${loc.host}/bridge?${query.toString()}`);
}

let current: Bridge | null = null;

function bridge(): Bridge {
  if (!current) current = new Bridge(defaultTransport());
  return current;
}

/** Replaces the page's bridge (component tests use a scripted transport). */
export function setBridge(next: Bridge | null): void {
  current = next;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  return bridge().listen(event, handler);
}

export function emit(event: string, payload: unknown = null): void {
  bridge().emit(event, payload);
}

export const minimizeWindow = () => bridge().windowOp("minimize").then(() => undefined);
export const toggleMaximizeWindow = () => bridge().windowOp("toggle-maximize").then(() => undefined);
export const startDraggingWindow = () => bridge().windowOp("start-drag").then(() => undefined);
export const closeWindow = () => bridge().windowOp("close").then(() => undefined);
export const isWindowMaximized = () => bridge().windowOp("is-maximized").then((v) => v === true);
