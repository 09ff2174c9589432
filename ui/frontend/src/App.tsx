import { useEffect } from "react";
import { AppStateProvider } from "./AppStateProvider";
import { invoke } from "./bridge";
import { ContentErrorBoundary } from "./ContentErrorBoundary";
import { DensityContext, PlatformContext } from "./contexts";
import { MainWindowContent } from "./MainWindowContent";
import type { Route } from "./routes";
import { SettingsScreen, TrayPopover, useWslUnprotectedRunning, WslStateProvider } from "./slots";
import { WindowFrame } from "./WindowFrame";

/** Keeps the tray icon's alert tint in step with a running, unprotected WSL distribution. */
function TrayAlertSync() {
  const alert = useWslUnprotectedRunning();
  useEffect(() => {
    invoke("set_tray_icon", { alert }).catch((error) => console.error("set_tray_icon failed", error));
  }, [alert]);
  return null;
}

function RouteBody({ route }: { route: Route }) {
  if (route === "settings") {
    return (
      <WindowFrame title="Settings">
        <SettingsScreen section="general" />
      </WindowFrame>
    );
  }
  if (route === "tray") {
    return (
      <div className="ov-tray-column">
        <TrayPopover />
      </div>
    );
  }
  return (
    <WslStateProvider>
      <TrayAlertSync />
      <WindowFrame title="Ostrik">
        <ContentErrorBoundary>
          <MainWindowContent />
        </ContentErrorBoundary>
      </WindowFrame>
    </WslStateProvider>
  );
}

export function App({ route }: { route: Route }) {
  return (
    <PlatformContext.Provider value="windows">
      <AppStateProvider>
        <DensityContext.Provider value="comfortable">
          <RouteBody route={route} />
        </DensityContext.Provider>
      </AppStateProvider>
    </PlatformContext.Provider>
  );
}
