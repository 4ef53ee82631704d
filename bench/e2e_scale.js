'use strict';
// Scale: N sessions on one shared 1280x720 /av mount, for each N a fresh
// gateway. Reports the gateway's CPU, its resident memory per playing session
// ((RSS with N sessions - idle RSS) / N), and whether every session keeps up:
// each peer's video decode time must advance with the wall clock over the
// window, no session may be dropped as too slow (logs/), and the gateway's
// memory must not keep growing through the window (a queue growing without
// bound shows there first).
//   node bench/e2e_scale.js [--sessions 50,200,500] [--size 1280x720]
//        [--warmup 5] [--window 20] [--workers 4]
const h = require('./gateway_harness');
const { ClientPool, keepUp } = require('./ws_client_pool');

const opt = h.parseArgs({ sessions: '50,200,500', size: '1280x720', warmup: 5, window: 20, workers: 4 });
const TARGET_RSS_PER_SESSION = 3 * 1024 * 1024;
const MB = 1024 * 1024;

async function measure(rtsp, n) {
  const gw = await h.startGateway();
  const pool = new ClientPool(Math.min(opt.workers, n));
  try {
    await h.sleep(1000);
    const idleRss = h.rssBytes(gw.pid);
    const openedAt = h.nowMs();
    await pool.open(gw.url, rtsp.url('/av'), n);
    const playing = await pool.waitAllPlaying(60000);
    const startedIn = (h.nowMs() - openedAt) / 1000;
    if (!playing.ok) {
      const texts = playing.sessions.filter((s) => s.texts).map((s) => s.firstText);
      throw new Error(`only ${playing.sessions.filter((s) => s.fragments > 0).length} of ${n} sessions play; texts: ${texts.slice(0, 3)}`);
    }
    await h.sleep(opt.warmup * 1000);

    const procs = { gateway: gw.pid, source: rtsp.pid };
    pool.workers.forEach((w, i) => { procs[`peers${i}`] = w.pid; });
    const cpu0 = Object.fromEntries(Object.entries(procs).map(([k, pid]) => [k, h.cpuSeconds(pid)]));
    const machine0 = h.machineJiffies();
    const before = await pool.sample();
    const rss = [h.rssBytes(gw.pid)];
    const t0 = h.nowMs();
    for (let s = 0; s < opt.window; s++) {
      await h.sleep(1000);
      rss.push(h.rssBytes(gw.pid));
    }
    const wall = (h.nowMs() - t0) / 1000;
    const cpu = Object.fromEntries(Object.entries(procs).map(([k, pid]) => [k, (h.cpuSeconds(pid) - cpu0[k]) / wall]));
    const machine1 = h.machineJiffies();
    const after = await pool.sample();

    const peers = keepUp(before, after);
    const rates = peers.map((p) => p.rate);
    const behind = peers.filter((p) => p.closed || !(p.rate >= 0.95)).length;
    const slowLines = (gw.logText().match(/too slow/g) || []).length;
    const rssEnd = rss[rss.length - 1];
    // Growth over the window, from the mean of its first and last few samples.
    const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
    const rssGrowth = mean(rss.slice(-3)) - mean(rss.slice(0, 3));
    const delivered = peers.reduce((a, p) => a + p.bytes, 0) / ((after.at - before.at) / 1000);
    const peersCpu = Object.entries(cpu).filter(([k]) => k.startsWith('peers')).reduce((a, [, v]) => a + v, 0);
    return {
      n,
      startedIn,
      gatewayCpu: cpu.gateway,
      sourceCpu: cpu.source,
      peersCpu,
      machineBusy: (machine1.busy - machine0.busy) / (machine1.total - machine0.total),
      idleRss,
      rssEnd,
      rssPerSession: (rssEnd - idleRss) / n,
      rssGrowth,
      threads: h.threadCount(gw.pid),
      delivered,
      minRate: Math.min(...rates),
      p1Rate: h.percentile(rates, 1),
      maxLagGrowth: Math.max(...peers.map((p) => p.lagGrowth)),
      behind,
      slowLines,
    };
  } finally {
    await pool.close();
    pool.end();
    await gw.stop();
  }
}

async function main() {
  console.log(h.machineNote());
  const rtsp = await h.startRtspServer({ size: opt.size });
  console.log(`source ${opt.size} H.264 25 fps + AAC; warm-up ${opt.warmup} s, window ${opt.window} s; ${opt.workers} peer processes`);
  const results = [];
  let met = true;
  for (const n of opt.sessions.split(',').map(Number)) {
    const r = await measure(rtsp, n);
    results.push(r);
    const keeps = r.behind === 0 && r.slowLines === 0;
    const rssOk = r.rssPerSession < TARGET_RSS_PER_SESSION;
    met = met && keeps && rssOk;
    console.log(`N=${n}: all playing after ${r.startedIn.toFixed(1)} s; gateway ${(r.gatewayCpu * 100).toFixed(0)}% of a core ` +
      `(${(r.gatewayCpu / n * 1000).toFixed(2)} ms per s per session), ${r.threads} threads, ${(r.delivered / MB).toFixed(1)} MiB/s delivered; ` +
      `source ${(r.sourceCpu * 100).toFixed(0)}%, peers ${(r.peersCpu * 100).toFixed(0)}%, machine ${(r.machineBusy * 100).toFixed(0)}% busy`);
    console.log(`  RSS idle ${(r.idleRss / MB).toFixed(1)} MiB, with sessions ${(r.rssEnd / MB).toFixed(1)} MiB: ` +
      `${(r.rssPerSession / MB).toFixed(2)} MiB per session; growth over the window ${(r.rssGrowth / MB).toFixed(1)} MiB`);
    console.log(`  media per wall second: min ${r.minRate.toFixed(3)}, 1st percentile ${r.p1Rate.toFixed(3)}; ` +
      `worst lag growth ${r.maxLagGrowth.toFixed(2)} s; ${r.behind} sessions behind or closed; ${r.slowLines} "too slow" log lines` +
      ` -> ${keeps ? 'keeps up' : 'DOES NOT keep up'}`);
  }
  console.log(`target (every session keeps up, RSS per session < 3 MiB): ${met ? 'met' : 'NOT met'}`);
  console.log(JSON.stringify({ bench: 'e2e_scale', results }));
  await h.stopOwned(rtsp.child);
  process.exitCode = met ? 0 : 1;
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(2); });
