// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { AppStateProvider } from "../../src/AppStateProvider";
import { PolicyLoadBanner, UpdateBanner } from "../../src/banners/Banners";
import { SNOOZE_KEY } from "../../src/banners/updateModel";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const READY = { state: "ready", check_enabled: true, current_version: "1.9.0", latest_version: "1.10.0", msi_sha256: "ab12", release_notes_url: "https://n.example/1.10.0" };

function mount(opts: { update?: unknown; status?: Record<string, unknown>; install?: () => unknown }) {
  const calls: string[] = [];
  const invoke = async (cmd: string) => {
    calls.push(cmd);
    if (cmd === "ctl_status") return { edition: "solo", daemon_version: "1.9.0", ...opts.status };
    if (cmd === "ctl_get_update_info") return opts.update ?? READY;
    if (cmd === "ctl_install_update") return opts.install ? opts.install() : { kind: "applied" };
    return null;
  };
  const view = render(
    <AppStateProvider invokeFn={invoke}>
      <UpdateBanner invoke={invoke} />
      <PolicyLoadBanner />
    </AppStateProvider>,
  );
  return { calls, view };
}

describe("update banner", () => {
  it.each([
    ["applied", () => ({ kind: "applied" }), null, 1],
    ["cancelled", () => ({ kind: "cancelled" }), null, 0],
    ["failed 32", () => ({ kind: "failed", exit_code: 32 }), null, 1],
    ["failed 33", () => ({ kind: "failed", exit_code: 33 }), "Ostrik couldn't verify the update; it was not installed.", 1],
    ["failed 31", () => ({ kind: "failed", exit_code: 31 }), "Couldn't start the update.", 1],
    ["failed 1", () => ({ kind: "failed", exit_code: 1 }), "The update didn't finish installing.", 1],
    ["rejected", () => Promise.reject(new Error("x")), "Couldn't start the update (elevation error) — try again.", 0],
  ])("install %s", async (_name, install, text, refreshes) => {
    // Only the refresh after the install is counted: the periodic status poll must not tick in
    // between, however slowly a loaded machine runs the test.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    onTestFinished(() => {
      vi.useRealTimers();
    });
    const { calls } = mount({ install });
    await screen.findByText("Ostrik 1.10.0 is available");
    const before = calls.filter((c) => c === "ctl_status").length;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Install update" }));
    });
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(text);
    expect(calls.filter((c) => c === "ctl_status").length - before).toBe(refreshes);
  });

  it("a store holding junk shows the banner and is rewritten whole by Remind me later", async () => {
    localStorage.setItem(SNOOZE_KEY, '{"not":"an array"}');
    mount({});
    await screen.findByText("Ostrik 1.10.0 is available");
    const before = Date.now();
    fireEvent.click(screen.getByRole("button", { name: "Remind me later" }));
    expect(screen.queryByTestId("update-banner")).toBeNull();
    const stored = JSON.parse(localStorage.getItem(SNOOZE_KEY)!);
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ sha256: "ab12", version: "1.10.0" });
    expect(stored[0].snoozedUntil).toBeGreaterThanOrEqual(before + 24 * 3600 * 1000);
  });

  it("drops snoozes for versions the service already runs", async () => {
    localStorage.setItem(
      SNOOZE_KEY,
      JSON.stringify([
        { sha256: "old", version: "1.9.0", snoozedUntil: null },
        { sha256: "", version: "1.8.0", snoozedUntil: null },
        { sha256: "new", version: "2.0.0", snoozedUntil: null },
      ]),
    );
    mount({ update: { ...READY, latest_version: "1.9.0" } });
    await vi.waitFor(() =>
      expect(JSON.parse(localStorage.getItem(SNOOZE_KEY)!)).toEqual([{ sha256: "new", version: "2.0.0", snoozedUntil: null }]),
    );
  });

  it("a fleet service gets no update banner; its rules banner has no hint", async () => {
    mount({ status: { edition: "fleet", local_policy_status: "missing" } });
    const bar = await screen.findByTestId("policy-load-banner");
    expect(bar.textContent).toContain("Local rules are not loaded.");
    expect(bar.getAttribute("title")).toBe("Local rules are not loaded. The local rules file is missing.");
    expect(screen.queryByTestId("update-banner")).toBeNull();
  });
});
