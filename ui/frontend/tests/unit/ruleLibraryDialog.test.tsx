// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { RuleLibraryDialog } from "../../src/library/RuleLibraryDialog";

afterEach(cleanup);

const LIBRARY = {
  ok: true,
  mode: "add_on",
  groups: [
    { key: "secrets", list: "file_rules", label: "Secrets", rule_count: 1, updated_at: "2026-02-20", added: true, differs: true },
    { key: "npm", list: "network_rules", label: "Registries", rule_count: 2, added: false },
  ],
};

function mount(opts: { dirty?: boolean; version?: number | null; preview?: unknown; staged?: { ok: true } | { ok: false; error?: string }; outcome?: unknown }) {
  const calls: [string, unknown][] = [];
  const log: string[] = [];
  const onClose = vi.fn();
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === "ctl_rule_library_get") return LIBRARY;
    if (cmd === "ctl_rule_library_reset_preview") return opts.preview;
    return opts.outcome ?? { kind: "cancelled" };
  };
  render(
    <RuleLibraryDialog
      dirty={opts.dirty ?? false}
      policyVersion={opts.version === undefined ? 5 : opts.version}
      refresh={async () => void log.push("refresh")}
      stageResetPreview={(list, rules, version) => {
        log.push(`stage ${list} ${rules.length} ${version}`);
        return opts.staged ?? { ok: true };
      }}
      onClose={onClose}
      invoke={invoke}
    />,
  );
  return { calls, log, onClose };
}

describe("rule library dialog", () => {
  it("with unsaved rule edits shows the warning and disables every action", async () => {
    mount({ dirty: true });
    await screen.findByText("Secrets");
    expect(screen.getByText("Save or discard your rule changes first.")).toBeTruthy();
    for (const name of ["Get latest rules", "Reset", "Remove Secrets", "Add Registries"]) {
      expect(screen.getByRole("button", { name })).toHaveProperty("disabled", true);
    }
    for (const radio of screen.getAllByRole("radio")) expect((radio as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Close" })).toHaveProperty("disabled", false);
  });

  it("a declined elevation leaves no note", async () => {
    const { calls } = mount({ outcome: { kind: "cancelled" } });
    await screen.findByText("Registries");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Add Registries" }));
    });
    expect(calls.some(([c, a]) => c === "ctl_rule_library_add" && (a as { group: string }).group === "npm")).toBe(true);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it.each([
    ["an older preview reloads the policy", { ok: true, rules: [], version: 4 }, 5, undefined, "Rules changed, try again.", ["refresh"]],
    ["no loaded policy", { ok: true, rules: [], version: 4 }, null, undefined, "Rules changed, try again.", ["refresh"]],
    ["a refused preview", { ok: false, error: "over_capacity" }, 5, undefined, "Couldn't add Secrets: rule limit reached", []],
    ["a refused staging", { ok: true, rules: [{}], version: 5 }, 5, { ok: false, error: "Too many rules." }, "Too many rules.", ["stage file_rules 1 5"]],
  ])("reset: %s", async (_name, preview, version, staged, text, log) => {
    const m = mount({ preview, version, staged: staged as never });
    await screen.findByText("Secrets");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    });
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(m.log).toEqual(log);
    expect(m.onClose).not.toHaveBeenCalled();
  });

  it("reset: a matching preview is staged into the draft and the dialog closes", async () => {
    const m = mount({ preview: { ok: true, rules: [{ id: "a" }, { id: "b" }], version: 5 } });
    await screen.findByText("Secrets");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    });
    expect(m.log).toEqual(["stage file_rules 2 5"]);
    expect(m.onClose).toHaveBeenCalledTimes(1);
  });
});
