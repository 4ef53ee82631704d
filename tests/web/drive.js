'use strict';
// Opens the test player page in Debian's chromium and reports what it played.
//   node drive.js --ws ws://127.0.0.1:P/ --play rtsp://127.0.0.1:Q/av
//                 [--seconds 6] [--gap 2] [--grace 1500]
// Serves tests/web/page on an ephemeral 127.0.0.1 port, waits --seconds,
// samples the page's report, waits --gap more and samples again, then prints
// one JSON object: {"ran":true,"first":{...},"second":{...},"console":[...]}.
// Exit status 0 whenever it ran; judging the result is the caller's job.
// On a failure of its own it prints {"ran":false,"error":"..."} and exits 1.
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const PAGE_DIR = path.join(__dirname, 'page');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
  '--autoplay-policy=no-user-gesture-required',
];

function parseArgs(argv) {
  const opts = { ws: null, play: null, seconds: 6, gap: 2, grace: 1500 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in opts) || i + 1 >= argv.length) throw new Error(`bad argument: ${argv[i]}`);
    opts[key] = ['seconds', 'gap', 'grace'].includes(key) ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!opts.ws || opts.play === null) throw new Error('usage: drive.js --ws URL --play ADDRESS [--seconds N] [--gap N] [--grace MS]');
  return opts;
}

// Only the page's own files; nothing else on disk is reachable.
function servePage() {
  const server = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, 'http://x').pathname);
    const file = path.join(PAGE_DIR, name);
    if (!TYPES[path.extname(name)] || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)], 'Cache-Control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function run(opts) {
  const server = await servePage();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'player-profile-'));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
    });
    const page = context.pages()[0] || (await context.newPage());
    const consoleLines = [];
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warning') consoleLines.push(`${m.type()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
    const query = new URLSearchParams({ ws: opts.ws, play: opts.play, grace: String(opts.grace) });
    await page.goto(`http://127.0.0.1:${server.address().port}/player.html?${query}`);
    await sleep(opts.seconds * 1000);
    const first = await page.evaluate(() => window.playerReport());
    await sleep(opts.gap * 1000);
    const second = await page.evaluate(() => window.playerReport());
    return { ran: true, seconds: opts.seconds, gap: opts.gap, first, second, console: consoleLines.slice(0, 50) };
  } finally {
    if (context) await context.close().catch(() => {});
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stdout.write(`${JSON.stringify({ ran: false, error: e.message })}\n`);
    process.exit(1);
  }
  try {
    const result = await run(opts);
    process.stdout.write(`${JSON.stringify(result)}\n`);
    process.exit(0);
  } catch (e) {
    process.stdout.write(`${JSON.stringify({ ran: false, error: String(e && e.message || e) })}\n`);
    process.exit(1);
  }
}

main();
