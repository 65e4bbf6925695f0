// The month page of the demo house as a user sees it in Chromium.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startOrvanta, launchBrowser, screenshotPath } from "./harness.mjs";

test("demo house month page", async () => {
  const app = await startOrvanta();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));

    await page.goto(app.startURL);
    await assert.doesNotReject(page.getByRole("heading", { name: "Häuser" }).waitFor());
    await page.getByRole("button", { name: "Testhaus öffnen" }).click();
    await page.waitForURL(/\/house\/Testhaus$/);

    const rows = page.locator("table.units tbody tr");
    assert.equal(await rows.count(), 7);
    for (let i = 0; i < 7; i++) {
      const row = rows.nth(i);
      const kinds = row.locator(".kind");
      assert.ok((await kinds.count()) >= 1, `row ${i} has kinds`);
      for (let k = 0; k < (await kinds.count()); k++) {
        const value = (await kinds.nth(k).locator(".kind-value").innerText()).trim();
        assert.match(value, /^[0-9.]+(,[0-9]+)? (m³|kWh|Einheiten)/, `row ${i} kind ${k}: ${value}`);
        assert.match(await kinds.nth(k).locator(".kind-change").innerText(), /zum Vormonat$/);
      }
    }
    const lonely = rows.filter({ hasText: "kein Mieter eingetragen" });
    assert.equal(await lonely.count(), 1);
    assert.match(await lonely.getAttribute("class"), /has-problems/);

    // The last complete month has no "next" button; the month before has.
    assert.equal(await page.getByRole("link", { name: "Folgemonat" }).count(), 0);
    await page.getByRole("link", { name: "Vormonat" }).click();
    await page.waitForURL(/month=/);
    assert.equal(await page.getByRole("link", { name: "Folgemonat" }).count(), 1);
    await page.getByRole("link", { name: "Folgemonat" }).click();
    await page.waitForURL(/month=/);

    await page.screenshot({ path: screenshotPath("month-demo.png"), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: screenshotPath("month-demo-phone.png"), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    assert.equal(await app.stop(), 0);
  }
});
