// The house list as a user meets it: log in, create a house with a strange
// name, open the demo house and remove it again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startOrvanta, launchBrowser, screenshotPath } from "./harness.mjs";

test("house list", async () => {
  const app = await startOrvanta();
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const dialogs = [];
    page.on("dialog", async (d) => {
      dialogs.push(d.message());
      await d.dismiss();
    });

    // Without the start link there is only the hint page.
    await page.goto(app.base + "/");
    assert.match(await page.content(), /Bitte den orvanta über das Programm öffnen/);

    await page.goto(app.startURL);
    await page.getByRole("heading", { name: "Häuser" }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "Mein Haus mit trelvik" }).count(), 1);
    const cookies = await context.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, "Strict");

    const name = "<script>alert(1)</script> & Co";
    await page.getByLabel("Bezeichnung").fill(name);
    await page.getByRole("button", { name: "Anlegen" }).click();
    await page.waitForURL(/\/house\//);
    await page.goto(app.base + "/");
    const link = page.getByRole("link", { name });
    assert.equal(await link.count(), 1, "the house is listed under its name, as text");
    assert.ok((await page.content()).includes("&lt;script&gt;alert(1)&lt;/script&gt; &amp; Co"));
    assert.deepEqual(dialogs, [], "no script of the name ran");

    await page.getByRole("button", { name: "Testhaus öffnen" }).click();
    await page.waitForURL(/\/house\/Testhaus$/);
    await page.goto(app.base + "/");
    assert.equal(await page.getByRole("button", { name: "Testhaus öffnen" }).count(), 0);
    await page.screenshot({ path: screenshotPath("houses.png"), fullPage: true });

    // Removing the demo house (the settings page offers this button).
    await page.evaluate(() => {
      const form = document.createElement("form");
      form.method = "post";
      form.action = "/house/Testhaus/remove";
      document.body.appendChild(form);
      form.submit();
    });
    await page.waitForURL(/\?ok=/);
    assert.match(await page.locator(".note.ok").innerText(), /Das Testhaus ist gelöscht\./);
    assert.equal(await page.getByRole("button", { name: "Testhaus öffnen" }).count(), 1);
    assert.deepEqual(dialogs, []);
  } finally {
    await browser.close();
    assert.equal(await app.stop(), 0);
  }
});
