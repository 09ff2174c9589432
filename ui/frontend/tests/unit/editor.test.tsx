// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { dropSlot, edgeScroll, keyboardSlot, revealRule, slotMoves } from "../../src/editor/reorder";
import { DeleteGroupDialog, FileRuleDialog, NetworkRuleDialog, RenameGroupDialog } from "../../src/editor/RuleDialogs";
import { GroupRow } from "../../src/editor/Rows";
import { useRuleEditor } from "../../src/editor/useRuleEditor";
import type { GroupChoice } from "../../src/policy/edits";
import type { RuleForm } from "../../src/policy/ruleForm";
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

function networkList(overrides: Partial<RuleListOps> = {}, testInput = "", state: { readOnly?: boolean; loading?: boolean; error?: string | null; empty?: boolean } = {}) {
  const policy = {
    network_rules: [
      { id: "a", action: "allow", no_event: true, enabled: true, destinations: [{ host: "one.example", port: 443, proto: "tcp" }] },
      { id: "b", action: "allow", enabled: true, destinations: [{ cidr: "10.0.0.0/8", proto: "any" }] },
      { id: "c", action: "deny", enabled: true, destinations: [{ ip: "10.1.2.3", port: 22, proto: "tcp" }] },
    ],
  };
  const rows = state.empty ? [] : buildRows(policy, "network", "windows");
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
      readOnly={state.readOnly ?? false}
      loading={state.loading ?? false}
      error={state.error ?? null}
      saveProps={{
        saveState: { status: "idle" },
        dirty: false,
        version: 1,
        onSave: () => {},
        onDiscard: () => {},
        onReload: () => {},
        onOverwrite: () => {},
        onRetryReload: () => {},
        showHint: true,
      }}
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

  it("read-only: no editing, no save bar, the fleet note; list states", () => {
    const toggle = vi.fn(ok);
    networkList({ toggle }, "", { readOnly: true });
    expect(screen.getByText("Rules are managed by your Fleet Console.")).toBeTruthy();
    expect(screen.queryByTestId("save-bar")).toBeNull();
    expect(screen.queryByRole("button", { name: "New network rule" })).toBeNull();
    expect(screen.queryAllByRole("button", { name: "Delete rule" })).toEqual([]);
    expect(screen.getAllByRole("switch").every((s) => (s as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.keyDown(screen.getAllByRole("button", { name: "Drag to reorder, or press Up or Down" })[0]!, { key: "ArrowDown" });
    expect(toggle).not.toHaveBeenCalled();
    expect(screen.getByText("3 rules · 3 enabled · outbound only (v1)")).toBeTruthy();
    cleanup();
    for (const [state, text] of [
      [{ loading: true }, "Loading rules…"],
      [{ error: "policy unavailable: E_IO" }, "policy unavailable: E_IO"],
      [{ empty: true }, "No network rules in the local policy."],
    ] as const) {
      networkList({}, "", state);
      expect(screen.getByText(text)).toBeTruthy();
      cleanup();
    }
    networkList();
    expect(screen.getByTestId("save-bar").textContent).toContain("Ctrl+S Save & Apply");
    expect(screen.getByRole("button", { name: "New network rule" })).toBeTruthy();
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

describe("useRuleEditor", () => {
  const form = (path: string): RuleForm => ({ kind: "file", id: "r1", action: "deny", enabled: true, path, operation: "any" });
  const setup = (withGroups: boolean) => {
    let current: RuleForm | null = form("C:\\a");
    let group: GroupChoice = { kind: "none" };
    const updateRule = vi.fn(ok);
    const editRuleAndGroup = vi.fn(ok);
    const groupEditor = withGroups ? { groups: [], groupOf: () => group, editRuleAndGroup } : null;
    const h = renderHook(() => useRuleEditor("file", () => current, updateRule, true, "windows", groupEditor));
    act(() => h.result.current.open("r1"));
    return {
      h,
      updateRule,
      editRuleAndGroup,
      set: (f: RuleForm | null, g?: GroupChoice) => {
        current = f;
        if (g) group = g;
      },
    };
  };

  it.each([
    ["the rule is gone", null, undefined, "This rule no longer exists — the policy was reloaded underneath this dialog."],
    ["the rule is of another plane", { ...form("C:\\a"), kind: "process" as const, app: "x" }, undefined, "This dialog no longer matches the rule it was opened for. Close and reopen it."],
    ["the rule changed", form("C:\\b"), undefined, "This rule changed since you opened it. Close and reopen to edit the current version."],
    ["its group changed", form("C:\\a"), { kind: "existing" as const, key: "user:0000000000000001" }, "This rule's group changed since you opened it. Close and reopen to edit the current version."],
  ])("refuses when %s", (_, now, group, message) => {
    const t = setup(true);
    t.set(now, group);
    expect(t.h.result.current.submit(form("C:\\z"), { kind: "none" })).toEqual({ ok: false, error: message });
    expect(t.updateRule).not.toHaveBeenCalled();
  });

  it("an unchanged form edits nothing; a changed one updates without the id; a new group goes through the group edit", () => {
    const t = setup(true);
    expect(t.h.result.current.submit(form("C:\\a"), { kind: "none" })).toEqual({ ok: true });
    expect(t.updateRule).not.toHaveBeenCalled();
    t.h.result.current.submit(form("C:\\b"), { kind: "none" });
    expect(t.updateRule).toHaveBeenCalledWith("file", "r1", { action: "deny", no_event: false, enabled: true, path: "C:\\b", operation: "any" });
    t.h.result.current.submit(form("C:\\a"), { kind: "new", name: "Keys" });
    expect(t.editRuleAndGroup).toHaveBeenCalledWith("file", "r1", {}, { kind: "new", name: "Keys" });
  });
});

describe("reveal", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("waits for the element up to 20 frames, flashes it for 1,600 ms and restarts a running flash", () => {
    const root = document.createElement("div");
    document.body.append(root);
    const timers = new Map();
    revealRule(root, "late", timers);
    const el = document.createElement("div");
    el.dataset.ruleId = "late";
    vi.advanceTimersByTime(16 * 5);
    root.append(el);
    vi.advanceTimersByTime(16 * 2);
    expect(el.classList.contains("ov-reveal")).toBe(true);
    vi.advanceTimersByTime(1000);
    revealRule(root, "late", timers);
    vi.advanceTimersByTime(1000);
    expect(el.classList.contains("ov-reveal")).toBe(true);
    vi.advanceTimersByTime(600);
    expect(el.classList.contains("ov-reveal")).toBe(false);

    revealRule(root, "never", timers);
    vi.advanceTimersByTime(16 * 40);
    const other = document.createElement("div");
    other.dataset.ruleId = "never";
    root.append(other);
    vi.advanceTimersByTime(16 * 40);
    expect(other.classList.contains("ov-reveal")).toBe(false);
    root.remove();
  });
});

describe("group rows and group dialogs", () => {
  const policy = {
    file_rules: [
      { id: "g1", action: "deny", enabled: true, path: "C:\\a\\**", vendor_group: "user:00000000000000aa", vendor_group_label: "Keys" },
      { id: "g2", action: "deny", enabled: false, path: "C:\\b\\**", vendor_group: "user:00000000000000aa", vendor_group_label: "Keys" },
    ],
  };

  it("offers the group actions in a menu that closes on a choice, and lists its members when expanded", () => {
    const row = buildRows(policy, "file", "windows")[0]!;
    const calls: string[] = [];
    render(
      <GroupRow
        row={row}
        index={0}
        hit={false}
        hitMemberId={null}
        dim={false}
        readOnly={false}
        groupNeverApplies={() => null}
        onToggle={() => calls.push("toggle")}
        onAddRule={() => calls.push("add")}
        onRename={() => calls.push("rename")}
        onUngroup={() => calls.push("ungroup")}
        onDelete={() => calls.push("delete")}
        renderMember={(m) => <div key={m.id} data-testid="member">{m.glob}</div>}
        dragHandle={null}
      />,
    );
    expect(screen.getByRole("switch").getAttribute("title")).toBe("Group partly enabled");
    fireEvent.click(screen.getByRole("button", { name: "Group actions" }));
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["Add rule to group", "Rename…", "Ungroup", "Delete group…"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Ungroup" }));
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show rules" }));
    expect(screen.getAllByTestId("member").map((m) => m.textContent)).toEqual(["C:\\a\\**", "C:\\b\\**"]);
    expect(calls).toEqual(["ungroup"]);
  });

  it("rename needs a name and shows a refusal; delete counts the rules", async () => {
    const onSubmit = vi.fn((name: string) => (name === "Taken" ? { ok: false as const, error: "A group named “Taken” already exists on this tab." } : { ok: false as const }));
    render(<RenameGroupDialog name="Keys" onSubmit={onSubmit} onClose={() => {}} />);
    const rename = screen.getByRole("button", { name: "Rename" }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Group name"), { target: { value: "  " } });
    expect(rename.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Group name"), { target: { value: "Taken" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Group name"), { key: "Enter" }));
    expect(screen.getByRole("alert").textContent).toBe("A group named “Taken” already exists on this tab.");
    fireEvent.change(screen.getByLabelText("Group name"), { target: { value: "Other" } });
    await act(async () => fireEvent.click(rename));
    expect(screen.getByRole("alert").textContent).toBe("Could not rename the group.");
    cleanup();
    for (const [count, text] of [
      [1, "Delete group “Keys” and its 1 rule?"],
      [3, "Delete group “Keys” and its 3 rules?"],
    ] as const) {
      render(<DeleteGroupDialog name="Keys" count={count} onSubmit={() => ({ ok: false })} onClose={() => {}} />);
      expect(screen.getByText(text)).toBeTruthy();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Delete" })));
      expect(screen.getByRole("alert").textContent).toBe("Could not delete the group.");
      cleanup();
    }
  });
});
