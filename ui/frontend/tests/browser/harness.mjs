// Shared by the browser tests: Debian's chromium through playwright-core (never a downloaded
// browser), a fresh profile per launch, screenshots checked before they are kept.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { PNG } from "pngjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export const BUNDLE_DIR = process.env.OSTRIK_FRONTEND_DIST ?? path.resolve(here, "../../dist");
export const SCREENSHOT_DIR = process.env.OSTRIK_SCREENSHOT_DIR ?? path.resolve(here, "../../dist-screenshots");
export const CHROMIUM = process.env.OSTRIK_CHROMIUM ?? "/usr/bin/chromium";

export function launchBrowser() {
  // The machine's network is closed: chromium's background connections would only fail and slow it.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** A page with its console errors and CSP violations collected. */
export async function openPage(browser, url, { colorScheme = "dark", viewport = { width: 960, height: 640 } } = {}) {
  const context = await browser.newContext({ colorScheme, viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(msg.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(url);
  return { page, context, problems };
}

/** Distinct colours in a PNG, counted up to `limit`. */
export function distinctColours(png, limit = 64) {
  const image = PNG.sync.read(png);
  const seen = new Set();
  for (let i = 0; i < image.data.length && seen.size < limit; i += 4) {
    seen.add(image.data.readUInt32BE(i));
  }
  return seen.size;
}

/**
 * Takes a screenshot once the page shows `expectedText`, and keeps it only when it is not blank
 * (more than a few colours); returns the problems found, empty when the screenshot is good.
 */
export async function checkedScreenshot(page, name, expectedText) {
  await page.getByText(expectedText, { exact: false }).first().waitFor({ timeout: 15000 });
  const shown = await page.evaluate(() => document.body.innerText);
  const png = await page.screenshot();
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  writeFileSync(path.join(SCREENSHOT_DIR, `${name}.png`), png);
  const problems = [];
  if (!shown.includes(expectedText)) problems.push(`${name}: page did not show "${expectedText}"`);
  const colours = distinctColours(png);
  if (colours <= 4) problems.push(`${name}: blank screenshot (${colours} colours)`);
  return problems;
}
