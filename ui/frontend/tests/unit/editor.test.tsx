// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { dropSlot, edgeScroll, keyboardSlot, slotMoves } from "../../src/editor/reorder";
import { FileRuleDialog, NetworkRuleDialog } from "../../src/editor/RuleDialogs";
import { hitBadge, NetworkRuleList, type RuleListOps } from "../../src/editor/RuleList";
import { SaveBar } from "../../src/editor/SaveBar";
import type { SaveState } from "../../src/policy/draft";
import { buildRows } from "../../src/policy/rows";
import { testConnection } from "../../src/policy/testers";

afterEach(cleanup);

describe("reorder", () => {
  it.each([
    // [index, key, rows, slot]
    [0, "ArrowUp", 4, null],
    [1, "ArrowUp", 4, 0],
    [2, "ArrowDown", 4, 4],
    [3, "ArrowDown", 4, null],
    [0, "ArrowDown", 1, null],
    [1, "Enter", 4, null],
  ])("row %s with %s of %s rows goes to slot %s", (index, key, rows, slot) => {
    expect(keyboardSlot(index, key, rows)).toBe(slot);
  });

  it("drops at the first row whose middle is below the pointer; its own slot and the one below move nothing", () => {
    const middles = [10, 30, 50];
    expect([0, 10, 11, 49, 51].map((y) => dropSlot(middles, y))).toEqual([0, 1, 1, 2, 3]);
    expect([0, 1, 2, 3].map((slot) => slotMoves(1, slot))).toEqual([true, false, false, true]);
    expect([edgeScroll(105, 100, 400), edgeScroll(250, 100, 400), edgeScroll(390, 100, 400)]).toEqual([-10, 0, 10]);
  });
});

const ok = () => ({ ok: true as const });

function networkList(overrides: Partial<RuleListOps> = {}, testInput = "") {
  const policy = {
    network_rules: [
      { id: "a", action: "allow", no_event: true, enabled: true, destinations: [{ host: "one.example", port: 443, proto: "tcp" }] },
      { id: "b", action: "allow", enabled: true, destinations: [{ cidr: "10.0.0.0/8", proto: "any" }] },
      { id: "c", action: "deny", enabled: true, destinations: [{ ip: "10.1.2.3", port: 22, proto: "tcp" }] },
    ],
  };
  const rows = buildRows(policy, "network", "windows");
  const ops: RuleListOps = {
    toggle: ok,
    updateRule: ok,
    getRuleForm: () => null,
    addRule: ok,
    removeRule: ok,
    toggleGroup: ok,
    toggleMember: ok,
    customizeGroup: ok,
    moveRow: ok,
    ...overrides,
  };
  return render(
    <NetworkRuleList
      {...ops}
      rules={rows}
      hit={testConnection(testInput, rows)}
      match={new Map()}
      groupOps={null}
      testInput={testInput}
      setTestInput={() => {}}
      readOnly={false}
      loading={false}
      error={null}
      saveProps={null}
    />,
  );
}

describe("network list", () => {
  it("Up and Down on a handle move rows, never past the ends", () => {
    const moveRow = vi.fn(ok);
    networkList({ moveRow });
    const handles = screen.getAllByRole("button", { name: "Drag to reorder, or press Up or Down" });
    fireEvent.keyDown(handles[1]!, { key: "ArrowDown" });
    fireEvent.keyDown(handles[2]!, { key: "ArrowDown" });
    fireEvent.keyDown(handles[0]!, { key: "ArrowUp" });
    fireEvent.keyDown(handles[2]!, { key: "ArrowUp" });
    expect(moveRow.mock.calls).toEqual([
      ["network", 1, "b", 3],
      ["network", 2, "c", 1],
    ]);
  });

  it("a tester hit dims the rows above it and the badge names the row and action", () => {
    networkList({}, "10.1.2.3:22");
    expect(screen.getByTestId("hit-badge").textContent).toBe("HIT · #2 · LOG");
    const grids = [...document.querySelectorAll<HTMLElement>(".ov-rows .ov-row-grid")];
    expect(grids.map((g) => g.style.opacity)).toEqual(["0.42", "1", "1"]);
    expect(document.querySelector(".ov-row-hit")?.getAttribute("data-rule-id")).toBe("b");
  });

  it.each([
    [{ index: 2, memberId: "c", action: "deny" as const }, "HIT · #3 · DENY", "The agent sees ECONNREFUSED."],
    [{ index: 0, memberId: "a", action: "allow" as const }, "HIT · #1 · ALLOW", "(no event)"],
    [{ index: 4, memberId: null, action: null }, "HIT · #5 · MIXED", "expand it to see the effective action"],
    [{ index: -1, memberId: null, action: null }, "NO MATCH · LOG", "daemon records a kNetLog event in Events."],
  ])("badge for %j", (hit, text, tip) => {
    const b = hitBadge(hit)!;
    expect(b.text).toBe(text);
    expect(b.tip).toContain(tip);
  });
});

describe("dialogs", () => {
  it("close on a backdrop click only when the press began there, it is a single click, and nothing changed", () => {
    const onClose = vi.fn();
    render(<FileRuleDialog kind="file" flavor="windows" onSubmit={ok} onClose={onClose} />);
    const backdrop = screen.getByTestId("dialog-backdrop");
    const panel = screen.getByRole("dialog");
    // A drag from the panel to the backdrop.
    fireEvent.pointerDown(panel);
    fireEvent.click(backdrop, { detail: 1 });
    // A double click.
    fireEvent.pointerDown(backdrop);
    fireEvent.click(backdrop, { detail: 2 });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(backdrop);
    fireEvent.click(backdrop, { detail: 1 });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a dirty dialog stays on a backdrop click but Escape closes it before other key handlers see the key", () => {
    const onClose = vi.fn();
    const seen: string[] = [];
    const other = (e: KeyboardEvent) => seen.push(e.key);
    document.addEventListener("keydown", other);
    render(<FileRuleDialog kind="process" flavor="windows" onSubmit={ok} onClose={onClose} />);
    fireEvent.change(screen.getByLabelText("Process"), { target: { value: "git" } });
    const backdrop = screen.getByTestId("dialog-backdrop");
    fireEvent.pointerDown(backdrop);
    fireEvent.click(backdrop, { detail: 1 });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByLabelText("Process"), { key: "Escape" });
    expect([onClose.mock.calls.length, seen]).toEqual([1, []]);
    document.removeEventListener("keydown", other);
  });

  it("the last destination line cannot be removed", () => {
    render(<NetworkRuleDialog flavor="windows" onSubmit={ok} onClose={() => {}} />);
    const removers = () => screen.getAllByRole("button", { name: "Remove destination" }) as HTMLButtonElement[];
    expect(removers().map((b) => b.disabled)).toEqual([true]);
    fireEvent.click(screen.getByRole("button", { name: "Add destination" }));
    expect(removers().map((b) => b.disabled)).toEqual([false, false]);
    fireEvent.click(removers()[0]!);
    expect(removers().map((b) => b.disabled)).toEqual([true]);
    expect((screen.getByLabelText("Ports") as HTMLInputElement).value).toBe("");
  });

  it("submits once until the submission fails, then shows the text and accepts again", async () => {
    let settle: (r: { ok: boolean; error?: string }) => void = () => {};
    const onSubmit = vi.fn(() => new Promise<{ ok: false; error?: string }>((r) => (settle = r as never)));
    const onClose = vi.fn();
    render(<FileRuleDialog kind="file" flavor="windows" onSubmit={onSubmit} onClose={onClose} />);
    const add = screen.getByRole("button", { name: "Add rule" }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Path"), { target: { value: "C:\\x\\**" } });
    expect(add.disabled).toBe(false);
    fireEvent.click(add);
    fireEvent.click(add);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    await act(async () => settle({ ok: false }));
    expect(screen.getByRole("alert").textContent).toBe("Could not apply this change.");
    fireEvent.click(add);
    expect(onSubmit).toHaveBeenCalledTimes(2);
    await act(async () => settle({ ok: false, error: "rule id already exists: x" }));
    expect(screen.getByRole("alert").textContent).toBe("rule id already exists: x");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("shows the first problem of the pattern field under it", () => {
    render(<FileRuleDialog kind="file" flavor="windows" onSubmit={ok} onClose={() => {}} />);
    fireEvent.change(screen.getByLabelText("Path"), { target: { value: "C:x" } });
    expect(screen.getByText("Windows paths need a backslash after the drive letter, e.g. C:\\path\\to\\file.")).toBeTruthy();
  });
});

describe("save bar", () => {
  const bar = (saveState: SaveState, dirty: boolean, extra: Record<string, unknown> = {}) => {
    render(
      <SaveBar
        saveState={saveState}
        dirty={dirty}
        version={12}
        onSave={() => {}}
        onDiscard={() => {}}
        onReload={() => {}}
        onOverwrite={() => {}}
        onRetryReload={() => {}}
        showHint
        impactLine="This policy enforces 1 deny / 0 allow rules on This PC"
        {...extra}
      />,
    );
    const el = screen.getByTestId("save-bar");
    const buttons = [...el.querySelectorAll("button")].map((b) => `${b.textContent}${b.disabled ? " (off)" : ""}`);
    const text = el.textContent ?? "";
    cleanup();
    return { text, buttons };
  };

  it.each([
    [{ status: "idle" }, false, {}, "Ctrl+S Save & Apply", []],
    [{ status: "idle" }, true, {}, "● Unsaved — UAC required on save", ["Discard", "Save & Apply"]],
    [{ status: "idle" }, true, { requiresElevation: false }, "● UnsavedThis policy enforces", ["Discard", "Save & Apply"]],
    [{ status: "saving" }, true, {}, "Elevating…", ["Discard (off)", "Elevating… (off)"]],
    [{ status: "saving" }, true, { requiresElevation: false }, "Saving…", ["Discard (off)", "Saving… (off)"]],
    [{ status: "applied", notice: "Saved — 1 pattern(s) are not enforced on this distro: x" }, false, {}, "✓ Applied (v12)Saved — 1 pattern(s)", []],
    [{ status: "partial" }, false, {}, "Saved, but driver sync is incomplete — a restart may be needed.", []],
    [{ status: "partial" }, false, { driversPresent: false }, "Policy saved. Drivers are not installed on this machine — rules are stored but not enforced.", []],
    [{ status: "conflict" }, false, {}, "The policy changed since you loaded it, or a rule was rejected. Reload to review.", ["Reload"]],
    [{ status: "conflict" }, true, {}, "Reload to review.", ["Reload"]],
    [{ status: "conflict", phase: "reloading" }, true, {}, "Checking the current policy…", ["Discard", "Save & Apply"]],
    [
      { status: "conflict", phase: "diff", diff: { added: 2, removed: 1, changed: 3 }, freshVersion: 14 },
      true,
      {},
      "The policy changed since you loaded it — 2 added, 1 removed, 3 changed. Review before overwriting.",
      ["Discard my changes", "Overwrite"],
    ],
    [{ status: "conflict", phase: "reload_failed", message: "Could not re-read the policy to compare — Ubuntu may be unreachable." }, true, {}, "Ubuntu may be unreachable.", ["Discard my changes", "Retry"]],
    [{ status: "cancelled" }, true, {}, "Save cancelled", ["Discard", "Save & Apply"]],
    [{ status: "error", message: "daemon rejected (code 9)" }, true, {}, "daemon rejected (code 9)", ["Discard", "Save & Apply"]],
  ] as [SaveState, boolean, Record<string, unknown>, string, string[]][])("%j dirty %s %j", (state, dirty, extra, text, buttons) => {
    const got = bar(state, dirty, extra);
    expect(got.text).toContain(text);
    expect(got.buttons).toEqual(buttons);
  });

  it("an applied or partial state gives way to Unsaved once the draft changes again", () => {
    expect(bar({ status: "applied" }, true).text).toContain("● Unsaved");
    expect(bar({ status: "applied" }, true).text).not.toContain("Applied");
  });
});
