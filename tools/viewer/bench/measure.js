#!/usr/bin/env node
'use strict';
// Measures the viewer in headless Chromium against a private mosquitto:
//  - page load: navigation start to the load event and to the first drawn state;
//  - report-to-screen delay: publish time of a report to the animation frame
//    that drew it (the report's resZ carries a sequence number; the page logs
//    what it drew when opened with ?measure);
//  - the report rate the page keeps up with: every report drawn and the 95th
//    percentile delay under 250 ms, for rising rates over 20 tags.
// Usage: node bench/measure.js [--seconds S] [--rates 100,500,...]
const mqtt = require('mqtt');
const { startBroker, startViewer, tempDir } = require('../test/support/procs');
const { launchBrowser } = require('../e2e/browser');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const SECONDS = Number(opt('seconds', '3'));
const RATES = opt('rates', '100,500,1000,2000,5000,10000').split(',').map(Number);
const TAGS = 20;
const GATEWAY_ID = 'measure-gw';
const now = () => performance.timeOrigin + performance.now();

function pct(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : NaN;
}

async function main() {
  const dir = tempDir('viewer-measure-');
  const broker = await startBroker(dir);
  const viewer = await startViewer(['--broker', broker.uri, '--gateway-id', GATEWAY_ID, '--tags', `1-${TAGS}`]);
  const browser = await launchBrowser();
  const pub = mqtt.connect(broker.uri);
  await new Promise((r) => pub.once('connect', r));
  try {
    // Page load, on fresh pages.
    const loads = [];
    for (let i = 0; i < 5; i++) {
      const p = await browser.context.newPage();
      await p.goto(`${viewer.url}?measure`);
      await p.waitForFunction(() => performance.getEntriesByName('viewer-first-render').length > 0);
      loads.push(await p.evaluate(() => [performance.getEntriesByType('navigation')[0].loadEventEnd,
        performance.getEntriesByName('viewer-first-render')[0].startTime]));
      await p.close();
    }
    loads.sort((a, b) => a[1] - b[1]);
    const [load, first] = loads[2];
    console.log(`page load (median of 5): load event ${load.toFixed(0)} ms, first drawn state ${first.toFixed(0)} ms`);

    const page = await browser.context.newPage();
    await page.goto(`${viewer.url}?measure`);
    await page.waitForFunction(() => document.body.dataset.state === 'waiting');
    let seq = 0;
    console.log('rate/s  published  drawn  delay p50  p95     max     keeps up');
    for (const rate of RATES) {
      const sent = new Map();
      const first = seq + 1;
      const total = rate * SECONDS;
      const start = now();
      await new Promise((resolve) => {
        const timer = setInterval(() => {
          // Publish what is due by now, so the rate holds whatever the timer does.
          const due = Math.min(total, Math.floor(((now() - start) / 1000) * rate));
          while (seq - first + 1 < due) {
            seq++;
            const id = (seq % TAGS) + 1;
            sent.set(seq, now());
            pub.publish(`positioning/${GATEWAY_ID}`, JSON.stringify({
              body: { id, resHeight: 500, resWidth: 500, resX: (seq * 7) % 500, resY: (seq * 3) % 500, resZ: seq },
              head: { message_type: 1 },
            }));
          }
          if (seq - first + 1 >= total) {
            clearInterval(timer);
            resolve();
          }
        }, 5);
      });
      // Let the last reports through, then collect what the page drew.
      const lastSeq = seq;
      await page.waitForFunction((want) => {
        const l = window.viewerDrawLog;
        return l.length > 0 && l[l.length - 1][3] === want;
      }, lastSeq, { timeout: 5000 }).catch(() => {});
      const log = await page.evaluate(() => window.viewerDrawLog.splice(0));
      const delays = log.filter((e) => sent.has(e[3])).map((e) => e[4] - sent.get(e[3])).sort((a, b) => a - b);
      const p95 = pct(delays, 95);
      const ok = delays.length === total && p95 < 250;
      console.log(`${String(rate).padEnd(8)}${String(total).padEnd(11)}${String(delays.length).padEnd(7)}` +
        `${pct(delays, 50).toFixed(1).padEnd(11)}${p95.toFixed(1).padEnd(8)}${delays[delays.length - 1].toFixed(1).padEnd(8)}${ok ? 'yes' : 'no'}`);
    }
  } finally {
    pub.end(true);
    await browser.close();
    await viewer.stop();
    await broker.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
