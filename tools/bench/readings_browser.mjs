// How long chromium takes to show the readings page of the large bench
// house for a month: the page's bytes, then the script's overview. Runs
// the program on a copy of the house that orvanta-bench-web leaves in the
// temporary folder (run that first).
//
//   node tools/bench/readings_browser.mjs BUILD_DIR
import { cpSync, mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

process.env.ORVANTA_BIN_DIR = resolve(process.argv[2] || "build");
const { startOrvanta, launchBrowser } = await import(resolve("tests/browser/harness.mjs"));

const source = join(tmpdir(), "orvanta-bench-web");
if (!existsSync(join(source, "Großhaus"))) {
  console.error(`${source} has no bench house: run orvanta-bench-web of the build first`);
  process.exit(1);
}
const dir = mkdtempSync(join(tmpdir(), "orvanta-bench-browser-"));
cpSync(source, join(dir, "data"), { recursive: true });

const app = await startOrvanta({ data: join(dir, "data") });
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  await page.goto(app.startURL);
  const url = `${app.base}/house/Gro%C3%9Fhaus/readings?from=2026-11-01&to=2026-12-01`;
  const runs = [];
  for (let i = 0; i < 6; i++) {
    await page.goto(url, { waitUntil: "load" });
    await page.locator("tr.overview-row").first().waitFor();
    runs.push(await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      const script = performance.getEntriesByName("readings-script")[0].startTime;
      const drawn = performance.getEntriesByName("readings-drawn")[0].startTime;
      return {
        bytes: nav.transferSize || nav.encodedBodySize,
        response: nav.responseEnd - nav.requestStart,
        script: drawn - script,
        afterLoad: drawn - nav.responseEnd,
        toScript: script - nav.responseEnd,
        rows: document.querySelectorAll("tr.overview-row").length,
      };
    }));
  }
  runs.shift();  // the first run warms the caches
  const median = (key) => runs.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  console.log(`readings page, 31 days, ${runs[0].rows} meters, ${(runs[0].bytes / 1e6).toFixed(1)} MB`);
  console.log(`  response (request to last byte): ${median("response").toFixed(0)} ms`);
  console.log(`  last byte to the script's start:  ${median("toScript").toFixed(0)} ms`);
  console.log(`  script, parse to drawn overview: ${median("script").toFixed(0)} ms`);
  console.log(`  drawn after the last byte:       ${median("afterLoad").toFixed(0)} ms (goal < 300 ms)`);
} finally {
  await browser.close();
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
