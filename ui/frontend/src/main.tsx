import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { routeFromHash } from "./routes";
import { followColourScheme, suppressContextMenu, suppressFindShortcut } from "./startup";
import "./styles.css";

followColourScheme(document.documentElement, typeof window.matchMedia === "function" ? window.matchMedia.bind(window) : undefined);
suppressContextMenu(document);
suppressFindShortcut(document);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App route={routeFromHash(window.location.hash)} />
    </StrictMode>,
  );
}
