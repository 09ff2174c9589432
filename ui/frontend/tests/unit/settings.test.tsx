// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { AppStateProvider } from "../../src/AppStateProvider";
import { SettingsScreen } from "../../src/settings/SettingsScreen";
import {
  changeFailureText,
  changeNoticeText,
  checkReplyText,
  durationField,
  durationProblem,
  retentionDays,
  retentionField,
  retentionHint,
  retentionSpan,
  type Change,
} from "../../src/settings/settingsModel";

afterEach(cleanup);

describe("field rules", () => {
  it.each([
    ["30", "20", "The default can't be longer than the maximum."],
    ["15", "60", null],
    ["15", "4", "Maximum must be 5–240 minutes."],
    ["15", "241", "Maximum must be 5–240 minutes."],
    ["0", "60", "Default must be 1–240 minutes."],
    ["", "60", "Default must be 1–240 minutes."],
    ["1.5", "60", "Default must be 1–240 minutes."],
    ["0015", "60", "Default must be 1–240 minutes."],
    ["bad", "bad", "Maximum must be 5–240 minutes."],
    ["240", "240", null],
  ])("default %j, maximum %j", (def, max, problem) => {
    expect(durationProblem(def, max)).toBe(problem);
  });

  it.each([
    ["007", 7],
    ["7", 7],
    ["365", 365],
    ["366", null],
    ["0", null],
    ["7.5", null],
    ["-1", null],
    [" 7", null],
    ["", null],
  ])("retention text %j counts as %j", (text, value) => {
    expect(retentionField(text)).toBe(value);
  });

  it("durations count only as 1 to 3 digits in range", () => {
    expect(durationField("045", 1, 240)).toBe(45);
    expect(durationField("1000", 1, 240)).toBeNull();
  });

  it.each([
    [7.4, 7],
    [7.5, 8],
    [0.2, 1],
    [999, 365],
  ])("days %f are sent as %i", (n, days) => {
    expect(retentionDays(n)).toBe(days);
  });
});

describe("outcome texts", () => {
  const failed = (exitCode: number) => ({ kind: "failed" as const, exitCode });
  it.each([
    ["durations", failed(3), "Ostrik service is not running (3)", null],
    ["durations", failed(9), "The service refused these durations (9)", null],
    ["durations", { kind: "applied" }, null, "Saved."],
    ["retention", failed(3), "Ostrik refused the change (3)", null],
    ["retention", { kind: "applied" }, null, null],
    ["delete", failed(12), "Ostrik refused the change (12)", null],
    ["delete", { kind: "applied" }, null, "Event history deleted."],
    ["wsl", failed(10), "The daemon refused the change (10)", null],
    ["update-settings", failed(4), "The daemon refused the change (4)", null],
    ["durations", { kind: "cancelled" }, null, null],
  ] as const)("%s %j", (change, outcome, error, notice) => {
    expect(changeFailureText(change as Change, outcome)).toBe(error);
    expect(changeNoticeText(change as Change, outcome)).toBe(notice);
  });

  it.each([
    [{ state: "not_applicable" }, null],
    [{ error: "update_check_disabled" }, "Update checks are turned off."],
    [{ already_running: true }, "A check is already in progress."],
    [{ recently_checked: true }, "Ostrik checked for updates a moment ago."],
    [{ ok: true }, "Ostrik will check for a new version shortly."],
    [null, "Ostrik will check for a new version shortly."],
  ])("check reply %j", (reply, text) => {
    expect(checkReplyText(reply)).toBe(text);
  });
});

describe("retention span", () => {
  it.each([
    [null, null],
    [0, null],
    [30, "1m"],
    [59 * 60, "59m"],
    [3600, "1h"],
    [3600 + 120, "1h 2m"],
    [86400, "1d"],
    [86400 * 2 + 3600 * 5 + 59, "2d 5h"],
  ])("%j seconds", (s, span) => {
    expect(retentionSpan(s)).toBe(span);
  });

  it("adds the span to the hint only when known", () => {
    expect(retentionHint(7200)).toMatch(/shorten this\. Currently about 2h of history\.$/);
    expect(retentionHint(null)).toMatch(/shorten this\.$/);
  });
});

describe("settings screen", () => {
  const status = {
    daemon_version: "1.9.0",
    edition: "solo",
    pid: 42,
    ctl_verbs: ["set-break-glass-settings", "set-event-retention", "delete-event-history"],
    break_glass_default_minutes: 15,
    break_glass_max_minutes: 60,
    db_retention_days_limit: 7,
  };

  function mount(section: string) {
    const calls: [string, unknown][] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "ctl_status") return status;
      if (cmd === "ctl_get_break_glass_status") return { ok: true, admin_enabled: true, status: { enabled: false } };
      if (cmd.startsWith("ctl_set")) return { kind: "applied" };
      return null;
    };
    const listen = async () => () => {};
    render(
      <AppStateProvider invokeFn={invoke}>
        <SettingsScreen section={section} invoke={invoke} listen={listen} emit={() => {}} />
      </AppStateProvider>,
    );
    return calls;
  }

  it("break-glass fields: the first problem shows and Save waits for a valid change", async () => {
    mount("general");
    const def = (await screen.findByLabelText("Default duration")) as HTMLInputElement;
    await screen.findByDisplayValue("60");
    const max = screen.getByLabelText("Maximum duration") as HTMLInputElement;
    const save = screen.getByRole("button", { name: "Save" });
    expect(save).toHaveProperty("disabled", true);
    fireEvent.change(def, { target: { value: "30" } });
    fireEvent.change(max, { target: { value: "20" } });
    expect(screen.getByText("The default can't be longer than the maximum.")).toBeTruthy();
    expect(save).toHaveProperty("disabled", true);
    fireEvent.change(max, { target: { value: "300" } });
    expect(screen.getByText("Maximum must be 5–240 minutes.")).toBeTruthy();
    fireEvent.change(max, { target: { value: "90" } });
    expect(screen.queryByText(/must be|can't be longer/)).toBeNull();
    expect(save).toHaveProperty("disabled", false);
  });

  it("retention: 007 saves 7 with Enter, 7.5 is put back on leaving the field", async () => {
    const calls = mount("history");
    const field = (await screen.findByLabelText("Keep events for")) as HTMLInputElement;
    await screen.findByText("Delete events…");
    fireEvent.change(field, { target: { value: "7.5" } });
    fireEvent.blur(field);
    expect(field.value).toBe("7");
    fireEvent.change(field, { target: { value: "007" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(calls.some(([c]) => c === "ctl_set_event_retention")).toBe(false); // 7 is the reported value
    fireEvent.change(field, { target: { value: "030" } });
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter" });
    });
    expect(calls.filter(([c]) => c === "ctl_set_event_retention")).toEqual([["ctl_set_event_retention", { days: 30 }]]);
  });
});

describe("settings: updates", () => {
  function mountAbout(status: Record<string, unknown>, answer: (cmd: string) => unknown = () => ({ kind: "applied" })) {
    const calls: [string, unknown][] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "ctl_status") return { daemon_version: "1.9.0", edition: "solo", ctl_verbs: ["set-update-settings", "check-updates-now"], ...status };
      if (cmd === "ctl_get_break_glass_status" || cmd === "ctl_get_update_info") return null;
      return answer(cmd);
    };
    render(
      <AppStateProvider invokeFn={invoke}>
        <SettingsScreen section="about" invoke={invoke} listen={async () => () => {}} emit={() => {}} />
      </AppStateProvider>,
    );
    return calls;
  }
  const sw = (name: string) => screen.getByRole("switch", { name }) as HTMLInputElement;

  it.each([
    [{ update_check_enabled: true, usage_ping_enabled: false }, false, false],
    [{ update_check_enabled: false, usage_ping_enabled: false }, false, true],
    [{ update_check_enabled: true, update_check_managed: true, usage_ping_enabled: true, usage_ping_managed: true }, true, true],
    [{}, true, true],
  ])("%j: update switch disabled %s, install count disabled %s", async (status, checkOff, pingOff) => {
    mountAbout(status);
    await screen.findByText("Solo · 1.9.0");
    expect(sw("Check for updates and security notices").disabled).toBe(checkOff);
    expect(sw("Send install count").disabled).toBe(pingOff);
  });

  it("flipping a switch sends both values; a refused change and a helper that did not start", async () => {
    let answer: unknown = { kind: "failed", exit_code: 7 };
    const calls = mountAbout({ update_check_enabled: true, usage_ping_enabled: true }, () => (answer instanceof Error ? Promise.reject(answer) : answer));
    await vi.waitFor(() => expect(sw("Send install count").disabled).toBe(false));
    await act(async () => {
      fireEvent.click(sw("Send install count"));
    });
    expect(calls.filter(([c]) => c === "ctl_set_update_settings")).toEqual([["ctl_set_update_settings", { updateCheck: true, usagePing: false }]]);
    expect(screen.getByRole("alert").textContent).toBe("The daemon refused the change (7)");
    answer = new Error("no helper");
    await act(async () => {
      fireEvent.click(sw("Check for updates and security notices"));
    });
    expect(screen.getByRole("alert").textContent).toBe("Could not start the elevated helper.");
  });

  it.each([
    [{ recently_checked: true }, "Ostrik checked for updates a moment ago."],
    [new Error("gone"), "Ostrik isn't reachable — try again in a moment."],
  ])("check now answers %j", async (reply, text) => {
    mountAbout({ update_check_enabled: true, usage_ping_enabled: true }, () => (reply instanceof Error ? Promise.reject(reply) : reply));
    const button = await screen.findByRole("button", { name: "Check for updates" });
    await vi.waitFor(() => expect(button).toHaveProperty("disabled", false));
    await act(async () => {
      fireEvent.click(button);
    });
    expect(screen.getByText(text)).toBeTruthy();
  });
});
