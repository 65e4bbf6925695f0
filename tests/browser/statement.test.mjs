// The heating cost statement reaches each tenant: given to the tenants on
// the billing year page, provided with the month, and opened by every
// tenant through the link of the access letter in the mailbox's decrypting
// page, each seeing their own sheet and nobody else's. A change afterwards
// leaves the sent statement as it was; a correction replaces it on the pages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startOrvanta, startMailbox, launchBrowser, screenshotPath, runTool } from "./harness.mjs";

const PERIOD = "von=2026-10-01&bis=2026-11-30";
const TITLE = "Heizkostenabrechnung 01.10.2026 bis 30.11.2026";

function euroCents(text) {
  const m = text.trim().match(/^−?([0-9.]+),([0-9]{2}) €$/);
  assert.ok(m, `an amount: ${text}`);
  return Number(m[1].replaceAll(".", "")) * 100 + Number(m[2]);
}

test("a statement reaches every tenant through the encrypted page", async () => {
  const mailbox = await startMailbox();
  let app = await startOrvanta({ mailbox: mailbox.base });
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text() + " " + m.location().url));
    page.on("dialog", (d) => d.accept());

    await page.goto(app.startURL);
    await page.getByLabel("Bezeichnung").fill("Haus am Park");
    await page.getByRole("button", { name: "Anlegen" }).click();
    await page.waitForURL(/\/house\//);
    const folder = readdirSync(app.data).find((f) => f.startsWith("Haus am Park"));
    const houseDir = join(app.data, folder);
    const secret = JSON.parse(readFileSync(join(houseDir, "house.json"), "utf8")).devices[0].secret;
    const upload = await runTool("tools/collector/orvanta-collector",
      ["--secret", secret, "--mailbox", mailbox.base, "--from", "2026-09-20", "--until", "2026-11-30"]);
    assert.equal(upload.code, 0, upload.output);

    // The demo's tenants; in EG rechts Frau Hoffmann moves out on 15 October,
    // more than two months ago, and Nora Lindqvist moves in.
    const json = join(app.dir, "md.json");
    assert.equal((await runTool("tools/demo/orvanta-demo-gen", ["--masterdata-json", json])).code, 0);
    const md = JSON.parse(readFileSync(json, "utf8"));
    const hoffmann = md.Accesses.find((a) => a.Email === "s.hoffmann@example.org");
    hoffmann.End = "2026-10-15";
    md.Accesses.push({ Token: "NEUE7MXTR272", UnitID: hoffmann.UnitID, Start: "2026-10-16", End: null,
      Email: "nora@example.org", Name: "Nora Lindqvist" });
    const { data, port } = app;
    assert.equal(await app.stop({ keep: true }), 0);
    writeFileSync(join(houseDir, "masterdata.json"), JSON.stringify(md, null, 2) + "\n");
    const firstDir = app.dir;
    app = await startOrvanta({ mailbox: mailbox.base, data, port });
    app.dir = firstDir;
    await page.goto(app.startURL);
    const housePath = "/house/" + encodeURIComponent(folder);
    await page.goto(app.base + housePath + "?month=2026-11");
    await page.getByRole("button", { name: "Aktualisieren" }).click();
    await page.waitForURL(/ok=/);

    // The statement of October and November, given to the tenants.
    await page.goto(app.base + housePath + "/jahresabrechnung?" + PERIOD);
    await page.getByLabel("Name des Vermieters").fill("Erika Mustermann");
    await page.getByRole("button", { name: "Angaben speichern" }).click();
    await page.getByText("Angaben des Vermieters gespeichert.").waitFor();
    await page.getByLabel("Brennstoff, Heizung", { exact: true }).fill("1.500,00");
    await page.getByLabel("Verbrauchserfassung, Eichung, Ablesung und Abrechnung, Heizung", { exact: true }).fill("120,00");
    await page.getByLabel("Brennstoff, Warmwasser", { exact: true }).fill("300,00");
    await page.getByRole("button", { name: "Kosten speichern und abrechnen" }).click();
    await page.getByText("Kosten gespeichert.").waitFor();
    await page.getByRole("button", { name: "An die Mieter geben" }).click();
    await page.getByText(/Die Abrechnung ist als Fassung 1 gespeichert/).waitFor();

    // What each tenant must see: their names and their amount, from the print view.
    await page.goto(app.base + housePath + "/jahresabrechnung/abrechnung?" + PERIOD);
    const sheets = [];
    for (const article of await page.locator("article.statement").all()) {
      const who = (await article.locator(".statement-who tr").nth(1).locator("td").innerText()).trim();
      const due = (await article.locator("tr.sum", { hasText: "Ihre Kosten" }).locator("td").last().innerText()).trim();
      const share = (await article.locator("tr.sum", { hasText: "Ihr Anteil an den Heiz- und Warmwasserkosten" })
        .locator("td").last().innerText()).trim();
      sheets.push({ who, due, share });
    }
    assert.equal(sheets.length, 7, "six dwellings let, one of them with a move: seven tenants' sheets");
    assert.ok(sheets.some((s) => s.who === "Nora Lindqvist"), "a tenant is named by name");
    assert.ok(sheets.some((s) => s.who === "s.hoffmann@example.org"), "the tenant who moved out has a sheet");

    await page.goto(app.base + housePath + "?month=2026-11");
    await page.getByRole("button", { name: "November 2026 bereitstellen" }).click();
    await page.locator(".work-ok").waitFor();
    assert.match(await page.locator(".work-ok").innerText(), /November 2026 ist bereitgestellt: 7 Mieterseiten in der Mailbox\./);

    // The date each page first carried the statement is the landlord's evidence.
    await page.goto(app.base + housePath + "/jahresabrechnung?" + PERIOD);
    const provided = page.locator("table.sent-lines tbody tr td:last-child");
    assert.equal(await provided.count(), 7);
    for (const cell of await provided.allInnerTexts()) assert.match(cell, /^\d\d\.\d\d\.\d{4}, \d\d:\d\d Uhr$/);
    const csv = await (await page.request.get(app.base + housePath + "/jahresabrechnung/abrechnung.csv?" + PERIOD)).text();
    assert.match(csv, /;\d\d\.\d\d\.\d{4}\n/);

    // Every tenant opens the link of their letter, the one who moved out too.
    await page.goto(app.base + housePath + "/letters");
    const links = (await page.locator(".letter-url").allInnerTexts()).map((l) => l.trim());
    assert.equal(links.length, 7);
    const tenant = await context.newPage();
    tenant.on("pageerror", (e) => errors.push(String(e)));
    const seen = new Set();
    for (const link of links) {
      await tenant.goto(link);
      const frame = tenant.frameLocator("iframe[sandbox='allow-scripts allow-modals']");
      const section = frame.locator("section.uvi-statement");
      await section.locator(".uvi-statement-head h2").waitFor({ timeout: 10000 });
      assert.equal(await section.locator(".uvi-statement-head h2").innerText(), TITLE);
      const text = await section.innerText();
      const own = sheets.filter((s) => text.includes(s.who));
      assert.equal(own.length, 1, `one tenant's sheet on ${link}: ${own.map((s) => s.who)}`);
      const mine = own[0];
      assert.ok(text.includes(mine.due), `${mine.who} sees their amount`);
      for (const other of sheets) {
        if (other === mine) continue;
        for (const amount of [other.due, other.share]) {
          if (amount !== mine.due && amount !== mine.share) {
            assert.ok(!text.includes(amount), `${mine.who} does not see ${other.who}'s amount ${amount}`);
          }
        }
      }
      assert.ok(!(await frame.locator("body").innerText()).includes("hoffmann") || mine.who.includes("hoffmann"));
      seen.add(mine.who);
      if (mine.who === "Nora Lindqvist") await tenant.screenshot({ path: screenshotPath("tenant-statement.png"), fullPage: true });
    }
    assert.equal(seen.size, 7, "each tenant's sheet on exactly one page");

    // The costs change: the tenants keep what they were sent, the page says what differs.
    await page.goto(app.base + housePath + "/jahresabrechnung?" + PERIOD);
    await page.getByLabel("Brennstoff, Heizung", { exact: true }).fill("1.650,00");
    await page.getByRole("button", { name: "Kosten speichern und abrechnen" }).click();
    await page.getByText("Kosten gespeichert.").waitFor();
    await page.getByText("Seit dem Versand hat sich die Abrechnung geändert").waitFor();
    const differences = await page.locator("table.sent-lines tbody tr td:nth-child(6)").allInnerTexts();
    assert.ok(differences.some((d) => d.startsWith("+")), "a higher amount now");
    await page.goto(app.base + housePath + "/jahresabrechnung/versandt?" + PERIOD);
    assert.equal(await page.locator("article.statement").count(), 7);
    assert.ok((await page.locator("body").innerText()).includes("1.500,00 €"), "the sent copy keeps its costs");

    // A correction: a new version, marked on the tenant's page.
    await page.goto(app.base + housePath + "/jahresabrechnung?" + PERIOD);
    await page.getByRole("button", { name: "Als Korrektur an die Mieter geben" }).click();
    await page.getByText(/Korrektur \(Fassung 2\)/).waitFor();
    await page.goto(app.base + housePath + "?month=2026-11");
    await page.getByRole("button", { name: "Noch einmal bereitstellen" }).click();
    await page.locator(".work-ok").waitFor();
    await tenant.goto(links[0]);
    const frame = tenant.frameLocator("iframe[sandbox='allow-scripts allow-modals']");
    await frame.locator(".uvi-correction").waitFor({ timeout: 10000 });
    assert.match(await frame.locator(".uvi-correction").innerText(), /^Korrektur vom \d\d\.\d\d\.\d{4}: diese Fassung ersetzt die frühere Abrechnung\.$/);
    assert.ok((await frame.locator("section.uvi-statement").innerText()).includes("1.650,00 €"));
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    assert.equal(await app.stop(), 0);
    await mailbox.stop();
  }
});
