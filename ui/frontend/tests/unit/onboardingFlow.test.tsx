// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { AppStateProvider } from "../../src/AppStateProvider";
import { OnboardingFlow } from "../../src/onboarding/OnboardingFlow";
import { DONE_KEY } from "../../src/onboarding/onboardingModel";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const pack = (id: string, path: string) => ({ id, action: "deny", no_event: false, enabled: true, path, operation: "any", vendor_group: "sensitive-home-dirs", vendor_group_label: "Block sensitive home dirs" });
const POLICY = { version: 1, file_rules: [pack("deny-ssh", "C:\\Users\\*\\.ssh\\**"), pack("deny-aws", "C:\\Users\\*\\.aws\\**")] };

function mount(replies: Record<string, unknown> = {}) {
  const closed: number[] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd in replies) return replies[cmd];
    if (cmd === "ctl_status") return { edition: "solo", ctl_verbs: ["get-local-policy", "set-local-policy", "get-watch-applist"] };
    if (cmd === "ctl_get_local_policy") return { ok: true, version: 1, policy: POLICY };
    if (cmd === "user_profile_dir") return "C:\\Users\\ana";
    if (cmd === "block_demo_file") return "C:\\Users\\ana\\.ssh\\known_hosts";
    if (cmd === "paths_exist") return (args!.paths as string[]).map((p) => p.endsWith(".ssh") || p.endsWith(".aws"));
    return null;
  };
  render(
    <AppStateProvider invokeFn={invoke}>
      <OnboardingFlow onClose={() => closed.push(1)} invoke={invoke} />
    </AppStateProvider>,
  );
  return closed;
}

const next = async () => {
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Next" })));
};

describe("onboarding flow", () => {
  it("running agents show by their display names, without repeats", async () => {
    const entry = (pid: number, root: string) => ({ pid, ancestor_root: root, root_pid: pid, root_task_cookie: 1, is_root: true, process_path: "C:\\x.exe", canonical_name: root, task_cookie: 1 });
    mount({ ctl_get_watch_applist: { schema_version: 1, entries: [entry(1, "claude"), entry(2, "claude"), entry(3, "codex")] } });
    await screen.findByText("Welcome to Ostrik");
    await next();
    const line = await screen.findByTestId("agents-running");
    await vi.waitFor(() => expect(line.textContent).not.toBe("Checking…"));
    expect(line.textContent).toBe("claude, codex-cli");
  });

  it("with SSH keys switched off, the last step offers no block demo; Skip sets the done flag and closes", async () => {
    const closed = mount();
    await screen.findByText("Welcome to Ostrik");
    await next();
    await next();
    const ssh = await screen.findByRole("switch", { name: /SSH keys/ });
    fireEvent.click(ssh);
    await next();
    await next();
    expect(await screen.findByText("You're all set")).toBeTruthy();
    expect(screen.queryByTestId("demo")).toBeNull();
    expect(screen.getByText("Finish saves your choices. Windows will ask for permission once.")).toBeTruthy();
    // Back on, the demo returns.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Back" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Back" })));
    fireEvent.click(await screen.findByRole("switch", { name: /SSH keys/ }));
    await next();
    await next();
    expect(await screen.findByTestId("demo")).toBeTruthy();
    expect(screen.getByText("Nothing to save — Finish keeps the defaults.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Skip setup" }));
    expect(localStorage.getItem(DONE_KEY)).toBe("1");
    expect(closed).toEqual([1]);
  });
});
