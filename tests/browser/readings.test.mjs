// The readings page on a house whose archive holds the hard cases: a key
// day with and without a value on it, a falling water meter, a meter with
// a single entry; then type chips, keys, deleting, and the archive page's
// import and counted confirmation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startOrvanta, launchBrowser, screenshotPath } from "./harness.mjs";

// A cleartext wireless M-Bus telegram with one current value.
function telegram(number, medium, vif, value) {
  const id = [6, 4, 2, 0].map((i) => parseInt(number.slice(i, i + 2), 16));
  const v = [0, 8, 16, 24].map((s) => (value >>> s) & 0xff);
  const body = [0x44, 0x93, 0x44, ...id, 0x01, medium, 0x7a, 0x01, 0x00, 0x00, 0x00, 0x04, vif, ...v];
  return [body.length, ...body].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const HKV = [0x08, 0x6e], KWZ = [0x07, 0x13];
const entries = [
  ["11111111", "2024-12-31", HKV, 900], ["11111111", "2025-01-05", HKV, 12],   // exact reset
  ["22222222", "2024-12-28", HKV, 880], ["22222222", "2025-01-05", HKV, 12],   // reset without key-day value
  ["33333333", "2025-01-01", KWZ, 5000], ["33333333", "2025-01-03", KWZ, 4000], // drop
  ["44444444", "2025-01-10", KWZ, 100],                                         // one entry
].map(([meter, day, [medium, vif], value]) => ({
  meter_id: meter, day, received_at: `${day}T10:15:00+01:00`, rssi: -72, raw_hex: telegram(meter, medium, vif, value),
}));

const masterData = {
  Building: { name: "Haus", heating_kwh_per_unit: 0, hot_water_kwh_per_m3: 0 },
  Units: [{ ID: "1", Name: "EG links", AreaM2: 50 }, { ID: "2", Name: "EG rechts", AreaM2: 60 }],
  MeterPoints: [
    { ID: "101", UnitID: "1", Room: "Wohnen", Kind: 0 }, { ID: "102", UnitID: "1", Room: "Schlafen", Kind: 0 },
    { ID: "201", UnitID: "2", Room: "Bad", Kind: 2 }, { ID: "202", UnitID: "2", Room: "Küche", Kind: 2 },
  ],
  Meters: [
    ["11111111", "101", 12], ["22222222", "102", 12], ["33333333", "201", 0], ["44444444", "202", 0],
  ].map(([number, point, freeze]) => ({
    number, meter_point_id: point, aes_key: "00000000000000000000000000000000", installed_at: "", start_reading: 0,
    ...(freeze ? { freeze_month: freeze } : {}),
  })),
  Accesses: [],
};

test("readings page: breaks, chips, keys, deleting", async () => {
  let app = await startOrvanta();
  const browser = await launchBrowser();
  const errors = [];
  try {
    let context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    let page = await context.newPage();
    await page.goto(app.startURL);
    await page.getByLabel("Bezeichnung").fill("Haus");
    await Promise.all([page.waitForURL(/\/house\//), page.getByRole("button", { name: "Anlegen" }).click()]);
    await context.close();

    // The master data as a file, read at the next start.
    const folder = readdirSync(app.data).find((d) => existsSync(join(app.data, d, "house.json")));
    await app.stop({ keep: true });
    writeFileSync(join(app.data, folder, "masterdata.json"), JSON.stringify(masterData));
    const dir = app.dir;
    app = await startOrvanta({ data: app.data });
    app.dir = dir;

    context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    const dialogs = [];
    page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });
    await page.goto(app.startURL);
    const house = `${app.base}/house/Haus`;

    // The telegrams come in through the archive page's import.
    await page.goto(`${house}/archive`);
    await page.locator('input[name="file"]').setInputFiles({
      name: "archiv.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(entries)),
    });
    // The import runs on its own page and shows its result there.
    await page.getByRole("button", { name: "Importieren" }).click();
    await page.locator(".work-ok").waitFor();
    assert.equal(await page.locator(".work-ok").innerText(), "Eingelesen: 7 neu eingefügt, 0 bereits vorhanden.");

    await page.goto(`${house}/readings?from=2024-12-01&to=2025-01-31`);
    const row = (meter) => page.locator(`tr.overview-row[data-meter="${meter}"]`);
    await row("11111111").waitFor();
    const diff = async (meter) => (await row(meter).locator("td").nth(3).innerText()).replace(/\s+/g, " ");
    assert.match(await diff("11111111"), /^\+12 seit 31\.12\.2024 abgeleitet$/);
    assert.match(await diff("22222222"), /^– Stichtag ohne Wert am Stichtag$/);
    assert.match(await diff("33333333"), /^– Rückgang dazwischen$/);
    assert.match(await diff("44444444"), /^– zu wenige Werte$/);
    assert.equal((await row("33333333").locator("td").nth(2).innerText()).split(/\s/)[0], "4,000");
    assert.equal(await row("33333333").locator("td").nth(4).innerText(), "1");  // no factor: a muted 1
    await page.screenshot({ path: screenshotPath("readings-overview.png"), fullPage: true });

    // Only the cold water meters: the list, the address and the export follow.
    const chips = page.locator(".type-chip");
    assert.deepEqual(await chips.evaluateAll((els) => els.map((e) => e.dataset.type)), ["HKV", "KWZ"]);
    await page.locator('.type-chip[data-type="KWZ"]').click();
    assert.equal(await page.locator(".meter-entry[data-meter]").count(), 2);
    assert.match(page.url(), /typ=KWZ/);
    const exportHref = await page.locator("#export-link").getAttribute("href");
    assert.match(exportHref, /\/readings\/export\?from=2024-12-01&meter=33333333&meter=44444444&to=2025-01-31$/);
    assert.equal(await page.locator('#range-form input[name="typ"]').inputValue(), "KWZ");

    // Keys move through the visible meters, the overview before the first.
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("ArrowRight");
    assert.match(page.url(), /sel=33333333/);
    assert.match(await page.locator("#meter-detail h2").innerText(), /EG rechts · Bad · Platz 201/);
    assert.ok(await page.locator("svg.value-chart circle.point").count() === 2);
    assert.match(await page.locator(".remarks").innerText(), /1 Rückgang\/Rückgänge — unplausibel/);
    await page.keyboard.press("ArrowRight");
    assert.match(page.url(), /sel=44444444/);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    assert.doesNotMatch(page.url(), /sel=/);
    assert.equal(await page.locator("#meter-detail h2").innerText(), "Übersicht");

    // The detail of the exact reset counts from zero after the key day.
    await page.locator('.type-chip[data-type="KWZ"]').click();
    await page.locator('.meter-entry[data-meter="11111111"]').click();
    assert.match((await page.locator(".figures").innerText()).replace(/\s+/g, " "), /\+12 Zuwachs im Zeitraum abgeleitet/);
    assert.match(await page.locator(".telegram-table tbody tr").first().innerText(), /↺ \+12/);
    await page.screenshot({ path: screenshotPath("readings-detail.png"), fullPage: true });

    // Deleting: one row at once, then the rest after the question.
    await page.locator('.meter-entry[data-meter="33333333"]').click();
    await page.locator(".telegram-table .delete-one").first().click();
    await page.waitForFunction(() => document.querySelectorAll(".telegram-table tbody tr").length === 1);
    assert.equal(dialogs.length, 0);
    await page.locator(".telegram-table .delete-all").click();
    await page.waitForFunction(() => new URL(location.href).searchParams.get("sel") === "44444444");
    assert.deepEqual(dialogs, ["Das eine Telegramm von Zähler 33333333 im Zeitraum 01.12.2024 – 31.01.2025 unwiderruflich aus dem Archiv löschen?"]);
    assert.equal(await page.locator('.meter-entry[data-meter="33333333"]').count(), 0);
    await page.reload();
    assert.equal(await page.locator('.meter-entry[data-meter="33333333"]').count(), 0);
    assert.match(page.url(), /sel=44444444/);

    // The archive asks with the counts before it deletes.
    await page.goto(`${house}/archive?from=2024-12-01&to=2024-12-31`);
    await Promise.all([page.waitForNavigation(), page.getByRole("button", { name: "Löschen" }).click()]);
    assert.match(dialogs[1], /^Gelöscht werden im Zeitraum 01\.12\.2024 – 31\.12\.2024: 2 Telegramme von 2 Zählern an 2 Tagen\./);
    assert.match(await page.locator(".note.ok").innerText(), /2 Einträge gelöscht \(01\.12\.2024 bis 31\.12\.2024\)\./);

    // A phone shows the list above the detail.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${house}/readings?from=2024-12-01&to=2025-01-31`);
    await page.screenshot({ path: screenshotPath("readings-phone.png"), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
