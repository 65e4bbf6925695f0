// Setting up a house by hand: units, a meter point, its meter and a swap on
// the overview, then three tenants pasted from a spreadsheet.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startOrvanta, launchBrowser, screenshotPath } from "./harness.mjs";

// Today as the program counts days: in Berlin.
function germanToday() {
  return new Intl.DateTimeFormat("de-DE", { timeZone: "Europe/Berlin", day: "2-digit", month: "2-digit", year: "numeric" })
    .format(new Date());
}

test("master data by hand", async () => {
  const app = await startOrvanta();
  const browser = await launchBrowser();
  const errors = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    page.on("dialog", (d) => d.accept());

    await page.goto(app.startURL);
    await page.getByLabel("Bezeichnung").fill("Haus Linde");
    await page.getByRole("button", { name: "Anlegen" }).click();
    await page.waitForURL(/\/house\//);
    await page.getByRole("link", { name: "Stammdaten" }).first().click();
    await page.getByRole("heading", { name: "Stammdaten" }).waitFor();
    assert.match(await page.content(), /Noch keine Wohnung angelegt/);

    // Two units; Enter in the last field saves.
    for (const [id, area, name] of [["1", "48,5", "EG links"], ["2", "62", "EG rechts"]]) {
      await page.getByRole("link", { name: "+ Wohnung" }).click();
      const dialog = page.locator("#dlg-unit");
      await dialog.waitFor();
      assert.equal(await dialog.getByRole("button", { name: "Wohnung löschen" }).isVisible(), false);
      await dialog.getByLabel("ID").fill(id);
      await dialog.getByLabel("Fläche in m²").fill(area);
      await dialog.getByLabel("Bezeichnung").fill(name);
      await Promise.all([page.waitForNavigation(), dialog.getByLabel("Bezeichnung").press("Enter")]);
    }
    assert.equal(await page.locator("details.md-unit").count(), 2);

    // A meter point in unit 1, under the ID the dialog proposes.
    const unit1 = page.locator('details.md-unit[data-unit="1"]');
    await unit1.locator("summary .hint").click();
    await unit1.getByRole("link", { name: "+ Zählerplatz in dieser Wohnung" }).click();
    const place = page.locator("#dlg-meterpoint");
    assert.equal(await place.getByLabel("ID").inputValue(), "101");
    assert.equal(await place.getByLabel("Wohnung").inputValue(), "1");
    await place.getByLabel("Art").selectOption("heating");
    await place.getByLabel("Raum").fill("Wohnen");
    await Promise.all([page.waitForNavigation(), place.getByRole("button", { name: "Speichern" }).click()]);

    // Its meter, with the key typed in groups and today's installation.
    await unit1.getByRole("link", { name: "Zähler zuordnen" }).click();
    const meter = page.locator("#dlg-meter");
    assert.equal(await meter.getByLabel("Zählerplatz").isVisible(), false);
    await meter.getByLabel("Zählernummer").fill("40101001");
    await meter.getByRole("button", { name: "heute" }).click();
    assert.equal(await meter.getByLabel("Einbau").inputValue(), germanToday());
    const key = meter.locator('input[name="aes_key"]');
    await key.fill("0011 2233 4455 6677 8899 AABB CCDD EEFF");
    assert.equal(await key.getAttribute("type"), "password");
    await meter.getByRole("button", { name: "zeigen" }).click();
    assert.equal(await key.getAttribute("type"), "text");
    await meter.getByLabel("Stichtag-Monat").fill("12");
    await Promise.all([page.waitForNavigation(), meter.getByRole("button", { name: "Speichern", exact: true }).click()]);
    assert.match(await unit1.locator(".md-meter").textContent(), /40101001.*Stichtag 31\.12\./s);

    // The meter is swapped today.
    await unit1.locator("summary .hint").click();
    await unit1.getByRole("link", { name: "Zählerwechsel" }).click();
    const swap = page.locator("#dlg-swap");
    assert.equal(await swap.getByLabel("Wechseltag").inputValue(), germanToday());
    assert.equal(await swap.getByLabel("Stichtag-Monat").inputValue(), "12");
    assert.match(await swap.locator('[data-hint="freeze_month"]').innerText(), /Vom alten Gerät übernommen/);
    await swap.getByLabel("Endstand des alten Geräts").fill("123");
    await swap.getByLabel("Neue Zählernummer").fill("40101009");
    await Promise.all([page.waitForNavigation(), swap.getByRole("button", { name: "Wechsel eintragen" }).click()]);
    assert.match(await unit1.locator(".md-meter").textContent(), /40101009/);
    assert.match(await unit1.locator(".md-history").textContent(), /vorher 40101001 .*Endstand 123/);

    // Search and filters narrow the list in the page itself.
    await page.getByRole("searchbox").fill("40101001");
    assert.equal(await page.locator("#md-count").innerText(), "1 von 1 Zählerplätzen");
    await page.getByRole("searchbox").fill("gibt es nicht");
    assert.equal(await page.locator("#md-count").innerText(), "0 von 1 Zählerplätzen");
    assert.equal(await unit1.isVisible(), false);
    await page.getByRole("searchbox").fill("");
    await page.getByLabel("ohne Schlüssel").check();
    assert.equal(await page.locator("#md-count").innerText(), "1 von 1 Zählerplätzen");
    await page.screenshot({ path: screenshotPath("masterdata-overview.png"), fullPage: true });

    // Tenants: a block of three rows pasted from a spreadsheet.
    await page.getByRole("link", { name: "Mieter", exact: true }).click();
    const grid = page.locator("#access-grid");
    await grid.locator("tbody tr").first().waitFor();
    assert.equal(await grid.locator("tbody tr").count(), 1);
    const block = "1\t01.09.2024\t\terna@example.org\r\n2\t1.1.2025\t\t\r\n1\t2023-01-01\t31.08.2024\talt@example.org\r\n";
    await grid.locator('input[data-key="unit_id"]').first().evaluate((input, text) => {
      const data = new DataTransfer();
      data.setData("text/plain", text);
      input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, block);
    assert.equal(await grid.locator("tbody tr").count(), 4, "three rows and the empty one");
    assert.equal(await grid.locator('input[data-key="email"]').nth(2).inputValue(), "alt@example.org");
    assert.equal(await grid.locator('input[data-key="end"]').nth(2).inputValue(), "31.08.2024");
    // Arrow keys move between rows like in a spreadsheet.
    await grid.locator('input[data-key="start"]').first().focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.value), "1.1.2025");
    // A row taken out again, then saved.
    await grid.getByRole("button", { name: "Zeile entfernen" }).nth(2).click();
    assert.equal(await grid.locator("tbody tr").count(), 3);
    await page.getByRole("button", { name: "Mieter speichern" }).click();
    await page.locator(".note.ok").waitFor();
    assert.equal(await page.locator(".note.ok").innerText(), "Gespeichert.");
    await grid.locator("tbody tr").nth(2).waitFor();  // the page's script has built the grid
    assert.equal(await grid.locator("tbody tr").count(), 3, "two tenants and the empty row");

    const houses = readdirSync(app.data, { withFileTypes: true }).filter((e) => e.isDirectory());
    const stored = JSON.parse(readFileSync(join(app.data, houses[0].name, "masterdata.json"), "utf8"));
    assert.equal(stored.Accesses.length, 2);
    for (const a of stored.Accesses) assert.match(a.Token, /^[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}$/);
    assert.equal(stored.Accesses[0].Email, "erna@example.org");
    assert.equal(stored.Meters[0].aes_key, "00112233445566778899aabbccddeeff");
    assert.equal(stored.Meters[0].removed_at, stored.Meters[1].installed_at);
    await page.screenshot({ path: screenshotPath("masterdata-tenants.png"), fullPage: true });

    // Two more places pasted into their table, then their meters into the meters table.
    const paste = async (input, text) => input.evaluate((el, t) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);
    await Promise.all([page.waitForURL(/tab=meterpoints/), page.getByRole("link", { name: "Zählerplätze", exact: true }).click()]);
    const places = page.locator("#meterpoints-grid");
    await places.locator("tbody tr").first().waitFor();
    await paste(places.locator('input[data-key="id"]').last(), "102\t1\tSchlafen\theating\n103\t1\tKüche\tHKV\n");
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Zählerplätze speichern" }).click()]);
    assert.equal(await page.locator(".note.error").count(), 0, await page.locator("main").innerText());
    await Promise.all([page.waitForURL(/tab=meters$/), page.getByRole("link", { name: "Zähler", exact: true }).click()]);
    const meters = page.locator("#meters-grid");
    await meters.locator("tbody tr").first().waitFor({ state: "attached" });
    assert.match(await page.locator("#meters-hidden").innerText(), /^1 ausgebauter Zähler ist ausgeblendet\.$/);
    await page.getByRole("button", { name: "+ Zähler" }).click();
    await paste(meters.locator('input[data-key="number"]').last(),
      "40101020\t102\t\t01.01.2026\t0\t\t12\n40101021\t103\t\t01.01.2026\t0\t1,5\t12\n");
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Zähler speichern" }).click()]);
    assert.equal(await page.locator(".note.error").count(), 0, await page.locator("main").innerText());
    await page.reload();
    await meters.locator("tbody tr").nth(3).waitFor({ state: "attached" });
    const numbers = await meters.locator('input[data-key="number"]').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(numbers, ["40101001", "40101009", "40101020", "40101021"]);
    assert.equal(await meters.locator('input[data-key="factor"]').nth(3).inputValue(), "1.5");

    // The settings page of the new house: setup form and the folded rest.
    await page.getByRole("link", { name: "Einstellungen" }).click();
    await page.getByRole("button", { name: "Verbinden" }).first().waitFor();
    await page.locator("details.advanced summary").first().click();
    await page.screenshot({ path: screenshotPath("settings.png"), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
