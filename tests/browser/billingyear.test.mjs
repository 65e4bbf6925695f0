// The billing year of the demo house: the year's figures, the costs entered
// in the form by position with CO2, advances and the landlord's texts, the
// statement on the page and printed, one or two A4 pages per tenant.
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

    // The landlord's name and address head every sheet.
    await page.getByLabel("Name des Vermieters").fill("Erika Mustermann");
    await page.getByLabel("Anschrift", { exact: true }).fill("Musterweg 1\n12345 Musterstadt");
    await page.getByRole("button", { name: "Angaben speichern" }).click();
    await page.getByText("Angaben des Vermieters gespeichert.").waitFor();

    // The costs by position, the CO2 costs of the gas bill and what § 6a
    // HeizkostenV asks for.
    await page.getByLabel("Eine Anlage für Heizung und Warmwasser").check();
    const positions = [
      ["Brennstoff, Heizung", "9.800,00"],
      ["Betriebsstrom, Heizung", "350,00"],
      ["Bedienung, Wartung und Reinigung der Anlage, Heizung", "420,00"],
      ["Messungen nach dem Bundes-Immissionsschutzgesetz, Heizung", "95,00"],
      ["Miete der Ausstattung zur Verbrauchserfassung, Heizung", "480,00"],
      ["Verbrauchserfassung, Eichung, Ablesung und Abrechnung, Heizung", "1.100,67"],
      ["Weitere Kosten 0, Bezeichnung", "Tankversicherung"],
      ["Weitere Kosten 0, Heizung", "100,00"],
    ];
    for (const [label, value] of positions) await page.getByLabel(label, { exact: true }).fill(value);
    await page.getByLabel("Brennstoffmenge", { exact: true }).fill("98.000");
    await page.getByLabel("Anteil nach Verbrauch in Prozent").fill("70");
    await page.getByLabel("Eingesetzte Energie in kWh").fill("100.000");
    await page.getByLabel("Warmwassertemperatur in °C").fill("60");
    await page.getByLabel("CO2-Kosten in Euro").fill("1.450,00");
    await page.getByLabel("CO2-Ausstoß in kg", { exact: false }).fill("20.100");
    await page.getByLabel("Brennstoffmix").fill("Erdgas 100 %");
    await page.getByLabel("Enthaltene Steuern, Abgaben und Zölle").fill("Umsatzsteuer 19 %: 1.971,16 €; Energiesteuer 539,00 €");
    await page.getByLabel("Gradtagszahl dieses Zeitraums").fill("3.480");
    await page.getByLabel("Gradtagszahl des vorigen Zeitraums").fill("3.720");
    await page.getByLabel("Quelle der Gradtagszahlen").fill("Deutscher Wetterdienst, Station Musterstadt");
    await page.getByRole("button", { name: "Kosten speichern und abrechnen" }).click();
    await page.getByText("Kosten gespeichert.").waitFor();

    const shares = page.locator("table.statement-lines tbody tr td.share");
    assert.equal(await shares.count(), 8);
    let sum = 0;
    for (const t of await shares.allInnerTexts()) sum += euroCents(t);
    assert.equal(sum, 1234567, "the shares add up to the entered costs");
    await page.getByText(/Die Abrechnungen müssen den Mietern bis zum 31\.12\.2026 zugehen/).waitFor();

    // Advances: the first tenant's amount changes in July; one tenant has none.
    const advances = page.locator("form.advances-form input[type=text]");
    const tenants = await advances.count();
    assert.equal(tenants, 7);
    await advances.nth(0).fill("80,00; ab 01.07.2025: 95,00");
    for (let i = 1; i < tenants - 1; i++) await advances.nth(i).fill("120");
    await page.getByRole("button", { name: "Vorauszahlungen speichern" }).click();
    await page.getByText("Vorauszahlungen gespeichert.").waitFor();
    assert.equal(await page.locator("form.advances-form input[type=text]").nth(0).inputValue(), "80,00; ab 01.07.2025: 95,00");
    await page.locator("#kosten").screenshot({ path: screenshotPath("statement-page.png") });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: screenshotPath("billingyear-phone.png"), fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "no sideways scrolling");
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.getByRole("link", { name: "Abrechnungen zum Drucken" }).click();
    await page.getByRole("heading", { name: "Heizkostenabrechnungen" }).waitFor();
    const sheet = page.locator("article.statement");
    const sheets = await sheet.count();
    assert.equal(sheets, 7, "one statement per tenant, none for the vacancy");
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), "the sheets fit 1280 px");
    for (let i = 0; i < sheets; i++) {
      const text = await sheet.nth(i).innerText();
      for (const item of ["Erika Mustermann", "Musterweg 1", "Datum der Abrechnung", "Brennstoff (98.000 kWh)", "Tankversicherung",
        "CO2-Kosten (§ 7 Abs. 3 CO2KostAufG)", "Einstufung", "Ihre CO2-Kosten", "Brennstoffmix", "Erdgas 100 %",
        "Umsatzsteuer 19 %", "Entgelte für Messgeräte, Eichung, Ablesung und Abrechnung", "1.580,67 €",
        "www.verbraucherzentrale-energieberatung.de", "Beschwerden und Streitbeilegung",
        "Vergleich mit dem Durchschnitt des Hauses", "Vergleich mit dem vorigen Abrechnungszeitraum"]) {
        assert.ok(text.includes(item), `sheet ${i} shows ${item}`);
      }
      assert.match(text, i === sheets - 1 ? /keine Vorauszahlungen erfasst/ : /(Nachzahlung|Guthaben|Ausgeglichen)\s/, `sheet ${i}: balance`);
    }
    await sheet.nth(0).screenshot({ path: screenshotPath("statement-sheet.png") });
    await page.emulateMedia({ media: "print" });
    const pdf = await page.pdf({ format: "A4", preferCSSPageSize: true, printBackground: true });
    writeFileSync(screenshotPath("statements.pdf"), pdf);
    const pages = (pdf.toString("latin1").match(/\/Type\s*\/Page[^s]/g) || []).length;
    assert.ok(pages >= sheets && pages <= 2 * sheets, `one or two A4 pages per tenant: ${pages} for ${sheets}`);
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
