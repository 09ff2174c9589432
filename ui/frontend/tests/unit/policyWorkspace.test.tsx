// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { AppStateProvider } from "../../src/AppStateProvider";
import type { EventHandler } from "../../src/bridge";
import { PolicyWorkspace } from "../../src/workspace/PolicyWorkspace";
import { WslCoverageProvider } from "../../src/wsl/WslScreens";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const VERBS = ["get-local-policy", "set-local-policy", "get-events"];
const HOST_POLICY = {
  version: 7,
  process_rules: [{ id: "p1", app: "C:\\x.exe", action: "deny", enabled: true }],
  file_rules: [
    { id: "f1", path: "C:\\Users\\*\\.ssh\\**", operation: "any", action: "deny", enabled: true },
    { id: "f2", path: "C:\\data\\**", operation: "any", action: "deny", enabled: true },
  ],
  network_rules: [],
};
const WSL_POLICY = {
  version: 2,
  file_rules: [
    { id: "w1", path: "/home/*/.ssh/**", operation: "any", action: "deny", enabled: true },
    { id: "w2", path: "/opt/x/**", operation: "any", action: "deny", enabled: true },
    { id: "w3", path: "/srv/**", operation: "any", action: "deny", enabled: true, vendor_group: "srv-pack", vendor_group_label: "Server folders" },
  ],
};

function mount(replies: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (replies[cmd]) return replies[cmd]!(args);
    if (cmd === "ctl_status") return { edition: "solo", ctl_verbs: VERBS, blocked_24h: 3, logged_24h: 10 };
    if (cmd === "ctl_get_local_policy") return { ok: true, version: 7, policy: HOST_POLICY };
    if (cmd === "ctl_set_local_policy") return { kind: "applied" };
    if (cmd === "wsl_inventory") return [];
    if (cmd === "get_wsl_events") return [];
    if (cmd === "wsl_get_local_policy") return { ok: true, version: 2, policy: WSL_POLICY, rejected_patterns: ["/opt/x/**"] };
    if (cmd === "wsl_get_posture") return { configured_posture: "enforcing", effective_posture: "enforcing" };
    return null;
  };
  const listen = (event: string, h: EventHandler) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(h);
    return Promise.resolve(() => void handlers.get(event)!.delete(h));
  };
  const fire = (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h(payload)));
  render(
    <AppStateProvider invokeFn={invoke}>
      <WslCoverageProvider invoke={invoke}>
        <PolicyWorkspace tab="file" invoke={invoke} listen={listen} />
      </WslCoverageProvider>
    </AppStateProvider>,
  );
  return { calls, fire };
}

const tab = (name: RegExp) => screen.getByRole("tab", { name });

describe("policy workspace", () => {
  it("tabs carry their counts and announce the active tab; open-tab switches", async () => {
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener("ostrik:active-tab", on);
    mount();
    await waitFor(() => expect(screen.getByTestId("tab-count-file").textContent).toBe("2"));
    expect(screen.getByTestId("tab-count-proc").textContent).toBe("1");
    expect(screen.getByTestId("tab-count-network").textContent).toBe("0");
    expect(tab(/File Rules/).getAttribute("aria-selected")).toBe("true");
    act(() => void window.dispatchEvent(new CustomEvent("ostrik:open-tab", { detail: "wsl" })));
    expect(await screen.findByText("WSL coverage")).toBeTruthy();
    act(() => void window.dispatchEvent(new CustomEvent("ostrik:open-tab", { detail: "nope" })));
    expect(tab(/WSL/).getAttribute("aria-selected")).toBe("true");
    window.removeEventListener("ostrik:active-tab", on);
    expect(seen).toEqual(["file", "wsl"]);
  });

  it("the path tester finds the first matching rule", async () => {
    mount();
    await waitFor(() => expect(screen.getByTestId("tester-result").textContent).toContain("matches rule #1"));
    fireEvent.change(within(screen.getByTestId("path-tester")).getByRole("textbox"), { target: { value: "D:\\nothing" } });
    expect(screen.getByTestId("tester-result").textContent).toBe("no rule matches · logged (allow + record)");
  });

  it("the switcher comes with sync events; a distribution's panel shows its posture and unenforced rows; Ctrl+S saves only in the host scope", async () => {
    const { calls, fire } = mount();
    await waitFor(() => expect(screen.getByTestId("tab-count-file").textContent).toBe("2"));
    expect(screen.queryByTestId("scope-switcher")).toBeNull();
    fire("ostrik://wsl-sync", [
      { guid: "{A}", name: "Ubuntu", state: "live" },
      { guid: "{B}", name: "Debian", state: "stopped" },
    ]);
    const switcher = screen.getByTestId("scope-switcher");
    expect(within(switcher).getAllByRole("button").map((b) => b.textContent)).toEqual(["This PC", "WSL: Ubuntu", "WSL: Debian"]);
    expect((within(switcher).getByRole("button", { name: "WSL: Debian" }) as HTMLButtonElement).disabled).toBe(true);

    // Make the host draft dirty, then visit Ubuntu.
    fireEvent.click(screen.getAllByRole("switch")[0]!);
    await act(async () => fireEvent.click(within(switcher).getByRole("button", { name: "WSL: Ubuntu" })));
    expect(calls.some(([c, a]) => c === "wsl_get_local_policy" && a?.guid === "{A}")).toBe(true);
    expect((await screen.findByTestId("posture-badge")).textContent).toBe("Enforcing");
    expect(screen.getAllByText("Not enforced on this distro").length).toBe(1);
    // A pack on a distribution's file list cannot be customized.
    expect(screen.getByText("Server folders")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Customize" })).toBeNull();

    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    expect(calls.some(([c]) => c === "ctl_set_local_policy")).toBe(false);

    await act(async () => fireEvent.click(within(screen.getByTestId("scope-switcher")).getByRole("button", { name: "This PC" })));
    await act(async () => void fireEvent.keyDown(window, { key: "s", ctrlKey: true }));
    expect(calls.filter(([c]) => c === "ctl_set_local_policy").length).toBe(1);
  });

  it("a distribution that loses its agent while its draft has changes shows the scope-loss notice; OK returns to This PC", async () => {
    const { fire } = mount();
    await waitFor(() => expect(screen.getByTestId("tab-count-file").textContent).toBe("2"));
    fire("ostrik://wsl-sync", [{ guid: "{A}", name: "Ubuntu", state: "live" }]);
    await act(async () => fireEvent.click(within(screen.getByTestId("scope-switcher")).getByRole("button", { name: "WSL: Ubuntu" })));
    await screen.findByTestId("posture-badge");
    fireEvent.click(within(screen.getByTestId("wsl-policy-panel")).getAllByRole("switch")[0]!);
    // A dirty distribution draft locks the switcher, but not its own button.
    expect((within(screen.getByTestId("scope-switcher")).getByRole("button", { name: "This PC" }) as HTMLButtonElement).disabled).toBe(true);
    fire("ostrik://wsl-sync", [{ guid: "{A}", name: "Ubuntu", state: "no_agent" }]);
    const notice = await screen.findByRole("alert");
    expect(notice.textContent).toContain("WSL: Ubuntu is no longer available — your unsaved changes were not saved.");
    fireEvent.click(within(notice).getByRole("button", { name: "OK — back to This PC" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByTestId("wsl-policy-panel")).toBeNull();
    expect(screen.getByTestId("path-tester")).toBeTruthy();
  });

  it("the grouped-rules note shows on a distribution's file tab with a user group, not on its process tab", async () => {
    const grouped = {
      ok: true,
      version: 2,
      policy: {
        version: 2,
        file_rules: [{ id: "g1", path: "/data/**", operation: "any", action: "deny", enabled: true, vendor_group: "user:0123456789abcdef", vendor_group_label: "Data" }],
        process_rules: [{ id: "p1", app: "/usr/bin/curl", action: "deny", enabled: true, vendor_group: "user:0123456789abcdef", vendor_group_label: "Tools" }],
      },
    };
    const { fire } = mount({ wsl_get_local_policy: () => grouped });
    await waitFor(() => expect(screen.getByTestId("tab-count-file").textContent).toBe("2"));
    fire("ostrik://wsl-sync", [{ guid: "{A}", name: "Ubuntu", state: "live" }]);
    await act(async () => fireEvent.click(within(screen.getByTestId("scope-switcher")).getByRole("button", { name: "WSL: Ubuntu" })));
    const note = "Grouped rules on WSL: a deny on the same path wins regardless of order.";
    expect(await screen.findByText(note)).toBeTruthy();
    await act(async () => fireEvent.click(tab(/Process Rules/)));
    await screen.findByTestId("posture-badge");
    expect(screen.queryByText(note)).toBeNull();
  });
});
