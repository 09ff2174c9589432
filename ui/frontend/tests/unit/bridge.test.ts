import { Bridge, BRIDGE_CLOSED, windowLabelFromLocation, type Transport } from "../../src/bridge";
import { formatCtlError, isCtlError } from "../../src/ctlError";

class ScriptedTransport implements Transport {
  sent: Record<string, unknown>[] = [];
  private deliver: (text: string) => void = () => {};
  private closed: () => void = () => {};
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  onMessage(handler: (text: string) => void) {
    this.deliver = handler;
  }
  onClose(handler: () => void) {
    this.closed = handler;
  }
  push(message: unknown) {
    this.deliver(typeof message === "string" ? message : JSON.stringify(message));
  }
  close() {
    this.closed();
  }
}

describe("Bridge", () => {
  it("speaks the shell contract for invokes, window operations and emits", async () => {
    const t = new ScriptedTransport();
    const b = new Bridge(t);
    const status = b.invoke("ctl_status");
    const failing = b.invoke("ctl_set_break_glass", { enable: true, minutes: null });
    const maximized = b.windowOp("is-maximized");
    b.emit("ostrik://events-cleared");
    expect(t.sent).toEqual([
      { t: "invoke", id: 1, cmd: "ctl_status", args: {} },
      { t: "invoke", id: 2, cmd: "ctl_set_break_glass", args: { enable: true, minutes: null } },
      { t: "window", id: 3, op: "is-maximized" },
      { t: "emit", event: "ostrik://events-cleared", payload: null },
    ]);
    t.push({ t: "reply", id: 2, err: { kind: "elevation", message: "no" } });
    t.push({ t: "reply", id: 1, ok: { pid: 1 } });
    t.push({ t: "reply", id: 3, ok: true });
    await expect(status).resolves.toEqual({ pid: 1 });
    await expect(failing).rejects.toEqual({ kind: "elevation", message: "no" });
    await expect(maximized).resolves.toBe(true);
  });

  it("survives odd messages from the program", async () => {
    const t = new ScriptedTransport();
    const b = new Bridge(t);
    const call = b.invoke("x");
    for (const m of ["not json", "null", "[1]", { t: "reply", id: "1", ok: 1 }, { t: "reply", id: 99, ok: 1 }, { t: "nope" }]) t.push(m);
    t.push({ t: "reply", id: 1 });
    await expect(call).resolves.toBeNull();
    t.push({ t: "reply", id: 1, ok: "again" });
  });

  it("delivers events to each listener until it is removed", async () => {
    const t = new ScriptedTransport();
    const b = new Bridge(t);
    const seen: unknown[] = [];
    const offA = await b.listen("tray-visibility", (p) => seen.push(["a", p]));
    await b.listen("tray-visibility", () => {
      throw new Error("a faulty handler must not stop the others");
    });
    await b.listen("tray-visibility", (p) => seen.push(["c", p]));
    vi.spyOn(console, "error").mockImplementation(() => {});
    t.push({ t: "event", event: "tray-visibility", payload: { visible: true, seq: 1 } });
    offA();
    t.push({ t: "event", event: "tray-visibility" });
    t.push({ t: "event", event: "other", payload: 1 });
    expect(seen).toEqual([
      ["a", { visible: true, seq: 1 }],
      ["c", { visible: true, seq: 1 }],
      ["c", null],
    ]);
  });

  it("rejects the calls still waiting when the channel is lost", async () => {
    const t = new ScriptedTransport();
    const b = new Bridge(t);
    const call = b.invoke("ctl_status");
    t.close();
    await expect(call).rejects.toBe(BRIDGE_CLOSED);
  });

  it.each([
    ["", "", "main"],
    ["?token=a", "#settings", "settings"],
    ["", "#tray", "tray"],
    ["", "#tray?x", "main"],
    ["?token=a&window=settings", "#tray", "settings"],
  ])("labels %s%s as window %s", (search, hash, label) => {
    expect(windowLabelFromLocation({ search, hash } as Location)).toBe(label);
  });
});

describe("formatCtlError", () => {
  it.each([
    [{ kind: "pipe_not_found" }, "Ostrik service is not running."],
    [{ kind: "pipe_busy_timeout" }, "The service is busy — try again."],
    [{ kind: "transport", message: "read: broken pipe" }, "Transport error: read: broken pipe"],
    [{ kind: "malformed", message: "status missing" }, "Unexpected response: status missing"],
    [{ kind: "server", status: 3, body: {} }, "Service error (status 3)."],
    [{ kind: "elevation", message: "elevated spawn error: x" }, "Could not start the elevated apply: elevated spawn error: x"],
    [{ kind: "new_kind", message: "told as is" }, "told as is"],
    ["Command ctl_status not found", "Command ctl_status not found"],
    [{ kind: 5, message: "m" }, '{"kind":5,"message":"m"}'],
    [["pipe_not_found"], '["pipe_not_found"]'],
    [new Error("boom"), "boom"],
    [null, ""],
    [17, "17"],
  ])("%j", (value, text) => {
    expect(formatCtlError(value)).toBe(text);
  });

  it("tells a CtlError by its string kind only", () => {
    expect([{ kind: "x" }, { kind: "" }, { kind: 1 }, null, [], "x"].map(isCtlError)).toEqual([true, true, false, false, false, false]);
  });
});
