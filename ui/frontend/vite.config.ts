/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The shell embeds exactly three files and serves them under a CSP without inline scripts or
// outside sources, so the build makes one page, one stylesheet and one script with fixed names.
export default defineConfig({
  plugins: [react()],
  base: "./",
  // The update service's domain, named in the settings window; the native side takes the same setting.
  define: {
    __OSTRIK_UPDATE_DOMAIN__: JSON.stringify(process.env.OSTRIK_UPDATE_DOMAIN ?? "updates.ostrik.dev"),
    __OSTRIK_WSL_DOCS_URL__: JSON.stringify(process.env.OSTRIK_WSL_DOCS_URL ?? "https://docs.ostrik.app/wsl"),
  },
  build: {
    outDir: process.env.OSTRIK_FRONTEND_OUT ?? "dist",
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
  test: {
    // Model tests run in plain Node; component tests ask for jsdom in their first line.
    environment: "node",
    globals: true,
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["tests/unit/setup.ts"],
    testTimeout: 60_000,
  },
});
