'use strict';
// Load driver: many concurrent peers with random behaviour against one gateway.
// Prints one JSON summary line. Bounded in count and time; loopback only.
//   node stress.js --url ws://127.0.0.1:P/ --play rtsp://127.0.0.1:Q/av
//        [--sessions 200] [--seconds 20] [--cycles 2000] [--parallel 20] [--seed 1]
const WebSocket = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const url = args.url;
const play = args.play;
const sessions = Number(args.sessions || 200);
const seconds = Number(args.seconds || 20);
const cycles = Number(args.cycles || 0);
const parallel = Number(args.parallel || 20);
let seed = Number(args.seed || 1);
function rand() { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff; }

const stats = {
  opened: 0, failedOpen: 0, videoInit: 0, audioInit: 0, mediaBytes: 0, texts: 0,
  pongs: 0, serverClosed: 0, terminated: 0, cyclesDone: 0, cyclesWithMedia: 0, errors: [],
};

// buf is the MP4 data behind the marker: an init segment opens with an ftyp box.
function isInit(buf) { return buf.length >= 8 && buf.toString('latin1', 4, 8) === 'ftyp'; }

function session(behaviour, lifetimeMs) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    let gotMedia = false;
    let timers = [];
    const done = () => { timers.forEach(clearTimeout); timers.forEach(clearInterval); resolve(gotMedia); };
    ws.on('open', () => {
      stats.opened++;
      ws.send(`play:${play}\n`);
      if (behaviour.pings) timers.push(setInterval(() => ws.ping('p'), 300));
      if (behaviour.keep) timers.push(setInterval(() => ws.send('keep:\n'), 200));
      if (behaviour.garbage) timers.push(setInterval(() => ws.send('nonsense:' + 'x'.repeat(Math.floor(rand() * 100)) + '\n'), 250));
      timers.push(setTimeout(() => { stats.terminated++; ws.terminate(); }, lifetimeMs));
    });
    ws.on('message', (data, isBinary) => {
      const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
      if (buf.length >= 4 && buf[0] === 1 && buf.readUInt32BE(0) === 0x01010101) {
        if (isInit(buf.subarray(4))) stats.videoInit++;
        gotMedia = true;
      } else if (buf.length >= 4 && buf.readUInt32BE(0) === 0x02020202) {
        if (isInit(buf.subarray(4))) stats.audioInit++;
        gotMedia = true;
      } else {
        stats.texts++;
      }
      if (gotMedia) stats.mediaBytes += buf.length;
      if (!isBinary) stats.errors.push('text frame from server');
    });
    ws.on('pong', () => { stats.pongs++; });
    ws.on('error', (e) => { if (stats.opened === 0) stats.failedOpen++; if (stats.errors.length < 20) stats.errors.push(String(e.message)); });
    ws.on('close', (code) => { if (code !== 1006 && code !== 1005) stats.serverClosed++; done(); });
  });
}

async function concurrentPhase() {
  const all = [];
  for (let i = 0; i < sessions; i++) {
    const behaviour = { pings: rand() < 0.3, keep: rand() < 0.3, garbage: rand() < 0.2 };
    // Staggered lifetimes: some leave during set-up, most mid-stream.
    const lifetime = rand() < 0.2 ? Math.floor(rand() * 400) : Math.floor(seconds * 1000 * (0.5 + rand() / 2));
    all.push(session(behaviour, lifetime));
  }
  await Promise.all(all);
}

async function cyclePhase() {
  let next = 0;
  async function worker() {
    while (next < cycles) {
      next++;
      const got = await session({}, 100 + Math.floor(rand() * 900));
      stats.cyclesDone++;
      if (got) stats.cyclesWithMedia++;
    }
  }
  await Promise.all(Array.from({ length: parallel }, worker));
}

(async () => {
  const hardStop = setTimeout(() => { stats.errors.push('hard time limit'); finish(1); }, (seconds + 600) * 1000);
  function finish(code) { clearTimeout(hardStop); console.log(JSON.stringify(stats)); process.exit(code); }
  if (sessions > 0) await concurrentPhase();
  if (cycles > 0) await cyclePhase();
  finish(0);
})();
