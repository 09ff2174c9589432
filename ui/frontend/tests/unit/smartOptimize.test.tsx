// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { SmartOptimizeDialog } from "../../src/events/SmartOptimize";

afterEach(cleanup);

const settle = () => act(async () => {});

describe("Smart optimize dialog", () => {
  it.each([
    [null, "Nothing to optimize yet — no folder accounts for enough of the recent reads."],
    ["text", "Nothing to optimize yet — no folder accounts for enough of the recent reads."],
    [{ suggestions: [{ path: 7 }, { path: "" }] }, "Nothing to optimize yet — no folder accounts for enough of the recent reads."],
    [{ suggestions: [{ path: "D:\\work\\out", count: 1234, pct: 12.345 }] }, "D:\\work\\out1,234 · 12.3%Add"],
  ])("reply %j shows %s", async (reply, text) => {
    render(<SmartOptimizeDialog policy={null} addRule={() => ({ ok: true })} onClose={() => {}} invoke={async () => reply} />);
    expect(screen.getByText("Analyzing the event log…")).toBeTruthy();
    await settle();
    expect(screen.getByRole("dialog").textContent).toContain(text);
  });

  it("shows a failed analysis, and a refused add with its text", async () => {
    render(<SmartOptimizeDialog policy={null} addRule={() => ({ ok: true })} onClose={() => {}} invoke={() => Promise.reject({ kind: "pipe_not_found" })} />);
    await settle();
    expect(screen.getByText("Could not analyze the event log: Ostrik service is not running.")).toBeTruthy();
    cleanup();
    const added: unknown[] = [];
    render(
      <SmartOptimizeDialog
        policy={null}
        addRule={(form) => {
          added.push(form);
          return { ok: false, error: "" };
        }}
        onClose={() => {}}
        invoke={async () => ({ suggestions: [{ path: "C:\\Users\\me\\cache\\", count: 3, pct: 1, sample_paths: ["C:\\Users\\me\\cache\\a"] }] })}
      />,
    );
    await settle();
    expect(screen.getByTestId("noise-line").getAttribute("title")).toBe("Busiest files:\nC:\\Users\\me\\cache\\a");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(added).toEqual([{ kind: "file", id: "", action: "allow", enabled: true, path: "C:\\Users\\me\\cache\\**", operation: "read" }]);
    expect(screen.getByText("Could not add the rule.")).toBeTruthy();
  });
});
