// The peer of the element-text benchmark: the same read (wait for the element, read its text)
// through puppeteer-core against the same browser. One line in ("go") gives one text out.
const puppeteer = require('puppeteer-core');
const readline = require('readline');

(async () => {
  const [browserURL, pageURL] = process.argv.slice(2);
  const browser = await puppeteer.connect({ browserURL, defaultViewport: null });
  const page = await browser.newPage();
  await page.goto(pageURL);
  await page.bringToFront();
  process.stdout.write('ready\n');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line !== 'go') break;
    const el = await page.waitForSelector('#title');
    const text = await el.evaluate((node) => (node.innerText || '').trim());
    await el.dispose();
    process.stdout.write(text + '\n');
  }
  await page.close();
  await browser.disconnect();
})().catch((error) => {
  process.stderr.write(String(error) + '\n');
  process.exit(1);
});
