// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { RulesFileTools } from "../../src/rulesFile/RulesFileTools";
import { StarterRules } from "../../src/rulesFile/rulesFile";

afterEach(cleanup);

const AT = new Date(2026, 2, 1, 9, 5, 7);
const rule = (id: string, extra: Record<string, unknown> = {}) => ({ id, path: `C:\\${id}\\**`, operation: "any", action: "deny", ...extra });
const SAVED = { version: 3, file_rules: [rule("a", { source: "user" }), rule("b")], process_rules: [{ id: "p", app: "x.exe", action: "deny" }], network_rules: [] };

function mount(opts: { dirty?: boolean; file?: unknown; backup?: () => unknown; displayed?: unknown }) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const replaced: unknown[] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === "pick_policy_import") return opts.file ?? null;
    if (cmd === "write_import_backup") return opts.backup ? opts.backup() : `C:\\Users\\me\\Downloads\\${String(args?.name)}`;
    if (cmd === "save_policy_export") return "C:\\Users\\me\\out.json";
    return null;
  };
  render(
    <RulesFileTools
      displayed={(opts.displayed ?? SAVED) as Record<string, unknown>}
      saved={SAVED}
      dirty={opts.dirty ?? false}
      replaceLists={(lists) => (replaced.push(lists), { ok: true })}
      canUseRuleLibrary={false}
      invoke={invoke}
      now={() => AT}
    />,
  );
  return { calls, replaced };
}

const click = async (name: string) => {
  await act(async () => fireEvent.click(screen.getByRole("button", { name })));
};

describe("import", () => {
  it("a network-only file: counts, backup first, then the three lists replaced", async () => {
    const text = JSON.stringify({ network_rules: [{ id: "n", action: "deny", destinations: [{ host: "x.example" }] }] });
    const { calls, replaced } = mount({ file: { name: "rules.json", text }, dirty: true });
    await click("Import rules…");
    const dialog = screen.getByRole("dialog", { name: "Import rules from rules.json" });
    expect(screen.getByTestId("import-counts").textContent).toBe("1 rule added · 3 removed");
    expect(dialog.textContent).toContain("Your unsaved changes will be replaced.");
    expect(dialog.textContent).toContain("Your saved rules will be backed up to ostrik-policy-backup-2026-03-01T09-05-07.json, next to the imported file.");
    await click("Replace rules");
    const backup = calls.find(([c]) => c === "write_import_backup")![1]!;
    expect(backup.name).toBe("ostrik-policy-backup-2026-03-01T09-05-07.json");
    // The backup is the saved document without `source`.
    expect(JSON.parse(backup.text as string).file_rules[0]).toEqual(rule("a"));
    expect(replaced).toEqual([{ process_rules: [], file_rules: [], network_rules: [{ id: "n", action: "deny", no_event: false, enabled: true, match_loopback: false, destinations: [{ host: "x.example", port: 0, proto: "any" }] }] }]);
    expect(screen.getByTestId("tools-status").textContent).toBe(
      "Imported rules.json. Your saved rules were backed up to C:\\Users\\me\\Downloads\\ostrik-policy-backup-2026-03-01T09-05-07.json. Choose Save & Apply to use the imported rules.",
    );
  });

  it("a backup that cannot be written replaces nothing", async () => {
    const { replaced } = mount({ file: { name: "r.json", text: JSON.stringify({ file_rules: [] }) }, backup: () => Promise.reject(new Error("The file already exists.")) });
    await click("Import rules…");
    await click("Replace rules");
    expect(replaced).toEqual([]);
    expect(screen.getByRole("alert").textContent).toBe("The file already exists. Import cancelled to avoid losing your rules.");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a changed built-in rule is announced as demoted; moved rules warn", async () => {
    const shipped = (StarterRules.file_rules as Record<string, unknown>[]).slice(0, 2);
    const displayed = { file_rules: shipped };
    const text = JSON.stringify({ file_rules: [{ ...shipped[1], path: "C:\\elsewhere\\**" }, shipped[0]] });
    mount({ file: { name: "r.json", text }, displayed });
    await click("Import rules…");
    const dialog = screen.getByRole("dialog");
    expect(screen.getByTestId("import-counts").textContent).toBe("1 changed · 2 moved");
    expect(dialog.textContent).toContain("1 built-in rule differs from this version of Ostrik and becomes one of your own rules.");
    expect(dialog.textContent).toContain("Rules are checked from the top, so moved rules can change what is allowed or blocked.");
  });

  it("a bad file shows its name and the message, and opens nothing", async () => {
    mount({ file: { name: "bad.json", text: "[1]" } });
    await click("Import rules…");
    expect(screen.getByRole("alert").textContent).toBe("bad.json: The file is not a Ostrik rules file.");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("export", () => {
  it("a dirty draft suggests the draft name and reports the path", async () => {
    const { calls } = mount({ dirty: true });
    await click("Export rules…");
    const args = calls.find(([c]) => c === "save_policy_export")![1]!;
    expect(args.suggestedName).toBe("ostrik-policy-draft-2026-03-01T09-05-07.json");
    expect((args.text as string).endsWith("\n")).toBe(true);
    expect(screen.getByTestId("tools-status").textContent).toBe("Exported to C:\\Users\\me\\out.json");
  });
});
