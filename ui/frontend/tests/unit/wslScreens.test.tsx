// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect } from "react";
import { UnprotectedWslBanner, WslCoverageProvider, WslCoverageView, WslSyncChips, useSharedWslCoverage } from "../../src/wsl/WslScreens";
import { IGNORE_KEY, readSyncStatus } from "../../src/wsl/wslModel";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

type Reply = (args: Record<string, unknown> | undefined) => unknown;

function mount(inventory: unknown[], replies: Record<string, Reply> = {}, extra?: React.ReactNode) {
  let current = inventory;
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const alerts: boolean[] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === "wsl_inventory") return current;
    const reply = replies[cmd];
    return reply ? reply(args) : null;
  };
  function Alert() {
    const { hasUnprotectedRunning } = useSharedWslCoverage();
    useEffect(() => {
      alerts.push(hasUnprotectedRunning);
    }, [hasUnprotectedRunning]);
    return null;
  }
  const view = render(
    <WslCoverageProvider invoke={invoke}>
      <Alert />
      <UnprotectedWslBanner />
      {extra ?? <WslCoverageView invoke={invoke} onViewEvents={(name) => calls.push(["view-events", { name }])} />}
    </WslCoverageProvider>,
  );
  return { calls, alerts, view, setInventory: (next: unknown[]) => (current = next) };
}

const UBUNTU = { name: "Ubuntu", version: 2, running: true, state: "unprotected", reason: "Ostrik agent not installed" };

describe("WSL tab", () => {
  it("install answered with needs_restart opens Restart WSL?, Later keeps the row's button", async () => {
    const { calls } = mount([UBUNTU], { install_wsl_agent: () => ({ kind: "Installed", needs_restart: true }) });
    const row = await screen.findByText("Ubuntu").then((el) => el.closest("li") as HTMLElement);
    expect(within(row).getByTestId("wsl-badge").textContent).toBe("Unprotected");
    await act(async () => fireEvent.click(within(row).getByRole("button", { name: "Install Ostrik agent" })));
    expect(calls.find(([c]) => c === "install_wsl_agent")?.[1]).toEqual({ distro: "Ubuntu" });
    expect(screen.getByRole("dialog", { name: "Restart WSL?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(within(row).getByRole("button", { name: "Restart WSL" })).toBeTruthy();
  });

  it("a failed restart keeps the dialog; a good one refreshes and closes", async () => {
    let fail = true;
    const { calls } = mount([{ ...UBUNTU, reason: "restart WSL to activate enforcement" }], {
      wsl_restart_shutdown: () => (fail ? Promise.reject(new Error("no")) : null),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Restart WSL" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Restart now" })));
    expect(screen.getByRole("dialog", { name: "Restart WSL?" })).toBeTruthy();
    fail = false;
    const before = calls.filter(([c]) => c === "wsl_inventory").length;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Restart now" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(calls.filter(([c]) => c === "wsl_inventory").length).toBe(before + 1);
  });

  it.each([
    [{ kind: "IntegrityFailed" }, "Integrity check failed — the agent package did not match its expected checksum."],
    [{ kind: "KernelUnsupported", message: "Kernel lacks BPF LSM" }, "Kernel lacks BPF LSM"],
  ])("a failed install %j shows its message and offers install again", async (outcome, text) => {
    mount([UBUNTU], { install_wsl_agent: () => outcome });
    const install = await screen.findByRole("button", { name: "Install Ostrik agent" });
    await act(async () => fireEvent.click(install));
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.getByRole("button", { name: "Install Ostrik agent" })).toBeTruthy();
  });

  it("WSL 1 shows unsupported and no install; View events and Why? work", async () => {
    const { calls } = mount([{ name: "Legacy", version: 1, running: true, state: "unsupported", reason: "not installed" }]);
    expect((await screen.findByTestId("wsl-badge")).textContent).toBe("WSL1 (unsupported)");
    expect(screen.queryByRole("button", { name: "Install Ostrik agent" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "View events" }));
    expect(calls.at(-1)).toEqual(["view-events", { name: "Legacy" }]);
    fireEvent.click(screen.getByRole("button", { name: "▼ Why?" }));
    expect(screen.getByTestId("wsl-why").textContent).toContain("Migrate this distro to WSL2");
    expect(screen.getByTestId("wsl-summary").textContent).toBe("1 distro · all covered");
  });

  it("an empty inventory", async () => {
    mount([]);
    expect(await screen.findByText("No WSL distributions detected on this machine.")).toBeTruthy();
    expect(screen.getByTestId("wsl-summary").textContent).toBe("no distros detected");
  });
});

describe("banner and tray alert", () => {
  it("observing: banner without Ignore, alert on", async () => {
    const { alerts } = mount([{ ...UBUNTU, state: "observing", reason: "observe mode" }], {}, <span />);
    const banner = await screen.findByTestId("wsl-banner");
    expect(banner.textContent).toContain("A running WSL distro is not protected by Ostrik: Ubuntu.");
    expect(within(banner).queryByRole("button", { name: /^Ignore/ })).toBeNull();
    expect(alerts.at(-1)).toBe(true);
  });

  it("Ignore hides the banner and clears the alert; observing later drops the ignore and the banner returns", async () => {
    const { alerts, setInventory } = mount([UBUNTU, { ...UBUNTU, name: "Debian", state: "protected" }]);
    const banner = await screen.findByTestId("wsl-banner");
    fireEvent.click(within(banner).getByRole("button", { name: "Ignore Ubuntu" }));
    expect(screen.queryByTestId("wsl-banner")).toBeNull();
    expect(alerts.at(-1)).toBe(false);
    expect(screen.getAllByTestId("wsl-badge")[0]!.textContent).toBe("Unprotected (ignored)");
    setInventory([{ ...UBUNTU, state: "observing" }]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh" })));
    expect(await screen.findByTestId("wsl-banner")).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(IGNORE_KEY)!)).toEqual({});
  });

  it("an ignore written by another window arrives through the storage event; the WSL tab hides the banner", async () => {
    mount([UBUNTU], {}, <span />);
    await screen.findByTestId("wsl-banner");
    localStorage.setItem(IGNORE_KEY, JSON.stringify({ Ubuntu: "unprotected" }));
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: IGNORE_KEY })));
    expect(screen.queryByTestId("wsl-banner")).toBeNull();
    localStorage.setItem(IGNORE_KEY, "{}");
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: IGNORE_KEY })));
    expect(screen.getByTestId("wsl-banner")).toBeTruthy();
    const opened: unknown[] = [];
    window.addEventListener("ostrik:open-tab", (e) => opened.push((e as CustomEvent).detail), { once: true });
    fireEvent.click(screen.getByRole("button", { name: "Open WSL" }));
    expect(opened).toEqual(["wsl"]);
    act(() => void window.dispatchEvent(new CustomEvent("ostrik:active-tab", { detail: "wsl" })));
    expect(screen.queryByTestId("wsl-banner")).toBeNull();
  });
});

describe("sync chips", () => {
  const distros = (n: number) => Array.from({ length: n }, (_, i) => ({ guid: `{${i}}`, name: `d${i}`, sync: null, readError: null, events: [], markers: [] }));
  it("more than four collapse behind one button", () => {
    render(<WslSyncChips distros={distros(5)} statuses={[]} syncingGuids={new Set()} syncNow={async () => {}} />);
    expect(screen.queryAllByTestId("wsl-chip").length).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "5 distros ▾" }));
    expect(screen.getAllByTestId("wsl-chip").length).toBe(5);
  });
  it("a syncing GUID shows Starting… disabled", () => {
    const statuses = [readSyncStatus({ guid: "{0}", state: "stopped" })];
    render(<WslSyncChips distros={distros(1)} statuses={statuses} syncingGuids={new Set(["{0}"])} syncNow={async () => {}} />);
    const button = screen.getByRole("button", { name: "Starting…" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
  });
});
