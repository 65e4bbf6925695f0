// The billing year of the demo house: the year's figures, the costs entered
// in the form, the statement on the page and printed, one sheet per tenant.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { startOrvanta, launchBrowser, screenshotPath } from "./harness.mjs";

function euroCents(text) {
  const m = text.trim().match(/^([0-9.]+),([0-9]{2}) €$/);
  assert.ok(m, `an amount: ${text}`);
  return Number(m[1].replaceAll(".", "")) * 100 + Number(m[2]);
}

test("demo house billing year and heating cost statement", async () => {
  const app = await startOrvanta();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text() + " " + m.location().url));

    await page.goto(app.startURL);
    await page.getByRole("button", { name: "Testhaus öffnen" }).click();
    await page.waitForURL(/\/house\/Testhaus$/);
    await page.getByRole("link", { name: "Jahresabrechnung" }).click();
    await page.getByRole("heading", { name: "Jahresabrechnung", level: 1 }).waitFor();

    // The demo's data cover 2025 whole, whatever day the test runs on.
    await page.fill("input[name=von]", "2025-01-01");
    await page.fill("input[name=bis]", "2025-12-31");
    await page.getByRole("button", { name: "Anzeigen" }).click();
    await page.getByRole("heading", { name: "Verbrauch vom 01.01.2025 bis 31.12.2025" }).waitFor();
    assert.equal(await page.locator("section.year-unit").count(), 7);
    assert.equal(await page.locator("section.year-unit").nth(1).locator("h4").count(), 2, "a move splits EG rechts");
    assert.equal(await page.locator("tr.missing").count(), 0);

    await page.getByLabel("Eine Anlage für Heizung und Warmwasser").check();
    await page.getByLabel("Heizkosten in Euro").fill("12.345,67");
    await page.getByLabel("Anteil nach Verbrauch in Prozent").fill("70");
    await page.getByLabel("Eingesetzte Energie in kWh").fill("100.000");
    await page.getByLabel("Warmwassertemperatur in °C").fill("60");
    await page.getByRole("button", { name: "Kosten speichern und abrechnen" }).click();
    await page.getByText("Kosten gespeichert.").waitFor();

    const totals = page.locator("table.statement-lines tbody tr td:last-child");
    assert.equal(await totals.count(), 8);
    let sum = 0;
    for (const t of await totals.allInnerTexts()) sum += euroCents(t);
    assert.equal(sum, 1234567, "the shares add up to the entered costs");
    await page.locator("#kosten").screenshot({ path: screenshotPath("statement-page.png") });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: screenshotPath("billingyear-phone.png"), fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "no sideways scrolling");
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.getByRole("link", { name: "Abrechnungen zum Drucken" }).click();
    await page.getByRole("heading", { name: "Heizkostenabrechnungen" }).waitFor();
    const sheets = await page.locator("article.statement").count();
    assert.equal(sheets, 7, "one statement per tenant, none for the vacancy");
    await page.emulateMedia({ media: "print" });
    const pdf = await page.pdf({ format: "A4", preferCSSPageSize: true, printBackground: true });
    writeFileSync(screenshotPath("statements.pdf"), pdf);
    const pages = (pdf.toString("latin1").match(/\/Type\s*\/Page[^s]/g) || []).length;
    assert.equal(pages, sheets, "one A4 sheet per tenant");
    await page.emulateMedia({ media: "screen" });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: screenshotPath("statement-phone.png"), fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "no sideways scrolling");
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    assert.equal(await app.stop(), 0);
  }
});
