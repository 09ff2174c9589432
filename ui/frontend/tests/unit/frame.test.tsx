// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { activateProps } from "../../src/activate";
import { AppStateProvider, useAppState } from "../../src/AppStateProvider";
import { ContentErrorBoundary } from "../../src/ContentErrorBoundary";
import { routeFromHash } from "../../src/routes";
import { followColourScheme, suppressContextMenu, suppressFindShortcut } from "../../src/startup";

afterEach(cleanup);

describe("routing", () => {
  it.each([
    ["", "main"],
    ["#", "main"],
    ["#settings", "settings"],
    ["settings", "settings"],
    ["#tray", "tray"],
    ["#tray?x", "main"],
    ["#Settings", "main"],
    ["#settings/general", "main"],
  ])("%j opens %s", (hash, route) => {
    expect(routeFromHash(hash)).toBe(route);
  });
});

describe("document set-up", () => {
  it.each([
    ["no support", undefined, "dark"],
    ["query throws", () => { throw new Error("x"); }, "dark"],
    ["no answer", () => ({ matches: undefined }), "dark"],
    ["dark", () => ({ matches: true }), "dark"],
    ["light", () => ({ matches: false }), "light"],
  ])("theme with %s is %s", (_name, matchMedia, theme) => {
    const root = document.createElement("html");
    followColourScheme(root, matchMedia as never);
    expect(root.dataset.theme).toBe(theme);
  });

  it("follows a change of the colour scheme", () => {
    let listener = () => {};
    const query = { matches: true, addEventListener: (_: string, l: () => void) => (listener = l) };
    const root = document.createElement("html");
    followColourScheme(root, () => query as never);
    query.matches = false;
    listener();
    expect(root.dataset.theme).toBe("light");
  });

  it("keeps the context menu and Ctrl+F only where they belong", () => {
    const doc = document.implementation.createHTMLDocument();
    doc.body.innerHTML = `<p id="p">x</p><input id="i"><div contenteditable="true"><b id="e">y</b></div>`;
    suppressContextMenu(doc);
    suppressFindShortcut(doc);
    const fire = (id: string, event: Event) => {
      doc.getElementById(id)!.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const menu = () => new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    const key = (init: KeyboardEventInit) => new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    expect([fire("p", menu()), fire("i", menu()), fire("e", menu())]).toEqual([true, false, false]);
    expect([
      fire("p", key({ key: "f", ctrlKey: true })),
      fire("i", key({ key: "F", metaKey: true })),
      fire("p", key({ key: "f", ctrlKey: true, shiftKey: true })),
      fire("p", key({ key: "f", ctrlKey: true, altKey: true })),
      fire("p", key({ key: "f" })),
      fire("p", key({ key: "g", ctrlKey: true })),
    ]).toEqual([true, true, false, false, false, false]);
  });
});

describe("components", () => {
  it("useAppState outside the provider names the provider", () => {
    const Lost = () => {
      useAppState();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Lost />)).toThrow("useAppState must be used within <AppStateProvider>");
  });

  it("the provider publishes refreshes and refreshes again on focus", async () => {
    const invoke = vi.fn(async (cmd: string) => (cmd === "ctl_status" ? { daemon_version: "7.1", pid: 5 } : null));
    const Show = () => {
      const { state, caps } = useAppState();
      return <p>{`${state.daemon.reachability} ${state.daemon.version} ${caps.supportsEventsHistory}`}</p>;
    };
    render(
      <AppStateProvider invokeFn={invoke}>
        <Show />
      </AppStateProvider>,
    );
    expect(await screen.findByText("reachable 7.1 false")).toBeTruthy();
    const before = invoke.mock.calls.length;
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(invoke.mock.calls.length).toBe(before + 3);
  });

  it("the error boundary keeps the window with its texts and logs the crash", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const Broken = () => {
      throw new Error("render fault");
    };
    render(
      <ContentErrorBoundary>
        <Broken />
      </ContentErrorBoundary>,
    );
    expect(screen.getByText("Something went wrong displaying this window")).toBeTruthy();
    expect(screen.getByText("Protection and tray alerts are unaffected. Restart Ostrik to restore this window.")).toBeTruthy();
    expect(log.mock.calls.some((args) => args[0] === "main-window content crashed")).toBe(true);
  });
});

describe("clickable rows", () => {
  it("act as buttons on click, Enter and Space, ignoring key repeats", () => {
    const activate = vi.fn();
    render(<div {...activateProps(activate)}>row</div>);
    const row = screen.getByRole("button", { name: "row" });
    expect(row.tabIndex).toBe(0);
    fireEvent.click(row);
    fireEvent.keyDown(row, { key: "Enter" });
    fireEvent.keyDown(row, { key: " " });
    fireEvent.keyDown(row, { key: "Enter", repeat: true });
    fireEvent.keyDown(row, { key: "a" });
    expect(activate).toHaveBeenCalledTimes(3);
  });
});
