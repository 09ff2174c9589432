import { useEffect, useRef } from "react";
import { invoke } from "./bridge";
import {
  FirstRunFlow,
  PolicyWorkspace,
  RulesNotLoadedBanner,
  UpdateBanner,
  useFirstRunDecision,
  WslBanner,
} from "./slots";

export function MainLayout() {
  return (
    <div className="ov-main">
      <div className="ov-banners">
        <UpdateBanner />
        <RulesNotLoadedBanner />
        <WslBanner />
      </div>
      <PolicyWorkspace tab="file" />
    </div>
  );
}

export function MainWindowContent() {
  const decision = useFirstRunDecision();
  const opened = useRef(false);
  useEffect(() => {
    // The main window may have started hidden (tray mode); the first run must be seen.
    if (decision === "show" && !opened.current) {
      opened.current = true;
      invoke("open_main_window").catch((error) => console.error("open_main_window failed", error));
    }
  }, [decision]);
  if (decision === "pending") return null;
  if (decision === "show") return <FirstRunFlow />;
  return <MainLayout />;
}
