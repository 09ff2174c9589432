// The places the main window's screens fill: the first-run gate and flow, the banners, the policy
// workspace, the settings window, the tray popover and the WSL state behind the tray's alert.
import { closeFirstRun, OnboardingFlow, useFirstRunGate } from "./onboarding/OnboardingFlow";
import { useSharedWslCoverage } from "./wsl/WslScreens";

export type FirstRunDecision = "pending" | "show" | "skip";

/** Whether the first-run flow shows: latched once per page, "skip" once it closes. */
export function useFirstRunDecision(): FirstRunDecision {
  const decision = useFirstRunGate();
  return decision === "hide" ? "skip" : decision;
}

export function FirstRunFlow() {
  return <OnboardingFlow onClose={closeFirstRun} />;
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
