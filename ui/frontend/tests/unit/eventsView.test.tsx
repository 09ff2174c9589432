// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppStateProvider } from "../../src/AppStateProvider";
import type { EventHandler } from "../../src/bridge";
import { EventsView } from "../../src/events/EventsView";

afterEach(cleanup);

const policy = {
  file_rules: [
    { id: "f1", path: "C:\\Users\\**", action: "allow" },
    { id: "dup", path: "A" },
    { id: "dup", path: "B" },
  ],
};

const now = Date.now();
const ev = (id: number, over: Record<string, unknown>) => ({
  id,
  event_type: "file_denied",
  action: "denied",
  timestamp: new Date(now - id * 1000).toISOString(),
  pid: 100 + id,
  parent_path: "C:\\n\\node.exe",
  target_path: `\\??\\C:\\f${id}`,
  ...over,
});

const EVENTS = [
  ev(1, { rule_id: 1, matched_rule_id: "f1" }),
  ev(2, { rule_id: 1, matched_rule_id: "gone" }),
  ev(3, { rule_id: 1, matched_rule_id: "dup" }),
  ev(4, { rule_id: 1, matched_rule_id: "o1", source: "org_policy" }),
  ev(5, { rule_id: 4, matched_rule_id: "" }),
  ev(6, { rule_id: 0, action: "allowed", event_type: "file_allowed" }),
  ev(7, { event_type: "agent_verified", action: "", target_path: "C:\\a\\claude.exe", parent_path: "" }),
  ev(8, { event_type: "process_exit" }),
  ev(9, { rule_id: -2, event_type: "process_denied" }),
];

function mount(verbs: string[]) {
  const handlers = new Map<string, Set<EventHandler>>();
  const invoke = async (cmd: string) => {
    if (cmd === "ctl_status") return { edition: "solo", ctl_verbs: verbs };
    if (cmd === "ctl_get_events") return { events: EVENTS };
    if (cmd === "start_event_tail") return new Promise(() => {});
    throw new Error("no");
  };
  const listen = (event: string, h: EventHandler) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(h);
    return Promise.resolve(() => void handlers.get(event)!.delete(h));
  };
  const jumps: unknown[] = [];
  const prefills: unknown[] = [];
  render(
    <AppStateProvider invokeFn={invoke}>
      <EventsView policy={policy} onJumpToRule={(p, id) => jumps.push([p, id])} onAddAllowRule={(s) => prefills.push(s)} invoke={invoke} listen={listen} />
    </AppStateProvider>,
  );
  return { jumps, prefills, send: (e: string, p: unknown = null) => act(() => handlers.get(e)?.forEach((h) => h(p))) };
}

const detail = () => screen.getByTestId("event-detail").textContent ?? "";
const selectRow = (text: string) => fireEvent.click(screen.getAllByTestId("event-row").find((r) => r.textContent?.includes(text))!);

describe("EventsView", () => {
  it("links each decision in the detail pane and hides bookkeeping rows", async () => {
    const { jumps, prefills } = mount(["get-events", "tail-events"]);
    await waitFor(() => expect(screen.getAllByTestId("event-row").length).toBe(8));
    expect(screen.queryByText("C:\\f8")).toBeNull();
    expect(screen.getByText("8 shown · 9 in buffer")).toBeTruthy();

    const cases: [string, string][] = [
      ["C:\\f1", "File rules"],
      ["C:\\f2", "This rule is no longer in your rules."],
      ["C:\\f3", "Several rules share this id, so this event can't be linked to one."],
      ["C:\\f4", "Organization rule ID"],
      ["C:\\f5", "This event can't be linked to one of your rules."],
      ["C:\\f6", "No rule matched · allowed by the default action"],
      ["claude.exe", "Informational event — no enforcement decision."],
      ["C:\\f9", "Block list"],
    ];
    for (const [row, text] of cases) {
      selectRow(row);
      expect(detail()).toContain(text);
    }
    selectRow("C:\\f1");
    fireEvent.click(screen.getByRole("button", { name: "Jump to rule" }));
    fireEvent.click(screen.getByRole("button", { name: "Add allow rule" }));
    expect(jumps).toEqual([["file", "f1"]]);
    expect(prefills).toEqual([{ form: { kind: "file", id: "", action: "allow", enabled: true, path: "C:\\f1", operation: "any" }, beforeId: "f1" }]);
    selectRow("C:\\f2");
    expect(screen.queryByRole("button", { name: "Add allow rule" })).toBeNull();
  });

  it("moves the selection with Up and Down, stays at the ends, and Ctrl+F focuses the search", async () => {
    mount(["get-events", "tail-events"]);
    await waitFor(() => expect(screen.getAllByTestId("event-row").length).toBe(8));
    const selected = () => screen.getAllByTestId("event-row").findIndex((r) => r.getAttribute("aria-selected") === "true");
    expect(selected()).toBe(0);
    fireEvent.keyDown(window, { key: "ArrowUp" });
    expect(selected()).toBe(0);
    for (let i = 0; i < 10; i++) fireEvent.keyDown(window, { key: "ArrowDown" });
    expect(selected()).toBe(7);
    const search = screen.getByLabelText("Search events");
    fireEvent.keyDown(window, { key: "f", ctrlKey: true });
    expect(document.activeElement).toBe(search);
    fireEvent.keyDown(search, { key: "ArrowUp" });
    expect(selected()).toBe(7);
    fireEvent.change(search, { target: { value: "nothing like this" } });
    expect(screen.getByText("No events match the current filter.")).toBeTruthy();
  });

  it("shows the live button by the stream's state, and disabled without the tail verb", async () => {
    const { send } = mount(["get-events", "tail-events"]);
    const button = await screen.findByTestId("live-button");
    await waitFor(() => expect(button.textContent).toContain("Reconnecting…"));
    send("ostrik://tail-ready");
    expect(button.textContent).toContain("Live · tail");
    fireEvent.click(button);
    expect(button.textContent).toContain("Paused");
    cleanup();
    mount(["get-events"]);
    await waitFor(() => expect(screen.getAllByTestId("event-row").length).toBe(8));
    const off = screen.getByRole("button", { name: "Paused" }) as HTMLButtonElement;
    expect([off.disabled, off.title]).toEqual([true, "This daemon version does not support live tail"]);
  });
});
