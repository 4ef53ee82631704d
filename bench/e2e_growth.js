'use strict';
// Memory growth with a session's age: N sessions play /av (640x360) for a long
// window; the gateway's RSS is sampled every --every seconds and its growth
// rate fitted by least squares over the window, then divided by the sessions:
// bytes per session-hour. The warm-up is long: while the muxer's index arrays
// are small they are moved around the heap as they grow, and RSS grows faster. The sessions' fragments per second are counted as
// well, since the mp4 muxer keeps an index entry for every fragment it writes.
//   node bench/e2e_growth.js [--sessions 20] [--size 640x360] [--warmup 150]
//        [--window 300] [--every 10] [--workers 2] [--heaptrack FILE]
//        [--gateway-env NAME=VALUE]
// --heaptrack FILE runs the gateway under heaptrack's preload library and
// writes the profile to FILE (zstd); RSS figures of such a run include
// heaptrack's own cost. The gateway is killed at the end of the window, its
// sessions still playing, so that `heaptrack_print -l FILE` lists what was
// live then; `heaptrack_print -l LONG --diff SHORT` over two runs of different
// windows ranks the allocation sites by what they gained in between.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const h = require('./gateway_harness');
const { ClientPool, keepUp } = require('./ws_client_pool');

const opt = h.parseArgs({ sessions: 20, size: '640x360', warmup: 150, window: 300, every: 10, workers: 2, heaptrack: '', 'gateway-env': '' });
const MB = 1024 * 1024;
// What the muxer's own index costs: one 40-byte entry per fragment and track
// (libavformat 59, movenc's MOVFragmentInfo), at about 72 fragments a second
// for 25 fps video and 48 kHz AAC, is about 10 MiB per session-hour.
// Anything of ours that grew would show above it.
const TARGET_PER_SESSION_HOUR = 14 * MB;

// Slope of y over x by least squares.
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return num / den;
}

// The preload library writes to a pipe that heaptrack's interpreter reads.
function startHeaptrack(file) {
  const lib = '/usr/lib/heaptrack/libheaptrack_preload.so';
  const interpret = '/usr/lib/heaptrack/libexec/heaptrack_interpret';
  if (!fs.existsSync(lib) || !fs.existsSync(interpret)) throw new Error('heaptrack is not installed');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'growth-heaptrack-'));
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  const child = h.spawnOwned('bash', ['-c', `"${interpret}" < "${fifo}" | zstd -q -c > "${path.resolve(file)}"`]);
  return {
    wrap: ['env', `LD_PRELOAD=${lib}`, `DUMP_HEAPTRACK_OUTPUT=${fifo}`],
    async done() {
      await Promise.race([child.exited, h.sleep(120000)]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function main() {
  console.log(h.machineNote());
  console.log(`${opt.sessions} sessions on /av ${opt.size}; warm-up ${opt.warmup} s, window ${opt.window} s, a sample every ${opt.every} s`);
  const source = await h.startRtspServer({ size: opt.size });
  const tracker = opt.heaptrack ? startHeaptrack(opt.heaptrack) : null;
  const gw = await h.startGateway({ env: h.gatewayEnv(opt['gateway-env']), wrap: tracker ? tracker.wrap : [] });
  const pool = new ClientPool(Math.min(opt.workers, opt.sessions));
  let met = false;
  try {
    await h.sleep(1000);
    const idleRss = h.rssBytes(gw.pid);
    await pool.open(gw.url, source.url('/av'), opt.sessions);
    await pool.waitAllPlaying(60000);
    await h.sleep(opt.warmup * 1000);

    const before = await pool.sample();
    const t0 = h.nowMs();
    const xs = [];
    const ys = [];
    while (h.nowMs() - t0 <= opt.window * 1000) {
      xs.push((h.nowMs() - t0) / 1000);
      ys.push(h.rssBytes(gw.pid));
      await h.sleep(opt.every * 1000);
    }
    const after = await pool.sample();
    const peers = keepUp(before, after);
    const behind = peers.filter((p) => p.closed || !(p.rate >= 0.95)).length;
    const seconds = (after.at - before.at) / 1000;
    const fragments = after.sessions.reduce((a, s, i) => a + s.fragments - before.sessions[i].fragments, 0);

    const perSecond = slope(xs, ys);
    const perSessionHour = (perSecond * 3600) / opt.sessions;
    console.log(`RSS idle ${(idleRss / MB).toFixed(1)} MiB; window start ${(ys[0] / MB).toFixed(1)} MiB, end ${(ys[ys.length - 1] / MB).toFixed(1)} MiB`);
    console.log(`growth ${(perSecond / 1024).toFixed(1)} KiB/s for ${opt.sessions} sessions = ${(perSecond / opt.sessions).toFixed(0)} B/s per session = ${(perSessionHour / MB).toFixed(1)} MiB per session-hour`);
    console.log(`video fragments per session and second: ${(fragments / opt.sessions / seconds).toFixed(1)}; sessions behind: ${behind}`);
    met = behind === 0 && perSessionHour <= TARGET_PER_SESSION_HOUR;
    console.log(`target growth <= ${TARGET_PER_SESSION_HOUR / MB} MiB per session-hour with every session keeping up: ${met ? 'met' : 'NOT met'}`);
    if (tracker) process.kill(gw.pid, 'SIGKILL');
  } finally {
    await pool.close();
    pool.end();
    await gw.stop();
    if (tracker) await tracker.done();
    await h.stopOwned(source.child);
  }
  process.exit(met ? 0 : 1);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(2);
});
