import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  failed: boolean;
}

/** A fault in one screen must not take the window's frame (and its close button) with it. */
export class ContentErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("main-window content crashed", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="ov-crash" role="alert">
        <p className="ov-crash-title">Something went wrong displaying this window</p>
        <p className="ov-crash-text">Protection and tray alerts are unaffected. Restart Ostrik to restore this window.</p>
      </div>
    );
  }
}
