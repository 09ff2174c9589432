import { useEffect, useState, type ReactNode } from "react";
import { closeWindow, isWindowMaximized, minimizeWindow, startDraggingWindow, toggleMaximizeWindow } from "./bridge";

function ShieldMark() {
  return (
    <svg className="ov-frame-mark" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d="M8 1 2.5 3v4.2c0 3.3 2.3 6.3 5.5 7.3 3.2-1 5.5-4 5.5-7.3V3L8 1Z" fill="currentColor" />
    </svg>
  );
}

const report = (what: string) => (error: unknown) => console.error(`window frame: ${what} failed`, error);

/** The custom title bar the borderless windows draw themselves. */
export function WindowFrame({ title, children }: { title: string; children: ReactNode }) {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    const read = () => {
      isWindowMaximized().then(
        (m) => live && setMaximized(m),
        report("is-maximized"),
      );
    };
    read();
    window.addEventListener("resize", read);
    return () => {
      live = false;
      window.removeEventListener("resize", read);
    };
  }, []);

  return (
    <div className="ov-frame">
      <div className="ov-frame-bar">
        <div
          className="ov-frame-drag"
          onMouseDown={(event) => {
            if (event.button === 0) startDraggingWindow().catch(report("start-drag"));
          }}
          onDoubleClick={() => toggleMaximizeWindow().catch(report("toggle-maximize"))}
        >
          <ShieldMark />
          <span className="ov-frame-title">{title}</span>
        </div>
        <button type="button" className="ov-frame-btn" aria-label="Minimize" title="Minimize" onClick={() => minimizeWindow().catch(report("minimize"))}>
          <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true"><path d="M0 5h10" stroke="currentColor" /></svg>
        </button>
        <button
          type="button"
          className="ov-frame-btn"
          aria-label={maximized ? "Restore" : "Maximize"}
          title={maximized ? "Restore" : "Maximize"}
          onClick={() => toggleMaximizeWindow().catch(report("toggle-maximize"))}
        >
          <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
            {maximized ? (
              <path d="M2 .5h7.5V8M.5 2h7.5v7.5H.5Z" fill="none" stroke="currentColor" />
            ) : (
              <rect x=".5" y=".5" width="9" height="9" fill="none" stroke="currentColor" />
            )}
          </svg>
        </button>
        <button type="button" className="ov-frame-btn ov-frame-close" aria-label="Close" title="Close" onClick={() => closeWindow().catch(report("close"))}>
          <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true"><path d="m0 0 10 10M10 0 0 10" stroke="currentColor" /></svg>
        </button>
      </div>
      <div className="ov-frame-content">{children}</div>
    </div>
  );
}
