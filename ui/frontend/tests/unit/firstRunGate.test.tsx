// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { AppStateProvider } from "../../src/AppStateProvider";
import { resetFirstRunGate, useFirstRunGate } from "../../src/onboarding/OnboardingFlow";
import { DONE_KEY } from "../../src/onboarding/onboardingModel";

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.useRealTimers();
});

function mount(answer: () => boolean, version = 1) {
  resetFirstRunGate();
  const invoke = async (cmd: string) => {
    if (cmd === "ctl_status") return answer() ? { edition: "solo", ctl_verbs: ["get-local-policy", "set-local-policy"], local_policy_status: "ok" } : Promise.reject(new Error("pipe_not_found"));
    if (cmd === "ctl_get_local_policy") return answer() ? { ok: true, version, policy: { version } } : Promise.reject(new Error("pipe_not_found"));
    return null;
  };
  function Probe() {
    return <span data-testid="decision">{useFirstRunGate(invoke)}</span>;
  }
  render(
    <AppStateProvider invokeFn={invoke}>
      <Probe />
    </AppStateProvider>,
  );
}

describe("first-run gate", () => {
  it("a service that answers after 10 s never shows the flow for this page", async () => {
    vi.useFakeTimers();
    let up = false;
    mount(() => up);
    await act(async () => void (await vi.advanceTimersByTimeAsync(2_000)));
    expect(screen.getByTestId("decision").textContent).toBe("pending");
    await act(async () => void (await vi.advanceTimersByTimeAsync(8_000)));
    expect(screen.getByTestId("decision").textContent).toBe("hide");
    up = true;
    await act(async () => void (await vi.advanceTimersByTimeAsync(30_000)));
    expect(screen.getByTestId("decision").textContent).toBe("hide");
  });

  it.each([
    [1, null, "show"],
    [2, null, "hide"],
    [1, "1", "hide"],
  ])("policy version %d, done flag %s: %s", async (version, flag, decision) => {
    if (flag) localStorage.setItem(DONE_KEY, flag);
    mount(() => true, version);
    expect((await screen.findByText(decision)).textContent).toBe(decision);
  });
});
