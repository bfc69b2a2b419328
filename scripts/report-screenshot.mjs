// The screenshot of scripts/report-screenshot: REPORT_HTML, PNG.
import { launch, openReport } from '../tests/report/browser.mjs';

const [file, png] = process.argv.slice(2);
const browser = await launch();
const { page, problems } = await openReport(browser, file, { width: 1400, height: 900 });
await page.fill('#pick-time', '13.015640');
await page.click('#pick-go');
await page.waitForSelector('#wave-0 svg');
await page.screenshot({ path: png, fullPage: true });
await browser.close();
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
