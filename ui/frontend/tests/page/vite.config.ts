// The test build: a page that mounts the editor parts and the events view before the workspace that
// hosts them exists. Built beside the shipped bundle, never into it.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  root: here,
  plugins: [react()],
  base: "./",
  define: {
    __OSTRIK_UPDATE_DOMAIN__: JSON.stringify(process.env.OSTRIK_UPDATE_DOMAIN ?? "updates.ostrik.dev"),
    __OSTRIK_WSL_DOCS_URL__: JSON.stringify(process.env.OSTRIK_WSL_DOCS_URL ?? "https://docs.ostrik.app/wsl"),
  },
  build: {
    outDir: process.env.OSTRIK_FRONTEND_TESTPAGE_OUT ?? path.resolve(here, "../../dist-testpage"),
    emptyOutDir: true,
    assetsDir: "",
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "app.js",
        assetFileNames: (asset) => (asset.names?.some((n) => n.endsWith(".css")) ? "app.css" : "[name][extname]"),
      },
    },
  },
});
