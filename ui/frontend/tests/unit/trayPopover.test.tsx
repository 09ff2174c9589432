// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { appStateFrom, capabilitiesFrom } from "../../src/appState";
import { normalizeEvent } from "../../src/events/normalize";
import { TrayPopoverView } from "../../src/tray/TrayPopover";
import { NEVER_SEEN, type MonitoredView } from "../../src/tray/trayModel";

afterEach(cleanup);

const VERBS = ["break-glass", "disable-break-glass", "get-events", "get-watch-applist", "rule-library-get"];

function mount(opts: { status?: Record<string, unknown> | null; breakGlass?: unknown; view?: MonitoredView; recent?: unknown; answer?: (cmd: string) => unknown } = {}) {
  const status = opts.status === null ? null : { edition: "solo", daemon_version: "1.9.0", ctl_verbs: VERBS, ...opts.status };
  const state = appStateFrom(status, opts.breakGlass ?? null, null);
  const calls: [string, unknown][] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    return opts.answer ? opts.answer(cmd) : null;
  };
  render(
    <TrayPopoverView
      state={state}
      caps={capabilitiesFrom(state)}
      view={opts.view ?? NEVER_SEEN}
      recent={(opts.recent as never) ?? null}
      refreshNow={async () => {}}
      invoke={invoke}
      listen={async () => () => {}}
    />,
  );
  return calls;
}

describe("tray popover", () => {
  it.each([
    [null, undefined, "Disconnected"],
    [{}, { ok: true, admin_enabled: true, status: { enabled: true } }, "Break-glass"],
    [{}, undefined, "Enforce"],
  ])("status pill for %j / %j", (status, bg, text) => {
    mount({ status: status as never, breakGlass: bg });
    expect(screen.getByTestId("status-pill").textContent).toContain(text);
  });

  it("shows unknown counts as dashes and groups numbers", () => {
    mount({ status: { blocked_24h: 12345 } });
    expect(screen.getByTestId("count-blocked").textContent).toBe("12,345");
    expect(screen.getByTestId("count-logged").textContent).toBe("—");
    expect(screen.getByTestId("count-monitored").textContent).toBe("—");
  });

  it("recent activity is absent before the first result and says so when empty", () => {
    mount();
    expect(screen.queryByText("RECENT ACTIVITY")).toBeNull();
    cleanup();
    mount({ recent: { mode: "live", rows: [] } });
    expect(screen.getByText("No recent blocks or rule matches")).toBeTruthy();
    cleanup();
    const row = normalizeEvent({ event_type: "network_connect", action: "denied", target_path: "10.0.0.1:443", remote_host: "api.example.com" }, "r1");
    mount({ recent: { mode: "frozen", rows: [row] } });
    expect(screen.getByTestId("recent").getAttribute("data-mode")).toBe("frozen");
  });

  it("shows the library's new groups and dismisses them with one acknowledgement", async () => {
    const calls = mount({ answer: (cmd) => (cmd === "ctl_rule_library_get" ? { ok: true, mode: "add_on", unseen_added: ["Secrets", "Caches"] } : null) });
    await screen.findByText("Ostrik added: Secrets");
    expect(screen.getByText("Ostrik added: Caches")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    });
    expect(screen.queryByText(/Ostrik added/)).toBeNull();
    expect(calls.filter(([c]) => c === "ctl_rule_library_ack_notice")).toHaveLength(1);
  });

  it("while break-glass is active offers only its end, with the pause's end time", async () => {
    const at = new Date(2026, 0, 2, 9, 3).getTime() / 1000;
    const calls = mount({ breakGlass: { ok: true, admin_enabled: true, status: { enabled: true, expires_at_unix: at } }, answer: () => ({ kind: "failed", exit_code: 10 }) });
    expect(screen.getByText("Protection paused until 09:03 — nothing is blocked or recorded")).toBeTruthy();
    expect(screen.queryByText("Arm break-glass")).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "End break-glass" }));
    });
    expect(calls.at(-1)).toEqual(["ctl_set_break_glass", { enable: false, minutes: null }]);
    expect(screen.getByText("The daemon refused the change (10)")).toBeTruthy();
  });

  it("without known durations asks only to pause", async () => {
    const calls = mount({ answer: () => Promise.reject(new Error("no helper")) });
    fireEvent.click(screen.getByRole("button", { name: "Arm break-glass" }));
    expect(screen.getByText("Pause protection?")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Arm" }));
    });
    expect(calls.at(-1)).toEqual(["ctl_set_break_glass", { enable: true, minutes: null }]);
    expect(screen.getByText("Break-glass change failed (elevation error)")).toBeTruthy();
  });
});
