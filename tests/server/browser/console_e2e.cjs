// Drives the operator console in headless Chromium: load, log in, see the replies.
// Usage: node console_e2e.cjs <url> <chromium executable>
"use strict";
const { chromium } = require("playwright-core");

async function main() {
  const [url, executablePath] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(20000);
    await page.goto(url);
    await page.waitForSelector("#state.up");
    const logHas = (text) =>
      page.waitForFunction((t) => [...document.querySelectorAll("#log li")].some((li) => li.textContent.includes(t)), text);
    await logHas("authStatusAck:1,0,,0");
    await page.fill("#user", "admin");
    await page.fill("#password", "adminpw");
    await page.click("#login-form button[type=submit]");
    await logHas("loginAck:ok,admin");
    await logHas("authStatusAck:1,1,admin,1");
    await page.fill("#line", "listUsers");
    await page.press("#line", "Enter");
    await logHas("listUsersAck:ok,[");
    const who = await page.textContent("#who");
    if (!who.includes("logged in as admin")) throw new Error("status line says: " + who);
    // The password never shows in the log.
    const log = await page.textContent("#log");
    if (log.includes("adminpw")) throw new Error("password shown in the log");
    console.log("console e2e ok");
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
