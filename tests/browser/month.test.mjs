// The month page of the demo house as a user sees it in Chromium.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { startOrvanta, launchBrowser, screenshotPath } from "./harness.mjs";

test("demo house month page", async () => {
  const app = await startOrvanta();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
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

    // A tenant's page as the landlord previews it: its inline scripts run
    // under the page's content security policy, and printed, every month
    // fills exactly one A4 sheet.
    const href = await rows.first().getByRole("link", { name: "Ansehen" }).getAttribute("href");
    const tenant = await context.newPage();
    tenant.on("pageerror", (e) => errors.push(String(e)));
    // The browser asks for a site icon on its own; the page names none.
    tenant.on("console", (m) => m.type() === "error" && !m.location().url.endsWith("/favicon.ico") &&
      errors.push(m.text() + " " + m.location().url));
    await tenant.goto(app.base + href);
    await tenant.locator(".uvi-month:not([hidden]) svg.uvi-svg").first().waitFor();
    const months = await tenant.locator(".uvi-month").count();
    assert.ok(months >= 12, `months: ${months}`);
    await tenant.emulateMedia({ media: "print" });
    const pdf = await tenant.pdf({ format: "A4", preferCSSPageSize: true, printBackground: true });
    writeFileSync(screenshotPath("tenant-print.pdf"), pdf);
    const sheets = (pdf.toString("latin1").match(/\/Type\s*\/Page[^s]/g) || []).length;
    assert.equal(sheets, months, "one sheet per month");
    await tenant.close();

    await page.screenshot({ path: screenshotPath("month-demo.png"), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: screenshotPath("month-demo-phone.png"), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    assert.equal(await app.stop(), 0);
  }
});
