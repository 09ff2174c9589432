// The places later screens fill. Until a screen lands, its slot shows its name, so the frame,
// routing and status model can be seen and tested on their own.
import type { ReactNode } from "react";
import { useSharedWslCoverage } from "./wsl/WslScreens";

function Placeholder({ name, children }: { name: string; children?: ReactNode }) {
  return (
    <section className="ov-slot" data-slot={name}>
      <h2 className="ov-slot-name">{name}</h2>
      {children}
    </section>
  );
}

export type FirstRunDecision = "pending" | "show" | "skip";

/** Whether the first-run flow shows; decided by the onboarding screens. */
export function useFirstRunDecision(): FirstRunDecision {
  return "skip";
}

export function FirstRunFlow() {
  return <Placeholder name="First-run flow" />;
}

export { UpdateBanner, PolicyLoadBanner as RulesNotLoadedBanner } from "./banners/Banners";

export { UnprotectedWslBanner as WslBanner } from "./wsl/WslScreens";

export { PolicyWorkspace } from "./workspace/PolicyWorkspace";

export { SettingsScreen } from "./settings/SettingsScreen";
export { TrayRoot as TrayPopover } from "./tray/TrayPopover";

/** The WSL state of the main window; `hasUnprotectedRunning` drives the tray icon's alert tint. */
export function useWslUnprotectedRunning(): boolean {
  return useSharedWslCoverage().hasUnprotectedRunning;
}

export { WslCoverageProvider as WslStateProvider } from "./wsl/WslScreens";
